-- Wrong keys by address, for a minute: in the store, so that every box of
-- one store counts the same guesses.
CREATE TABLE wrong_keys (
    address TEXT NOT NULL,
    at_ns INTEGER NOT NULL
);
CREATE INDEX wrong_keys_by_address ON wrong_keys (address, at_ns);
