-- Assistant conversations.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS assistant_conversations (
  id BIGSERIAL PRIMARY KEY,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  conv_key TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT '',
  rev BIGINT NOT NULL DEFAULT 1,
  created_ms BIGINT NOT NULL DEFAULT 0,
  updated_ms BIGINT NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS idx_assistant_conversations_user ON assistant_conversations (user_id, updated_ms);
CREATE INDEX IF NOT EXISTS idx_assistant_conversations_updated ON assistant_conversations (updated_ms);

-- +tavmo Down
DROP INDEX IF EXISTS idx_assistant_conversations_updated;
DROP INDEX IF EXISTS idx_assistant_conversations_user;
DROP TABLE IF EXISTS assistant_conversations;
