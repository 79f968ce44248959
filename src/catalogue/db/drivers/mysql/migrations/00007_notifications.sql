-- Notification history and per-user notification choices.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS notifications (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  event VARCHAR(255) NOT NULL,
  severity MEDIUMTEXT NOT NULL,
  title MEDIUMTEXT NOT NULL,
  body MEDIUMTEXT NOT NULL,
  meta_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  user_id BIGINT,
  read_at DATETIME(6),
  webhook_status VARCHAR(255) NOT NULL DEFAULT 'pending',
  webhook_error MEDIUMTEXT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_notifications_user_read_created ON notifications (user_id, read_at, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_notifications_event_created ON notifications (event, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_notifications_webhook_status ON notifications (webhook_status, created_at DESC);
CREATE TABLE IF NOT EXISTS notification_settings (
  user_id BIGINT PRIMARY KEY,
  in_app_enabled BIGINT NOT NULL DEFAULT 1,
  muted_events MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS notification_settings;
DROP INDEX IF EXISTS idx_notifications_webhook_status ON notifications;
DROP INDEX IF EXISTS idx_notifications_event_created ON notifications;
DROP INDEX IF EXISTS idx_notifications_user_read_created ON notifications;
DROP TABLE IF EXISTS notifications;
