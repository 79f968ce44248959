-- Recent searches.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS recent_searches (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  surface TEXT NOT NULL DEFAULT 'admin',
  query_text TEXT NOT NULL,
  searched_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_recent_searches_user ON recent_searches (user_id, surface);

-- +tavmo Down
DROP INDEX IF EXISTS idx_recent_searches_user;
DROP TABLE IF EXISTS recent_searches;
