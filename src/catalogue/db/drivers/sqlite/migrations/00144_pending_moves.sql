-- Path changes of a storage whose rename on the storage may have happened
-- while the catalogue rows still stand at the old path: written before the
-- rename, removed in the transaction that moves the rows. A start finds
-- what a crash left and moves the rows (or drops the note) before serving.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS pending_moves (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  storage_id INTEGER NOT NULL,
  from_path TEXT NOT NULL,
  to_path TEXT NOT NULL,
  server_id TEXT NOT NULL DEFAULT '',
  noted_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_pending_moves_storage ON pending_moves (storage_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_pending_moves_storage;
DROP TABLE IF EXISTS pending_moves;
