-- Trashed rows may share a parent and name: the unique index covers live rows only.
-- MySQL has no partial index: the hidden column live_row is 1 on live rows
-- and NULL on trashed ones, and NULLs never collide in a unique index.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS live_row TINYINT AS (IF(deleted_at IS NULL, 1, NULL)) VIRTUAL INVISIBLE;
DROP INDEX IF EXISTS idx_nodes_storage_parent_name ON nodes;
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_parent_name ON nodes (storage_id, parent_id, name, live_row);

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_storage_parent_name ON nodes;
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_parent_name ON nodes (storage_id, parent_id, name);
