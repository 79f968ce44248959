-- Where newer versions of a storage plug-in are published, and what the last check found.

-- +tavmo Up
ALTER TABLE plugins ADD COLUMN IF NOT EXISTS source TEXT NOT NULL DEFAULT '';
ALTER TABLE plugins ADD COLUMN IF NOT EXISTS update_json TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE plugins DROP COLUMN IF EXISTS update_json;
ALTER TABLE plugins DROP COLUMN IF EXISTS source;
