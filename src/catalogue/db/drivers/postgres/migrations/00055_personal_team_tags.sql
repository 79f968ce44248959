-- Tags move out of node_meta into personal and team tag vocabularies.
-- Every old tag becomes a team tag of each tenant its node's storage is linked to (0 for none).

-- +tavmo Up
CREATE TABLE IF NOT EXISTS tags (
  id BIGSERIAL PRIMARY KEY,
  kind TEXT NOT NULL,
  tenant_id BIGINT,
  owner_id BIGINT REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  name_key TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS uq_tags_owner_key ON tags (owner_id, name_key);
CREATE UNIQUE INDEX IF NOT EXISTS uq_tags_tenant_key ON tags (tenant_id, name_key);
CREATE TABLE IF NOT EXISTS node_tags (
  tag_id BIGINT NOT NULL REFERENCES tags(id) ON DELETE CASCADE,
  node_id BIGINT NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (tag_id, node_id)
);
CREATE INDEX IF NOT EXISTS idx_node_tags_node ON node_tags (node_id);
-- +tavmo StatementBegin
WITH candidates AS (
  SELECT m.node_id AS node_id,
         substr(m.meta_key, 5) AS tag_name,
         lower(replace(replace(substr(m.meta_key, 5), 'ı', 'i'), 'İ', 'i')) AS tag_key,
         COALESCE(ps.provider_id, 0) AS tenant_id
  FROM node_meta m
  JOIN nodes n ON n.id = m.node_id
  LEFT JOIN provider_storages ps ON ps.storage_id = n.storage_id
  WHERE substr(m.meta_key, 1, 4) = 'tag:' AND length(m.meta_key) > 4
)
INSERT INTO tags (kind, tenant_id, owner_id, name, name_key)
SELECT 'team', tenant_id, NULL, MIN(tag_name), tag_key
FROM candidates
GROUP BY tenant_id, tag_key ON CONFLICT DO NOTHING;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
WITH candidates AS (
  SELECT m.node_id AS node_id,
         substr(m.meta_key, 5) AS tag_name,
         lower(replace(replace(substr(m.meta_key, 5), 'ı', 'i'), 'İ', 'i')) AS tag_key,
         COALESCE(ps.provider_id, 0) AS tenant_id
  FROM node_meta m
  JOIN nodes n ON n.id = m.node_id
  LEFT JOIN provider_storages ps ON ps.storage_id = n.storage_id
  WHERE substr(m.meta_key, 1, 4) = 'tag:' AND length(m.meta_key) > 4
)
INSERT INTO node_tags (tag_id, node_id)
SELECT DISTINCT t.id, c.node_id
FROM candidates c
JOIN tags t ON t.kind = 'team' AND t.tenant_id = c.tenant_id AND t.name_key = c.tag_key ON CONFLICT DO NOTHING;
-- +tavmo StatementEnd
DELETE FROM node_meta WHERE substr(meta_key, 1, 4) = 'tag:';

-- +tavmo Down
-- +tavmo StatementBegin
INSERT INTO node_meta (node_id, meta_key, value)
SELECT nt.node_id, 'tag:' || t.name_key, '1'
FROM node_tags nt
JOIN tags t ON t.id = nt.tag_id
WHERE t.kind = 'team' ON CONFLICT DO NOTHING;
-- +tavmo StatementEnd
DROP INDEX IF EXISTS idx_node_tags_node;
DROP TABLE IF EXISTS node_tags;
DROP INDEX IF EXISTS uq_tags_tenant_key;
DROP INDEX IF EXISTS uq_tags_owner_key;
DROP TABLE IF EXISTS tags;
