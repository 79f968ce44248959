-- Vault write locks and idle times.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS vault_locks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id INTEGER NOT NULL DEFAULT 0,
  vault_id TEXT NOT NULL,
  rev INTEGER NOT NULL DEFAULT 0,
  token_hash TEXT NOT NULL DEFAULT '',
  holder_user_id INTEGER NOT NULL DEFAULT 0,
  holder_name TEXT NOT NULL DEFAULT '',
  holder_client TEXT NOT NULL DEFAULT '',
  holder_label TEXT NOT NULL DEFAULT '',
  storage_id INTEGER NOT NULL DEFAULT 0,
  path TEXT NOT NULL DEFAULT '',
  taken_ms INTEGER NOT NULL DEFAULT 0,
  lease_ms INTEGER NOT NULL DEFAULT 0,
  active_ms INTEGER NOT NULL DEFAULT 0,
  idle_seconds INTEGER NOT NULL DEFAULT 0,
  index_started_ms INTEGER NOT NULL DEFAULT 0,
  first_gen INTEGER NOT NULL DEFAULT 0,
  last_gen INTEGER NOT NULL DEFAULT 0,
  ended_token_hash TEXT NOT NULL DEFAULT '',
  ended_reason TEXT NOT NULL DEFAULT '',
  ended_by TEXT NOT NULL DEFAULT '',
  ended_ms INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_vault_locks_key ON vault_locks (tenant_id, vault_id);
CREATE TABLE IF NOT EXISTS vault_prefs (
  user_id INTEGER PRIMARY KEY,
  idle_minutes INTEGER NOT NULL DEFAULT 3,
  updated_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP
);

-- +tavmo Down
DROP TABLE IF EXISTS vault_prefs;
DROP INDEX IF EXISTS idx_vault_locks_key;
DROP TABLE IF EXISTS vault_locks;
