-- Queue of long-running copy, move and delete operations (earlier releases made it at start-up).

-- +tavmo Up
CREATE TABLE IF NOT EXISTS pending_ops (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  kind TEXT NOT NULL,
  storage_id INTEGER NOT NULL,
  sources_json TEXT NOT NULL,
  dest TEXT,
  total INTEGER NOT NULL DEFAULT 0,
  done INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  status TEXT NOT NULL DEFAULT 'pending',
  error TEXT,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  started_at DATETIME,
  finished_at DATETIME,
  dest_storage_id INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_pending_ops_status ON pending_ops (status, created_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_pending_ops_status;
DROP TABLE IF EXISTS pending_ops;
