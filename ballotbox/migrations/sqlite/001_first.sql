-- Keys are kept only as keyed hashes; a ballot row is the newest ballot of
-- its key, and every accepted submission is remembered by its client id,
-- so that a retry is known for what it is.
CREATE TABLE vote_keys (
    hash BLOB PRIMARY KEY,
    remote INTEGER NOT NULL,
    revoked INTEGER NOT NULL DEFAULT 0,
    made INTEGER NOT NULL
);

CREATE TABLE ballots (
    key_hash BLOB PRIMARY KEY REFERENCES vote_keys (hash),
    handle_key BLOB NOT NULL UNIQUE,
    bytes BLOB NOT NULL,
    salt BLOB NOT NULL,
    receipt TEXT NOT NULL,
    received_ns INTEGER NOT NULL,
    submission_id TEXT NOT NULL
);

CREATE TABLE submissions (
    key_hash BLOB NOT NULL REFERENCES vote_keys (hash),
    submission_id TEXT NOT NULL,
    receipt TEXT NOT NULL,
    received_ns INTEGER NOT NULL,
    PRIMARY KEY (key_hash, submission_id)
);
CREATE INDEX submissions_by_time ON submissions (received_ns);

CREATE TABLE voting (
    only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
    opens INTEGER,
    closes INTEGER
);
INSERT INTO voting (only_row, opens, closes) VALUES (1, NULL, NULL);
