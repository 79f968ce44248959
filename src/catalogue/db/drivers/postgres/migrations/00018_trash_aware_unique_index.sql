-- Trashed rows may share a parent and name: the unique index covers live rows only.

-- +tavmo Up
DROP INDEX IF EXISTS idx_nodes_storage_parent_name;
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_parent_name ON nodes (storage_id, parent_id, name) WHERE deleted_at IS NULL;

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_storage_parent_name;
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_parent_name ON nodes (storage_id, parent_id, name);
