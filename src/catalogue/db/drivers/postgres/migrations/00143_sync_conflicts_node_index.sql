-- The conflicts of a node, found by its id: deleting a node row looks its
-- conflicts up to cascade, which without this index reads the whole table.

-- +tavmo Up
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_node ON sync_conflicts (node_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_sync_conflicts_node;
