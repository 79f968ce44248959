-- Recent searches.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS recent_searches (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  surface VARCHAR(255) NOT NULL DEFAULT 'admin',
  query_text MEDIUMTEXT NOT NULL,
  searched_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_recent_searches_user ON recent_searches (user_id, surface);

-- +tavmo Down
DROP INDEX IF EXISTS idx_recent_searches_user ON recent_searches;
DROP TABLE IF EXISTS recent_searches;
