-- The path beside the path hash of app state, so an app can list its keys.

-- +tavmo Up
ALTER TABLE app_plugin_state ADD COLUMN rel TEXT NOT NULL DEFAULT '';

-- +tavmo Down
-- The column stays; nothing reads it once the apps that wrote it are gone.
