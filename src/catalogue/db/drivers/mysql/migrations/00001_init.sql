-- Initial catalogue: storages, the node tree, accounts, sessions, shares, sync bookkeeping and settings.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS storages (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL UNIQUE,
  driver MEDIUMTEXT NOT NULL,
  mount_path MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  config_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  sync_mode MEDIUMTEXT NOT NULL DEFAULT ('poll'),
  sync_interval_s BIGINT NOT NULL DEFAULT 900,
  last_sync_at DATETIME(6),
  last_sync_token MEDIUMTEXT COLLATE utf8mb4_bin,
  enabled BIGINT NOT NULL DEFAULT 1,
  `read_only` BIGINT NOT NULL DEFAULT 0,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS nodes (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  storage_id BIGINT NOT NULL,
  parent_id BIGINT,
  name VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  path VARCHAR(3072) COLLATE utf8mb4_bin NOT NULL,
  path_hash CHAR(32) COLLATE utf8mb4_bin NOT NULL,
  storage_key MEDIUMTEXT COLLATE utf8mb4_bin,
  type MEDIUMTEXT NOT NULL,
  size BIGINT NOT NULL DEFAULT 0,
  mime MEDIUMTEXT,
  etag VARCHAR(255) COLLATE utf8mb4_bin,
  backend_mtime DATETIME(6),
  db_mtime DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  sync_state MEDIUMTEXT NOT NULL DEFAULT ('synced'),
  seen_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  deleted_at DATETIME(6),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE,
  FOREIGN KEY (parent_id) REFERENCES nodes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_pathhash ON nodes (storage_id, path_hash);
CREATE UNIQUE INDEX IF NOT EXISTS idx_nodes_storage_parent_name ON nodes (storage_id, parent_id, name);
CREATE INDEX IF NOT EXISTS idx_nodes_storage_seen ON nodes (storage_id, seen_at);
CREATE INDEX IF NOT EXISTS idx_nodes_deleted ON nodes (deleted_at);
CREATE INDEX IF NOT EXISTS idx_nodes_storage_etag ON nodes (storage_id, etag);
CREATE TABLE IF NOT EXISTS node_meta (
  node_id BIGINT NOT NULL,
  `key` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL,
  value MEDIUMTEXT,
  PRIMARY KEY (node_id, `key`),
  FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS thumbnails (
  node_id BIGINT PRIMARY KEY,
  state MEDIUMTEXT NOT NULL DEFAULT ('pending'),
  storage_key MEDIUMTEXT COLLATE utf8mb4_bin,
  width BIGINT,
  height BIGINT,
  error MEDIUMTEXT,
  generated_at DATETIME(6),
  FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS node_versions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  node_id BIGINT NOT NULL,
  version_n BIGINT NOT NULL,
  storage_key MEDIUMTEXT COLLATE utf8mb4_bin,
  size BIGINT NOT NULL DEFAULT 0,
  etag MEDIUMTEXT COLLATE utf8mb4_bin,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  UNIQUE (node_id, version_n),
  FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS sync_runs (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  storage_id BIGINT NOT NULL,
  started_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  finished_at DATETIME(6),
  cursor_before MEDIUMTEXT,
  cursor_after MEDIUMTEXT,
  seen_count BIGINT NOT NULL DEFAULT 0,
  added BIGINT NOT NULL DEFAULT 0,
  updated BIGINT NOT NULL DEFAULT 0,
  deleted BIGINT NOT NULL DEFAULT 0,
  status MEDIUMTEXT NOT NULL DEFAULT ('running'),
  error MEDIUMTEXT,
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_sync_runs_storage ON sync_runs (storage_id, started_at);
CREATE TABLE IF NOT EXISTS sync_conflicts (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  node_id BIGINT,
  storage_id BIGINT NOT NULL,
  storage_key MEDIUMTEXT COLLATE utf8mb4_bin,
  db_etag MEDIUMTEXT COLLATE utf8mb4_bin,
  backend_etag MEDIUMTEXT COLLATE utf8mb4_bin,
  db_mtime DATETIME(6),
  backend_mtime DATETIME(6),
  detected_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  resolved_at DATETIME(6),
  resolution MEDIUMTEXT,
  FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE CASCADE,
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS chunked_uploads (
  id CHAR(32) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  storage_id BIGINT NOT NULL,
  storage_key MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  upload_id MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL,
  total_size BIGINT NOT NULL,
  parts_json MEDIUMTEXT NOT NULL DEFAULT ('[]'),
  expires_at DATETIME(6) NOT NULL,
  FOREIGN KEY (storage_id) REFERENCES storages(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_chunked_uploads_expires ON chunked_uploads (expires_at);
CREATE TABLE IF NOT EXISTS users (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  email VARCHAR(255) NOT NULL UNIQUE,
  password_hash MEDIUMTEXT COLLATE utf8mb4_bin,
  role MEDIUMTEXT NOT NULL DEFAULT ('user'),
  totp_secret MEDIUMTEXT COLLATE utf8mb4_bin,
  locale MEDIUMTEXT NOT NULL DEFAULT ('en'),
  timezone MEDIUMTEXT NOT NULL DEFAULT ('UTC'),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  last_login_at DATETIME(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS shares (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  node_id BIGINT NOT NULL,
  token CHAR(32) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  pin_hash MEDIUMTEXT COLLATE utf8mb4_bin,
  expires_at DATETIME(6),
  max_downloads BIGINT,
  download_count BIGINT NOT NULL DEFAULT 0,
  created_by BIGINT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (node_id) REFERENCES nodes(id) ON DELETE CASCADE,
  FOREIGN KEY (created_by) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_shares_node ON shares (node_id);
CREATE INDEX IF NOT EXISTS idx_shares_expires ON shares (expires_at);
CREATE TABLE IF NOT EXISTS sessions (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT NOT NULL,
  token CHAR(64) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  expires_at DATETIME(6) NOT NULL,
  ip MEDIUMTEXT,
  user_agent MEDIUMTEXT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE CASCADE
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_sessions_user ON sessions (user_id);
CREATE INDEX IF NOT EXISTS idx_sessions_expires ON sessions (expires_at);
CREATE TABLE IF NOT EXISTS roles (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  name VARCHAR(255) NOT NULL UNIQUE,
  permissions_json MEDIUMTEXT NOT NULL DEFAULT ('[]')
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS audit_log (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  user_id BIGINT,
  `action` MEDIUMTEXT NOT NULL,
  target_type VARCHAR(255),
  target_id VARCHAR(255) COLLATE utf8mb4_bin,
  metadata_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  ip MEDIUMTEXT,
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6),
  FOREIGN KEY (user_id) REFERENCES users(id) ON DELETE SET NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE INDEX IF NOT EXISTS idx_audit_log_user ON audit_log (user_id, created_at);
CREATE INDEX IF NOT EXISTS idx_audit_log_target ON audit_log (target_type, target_id);
CREATE TABLE IF NOT EXISTS settings (
  `key` VARCHAR(255) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  value MEDIUMTEXT,
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE TABLE IF NOT EXISTS external_services (
  name VARCHAR(255) NOT NULL PRIMARY KEY,
  enabled BIGINT NOT NULL DEFAULT 0,
  url MEDIUMTEXT,
  secret_enc MEDIUMTEXT,
  options_json MEDIUMTEXT NOT NULL DEFAULT ('{}'),
  last_check DATETIME(6),
  last_state MEDIUMTEXT
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
INSERT IGNORE INTO roles (name, permissions_json) VALUES ('admin', '["*"]');
INSERT IGNORE INTO roles (name, permissions_json) VALUES ('user', '["files.read","files.write","files.delete","files.share"]');

-- +tavmo Down
DROP TABLE IF EXISTS external_services;
DROP TABLE IF EXISTS settings;
DROP INDEX IF EXISTS idx_audit_log_target ON audit_log;
DROP INDEX IF EXISTS idx_audit_log_user ON audit_log;
DROP TABLE IF EXISTS audit_log;
DROP TABLE IF EXISTS roles;
DROP INDEX IF EXISTS idx_sessions_expires ON sessions;
DROP INDEX IF EXISTS idx_sessions_user ON sessions;
DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS users;
DROP INDEX IF EXISTS idx_chunked_uploads_expires ON chunked_uploads;
DROP TABLE IF EXISTS chunked_uploads;
DROP TABLE IF EXISTS sync_conflicts;
DROP INDEX IF EXISTS idx_sync_runs_storage ON sync_runs;
DROP TABLE IF EXISTS sync_runs;
DROP INDEX IF EXISTS idx_shares_expires ON shares;
DROP INDEX IF EXISTS idx_shares_node ON shares;
DROP TABLE IF EXISTS shares;
DROP TABLE IF EXISTS node_versions;
DROP TABLE IF EXISTS thumbnails;
DROP TABLE IF EXISTS node_meta;
DROP INDEX IF EXISTS idx_nodes_storage_etag ON nodes;
DROP INDEX IF EXISTS idx_nodes_deleted ON nodes;
DROP INDEX IF EXISTS idx_nodes_storage_seen ON nodes;
DROP INDEX IF EXISTS idx_nodes_storage_parent_name ON nodes;
DROP INDEX IF EXISTS idx_nodes_storage_pathhash ON nodes;
DROP TABLE IF EXISTS nodes;
DROP TABLE IF EXISTS storages;
