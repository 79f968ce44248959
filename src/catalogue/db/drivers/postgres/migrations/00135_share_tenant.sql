-- Every share carries the tenant of its node's storage (first link by tenant id, 0 for none).

-- +tavmo Up
ALTER TABLE shares ADD COLUMN IF NOT EXISTS tenant_id BIGINT;
-- +tavmo StatementBegin
UPDATE shares
SET tenant_id = COALESCE((
  SELECT MIN(ps.provider_id)
  FROM nodes n
  JOIN provider_storages ps ON ps.storage_id = n.storage_id
  WHERE n.id = shares.node_id
), 0);
-- +tavmo StatementEnd

-- +tavmo Down
ALTER TABLE shares DROP COLUMN IF EXISTS tenant_id;
