-- Holds on files being replaced: a writer that keeps the file it replaces
-- as a version holds the file from that copy until its new content has
-- landed, so a writer on another server sharing the catalogue keeps the
-- content that landed before it, never the same one twice. A hold carries
-- its server and a lease (Unix seconds) that server renews; a hold whose
-- lease ran out is taken over by the next writer.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS file_holds (
  storage_id INTEGER NOT NULL,
  path_hash TEXT NOT NULL,
  server_id TEXT NOT NULL DEFAULT '',
  token TEXT NOT NULL,
  lease_until INTEGER NOT NULL,
  PRIMARY KEY (storage_id, path_hash)
);
CREATE INDEX IF NOT EXISTS idx_file_holds_server ON file_holds (server_id);

-- +tavmo Down
DROP INDEX IF EXISTS idx_file_holds_server;
DROP TABLE IF EXISTS file_holds;
