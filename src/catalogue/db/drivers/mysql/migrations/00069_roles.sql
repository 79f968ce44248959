-- Custom roles, per-account permission overrides and single-sign-on groups; what minted an API token.

-- +tavmo Up
ALTER TABLE api_tokens ADD COLUMN IF NOT EXISTS source MEDIUMTEXT NOT NULL DEFAULT ('');
CREATE TABLE IF NOT EXISTS permission_rules (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name MEDIUMTEXT NOT NULL,
  description MEDIUMTEXT NOT NULL DEFAULT (''),
  enabled BIGINT NOT NULL DEFAULT 1,
  permissions_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  provider_id BIGINT,
  targets_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  effects_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  settings_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  conditions_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  created_by BIGINT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (provider_id) REFERENCES providers(id) ON DELETE CASCADE,
  FOREIGN KEY (created_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_permission_rules_provider ON permission_rules (provider_id);
CREATE TABLE IF NOT EXISTS user_permissions (
  user_id BIGINT PRIMARY KEY,
  overrides_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  updated_by BIGINT,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
  FOREIGN KEY (updated_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS user_custom_roles (
  user_id BIGINT PRIMARY KEY,
  role_id BIGINT NOT NULL,
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE,
  FOREIGN KEY (role_id) REFERENCES permission_rules(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_user_custom_roles_role ON user_custom_roles (role_id);
CREATE TABLE IF NOT EXISTS user_sso_groups (
  user_id BIGINT NOT NULL,
  group_name VARCHAR(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL,
  PRIMARY KEY (user_id, group_name),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_user_sso_groups_group ON user_sso_groups (group_name);

-- +tavmo Down
DROP INDEX IF EXISTS idx_user_sso_groups_group ON user_sso_groups;
DROP TABLE IF EXISTS user_sso_groups;
DROP INDEX IF EXISTS idx_user_custom_roles_role ON user_custom_roles;
DROP TABLE IF EXISTS user_custom_roles;
DROP TABLE IF EXISTS user_permissions;
DROP INDEX IF EXISTS idx_permission_rules_provider ON permission_rules;
DROP TABLE IF EXISTS permission_rules;
ALTER TABLE api_tokens DROP COLUMN IF EXISTS source;
