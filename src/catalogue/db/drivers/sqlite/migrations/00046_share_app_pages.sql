-- App pages become shares. The old page rows kept only token hashes, so they cannot be carried over.

-- +tavmo Up
ALTER TABLE shares ADD COLUMN plugin_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shares ADD COLUMN page_id TEXT NOT NULL DEFAULT '';
ALTER TABLE shares ADD COLUMN subject TEXT NOT NULL DEFAULT '';
ALTER TABLE shares ADD COLUMN state_json TEXT;
ALTER TABLE shares ADD COLUMN files_json TEXT;
ALTER TABLE shares ADD COLUMN pin_fails INTEGER NOT NULL DEFAULT 0;
ALTER TABLE shares ADD COLUMN locked_until DATETIME;
CREATE INDEX IF NOT EXISTS idx_shares_plugin ON shares (plugin_id, created_at) WHERE plugin_id > 0;
DROP TABLE IF EXISTS app_plugin_pages;

-- +tavmo Down
DROP INDEX IF EXISTS idx_shares_plugin;
ALTER TABLE shares DROP COLUMN locked_until;
ALTER TABLE shares DROP COLUMN pin_fails;
ALTER TABLE shares DROP COLUMN files_json;
ALTER TABLE shares DROP COLUMN state_json;
ALTER TABLE shares DROP COLUMN subject;
ALTER TABLE shares DROP COLUMN page_id;
ALTER TABLE shares DROP COLUMN plugin_id;
