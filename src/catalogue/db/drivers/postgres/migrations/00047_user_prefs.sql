-- Interface preferences per person and surface.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS user_prefs (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  surface TEXT NOT NULL,
  doc TEXT,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (user_id, surface)
);

-- +tavmo Down
DROP TABLE IF EXISTS user_prefs;
