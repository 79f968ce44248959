-- NFS exports bound to one account.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS nfs_exports (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  api_token_id BIGINT,
  label MEDIUMTEXT NOT NULL DEFAULT (''),
  token_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  storage_name MEDIUMTEXT NOT NULL DEFAULT (''),
  prefix MEDIUMTEXT NOT NULL DEFAULT (''),
  `read_only` BIGINT NOT NULL DEFAULT 0,
  allow_cidrs MEDIUMTEXT NOT NULL DEFAULT (''),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  last_used_at DATETIME(6),
  expires_at DATETIME(6),
  disabled_at DATETIME(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
  FOREIGN KEY (api_token_id) REFERENCES api_tokens(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS nfs_exports_user_idx ON nfs_exports (user_id);
CREATE INDEX IF NOT EXISTS nfs_exports_token_idx ON nfs_exports (api_token_id);

-- +tavmo Down
DROP INDEX IF EXISTS nfs_exports_token_idx ON nfs_exports;
DROP INDEX IF EXISTS nfs_exports_user_idx ON nfs_exports;
DROP TABLE IF EXISTS nfs_exports;
