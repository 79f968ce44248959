-- Per-tenant session cookie domain.

-- +tavmo Up
ALTER TABLE providers ADD COLUMN cookie_domain TEXT;

-- +tavmo Down
ALTER TABLE providers DROP COLUMN cookie_domain;
