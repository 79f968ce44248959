-- Per-reader read marks of broadcasts.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS notification_read_through (
  user_id BIGINT PRIMARY KEY,
  through_id BIGINT NOT NULL,
  read_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS notification_reads (
  notification_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  read_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (notification_id, user_id),
  FOREIGN KEY (notification_id) REFERENCES notifications(id) ON DELETE CASCADE,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_notification_reads_user ON notification_reads (user_id);
CREATE INDEX IF NOT EXISTS idx_notifications_unread_since ON notifications (user_id, read_at, id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_notifications_unread_since ON notifications;
DROP INDEX IF EXISTS idx_notification_reads_user ON notification_reads;
DROP TABLE IF EXISTS notification_reads;
DROP TABLE IF EXISTS notification_read_through;
