-- Per-tenant session cookie domain.

-- +tavmo Up
ALTER TABLE providers ADD COLUMN IF NOT EXISTS cookie_domain TEXT;

-- +tavmo Down
ALTER TABLE providers DROP COLUMN IF EXISTS cookie_domain;
