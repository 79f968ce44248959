-- Accounts can be switched off.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS enabled BOOLEAN NOT NULL DEFAULT TRUE;

-- +tavmo Down
ALTER TABLE users DROP COLUMN IF EXISTS enabled;
