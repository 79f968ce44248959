-- Comment threads on nodes.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS node_comments (
  id BIGSERIAL PRIMARY KEY,
  node_id BIGINT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  body TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  deleted_at TIMESTAMPTZ
);
CREATE INDEX IF NOT EXISTS idx_node_comments_node ON node_comments (node_id, deleted_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_node_comments_node;
DROP TABLE IF EXISTS node_comments;
