-- The same step as the SQLite store's fourth, in PostgreSQL's words.
CREATE TABLE answer_counts (
    minute BIGINT NOT NULL,
    reason TEXT NOT NULL,
    count BIGINT NOT NULL,
    PRIMARY KEY (minute, reason)
);

CREATE TABLE box_heartbeats (
    box TEXT PRIMARY KEY,
    pid BIGINT NOT NULL,
    started_s BIGINT NOT NULL,
    seen_ns BIGINT NOT NULL
);
