-- Wrong keys by address, for a minute: in the database, so that every box
-- counts the same guesses.
CREATE TABLE wrong_keys (
    address TEXT NOT NULL,
    at_ns BIGINT NOT NULL
);
CREATE INDEX wrong_keys_by_address ON wrong_keys (address, at_ns);
