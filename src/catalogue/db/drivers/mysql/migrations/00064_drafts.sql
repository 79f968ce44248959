-- Drafts of new documents.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS drafts (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  draft_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  user_id BIGINT NOT NULL,
  storage_id BIGINT NOT NULL,
  node_id BIGINT NOT NULL,
  target_dir MEDIUMTEXT NOT NULL DEFAULT (''),
  target_name MEDIUMTEXT NOT NULL,
  doc_type MEDIUMTEXT NOT NULL DEFAULT (''),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE,
  FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_drafts_key ON drafts (draft_key);
CREATE UNIQUE INDEX IF NOT EXISTS idx_drafts_node ON drafts (node_id);
CREATE INDEX IF NOT EXISTS idx_drafts_user ON drafts (user_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_drafts_user ON drafts;
DROP INDEX IF EXISTS idx_drafts_node ON drafts;
DROP INDEX IF EXISTS idx_drafts_key ON drafts;
DROP TABLE IF EXISTS drafts;
