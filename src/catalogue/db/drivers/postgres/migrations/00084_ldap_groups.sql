-- Directory sign-in: where an account came from, directory groups and the groups of a directory sign-in.
-- Existing accounts are labelled from what they have.

-- +tavmo Up
ALTER TABLE users ADD COLUMN IF NOT EXISTS auth_source TEXT NOT NULL DEFAULT 'local';
ALTER TABLE users ADD COLUMN IF NOT EXISTS auth_directory TEXT NOT NULL DEFAULT '';
UPDATE users SET auth_source = 'sso' WHERE oidc_subject IS NOT NULL AND oidc_subject <> '';
-- +tavmo StatementBegin
UPDATE users SET auth_source = ''
WHERE (oidc_subject IS NULL OR oidc_subject = '')
  AND (password_hash IS NULL OR password_hash = '');
-- +tavmo StatementEnd
ALTER TABLE user_groups ADD COLUMN IF NOT EXISTS directory_id TEXT NOT NULL DEFAULT '';
ALTER TABLE user_groups ADD COLUMN IF NOT EXISTS directory_name TEXT NOT NULL DEFAULT '';
ALTER TABLE user_groups ADD COLUMN IF NOT EXISTS directory_state TEXT NOT NULL DEFAULT '';
CREATE INDEX IF NOT EXISTS idx_user_groups_directory ON user_groups (directory_id);
CREATE TABLE IF NOT EXISTS user_ldap_groups (
  user_id BIGINT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  group_name TEXT NOT NULL,
  PRIMARY KEY (user_id, group_name)
);

-- +tavmo Down
DROP TABLE IF EXISTS user_ldap_groups;
DROP INDEX IF EXISTS idx_user_groups_directory;
ALTER TABLE user_groups DROP COLUMN IF EXISTS directory_state;
ALTER TABLE user_groups DROP COLUMN IF EXISTS directory_name;
ALTER TABLE user_groups DROP COLUMN IF EXISTS directory_id;
ALTER TABLE users DROP COLUMN IF EXISTS auth_directory;
ALTER TABLE users DROP COLUMN IF EXISTS auth_source;
