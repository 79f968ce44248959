-- Plug-in install and upgrade requests awaiting an administrator.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS plugin_requests (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  request_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  kind MEDIUMTEXT NOT NULL,
  op MEDIUMTEXT NOT NULL,
  name MEDIUMTEXT NOT NULL DEFAULT (''),
  plugin_id BIGINT,
  source_kind MEDIUMTEXT NOT NULL,
  source_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  source_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  version MEDIUMTEXT NOT NULL DEFAULT (''),
  from_version MEDIUMTEXT NOT NULL DEFAULT (''),
  manifest_json MEDIUMTEXT NOT NULL DEFAULT (''),
  review_json MEDIUMTEXT NOT NULL DEFAULT (''),
  sha256 MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  manifest_sha256 MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  permissions_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  requested_by BIGINT,
  requester MEDIUMTEXT NOT NULL DEFAULT (''),
  token_id BIGINT,
  token_label MEDIUMTEXT NOT NULL DEFAULT (''),
  reason MEDIUMTEXT NOT NULL DEFAULT (''),
  status VARCHAR(255) NOT NULL DEFAULT 'pending',
  decided_by BIGINT,
  decider MEDIUMTEXT NOT NULL DEFAULT (''),
  decided_at DATETIME(6),
  decision_note MEDIUMTEXT NOT NULL DEFAULT (''),
  result_json MEDIUMTEXT NOT NULL DEFAULT (''),
  expires_at DATETIME(6) NOT NULL,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (requested_by) REFERENCES users(id) ON DELETE SET NULL,
  FOREIGN KEY (decided_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_plugin_requests_key ON plugin_requests (request_key);
CREATE INDEX IF NOT EXISTS idx_plugin_requests_status ON plugin_requests (status);
CREATE INDEX IF NOT EXISTS idx_plugin_requests_source ON plugin_requests (source_key, status);

-- +tavmo Down
DROP INDEX IF EXISTS idx_plugin_requests_source ON plugin_requests;
DROP INDEX IF EXISTS idx_plugin_requests_status ON plugin_requests;
DROP INDEX IF EXISTS idx_plugin_requests_key ON plugin_requests;
DROP TABLE IF EXISTS plugin_requests;
