-- Refusals and 503s by the minute and the box's word, every box's added up.
CREATE TABLE answer_counts (
    minute INTEGER NOT NULL,
    reason TEXT NOT NULL,
    count INTEGER NOT NULL,
    PRIMARY KEY (minute, reason)
);

-- Each box's last sign of life, by where it listens.
CREATE TABLE box_heartbeats (
    box TEXT PRIMARY KEY,
    pid INTEGER NOT NULL,
    started_s INTEGER NOT NULL,
    seen_ns INTEGER NOT NULL
);
