-- Counters that changes to rows a server keeps in memory move, made by
-- whichever process or program makes them: app_locks with every app lock
-- taken, changed or let go, login_throttles with every sign-in failure
-- count or lock written. A server keeps what it read of those rows while
-- the counter stays where it was.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS catalogue_changes (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  app_locks INTEGER NOT NULL DEFAULT 0,
  login_throttles INTEGER NOT NULL DEFAULT 0
);
INSERT OR IGNORE INTO catalogue_changes (id) VALUES (1);
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS catalogue_changes_lock_insert AFTER INSERT ON app_plugin_locks
BEGIN UPDATE catalogue_changes SET app_locks = app_locks + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS catalogue_changes_lock_update AFTER UPDATE ON app_plugin_locks
BEGIN UPDATE catalogue_changes SET app_locks = app_locks + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS catalogue_changes_lock_delete AFTER DELETE ON app_plugin_locks
BEGIN UPDATE catalogue_changes SET app_locks = app_locks + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS catalogue_changes_throttle_insert AFTER INSERT ON login_throttle
BEGIN UPDATE catalogue_changes SET login_throttles = login_throttles + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS catalogue_changes_throttle_update AFTER UPDATE ON login_throttle
BEGIN UPDATE catalogue_changes SET login_throttles = login_throttles + 1 WHERE id = 1; END;
-- +tavmo StatementEnd
-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS catalogue_changes_throttle_delete AFTER DELETE ON login_throttle
BEGIN UPDATE catalogue_changes SET login_throttles = login_throttles + 1 WHERE id = 1; END;
-- +tavmo StatementEnd

-- +tavmo Down
DROP TRIGGER IF EXISTS catalogue_changes_throttle_delete;
DROP TRIGGER IF EXISTS catalogue_changes_throttle_update;
DROP TRIGGER IF EXISTS catalogue_changes_throttle_insert;
DROP TRIGGER IF EXISTS catalogue_changes_lock_delete;
DROP TRIGGER IF EXISTS catalogue_changes_lock_update;
DROP TRIGGER IF EXISTS catalogue_changes_lock_insert;
DROP TABLE IF EXISTS catalogue_changes;
