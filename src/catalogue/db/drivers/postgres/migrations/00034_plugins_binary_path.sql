-- The plug-in program column gets a name that is not a type word; on this
-- dialect 00029 already made it under that name.

-- +tavmo Up
SELECT 1;

-- +tavmo Down
SELECT 1;
