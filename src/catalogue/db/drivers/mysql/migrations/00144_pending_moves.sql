-- Path changes of a storage whose rename on the storage may have happened
-- while the catalogue rows still stand at the old path: written before the
-- rename, removed in the transaction that moves the rows. A start finds
-- what a crash left and moves the rows (or drops the note) before serving.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS pending_moves (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  storage_id BIGINT NOT NULL,
  from_path MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  to_path MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  server_id VARCHAR(255) NOT NULL DEFAULT '',
  noted_at BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_pending_moves_storage ON pending_moves (storage_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_pending_moves_storage ON pending_moves;
DROP TABLE IF EXISTS pending_moves;
