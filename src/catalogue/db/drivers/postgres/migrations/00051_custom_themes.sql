-- Operator-defined themes.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS custom_themes (
  id BIGSERIAL PRIMARY KEY,
  theme_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  tokens_light TEXT NOT NULL,
  tokens_dark TEXT NOT NULL,
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW()
);

-- +tavmo Down
DROP TABLE IF EXISTS custom_themes;
