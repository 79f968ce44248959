-- Two-factor sign-in: a secret being set up, the on switch and recovery codes.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS totp_pending_secret MEDIUMTEXT COLLATE utf8mb4_bin;
ALTER TABLE users ADD COLUMN IF NOT EXISTS totp_enabled BIGINT NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN IF NOT EXISTS totp_recovery_codes_json MEDIUMTEXT NOT NULL DEFAULT ('[]');

-- +tavmo Down
ALTER TABLE users DROP COLUMN IF EXISTS totp_recovery_codes_json;
ALTER TABLE users DROP COLUMN IF EXISTS totp_enabled;
ALTER TABLE users DROP COLUMN IF EXISTS totp_pending_secret;
