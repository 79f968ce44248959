-- Who wrote the bytes a file holds now, and who wrote each kept version's.

-- +tavmo Up
ALTER TABLE nodes ADD COLUMN IF NOT EXISTS written_by BIGINT,
  ADD FOREIGN KEY IF NOT EXISTS fk_nodes_written_by (written_by) REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_nodes_written_by ON nodes (written_by);
ALTER TABLE node_versions ADD COLUMN IF NOT EXISTS author_id BIGINT,
  ADD FOREIGN KEY IF NOT EXISTS fk_node_versions_author (author_id) REFERENCES users(id) ON DELETE SET NULL;
CREATE INDEX IF NOT EXISTS idx_node_versions_author ON node_versions (author_id);

-- +tavmo Down
ALTER TABLE node_versions DROP FOREIGN KEY IF EXISTS fk_node_versions_author;
DROP INDEX IF EXISTS idx_node_versions_author ON node_versions;
ALTER TABLE node_versions DROP COLUMN IF EXISTS author_id;
ALTER TABLE nodes DROP FOREIGN KEY IF EXISTS fk_nodes_written_by;
DROP INDEX IF EXISTS idx_nodes_written_by ON nodes;
ALTER TABLE nodes DROP COLUMN IF EXISTS written_by;
