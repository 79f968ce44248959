-- The plug-in program column gets a name that is not a type word.

-- +tavmo Up
ALTER TABLE plugins RENAME COLUMN "binary" TO binary_path;

-- +tavmo Down
ALTER TABLE plugins RENAME COLUMN binary_path TO "binary";
