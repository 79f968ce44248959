-- When a person revoked a share.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN IF NOT EXISTS revoked_at TIMESTAMPTZ;

-- +tavmo Down
ALTER TABLE shares DROP COLUMN IF EXISTS revoked_at;
