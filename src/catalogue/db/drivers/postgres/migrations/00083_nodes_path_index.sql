-- Subtree questions as a byte range on path: the first 512 characters under
-- the C collation, so that the range follows byte order whatever the
-- database's collation and stays within an index entry's size. The index on
-- an expression has no statistics until the table is analysed.

-- +tavmo Up
CREATE INDEX IF NOT EXISTS idx_nodes_storage_path ON nodes (storage_id, (left(path, 512)) COLLATE "C");
ANALYZE nodes;

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_storage_path;
