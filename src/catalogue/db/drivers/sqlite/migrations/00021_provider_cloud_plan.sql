-- Hosted sign-up plan of a tenant.

-- +tavmo Up
ALTER TABLE providers ADD COLUMN plan TEXT;
ALTER TABLE providers ADD COLUMN limits_json TEXT;
ALTER TABLE providers ADD COLUMN billing_ref TEXT;

-- +tavmo Down
ALTER TABLE providers DROP COLUMN billing_ref;
ALTER TABLE providers DROP COLUMN limits_json;
ALTER TABLE providers DROP COLUMN plan;
