-- Notification digests: urgent kinds per person, digest state and digest policy.

-- +tavmo Up
ALTER TABLE notification_settings ADD COLUMN urgent_overrides TEXT;
CREATE TABLE IF NOT EXISTS notify_digest_state (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  through_id INTEGER NOT NULL DEFAULT 0,
  due_at DATETIME,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_notify_digest_state_due ON notify_digest_state (due_at);
CREATE TABLE IF NOT EXISTS notify_digest_policy (
  scope_id INTEGER PRIMARY KEY,
  window_minutes INTEGER NOT NULL DEFAULT 1,
  urgent_events TEXT,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- +tavmo Down
DROP TABLE IF EXISTS notify_digest_policy;
DROP INDEX IF EXISTS idx_notify_digest_state_due;
DROP TABLE IF EXISTS notify_digest_state;
ALTER TABLE notification_settings DROP COLUMN urgent_overrides;
