-- Durable state of the OAuth server for MCP clients, with the row every change locks first.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS mcp_oauth_records (
  kind VARCHAR(32) NOT NULL,
  record_key VARCHAR(128) COLLATE utf8mb4_bin NOT NULL,
  payload MEDIUMTEXT NOT NULL,
  expires_at BIGINT NOT NULL,
  PRIMARY KEY (kind, record_key)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_mcp_oauth_records_expires ON mcp_oauth_records (expires_at);
CREATE TABLE IF NOT EXISTS mcp_oauth_record_lock (
  lock_id BIGINT PRIMARY KEY,
  record_count BIGINT NOT NULL,
  anonymous_count BIGINT NOT NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
INSERT IGNORE INTO mcp_oauth_record_lock (lock_id, record_count, anonymous_count) VALUES (1, 0, 0);

-- +tavmo Down
DROP TABLE IF EXISTS mcp_oauth_record_lock;
DROP INDEX IF EXISTS idx_mcp_oauth_records_expires ON mcp_oauth_records;
DROP TABLE IF EXISTS mcp_oauth_records;
