-- Translations of custom role names and descriptions.

-- +tavmo Up
ALTER TABLE permission_rules ADD COLUMN IF NOT EXISTS names_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE permission_rules ADD COLUMN IF NOT EXISTS descriptions_json TEXT NOT NULL DEFAULT '{}';

-- +tavmo Down
ALTER TABLE permission_rules DROP COLUMN IF EXISTS descriptions_json;
ALTER TABLE permission_rules DROP COLUMN IF EXISTS names_json;
