-- Whose delete put a node into the trash.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS deleted_by BIGINT REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_deleted_by ON nodes (deleted_by) WHERE deleted_by IS NOT NULL;

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_deleted_by;
ALTER TABLE nodes DROP COLUMN IF EXISTS deleted_by;
