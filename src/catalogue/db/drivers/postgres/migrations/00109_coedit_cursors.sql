-- Members' latest sealed cursors, shared across server processes.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS coedit_cursors (
  id BIGSERIAL PRIMARY KEY,
  sid TEXT NOT NULL,
  client TEXT NOT NULL,
  ctr BIGINT NOT NULL DEFAULT 0,
  ct BYTEA,
  at_ms BIGINT NOT NULL DEFAULT 0,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_cursors_client ON coedit_cursors (sid, client);
CREATE INDEX IF NOT EXISTS idx_coedit_cursors_at ON coedit_cursors (sid, at_ms);

-- +tavmo Down
DROP INDEX IF EXISTS idx_coedit_cursors_at;
DROP INDEX IF EXISTS idx_coedit_cursors_client;
DROP TABLE IF EXISTS coedit_cursors;
