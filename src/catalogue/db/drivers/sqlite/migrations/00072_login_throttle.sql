-- Sign-in attempt counters that survive restarts.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS login_throttle (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scope TEXT NOT NULL,
  subject TEXT NOT NULL,
  fails INTEGER NOT NULL DEFAULT 0,
  lock_level INTEGER NOT NULL DEFAULT 0,
  window_start DATETIME NOT NULL,
  locked_until DATETIME,
  last_fail_at DATETIME NOT NULL,
  last_ip TEXT NOT NULL DEFAULT '',
  last_protocol TEXT NOT NULL DEFAULT '',
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_login_throttle_subject ON login_throttle (scope, subject);
CREATE INDEX IF NOT EXISTS idx_login_throttle_locked ON login_throttle (locked_until);

-- +tavmo Down
DROP INDEX IF EXISTS idx_login_throttle_locked;
DROP INDEX IF EXISTS idx_login_throttle_subject;
DROP TABLE IF EXISTS login_throttle;
