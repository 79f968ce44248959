-- Tags move out of node_meta into personal and team tag vocabularies.
-- Every old tag becomes a team tag of each tenant its node's storage is linked to (0 for none).

-- +tavmo Up
CREATE TABLE IF NOT EXISTS tags (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  kind MEDIUMTEXT NOT NULL,
  tenant_id BIGINT,
  owner_id BIGINT,
  name MEDIUMTEXT NOT NULL,
  name_key VARCHAR(255) NOT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (owner_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS uq_tags_owner_key ON tags (owner_id, name_key);
CREATE UNIQUE INDEX IF NOT EXISTS uq_tags_tenant_key ON tags (tenant_id, name_key);
CREATE TABLE IF NOT EXISTS node_tags (
  tag_id BIGINT NOT NULL,
  node_id BIGINT NOT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (tag_id, node_id),
  FOREIGN KEY (tag_id) REFERENCES tags(id) ON DELETE CASCADE,
  FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_node_tags_node ON node_tags (node_id);
INSERT IGNORE INTO tags (kind, tenant_id, owner_id, name, name_key)
SELECT 'team', c.tenant_id, NULL, MIN(c.tag_name), c.tag_key
FROM (
    SELECT m.node_id AS node_id,
           SUBSTR(m.meta_key, 5) AS tag_name,
           LOWER(REPLACE(REPLACE(SUBSTR(m.meta_key, 5), 'ı', 'i'), 'İ', 'i')) AS tag_key,
           COALESCE(ps.provider_id, 0) AS tenant_id
    FROM node_meta m
    JOIN nodes n ON n.id = m.node_id
    LEFT JOIN provider_storages ps ON ps.storage_id = n.storage_id
    WHERE SUBSTR(m.meta_key, 1, 4) = 'tag:' AND CHAR_LENGTH(m.meta_key) > 4
  ) c
GROUP BY c.tenant_id, c.tag_key;
INSERT IGNORE INTO node_tags (tag_id, node_id)
SELECT DISTINCT t.id, c.node_id
FROM (
    SELECT m.node_id AS node_id,
           SUBSTR(m.meta_key, 5) AS tag_name,
           LOWER(REPLACE(REPLACE(SUBSTR(m.meta_key, 5), 'ı', 'i'), 'İ', 'i')) AS tag_key,
           COALESCE(ps.provider_id, 0) AS tenant_id
    FROM node_meta m
    JOIN nodes n ON n.id = m.node_id
    LEFT JOIN provider_storages ps ON ps.storage_id = n.storage_id
    WHERE SUBSTR(m.meta_key, 1, 4) = 'tag:' AND CHAR_LENGTH(m.meta_key) > 4
  ) c
JOIN tags t ON t.kind = 'team' AND t.tenant_id = c.tenant_id AND t.name_key = c.tag_key;
DELETE FROM node_meta WHERE SUBSTR(meta_key, 1, 4) = 'tag:';

-- +tavmo Down
INSERT IGNORE INTO node_meta (node_id, meta_key, value)
SELECT nt.node_id, CONCAT('tag:', t.name_key), '1'
FROM node_tags nt
JOIN tags t ON t.id = nt.tag_id
WHERE t.kind = 'team';
DROP INDEX IF EXISTS idx_node_tags_node ON node_tags;
DROP TABLE IF EXISTS node_tags;
DROP INDEX IF EXISTS uq_tags_tenant_key ON tags;
DROP INDEX IF EXISTS uq_tags_owner_key ON tags;
DROP TABLE IF EXISTS tags;
