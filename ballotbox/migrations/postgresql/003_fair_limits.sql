-- The same step as the SQLite store's third, in PostgreSQL's words.
ALTER TABLE ballots ALTER COLUMN handle_key DROP NOT NULL;
UPDATE ballots SET handle_key = NULL WHERE key_hash IN (SELECT hash FROM vote_keys WHERE revoked);

ALTER TABLE vote_keys ADD COLUMN bucket_tokens DOUBLE PRECISION NOT NULL DEFAULT 10,
    ADD COLUMN bucket_at_ns BIGINT NOT NULL DEFAULT 0;

DROP TABLE wrong_keys;
CREATE TABLE wrong_guesses (
    address TEXT PRIMARY KEY,
    since_ns BIGINT NOT NULL,
    count INTEGER NOT NULL
);
CREATE INDEX wrong_guesses_by_time ON wrong_guesses (since_ns);

-- Counted in shards, so that boxes handing in at once do not queue for one row.
CREATE TABLE submission_counts (
    minute BIGINT NOT NULL,
    shard INTEGER NOT NULL,
    count BIGINT NOT NULL,
    PRIMARY KEY (minute, shard)
);
INSERT INTO submission_counts (minute, shard, count)
    SELECT received_ns / 60000000000, 0, count(*) FROM submissions GROUP BY received_ns / 60000000000;
DROP INDEX submissions_by_time;
CREATE INDEX submissions_by_key_time ON submissions (key_hash, received_ns);

CREATE TABLE meta (
    name TEXT PRIMARY KEY,
    value BYTEA NOT NULL
);
