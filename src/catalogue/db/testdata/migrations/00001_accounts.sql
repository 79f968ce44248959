-- Accounts and their audit trail; a comment line ending in a semicolon;
-- +tavmo Up
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL, -- who; not a statement end
  note TEXT NOT NULL DEFAULT 'a; b'
);
CREATE TABLE IF NOT EXISTS account_log (account_id INTEGER NOT NULL, what TEXT NOT NULL);

-- +tavmo StatementBegin
CREATE TRIGGER IF NOT EXISTS accounts_logged AFTER INSERT ON accounts
BEGIN
  INSERT INTO account_log (account_id, what) VALUES (NEW.id, 'created');
  INSERT INTO account_log (account_id, what) VALUES (NEW.id, 'welcomed');
END;
-- +tavmo StatementEnd

-- +tavmo Down
DROP TRIGGER IF EXISTS accounts_logged;
DROP TABLE IF EXISTS account_log;
DROP TABLE IF EXISTS accounts;
