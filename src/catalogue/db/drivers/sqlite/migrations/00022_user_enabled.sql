-- Accounts can be switched off.

-- +tavmo Up
ALTER TABLE users ADD COLUMN enabled BOOLEAN NOT NULL DEFAULT 1;

-- +tavmo Down
ALTER TABLE users DROP COLUMN enabled;
