-- Translations of custom role names and descriptions.

-- +tavmo Up
ALTER TABLE permission_rules ADD COLUMN names_json TEXT NOT NULL DEFAULT '{}';
ALTER TABLE permission_rules ADD COLUMN descriptions_json TEXT NOT NULL DEFAULT '{}';

-- +tavmo Down
ALTER TABLE permission_rules DROP COLUMN descriptions_json;
ALTER TABLE permission_rules DROP COLUMN names_json;
