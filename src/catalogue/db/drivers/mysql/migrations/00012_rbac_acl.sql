-- Per-path grants on storages that switch them on, and the viewer role.

-- +tavmo Up
ALTER TABLE storages ADD COLUMN IF NOT EXISTS rbac_enabled BIGINT NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS file_grants (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  storage_id BIGINT NOT NULL,
  path_prefix VARCHAR(700) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  is_dir BIGINT NOT NULL DEFAULT 1,
  user_id BIGINT NOT NULL,
  level MEDIUMTEXT NOT NULL,
  created_by BIGINT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
  FOREIGN KEY (created_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_file_grants_uniq ON file_grants (storage_id, path_prefix, user_id);
CREATE INDEX IF NOT EXISTS idx_file_grants_storage_user ON file_grants (storage_id, user_id);
CREATE INDEX IF NOT EXISTS idx_file_grants_user ON file_grants (user_id);
INSERT IGNORE INTO roles (name, permissions_json) VALUES ('viewer', '["files.read"]');

-- +tavmo Down
DELETE FROM roles WHERE name = 'viewer';
DROP INDEX IF EXISTS idx_file_grants_user ON file_grants;
DROP INDEX IF EXISTS idx_file_grants_storage_user ON file_grants;
DROP INDEX IF EXISTS idx_file_grants_uniq ON file_grants;
DROP TABLE IF EXISTS file_grants;
ALTER TABLE storages DROP COLUMN IF EXISTS rbac_enabled;
