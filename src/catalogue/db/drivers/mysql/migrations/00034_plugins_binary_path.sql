-- The plug-in program column gets a name that is not a type word.

-- +tavmo Up
ALTER TABLE plugins CHANGE COLUMN IF EXISTS `binary` binary_path MEDIUMTEXT NOT NULL DEFAULT ('');

-- +tavmo Down
ALTER TABLE plugins CHANGE COLUMN IF EXISTS binary_path `binary` MEDIUMTEXT NOT NULL DEFAULT ('');
