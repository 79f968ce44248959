-- Operator-defined themes.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS custom_themes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  theme_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  tokens_light TEXT NOT NULL,
  tokens_dark TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- +tavmo Down
DROP TABLE IF EXISTS custom_themes;
