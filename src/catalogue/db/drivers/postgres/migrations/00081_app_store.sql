-- State of the app store client.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_store_state (
  state_key TEXT PRIMARY KEY,
  state_value TEXT NOT NULL DEFAULT '',
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- +tavmo Down
DROP TABLE IF EXISTS app_store_state;
