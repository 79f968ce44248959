-- Every change to what a sign-in check reads, made by whichever process or
-- program makes it, is sent on the channel tavmo_signin as it commits: "s:"
-- and the stored key of a session ended or changed, "t:" and the stored
-- key of an API token revoked or changed, "u:" and the id of an account
-- changed or removed or whose permission overrides were set, "*" for a
-- changed or removed tenant. Servers keep the sign-ins they checked until
-- they hear of a change. New sessions, tokens and accounts send nothing,
-- nor does a token's last-use time; a column added to api_tokens that a
-- sign-in reads joins the list of its trigger. The counter table of the
-- SQLite catalogue is here too, so every dialect has one shape; nothing
-- moves it here.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS signin_changes (
  id BIGINT PRIMARY KEY CHECK (id = 1),
  n BIGINT NOT NULL DEFAULT 0
);
INSERT INTO signin_changes (id, n) VALUES (1, 0) ON CONFLICT (id) DO NOTHING;
-- +tavmo StatementBegin
CREATE OR REPLACE FUNCTION tavmo_signin_changed() RETURNS trigger AS $$
DECLARE
  r RECORD;
BEGIN
  IF TG_OP = 'INSERT' THEN
    r := NEW;
  ELSE
    r := OLD;
  END IF;
  IF TG_TABLE_NAME = 'sessions' THEN
    PERFORM pg_notify('tavmo_signin', 's:' || r.token);
  ELSIF TG_TABLE_NAME = 'api_tokens' THEN
    PERFORM pg_notify('tavmo_signin', 't:' || r.token_hash);
  ELSIF TG_TABLE_NAME = 'users' THEN
    PERFORM pg_notify('tavmo_signin', 'u:' || r.id);
  ELSIF TG_TABLE_NAME = 'user_permissions' THEN
    PERFORM pg_notify('tavmo_signin', 'u:' || r.user_id);
  ELSE
    PERFORM pg_notify('tavmo_signin', '*');
  END IF;
  RETURN NULL;
END
$$ LANGUAGE plpgsql;
-- +tavmo StatementEnd
DROP TRIGGER IF EXISTS tavmo_signin_sessions ON sessions;
CREATE TRIGGER tavmo_signin_sessions AFTER UPDATE OR DELETE ON sessions
  FOR EACH ROW EXECUTE PROCEDURE tavmo_signin_changed();
DROP TRIGGER IF EXISTS tavmo_signin_tokens ON api_tokens;
CREATE TRIGGER tavmo_signin_tokens
  AFTER UPDATE OF user_id, label, token_hash, scopes, usernames, kind, source, expires_at OR DELETE ON api_tokens
  FOR EACH ROW EXECUTE PROCEDURE tavmo_signin_changed();
DROP TRIGGER IF EXISTS tavmo_signin_users ON users;
CREATE TRIGGER tavmo_signin_users AFTER UPDATE OR DELETE ON users
  FOR EACH ROW EXECUTE PROCEDURE tavmo_signin_changed();
DROP TRIGGER IF EXISTS tavmo_signin_tenants ON providers;
CREATE TRIGGER tavmo_signin_tenants AFTER UPDATE OR DELETE ON providers
  FOR EACH ROW EXECUTE PROCEDURE tavmo_signin_changed();
DROP TRIGGER IF EXISTS tavmo_signin_overrides ON user_permissions;
CREATE TRIGGER tavmo_signin_overrides AFTER INSERT OR UPDATE OR DELETE ON user_permissions
  FOR EACH ROW EXECUTE PROCEDURE tavmo_signin_changed();

-- +tavmo Down
DROP TRIGGER IF EXISTS tavmo_signin_overrides ON user_permissions;
DROP TRIGGER IF EXISTS tavmo_signin_tenants ON providers;
DROP TRIGGER IF EXISTS tavmo_signin_users ON users;
DROP TRIGGER IF EXISTS tavmo_signin_tokens ON api_tokens;
DROP TRIGGER IF EXISTS tavmo_signin_sessions ON sessions;
DROP FUNCTION IF EXISTS tavmo_signin_changed();
DROP TABLE IF EXISTS signin_changes;
