-- Edited mail and page templates.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS templates (
  id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  tenant_id BIGINT NOT NULL DEFAULT 0,
  tkey VARCHAR(255) NOT NULL,
  subject MEDIUMTEXT NOT NULL DEFAULT (''),
  body MEDIUMTEXT NOT NULL DEFAULT (''),
  text_body MEDIUMTEXT NOT NULL DEFAULT (''),
  revision BIGINT NOT NULL DEFAULT 1,
  updated_by BIGINT,
  updated_at BIGINT NOT NULL DEFAULT 0,
  last_error MEDIUMTEXT NOT NULL DEFAULT (''),
  last_error_at BIGINT NOT NULL DEFAULT 0
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;
CREATE UNIQUE INDEX IF NOT EXISTS ux_templates_scope_key ON templates (tenant_id, tkey);

-- +tavmo Down
DROP INDEX IF EXISTS ux_templates_scope_key ON templates;
DROP TABLE IF EXISTS templates;
