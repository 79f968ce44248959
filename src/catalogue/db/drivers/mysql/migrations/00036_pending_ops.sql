-- Queue of long-running copy, move and delete operations (earlier releases made it at start-up).

-- +tavmo Up
CREATE TABLE IF NOT EXISTS pending_ops (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  kind MEDIUMTEXT NOT NULL,
  storage_id BIGINT NOT NULL,
  sources_json MEDIUMTEXT NOT NULL,
  dest MEDIUMTEXT,
  total BIGINT NOT NULL DEFAULT 0,
  done BIGINT NOT NULL DEFAULT 0,
  failed BIGINT NOT NULL DEFAULT 0,
  status VARCHAR(255) NOT NULL DEFAULT 'pending',
  error MEDIUMTEXT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  started_at DATETIME(6),
  finished_at DATETIME(6),
  dest_storage_id BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_pending_ops_status ON pending_ops (status, created_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_pending_ops_status ON pending_ops;
DROP TABLE IF EXISTS pending_ops;
