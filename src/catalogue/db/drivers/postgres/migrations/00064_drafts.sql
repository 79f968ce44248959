-- Drafts of new documents.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS drafts (
  id BIGSERIAL PRIMARY KEY,
  draft_key TEXT NOT NULL,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  storage_id BIGINT NOT NULL REFERENCES storages(id) ON DELETE CASCADE,
  node_id BIGINT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  target_dir TEXT NOT NULL DEFAULT '',
  target_name TEXT NOT NULL,
  doc_type TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_drafts_key ON drafts (draft_key);
CREATE UNIQUE INDEX IF NOT EXISTS idx_drafts_node ON drafts (node_id);
CREATE INDEX IF NOT EXISTS idx_drafts_user ON drafts (user_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_drafts_user;
DROP INDEX IF EXISTS idx_drafts_node;
DROP INDEX IF EXISTS idx_drafts_key;
DROP TABLE IF EXISTS drafts;
