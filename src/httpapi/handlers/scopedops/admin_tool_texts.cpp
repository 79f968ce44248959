// What MCP clients read of each admin tool: its description, by name.
#include <string_view>

#include "httpapi/handlers/scopedops/ai_mcp_impl.h"

namespace tavmo::handlers::scopedops {
namespace {

struct adminToolText {
  std::string_view name, description;
};

constexpr adminToolText kAdminToolTexts[] = {
    {"admin_dashboard",
     "Admin dashboard: per-storage summary, user/share/session counts, queue depth, recent activity."},
    {"admin_settings_get", "List all instance settings (secrets redacted)."},
    {"admin_settings_update", "Update multiple settings at once. body is a flat object {key: value, \u2026}."},
    {"admin_settings_set", "Upsert a single setting by key. body is {\"value\":\"\u2026\"}."},
    {"admin_users_list", "List all users."},
    {"admin_users_get", "Get a single user by id."},
    {"admin_users_create",
     "Create a user. body: {email, password?, display_name?, role?, locale?, timezone?}. Without a password the "
     "account signs in through SSO or an API token only."},
    {"admin_users_update",
     "Update a user by id. body may include any of {password, display_name, role, locale, timezone, enabled, "
     "sso_unlink}. sso_unlink: true removes the account's SSO bind (issuer + subject): its next SSO sign-in is "
     "matched by its email address again. Switching an account on (enabled: true) approves one an SSO sign-in "
     "opened switched off (disabled_reason pending_approval)."},
    {"admin_users_delete", "Delete a user by id (the last admin can never be deleted)."},
    {"admin_users_reset_password", "Reset a user's password to a fresh random one (returned ONCE)."},
    {"admin_storages_list",
     "List configured storages with stats. Credentials in config are answered as *** (never in clear). filters: "
     "{role: primary|replica}."},
    {"admin_storages_get", "Get a single storage by id (with stats)."},
    {"admin_storages_create",
     "Create a storage. body: a storage object {name, driver, mount_path, config_json, sync_mode, sync_interval_s, "
     "\u2026}; without sync_mode a local storage gets lazy (live watching), any other driver poll. The answer "
     "carries interval_advice: what the scan interval would cost, measured on the storage's last scan."},
    {"admin_storages_update",
     "Update a storage by id. body: the full storage object. A credential sent back as *** keeps the saved one, "
     "while the driver and the address (host, endpoint, url) stay the same and the save does not turn "
     "insecure_skip_tls_verify on; otherwise it has to be typed again (400 SECRET_NEEDED). The answer carries "
     "interval_advice: what the saved scan interval would cost, measured on the storage's last scan (state busy or "
     "continuous comes with suggested_interval_s; memory.high warns of running out of memory)."},
    {"admin_storages_delete", "Delete a storage by id (cascades descendant nodes)."},
    {"admin_storages_sync",
     "Trigger an immediate sync run for a storage by id - the whole storage, or with path one folder of it (a "
     "rescan of that folder, the panel's Rescan this folder)."},
    {"admin_storages_sync_runs", "A storage's own sync runs, newest first. filters: {limit, offset}."},
    {"admin_storages_drift",
     "A storage's drift report: what its syncs found changed outside tavmo. filters: {limit}."},
    {"admin_storages_watch",
     "A storage's tavmo-watch card: its keys (never the key itself) with what each key's agent last said - "
     "version, host, folder, last report - and the install commands for Linux, macOS, Windows and Docker (setup), "
     "the key left as a placeholder. tavmo-watch runs on the machine that owns the storage's disk when that is not "
     "the tavmo machine, and reports the folders that changed there."},
    {"admin_storages_watch_key_create",
     "Make a tavmo-watch key for a storage: body {name?} names the machine it is for. The answer's `key` is shown "
     "this once and never again, and `setup` carries the install commands with it filled in. The key opens one "
     "door - the storage's change reports - and nothing else."},
    {"admin_storages_watch_key_delete",
     "Revoke a storage's tavmo-watch key (id = the storage, key = the key's id from admin_storages_watch): its "
     "agent is refused from its next report."},
    {"admin_storages_order",
     "Set the order storages are listed in for everyone: ids is every storage's id in the new order; [] goes back "
     "to the default. A person's own order (Settings) still comes first for them."},
    {"admin_storages_test",
     "Test a driver+config connection without saving. body: {driver, config, id?} - with the id of a saved "
     "storage, credentials sent as *** are that storage's (same driver and address only)."},
    {"admin_sync_runs_list",
     "List recent sync runs across all storages. filters: {storage_id, status, limit, offset}."},
    {"admin_sync_runs_get", "Get a single sync run (with conflicts) by id."},
    {"admin_shares_list", "List all shares across users. filters: {creator_id, active, limit, offset}."},
    {"admin_shares_revoke", "Revoke a share by id (soft - keeps audit trail)."},
    {"admin_shares_delete", "Hard-delete a share row by id."},
};

}  // namespace

std::string_view adminToolDescription(std::string_view name) {
  for (const auto& t : kAdminToolTexts) {
    if (t.name == name) return t.description;
  }
  return {};
}

}  // namespace tavmo::handlers::scopedops
