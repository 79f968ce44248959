-- A tenant's sign-in name; existing tenants take their slug, the platform's own has none.

-- +tavmo Up
ALTER TABLE providers ADD COLUMN IF NOT EXISTS realm TEXT;
UPDATE providers SET realm = lower(slug) WHERE NOT is_supertenant AND realm IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_providers_realm ON providers (realm);

-- +tavmo Down
DROP INDEX IF EXISTS idx_providers_realm;
ALTER TABLE providers DROP COLUMN IF EXISTS realm;
