-- Where a co-editing session's saves go when not over its own file.

-- +tavmo Up
ALTER TABLE coedit_sessions ADD COLUMN saved_to TEXT NOT NULL DEFAULT '';

-- +tavmo Down
ALTER TABLE coedit_sessions DROP COLUMN IF EXISTS saved_to;
