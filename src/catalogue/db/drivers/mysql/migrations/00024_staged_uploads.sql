-- Uploads taken into the server's staging area and transferred in the background.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS transfer_state MEDIUMTEXT NOT NULL DEFAULT ('stored');
CREATE TABLE IF NOT EXISTS staged_uploads (
  id VARCHAR(255) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  storage_id BIGINT NOT NULL,
  storage_key MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  user_id BIGINT,
  total_size BIGINT NOT NULL,
  chunk_size BIGINT NOT NULL,
  mime MEDIUMTEXT NOT NULL DEFAULT (''),
  hash MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  received_bytes BIGINT NOT NULL DEFAULT 0,
  state VARCHAR(255) NOT NULL DEFAULT 'staging',
  error MEDIUMTEXT,
  node_id BIGINT,
  op_id BIGINT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  expires_at DATETIME(6) NOT NULL,
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_staged_uploads_state ON staged_uploads (state, updated_at);
CREATE INDEX IF NOT EXISTS idx_staged_uploads_user ON staged_uploads (user_id, state);
CREATE INDEX IF NOT EXISTS idx_staged_uploads_node ON staged_uploads (node_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_staged_uploads_node ON staged_uploads;
DROP INDEX IF EXISTS idx_staged_uploads_user ON staged_uploads;
DROP INDEX IF EXISTS idx_staged_uploads_state ON staged_uploads;
DROP TABLE IF EXISTS staged_uploads;
ALTER TABLE nodes DROP COLUMN IF EXISTS transfer_state;
