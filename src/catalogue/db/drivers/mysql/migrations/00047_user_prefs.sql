-- Interface preferences per person and surface.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS user_prefs (
  user_id BIGINT NOT NULL,
  surface VARCHAR(255) NOT NULL,
  doc MEDIUMTEXT,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (user_id, surface),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS user_prefs;
