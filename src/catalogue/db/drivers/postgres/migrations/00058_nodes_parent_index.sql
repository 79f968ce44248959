-- Cascading deletes find a node's children by index.

-- +tavmo Up
CREATE INDEX IF NOT EXISTS idx_nodes_parent_id ON nodes (parent_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_nodes_parent_id;
