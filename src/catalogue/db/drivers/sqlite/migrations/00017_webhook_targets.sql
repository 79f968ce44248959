-- Additional webhook destinations.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS webhook_targets (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  url TEXT NOT NULL,
  secret TEXT NOT NULL DEFAULT '',
  events TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- +tavmo Down
DROP TABLE IF EXISTS webhook_targets;
