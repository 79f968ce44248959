-- Comment threads on nodes.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS node_comments (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  body TEXT NOT NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  deleted_at DATETIME
);
CREATE INDEX IF NOT EXISTS idx_node_comments_node ON node_comments (node_id, deleted_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_node_comments_node;
DROP TABLE IF EXISTS node_comments;
