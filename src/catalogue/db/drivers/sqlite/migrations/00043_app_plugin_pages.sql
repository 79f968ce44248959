-- Public pages of app plug-ins.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_pages (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plugin_id INTEGER NOT NULL,
  page_id TEXT NOT NULL DEFAULT '',
  token_hash TEXT NOT NULL UNIQUE,
  node_id INTEGER,
  subject TEXT NOT NULL DEFAULT '',
  max_visits INTEGER,
  visit_count INTEGER NOT NULL DEFAULT 0,
  created_by INTEGER,
  expires_at DATETIME,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- +tavmo Down
DROP TABLE IF EXISTS app_plugin_pages;
