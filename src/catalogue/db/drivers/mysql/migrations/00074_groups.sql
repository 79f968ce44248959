-- Groups of people, their members, their grants and the levels a group role replaced.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS user_groups (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL,
  description MEDIUMTEXT NOT NULL DEFAULT (''),
  provider_id BIGINT,
  role_id BIGINT,
  priority BIGINT NOT NULL DEFAULT 0,
  tenant_key BIGINT NOT NULL DEFAULT 0,
  links_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  created_by BIGINT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (provider_id) REFERENCES providers(id) ON DELETE CASCADE,
  FOREIGN KEY (role_id) REFERENCES permission_rules(id) ON DELETE SET NULL,
  FOREIGN KEY (created_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_user_groups_name ON user_groups (tenant_key, name);
CREATE INDEX IF NOT EXISTS idx_user_groups_provider ON user_groups (provider_id);
CREATE INDEX IF NOT EXISTS idx_user_groups_role ON user_groups (role_id);
CREATE TABLE IF NOT EXISTS user_group_members (
  group_id BIGINT NOT NULL,
  user_id BIGINT NOT NULL,
  source MEDIUMTEXT NOT NULL DEFAULT ('manual'),
  added_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  PRIMARY KEY (group_id, user_id),
  FOREIGN KEY (group_id) REFERENCES user_groups(id) ON DELETE CASCADE,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_user_group_members_user ON user_group_members (user_id);
CREATE TABLE IF NOT EXISTS group_file_grants (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  storage_id BIGINT NOT NULL,
  path_prefix VARCHAR(700) COLLATE utf8mb4_bin NOT NULL DEFAULT '',
  is_dir BIGINT NOT NULL DEFAULT 1,
  group_id BIGINT NOT NULL,
  level MEDIUMTEXT NOT NULL,
  created_by BIGINT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE,
  FOREIGN KEY (group_id) REFERENCES user_groups(id) ON DELETE CASCADE,
  FOREIGN KEY (created_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_group_file_grants_uniq ON group_file_grants (storage_id, path_prefix, group_id);
CREATE INDEX IF NOT EXISTS idx_group_file_grants_group ON group_file_grants (group_id);
CREATE TABLE IF NOT EXISTS user_group_levels (
  user_id BIGINT PRIMARY KEY,
  level_before MEDIUMTEXT NOT NULL,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS user_group_levels;
DROP INDEX IF EXISTS idx_group_file_grants_group ON group_file_grants;
DROP INDEX IF EXISTS idx_group_file_grants_uniq ON group_file_grants;
DROP TABLE IF EXISTS group_file_grants;
DROP INDEX IF EXISTS idx_user_group_members_user ON user_group_members;
DROP TABLE IF EXISTS user_group_members;
DROP INDEX IF EXISTS idx_user_groups_role ON user_groups;
DROP INDEX IF EXISTS idx_user_groups_provider ON user_groups;
DROP INDEX IF EXISTS idx_user_groups_name ON user_groups;
DROP TABLE IF EXISTS user_groups;
