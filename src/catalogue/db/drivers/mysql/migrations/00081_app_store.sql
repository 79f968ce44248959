-- State of the app store client.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_store_state (
  state_key VARCHAR(255) COLLATE utf8mb4_bin NOT NULL PRIMARY KEY,
  state_value MEDIUMTEXT NOT NULL DEFAULT (''),
  updated_at DATETIME(6) NOT NULL DEFAULT CURRENT_TIMESTAMP(6)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_uca1400_ai_ci;

-- +tavmo Down
DROP TABLE IF EXISTS app_store_state;
