-- When a person revoked a share.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN IF NOT EXISTS revoked_at DATETIME(6);

-- +tavmo Down
ALTER TABLE shares DROP COLUMN IF EXISTS revoked_at;
