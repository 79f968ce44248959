-- An old release made this table without dest_storage_id.
-- +tavmo Up
CREATE TABLE IF NOT EXISTS pending_ops (
  id INTEGER PRIMARY KEY,
  op TEXT NOT NULL
);
INSERT INTO pending_ops (op) VALUES ('copy');

-- +tavmo Down
DROP TABLE IF EXISTS pending_ops;
