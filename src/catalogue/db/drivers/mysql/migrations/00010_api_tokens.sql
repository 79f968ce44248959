-- Long-lived API tokens; only their hash is kept.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS api_tokens (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  label MEDIUMTEXT NOT NULL DEFAULT (''),
  token_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  scopes MEDIUMTEXT NOT NULL DEFAULT (''),
  last_used_at DATETIME(6),
  expires_at DATETIME(6),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_api_tokens_user ON api_tokens (user_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_api_tokens_user ON api_tokens;
DROP TABLE IF EXISTS api_tokens;
