-- S3 access keys; the secret is sealed because signatures need it.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS s3_access_keys (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  access_key_id VARCHAR(255) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  secret_enc MEDIUMTEXT NOT NULL,
  user_id BIGINT NOT NULL,
  api_token_id BIGINT,
  label MEDIUMTEXT NOT NULL DEFAULT (''),
  bucket MEDIUMTEXT NOT NULL DEFAULT (''),
  prefix MEDIUMTEXT NOT NULL DEFAULT (''),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  last_used_at DATETIME(6),
  expires_at DATETIME(6),
  disabled_at DATETIME(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
  FOREIGN KEY (api_token_id) REFERENCES api_tokens(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS s3_access_keys_user_idx ON s3_access_keys (user_id);
CREATE INDEX IF NOT EXISTS s3_access_keys_token_idx ON s3_access_keys (api_token_id);

-- +tavmo Down
DROP INDEX IF EXISTS s3_access_keys_token_idx ON s3_access_keys;
DROP INDEX IF EXISTS s3_access_keys_user_idx ON s3_access_keys;
DROP TABLE IF EXISTS s3_access_keys;
