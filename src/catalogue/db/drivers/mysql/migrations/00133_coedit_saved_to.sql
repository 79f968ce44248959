-- Where a co-editing session's saves go when not over its own file.

-- +tavmo Up
ALTER TABLE coedit_sessions ADD COLUMN IF NOT EXISTS saved_to MEDIUMTEXT NOT NULL DEFAULT ('');

-- +tavmo Down
ALTER TABLE coedit_sessions DROP COLUMN IF EXISTS saved_to;
