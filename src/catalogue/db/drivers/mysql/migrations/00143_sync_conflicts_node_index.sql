-- The conflicts of a node, found by its id: deleting a node row looks its
-- conflicts up to cascade. The foreign key already made an index of its own;
-- this one takes its place.

-- +tavmo Up
CREATE INDEX IF NOT EXISTS idx_sync_conflicts_node ON sync_conflicts (node_id);

-- +tavmo Down
-- Left as it is: the foreign key needs an index on the column, and the one it
-- made itself was dropped when this one came.
