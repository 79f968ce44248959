-- Notification digests: urgent kinds per person, digest state and digest policy.

-- +tavmo Up
ALTER TABLE notification_settings ADD COLUMN IF NOT EXISTS urgent_overrides MEDIUMTEXT;
CREATE TABLE IF NOT EXISTS notify_digest_state (
  user_id BIGINT PRIMARY KEY,
  through_id BIGINT NOT NULL DEFAULT 0,
  due_at DATETIME(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_notify_digest_state_due ON notify_digest_state (due_at);
CREATE TABLE IF NOT EXISTS notify_digest_policy (
  scope_id BIGINT PRIMARY KEY,
  window_minutes BIGINT NOT NULL DEFAULT 1,
  urgent_events MEDIUMTEXT,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS notify_digest_policy;
DROP INDEX IF EXISTS idx_notify_digest_state_due ON notify_digest_state;
DROP TABLE IF EXISTS notify_digest_state;
ALTER TABLE notification_settings DROP COLUMN IF EXISTS urgent_overrides;
