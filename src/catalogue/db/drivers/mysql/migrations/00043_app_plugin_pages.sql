-- Public pages of app plug-ins.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_pages (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  plugin_id BIGINT NOT NULL,
  page_id MEDIUMTEXT COLLATE utf8mb4_bin NOT NULL DEFAULT (''),
  token_hash VARCHAR(255) COLLATE utf8mb4_bin NOT NULL UNIQUE,
  node_id BIGINT,
  subject MEDIUMTEXT NOT NULL DEFAULT (''),
  max_visits BIGINT,
  visit_count BIGINT NOT NULL DEFAULT 0,
  created_by BIGINT,
  expires_at DATETIME(6),
  created_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS app_plugin_pages;
