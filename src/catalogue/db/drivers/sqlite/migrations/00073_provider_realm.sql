-- A tenant's sign-in name; existing tenants take their slug, the platform's own has none.

-- +tavmo Up
ALTER TABLE providers ADD COLUMN realm TEXT;
UPDATE providers SET realm = lower(slug) WHERE is_supertenant = 0 AND realm IS NULL;
CREATE UNIQUE INDEX IF NOT EXISTS idx_providers_realm ON providers (realm);

-- +tavmo Down
DROP INDEX IF EXISTS idx_providers_realm;
ALTER TABLE providers DROP COLUMN realm;
