-- Assistant conversations.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS assistant_conversations (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  conv_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  title MEDIUMTEXT NOT NULL DEFAULT (''),
  state MEDIUMTEXT NOT NULL DEFAULT (''),
  rev BIGINT NOT NULL DEFAULT 1,
  created_ms BIGINT NOT NULL DEFAULT 0,
  updated_ms BIGINT NOT NULL DEFAULT 0,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_assistant_conversations_user ON assistant_conversations (user_id, updated_ms);
CREATE INDEX IF NOT EXISTS idx_assistant_conversations_updated ON assistant_conversations (updated_ms);

-- +tavmo Down
DROP INDEX IF EXISTS idx_assistant_conversations_updated ON assistant_conversations;
DROP INDEX IF EXISTS idx_assistant_conversations_user ON assistant_conversations;
DROP TABLE IF EXISTS assistant_conversations;
