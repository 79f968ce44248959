-- Sign-in attempt counters that survive restarts.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS login_throttle (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  scope VARCHAR(255) NOT NULL,
  subject VARCHAR(255) NOT NULL,
  fails BIGINT NOT NULL DEFAULT 0,
  lock_level BIGINT NOT NULL DEFAULT 0,
  window_start DATETIME(6) NOT NULL,
  locked_until DATETIME(6),
  last_fail_at DATETIME(6) NOT NULL,
  last_ip MEDIUMTEXT NOT NULL DEFAULT (''),
  last_protocol MEDIUMTEXT NOT NULL DEFAULT (''),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_login_throttle_subject ON login_throttle (scope, subject);
CREATE INDEX IF NOT EXISTS idx_login_throttle_locked ON login_throttle (locked_until);

-- +tavmo Down
DROP INDEX IF EXISTS idx_login_throttle_locked ON login_throttle;
DROP INDEX IF EXISTS idx_login_throttle_subject ON login_throttle;
DROP TABLE IF EXISTS login_throttle;
