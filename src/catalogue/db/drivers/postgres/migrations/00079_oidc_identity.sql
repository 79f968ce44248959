-- Single-sign-on identity by issuer and subject, and per-tenant trust of provider addresses.
-- Databases that already have accounts get a mark so the next start keeps existing tenants able to sign in.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS oidc_issuer TEXT;
ALTER TABLE users ADD COLUMN IF NOT EXISTS disabled_reason TEXT;
CREATE UNIQUE INDEX IF NOT EXISTS idx_users_oidc_identity ON users (provider_id, oidc_issuer, oidc_subject);
ALTER TABLE providers ADD COLUMN IF NOT EXISTS oidc_trust_email BOOLEAN NOT NULL DEFAULT FALSE;
-- +tavmo StatementBegin
INSERT INTO settings (setting_key, value)
SELECT 'auth.oidc_trust.upgrade', 'pending'
WHERE EXISTS (SELECT 1 FROM users) ON CONFLICT DO NOTHING;
-- +tavmo StatementEnd

-- +tavmo Down
DELETE FROM settings WHERE substr(setting_key, 1, 16) = 'auth.oidc_trust.';
ALTER TABLE providers DROP COLUMN IF EXISTS oidc_trust_email;
DROP INDEX IF EXISTS idx_users_oidc_identity;
ALTER TABLE users DROP COLUMN IF EXISTS disabled_reason;
ALTER TABLE users DROP COLUMN IF EXISTS oidc_issuer;
