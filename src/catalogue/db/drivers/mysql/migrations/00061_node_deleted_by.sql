-- Whose delete put a node into the trash.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS deleted_by BIGINT,
  ADD FOREIGN KEY IF NOT EXISTS fk_nodes_deleted_by (deleted_by) REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_deleted_by ON nodes (deleted_by);

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_deleted_by ON nodes;
ALTER TABLE nodes DROP COLUMN IF EXISTS deleted_by;
