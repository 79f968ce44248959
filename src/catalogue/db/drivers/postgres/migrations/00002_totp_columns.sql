-- Two-factor sign-in: a secret being set up, the on switch and recovery codes.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS totp_pending_secret TEXT;
ALTER TABLE users ADD COLUMN IF NOT EXISTS totp_enabled BOOLEAN NOT NULL DEFAULT FALSE;
ALTER TABLE users ADD COLUMN IF NOT EXISTS totp_recovery_codes_json JSONB NOT NULL DEFAULT '[]'::jsonb;

-- +tavmo Down
ALTER TABLE users DROP COLUMN IF EXISTS totp_recovery_codes_json;
ALTER TABLE users DROP COLUMN IF EXISTS totp_enabled;
ALTER TABLE users DROP COLUMN IF EXISTS totp_pending_secret;
