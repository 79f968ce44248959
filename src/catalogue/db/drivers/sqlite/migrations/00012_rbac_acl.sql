-- Per-path grants on storages that switch them on, and the viewer role.

-- +tavmo Up
ALTER TABLE storages ADD COLUMN rbac_enabled INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS file_grants (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  storage_id INTEGER NOT NULL REFERENCES storages(id) ON DELETE CASCADE,
  path_prefix TEXT NOT NULL DEFAULT '',
  is_dir INTEGER NOT NULL DEFAULT 1,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  level TEXT NOT NULL,
  created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_file_grants_uniq ON file_grants (storage_id, path_prefix, user_id);
CREATE INDEX IF NOT EXISTS idx_file_grants_storage_user ON file_grants (storage_id, user_id);
CREATE INDEX IF NOT EXISTS idx_file_grants_user ON file_grants (user_id);
INSERT OR IGNORE INTO roles (name, permissions_json) VALUES ('viewer', '["files.read"]');

-- +tavmo Down
DELETE FROM roles WHERE name = 'viewer';
DROP INDEX IF EXISTS idx_file_grants_user;
DROP INDEX IF EXISTS idx_file_grants_storage_user;
DROP INDEX IF EXISTS idx_file_grants_uniq;
DROP TABLE IF EXISTS file_grants;
ALTER TABLE storages DROP COLUMN rbac_enabled;
