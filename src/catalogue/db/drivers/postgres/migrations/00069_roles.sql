-- Custom roles, per-account permission overrides and single-sign-on groups; what minted an API token.

-- +tavmo Up
ALTER TABLE api_tokens ADD COLUMN IF NOT EXISTS source TEXT NOT NULL DEFAULT '';
CREATE TABLE IF NOT EXISTS permission_rules (
  id BIGSERIAL PRIMARY KEY,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  enabled BOOLEAN NOT NULL DEFAULT TRUE,
  permissions_json TEXT NOT NULL DEFAULT '[]',
  provider_id BIGINT REFERENCES providers(id) ON DELETE CASCADE,
  targets_json TEXT NOT NULL DEFAULT '[]',
  effects_json TEXT NOT NULL DEFAULT '{}',
  settings_json TEXT NOT NULL DEFAULT '{}',
  conditions_json TEXT NOT NULL DEFAULT '{}',
  created_by BIGINT REFERENCES users(id) ON DELETE SET NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE INDEX IF NOT EXISTS idx_permission_rules_provider ON permission_rules (provider_id);
CREATE TABLE IF NOT EXISTS user_permissions (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  overrides_json TEXT NOT NULL DEFAULT '{}',
  updated_by BIGINT REFERENCES users(id) ON DELETE SET NULL,
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE TABLE IF NOT EXISTS user_custom_roles (
  user_id BIGINT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  role_id BIGINT NOT NULL REFERENCES permission_rules(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_user_custom_roles_role ON user_custom_roles (role_id);
CREATE TABLE IF NOT EXISTS user_sso_groups (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  group_name TEXT NOT NULL,
  PRIMARY KEY (user_id, group_name)
);
CREATE INDEX IF NOT EXISTS idx_user_sso_groups_group ON user_sso_groups (group_name);

-- +tavmo Down
DROP INDEX IF EXISTS idx_user_sso_groups_group;
DROP TABLE IF EXISTS user_sso_groups;
DROP INDEX IF EXISTS idx_user_custom_roles_role;
DROP TABLE IF EXISTS user_custom_roles;
DROP TABLE IF EXISTS user_permissions;
DROP INDEX IF EXISTS idx_permission_rules_provider;
DROP TABLE IF EXISTS permission_rules;
ALTER TABLE api_tokens DROP COLUMN IF EXISTS source;
