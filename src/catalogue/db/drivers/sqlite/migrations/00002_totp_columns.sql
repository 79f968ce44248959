-- Two-factor sign-in: a secret being set up, the on switch and recovery codes.

-- +tavmo Up
ALTER TABLE users ADD COLUMN totp_pending_secret TEXT;
ALTER TABLE users ADD COLUMN totp_enabled INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN totp_recovery_codes_json TEXT NOT NULL DEFAULT '[]';

-- +tavmo Down
ALTER TABLE users DROP COLUMN totp_recovery_codes_json;
ALTER TABLE users DROP COLUMN totp_enabled;
ALTER TABLE users DROP COLUMN totp_pending_secret;
