-- Members' latest sealed cursors, shared across server processes.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS coedit_cursors (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  sid VARCHAR(255) NOT NULL,
  client VARCHAR(255) NOT NULL,
  ctr BIGINT NOT NULL DEFAULT 0,
  ct LONGBLOB,
  at_ms BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_coedit_cursors_client ON coedit_cursors (sid, client);
CREATE INDEX IF NOT EXISTS idx_coedit_cursors_at ON coedit_cursors (sid, at_ms);

-- +tavmo Down
DROP INDEX IF EXISTS idx_coedit_cursors_at ON coedit_cursors;
DROP INDEX IF EXISTS idx_coedit_cursors_client ON coedit_cursors;
DROP TABLE IF EXISTS coedit_cursors;
