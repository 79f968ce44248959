-- Trashed rows may share a path: the unique path-hash index covers live rows, a plain one covers all.
-- live_row (version 18) stands in for the partial index MySQL lacks.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS live_row TINYINT AS (IF(deleted_at IS NULL, 1, NULL)) VIRTUAL INVISIBLE;
CREATE INDEX IF NOT EXISTS idx_nodes_storage_pathhash_all ON nodes (storage_id, path_hash);
DROP INDEX IF EXISTS idx_nodes_storage_pathhash ON nodes;
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_pathhash ON nodes (storage_id, path_hash, live_row);

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_storage_pathhash ON nodes;
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_pathhash ON nodes (storage_id, path_hash);
DROP INDEX IF EXISTS idx_nodes_storage_pathhash_all ON nodes;
