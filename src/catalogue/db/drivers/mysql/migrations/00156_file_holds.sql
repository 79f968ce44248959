-- Holds on files being replaced: a writer that keeps the file it replaces
-- as a version holds the file from that copy until its new content has
-- landed, so a writer on another server sharing the catalogue keeps the
-- content that landed before it, never the same one twice. A hold carries
-- its server and a lease (Unix seconds) that server renews; a hold whose
-- lease ran out is taken over by the next writer.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS file_holds (
  storage_id BIGINT NOT NULL,
  path_hash VARCHAR(64) COLLATE utf8mb4_bin NOT NULL,
  server_id VARCHAR(255) NOT NULL DEFAULT '',
  token VARCHAR(64) COLLATE utf8mb4_bin NOT NULL,
  lease_until BIGINT NOT NULL,
  PRIMARY KEY (storage_id, path_hash)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_file_holds_server ON file_holds (server_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_file_holds_server ON file_holds;
DROP TABLE IF EXISTS file_holds;
