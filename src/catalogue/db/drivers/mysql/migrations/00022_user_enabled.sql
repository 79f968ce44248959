-- Accounts can be switched off.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS enabled TINYINT(1) NOT NULL DEFAULT 1;

-- +tavmo Down
ALTER TABLE users DROP COLUMN IF EXISTS enabled;
