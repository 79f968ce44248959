-- Durable state of the OAuth server for MCP clients, with the row every change locks first.

-- +tavmo Up
CREATE TABLE mcp_oauth_records (
  kind VARCHAR(32) NOT NULL,
  record_key VARCHAR(128) NOT NULL,
  payload TEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  PRIMARY KEY (kind, record_key)
);
CREATE INDEX idx_mcp_oauth_records_expires ON mcp_oauth_records (expires_at);
CREATE TABLE mcp_oauth_record_lock (
  lock_id INTEGER PRIMARY KEY,
  record_count INTEGER NOT NULL,
  anonymous_count INTEGER NOT NULL
);
INSERT INTO mcp_oauth_record_lock (lock_id, record_count, anonymous_count) VALUES (1, 0, 0);

-- +tavmo Down
DROP TABLE IF EXISTS mcp_oauth_record_lock;
DROP INDEX IF EXISTS idx_mcp_oauth_records_expires;
DROP TABLE IF EXISTS mcp_oauth_records;
