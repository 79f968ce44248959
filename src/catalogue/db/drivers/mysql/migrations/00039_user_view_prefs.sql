-- Folder view preferences per person.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS user_view_prefs (
  user_id BIGINT PRIMARY KEY,
  prefs_json MEDIUMTEXT,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS user_view_prefs;
