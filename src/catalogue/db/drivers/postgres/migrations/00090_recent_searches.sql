-- Recent searches.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS recent_searches (
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  surface TEXT NOT NULL DEFAULT 'admin',
  query_text TEXT NOT NULL,
  searched_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_recent_searches_user ON recent_searches (user_id, surface);

-- +tavmo Down
DROP INDEX IF EXISTS idx_recent_searches_user;
DROP TABLE IF EXISTS recent_searches;
