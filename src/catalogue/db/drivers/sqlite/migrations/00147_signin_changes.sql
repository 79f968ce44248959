-- A counter that every change to what a sign-in check reads moves, made
-- by whichever process or program makes it: a session ended or changed,
-- an API token revoked or changed, an account changed or removed, its
-- tenant changed or removed, its permission overrides set. A server keeps
-- the sign-ins it checked while the counter stays where it was. New
-- sessions, tokens and accounts leave it alone, as does a token's last-use
-- time; a column added to api_tokens that a sign-in reads joins the list
-- of its update trigger.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS signin_changes (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  n INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO signin_changes (id, n) VALUES (1, 0);
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_session_update AFTER UPDATE ON sessions
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_session_delete AFTER DELETE ON sessions
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_token_update
AFTER UPDATE OF user_id, label, token_hash, scopes, usernames, kind, source, expires_at ON api_tokens
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_token_delete AFTER DELETE ON api_tokens
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_user_update AFTER UPDATE ON users
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_user_delete AFTER DELETE ON users
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_tenant_update AFTER UPDATE ON providers
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_tenant_delete AFTER DELETE ON providers
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_overrides_insert AFTER INSERT ON user_permissions
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_overrides_update AFTER UPDATE ON user_permissions
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS signin_changes_overrides_delete AFTER DELETE ON user_permissions
BEGIN UPDATE signin_changes SET n = n + 1 WHERE id = 1; END;
-- +tavmo StatementEnd

-- +tavmo Down
DROP TRIGGER IF EXISTS signin_changes_overrides_delete;
DROP TRIGGER IF EXISTS signin_changes_overrides_update;
DROP TRIGGER IF EXISTS signin_changes_overrides_insert;
DROP TRIGGER IF EXISTS signin_changes_tenant_delete;
DROP TRIGGER IF EXISTS signin_changes_tenant_update;
DROP TRIGGER IF EXISTS signin_changes_user_delete;
DROP TRIGGER IF EXISTS signin_changes_user_update;
DROP TRIGGER IF EXISTS signin_changes_token_delete;
DROP TRIGGER IF EXISTS signin_changes_token_update;
DROP TRIGGER IF EXISTS signin_changes_session_delete;
DROP TRIGGER IF EXISTS signin_changes_session_update;
DROP TABLE IF EXISTS signin_changes;
