-- Files locked by an app.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_locks (
  storage_id INTEGER NOT NULL,
  path_hash TEXT NOT NULL,
  rel TEXT NOT NULL DEFAULT '',
  plugin_id INTEGER NOT NULL,
  plugin_name TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  until DATETIME,
  created_by INTEGER,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (storage_id, path_hash)
);

-- +tavmo Down
DROP TABLE IF EXISTS app_plugin_locks;
