-- A withdrawn key's ballot keeps no nickname, so that a valid key may take
-- it: the nickname becomes nullable (a table rebuilt, as SQLite alters).
CREATE TABLE ballots_new (
    key_hash BLOB PRIMARY KEY REFERENCES vote_keys (hash),
    handle_key BLOB UNIQUE,
    bytes BLOB NOT NULL,
    salt BLOB NOT NULL,
    receipt TEXT NOT NULL,
    received_ns INTEGER NOT NULL,
    submission_id TEXT NOT NULL
);
INSERT INTO ballots_new SELECT key_hash, handle_key, bytes, salt, receipt, received_ns, submission_id FROM ballots;
UPDATE ballots_new SET handle_key = NULL WHERE key_hash IN (SELECT hash FROM vote_keys WHERE revoked = 1);
DROP TABLE ballots;
ALTER TABLE ballots_new RENAME TO ballots;

-- Each key's bucket of hand-ins.
ALTER TABLE vote_keys ADD COLUMN bucket_tokens REAL NOT NULL DEFAULT 10;
ALTER TABLE vote_keys ADD COLUMN bucket_at_ns INTEGER NOT NULL DEFAULT 0;

-- Wrong guesses: one row an address, counted up in one statement.
DROP TABLE wrong_keys;
CREATE TABLE wrong_guesses (
    address TEXT PRIMARY KEY,
    since_ns INTEGER NOT NULL,
    count INTEGER NOT NULL
);
CREATE INDEX wrong_guesses_by_time ON wrong_guesses (since_ns);

-- Hand-ins counted by the minute; a key's newest submission ids only.
CREATE TABLE submission_counts (
    minute INTEGER NOT NULL,
    shard INTEGER NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (minute, shard)
);
INSERT INTO submission_counts (minute, shard, count)
    SELECT received_ns / 60000000000, 0, count(*) FROM submissions GROUP BY received_ns / 60000000000;
DROP INDEX submissions_by_time;
CREATE INDEX submissions_by_key_time ON submissions (key_hash, received_ns);

-- The check value of the secret the keys are hashed with, and its file.
CREATE TABLE meta (
    name TEXT PRIMARY KEY,
    value BLOB NOT NULL
);
