-- Folder view preferences per person.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS user_view_prefs (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  prefs_json TEXT,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- +tavmo Down
DROP TABLE IF EXISTS user_view_prefs;
