-- Uploader keys and the deletion links of their uploads.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS uploaders (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  name MEDIUMTEXT NOT NULL DEFAULT (''),
  storage_id BIGINT NOT NULL,
  folder MEDIUMTEXT NOT NULL DEFAULT (''),
  visibility MEDIUMTEXT NOT NULL DEFAULT ('public'),
  link_days BIGINT NOT NULL DEFAULT 0,
  tenant_id BIGINT NOT NULL DEFAULT 0,
  key_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  created_at BIGINT NOT NULL,
  key_set_at BIGINT NOT NULL,
  last_used_at BIGINT,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS uploaders_user_idx ON uploaders (user_id);
CREATE TABLE IF NOT EXISTS upload_deletions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  token_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  user_id BIGINT NOT NULL,
  uploader_id BIGINT NOT NULL DEFAULT 0,
  storage_id BIGINT NOT NULL,
  node_id BIGINT NOT NULL,
  share_id BIGINT NOT NULL DEFAULT 0,
  tenant_id BIGINT NOT NULL DEFAULT 0,
  name MEDIUMTEXT NOT NULL DEFAULT (''),
  created_at BIGINT NOT NULL,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS upload_deletions_user_idx ON upload_deletions (user_id);

-- +tavmo Down
DROP INDEX IF EXISTS upload_deletions_user_idx ON upload_deletions;
DROP TABLE IF EXISTS upload_deletions;
DROP INDEX IF EXISTS uploaders_user_idx ON uploaders;
DROP TABLE IF EXISTS uploaders;
