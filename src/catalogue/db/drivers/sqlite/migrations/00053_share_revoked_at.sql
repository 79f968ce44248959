-- When a person revoked a share.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN revoked_at DATETIME;

-- +tavmo Down
ALTER TABLE shares DROP COLUMN revoked_at;
