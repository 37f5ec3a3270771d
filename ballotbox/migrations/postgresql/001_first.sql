-- The same tables as the SQLite store's first step, in PostgreSQL's types.
CREATE TABLE vote_keys (
    hash BYTEA PRIMARY KEY,
    remote BOOLEAN NOT NULL,
    revoked BOOLEAN NOT NULL DEFAULT FALSE,
    made BIGINT NOT NULL
);

CREATE TABLE ballots (
    key_hash BYTEA PRIMARY KEY REFERENCES vote_keys (hash),
    handle_key BYTEA NOT NULL UNIQUE,
    bytes BYTEA NOT NULL,
    salt BYTEA NOT NULL,
    receipt TEXT NOT NULL,
    received_ns BIGINT NOT NULL,
    submission_id TEXT NOT NULL
);

CREATE TABLE submissions (
    key_hash BYTEA NOT NULL REFERENCES vote_keys (hash),
    submission_id TEXT NOT NULL,
    receipt TEXT NOT NULL,
    received_ns BIGINT NOT NULL,
    PRIMARY KEY (key_hash, submission_id)
);
CREATE INDEX submissions_by_time ON submissions (received_ns);

CREATE TABLE voting (
    only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
    opens BIGINT,
    closes BIGINT
);
INSERT INTO voting (only_row, opens, closes) VALUES (1, NULL, NULL);
