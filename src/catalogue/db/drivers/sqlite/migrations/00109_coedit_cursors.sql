-- Members' latest sealed cursors, shared across server processes.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS coedit_cursors (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  sid TEXT NOT NULL,
  client TEXT NOT NULL,
  ctr INTEGER NOT NULL DEFAULT 0,
  ct BLOB,
  at_ms INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_cursors_client ON coedit_cursors (sid, client);
CREATE INDEX IF NOT EXISTS idx_coedit_cursors_at ON coedit_cursors (sid, at_ms);

-- +tavmo Down
DROP INDEX IF EXISTS idx_coedit_cursors_at;
DROP INDEX IF EXISTS idx_coedit_cursors_client;
DROP TABLE IF EXISTS coedit_cursors;
