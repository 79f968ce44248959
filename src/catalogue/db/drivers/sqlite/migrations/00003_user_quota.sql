-- Per-account quota and the usage counted against it.

-- +tavmo Up
ALTER TABLE users ADD COLUMN quota_bytes BIGINT NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN usage_bytes BIGINT NOT NULL DEFAULT 0;

-- +tavmo Down
ALTER TABLE users DROP COLUMN usage_bytes;
ALTER TABLE users DROP COLUMN quota_bytes;
