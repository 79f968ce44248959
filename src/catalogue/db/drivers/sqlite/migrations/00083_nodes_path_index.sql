-- Subtree questions as a byte range on path.

-- +tavmo Up
CREATE INDEX IF NOT EXISTS idx_nodes_storage_path ON nodes (storage_id, path, deleted_at) WHERE path IS NOT NULL;

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_storage_path;
