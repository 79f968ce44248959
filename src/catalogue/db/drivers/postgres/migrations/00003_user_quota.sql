-- Per-account quota and the usage counted against it.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS quota_bytes BIGINT NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN IF NOT EXISTS usage_bytes BIGINT NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE users DROP COLUMN IF EXISTS usage_bytes;
ALTER TABLE users DROP COLUMN IF EXISTS quota_bytes;
