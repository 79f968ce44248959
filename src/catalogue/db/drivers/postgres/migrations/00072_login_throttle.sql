-- Sign-in attempt counters that survive restarts.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS login_throttle (
  id BIGSERIAL PRIMARY KEY,
  scope TEXT NOT NULL,
  subject TEXT NOT NULL,
  fails INTEGER NOT NULL DEFAULT 0,
  lock_level INTEGER NOT NULL DEFAULT 0,
  window_start TIMESTAMPTZ NOT NULL,
  locked_until TIMESTAMPTZ,
  last_fail_at TIMESTAMPTZ NOT NULL,
  last_ip TEXT NOT NULL DEFAULT '',
  last_protocol TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_login_throttle_subject ON login_throttle (scope, subject);
CREATE INDEX IF NOT EXISTS idx_login_throttle_locked ON login_throttle (locked_until);

-- +tavmo Down
DROP INDEX IF EXISTS idx_login_throttle_locked;
DROP INDEX IF EXISTS idx_login_throttle_subject;
DROP TABLE IF EXISTS login_throttle;
