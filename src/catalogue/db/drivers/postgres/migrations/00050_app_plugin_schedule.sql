-- Hourly wake-up of apps and the work they schedule.

-- +tavmo Up
CREATE TABLE IF NOT EXISTS app_plugin_schedule (
  plugin_id BIGINT NOT NULL,
  "key" TEXT NOT NULL,
  due_at TIMESTAMPTZ NOT NULL,
  action_id TEXT NOT NULL DEFAULT '',
  storage_id BIGINT NOT NULL DEFAULT 0,
  paths_json TEXT NOT NULL DEFAULT '[]',
  params_json TEXT NOT NULL DEFAULT '{}',
  status TEXT NOT NULL DEFAULT 'due',
  attempts INTEGER NOT NULL DEFAULT 0,
  claimed_by TEXT NOT NULL DEFAULT '',
  claimed_at TIMESTAMPTZ,
  job_id TEXT NOT NULL DEFAULT '',
  error TEXT NOT NULL DEFAULT '',
  created_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  updated_at TIMESTAMPTZ NOT NULL DEFAULT NOW(),
  PRIMARY KEY (plugin_id, "key")
);
CREATE INDEX IF NOT EXISTS idx_app_plugin_schedule_due ON app_plugin_schedule (status, due_at);

-- +tavmo Down
DROP INDEX IF EXISTS idx_app_plugin_schedule_due;
DROP TABLE IF EXISTS app_plugin_schedule;
