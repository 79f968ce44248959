-- Trashed rows may share a path: the unique path-hash index covers live rows, a plain one covers all.

-- +tavmo Up
DROP INDEX IF EXISTS idx_nodes_storage_pathhash;
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_pathhash ON nodes (storage_id, path_hash) WHERE deleted_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_storage_pathhash_all ON nodes (storage_id, path_hash);

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_storage_pathhash_all;
DROP INDEX IF EXISTS idx_nodes_storage_pathhash;
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_pathhash ON nodes (storage_id, path_hash);
