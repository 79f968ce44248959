-- Interface preferences per person and surface.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS user_prefs (
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  surface TEXT NOT NULL,
  doc TEXT,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (user_id, surface)
);

-- +tavmo Down
DROP TABLE IF EXISTS user_prefs;
