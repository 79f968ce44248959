-- Who wrote the bytes a file holds now, and who wrote each kept version's.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS written_by BIGINT REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_written_by ON nodes (written_by) WHERE written_by IS NOT NULL;
ALTER TABLE node_versions ADD COLUMN IF NOT EXISTS author_id BIGINT REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_node_versions_author ON node_versions (author_id) WHERE author_id IS NOT NULL;

-- +tavmo Down
DROP INDEX IF EXISTS idx_node_versions_author;
ALTER TABLE node_versions DROP COLUMN IF EXISTS author_id;
DROP INDEX IF EXISTS idx_nodes_written_by;
ALTER TABLE nodes DROP COLUMN IF EXISTS written_by;
