// What MCP clients read of each admin tool: its description, by name.
#include <string>
#include <string_view>

#include "httpapi/handlers/scopedops/ai_mcp_impl.h"

namespace tavmo::handlers::scopedops {
namespace {

// Closes the descriptions of the plug-in tools that read or check.
constexpr std::string_view kPluginSuffix =
    " Plugins are installed by an administrator, never by an API key: you can read them and LEAVE A REQUEST "
    "(admin_plugin_request_install / admin_plugin_request_upgrade), which waits for an administrator signed in to "
    "the admin panel (Plugins \u2192 Install requests) to approve or reject. There is no tool to approve, reject, "
    "install, upgrade, remove or switch a plugin.";
// Closes the description of every tenant tool.
constexpr std::string_view kTenantSuffix =
    " Platform operator only: an administrator of a tenant is refused (403 supertenant_only). A tenant's realm is "
    "its sign-in name (what is typed in the Realm field, the realm of a \"realm/name\" login over SFTP and the "
    "domain part of local sign-in addresses), given when the tenant is created and never changed.";

struct adminToolText {
  std::string_view name, description, suffix = {};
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
    {"admin_trash_list", "List soft-deleted (trashed) nodes. filters: {storage_id, limit, offset}."},
    {"admin_trash_restore",
     "Restore trashed nodes. body: {node_id} restores one at once; with queued: true, body: {node_ids: [...]} (at "
     "most 1000) is judged entry by entry and queued as a job of the operations queue - 202 {ops}, follow them with "
     "op_get - which is what a folder on an object store needs (the panel's Trash page asks it that way)."},
    {"admin_trash_empty",
     "Purge trash. body: {older_than_days?, storage_id?} (0/omitted wipes everything soft-deleted). Answers with "
     "the final counts when the purge finishes within a few seconds; otherwise 202 {running: true, total, purged, "
     "\u2026} while it goes on in the background - follow it with admin_trash_empty_status."},
    {"admin_trash_empty_status",
     "Progress of the latest admin_trash_empty: {op_id, running, queued, cancelled, total, purged, failed, bytes, "
     "started_at, finished_at, error}. Stop it with the op_cancel tool {id: op_id} (a token holding write), or "
     "Cancel in the queue tray."},
    {"admin_trash_purge",
     "Hard-delete a single trashed node by id. With queued: true it is a job of the operations queue - 202 {op}, "
     "follow it with op_get - as a large folder on an object store needs."},
    {"admin_trash_purge_batch",
     "Hard-delete several trashed nodes. body: {node_ids: [...]} (at most 1000), each judged like "
     "admin_trash_purge; with queued: true one job of the operations queue per storage (202 {ops}). Answers {done, "
     "failed, reason_code, summary}: summary is the server's sentence for it in the token user's language."},
    {"admin_trash_empty_preview",
     "What admin_trash_empty would delete, nothing deleted: filters {storage_id?, older_than_days?} -> {count, "
     "bytes, summary}, counted the way the purge counts, over the storages the token reaches."},
    {"admin_search_stats", "Full-text index statistics: the document count and the index size."},
    {"admin_search_rebuild", "Drop and rebuild the full-text index from node rows (runs in background)."},
    {"admin_search_settings_get",
     "The search settings (Admin, Search): content (extract file text into the index), content_max_mb (larger "
     "files are not extracted), memory_percent (share of the memory tavmo was given that indexing may take, with "
     "the budget it came to), auto_rebuild (repair an older index at startup), extract_memory_mb (the memory one "
     "PDF or office extraction process may reach before it is stopped; 0 = from the budget, with the ceiling in "
     "force as extract_memory_bytes), each with its bounds; index_enabled says whether the index is open at all "
     "(TAVMO_SEARCH_ENABLED, environment only). The platform operator's only in multi-tenant mode."},
    {"admin_search_settings_update",
     "Change search settings, validated as the Search page validates them (a number out of bounds is refused, not "
     "stored). body: any of {content (bool), content_max_mb (1-1024), memory_percent (1-50), auto_rebuild (bool), "
     "extract_memory_mb (0-16384, 0 = from the budget)}. content, content_max_mb, memory_percent and "
     "extract_memory_mb apply at once; auto_rebuild at the next start."},
    {"admin_auth_providers_list", "List auth drivers + their (redacted) config."},
    {"admin_auth_providers_update",
     "Change an identity provider managed on the Identity providers page (oidc, ldap, proxy-header, windows, pam) "
     "and apply it at once. body: {enabled?, config?: {field: value}, confirm_failed_test?, test_account?: "
     "{username, password}}. A provider the environment defines is read-only; switching one on whose test fails "
     "needs confirm_failed_test; the last way an administrator can sign in cannot be switched off. The "
     "operating-system providers (windows, pam = Linux PAM) are tested by signing a real account in: send "
     "test_account (used once, never stored or logged); their test must pass - confirm_failed_test does not "
     "override it - and the account that passed becomes a super administrator. Fields: windows = auto_create "
     "(default false), allowed_groups, domain, protocol_login, show_refusal_reason (default false; on, a person "
     "whose password was right but who is refused is told why, which also confirms the password to anybody "
     "guessing - ldap and pam take it too); pam = see the Identity providers page; oidc = trust_email (default "
     "false; on, every email address the provider sends counts as verified - email_verified or not - so anybody "
     "who can set an address there can sign in to the account with it; off, an unverified address opens no "
     "account not yet bound to its SSO identity and a new account opens switched off for an administrator to "
     "approve). A provider's set_by_upgrade names fields whose value the upgrade to 0.50 set."},
    {"admin_auth_providers_create",
     "Make another sign-in provider of a kind (a second LDAP, an OIDC for some tenants only). body: {driver: "
     "oidc|ldap|pam|windows|proxy-header, slug?, label?, enabled?, config?: {field: value}, tenants?: [tenant ids], "
     "confirm_failed_test?, test_account?}. Saved like admin_auth_providers_update (the real test first); it serves "
     "the platform's own tenant unless tenants names others. The first provider of each kind is the one named by "
     "the driver (oidc, ldap, ...): change it with admin_auth_providers_update."},
    {"admin_auth_providers_delete",
     "Delete a sign-in provider made with admin_auth_providers_create (by its slug). The first provider of a kind "
     "is switched off instead, and an environment provider is the environment's. Refused when it is the last way "
     "an administrator can sign in (a tenant's: pass confirm_tenant_lockout in body)."},
    {"admin_auth_providers_set_tenants",
     "Say which tenants sign in through a sign-in provider (multi-tenant installs). body: {tenants: [tenant ids], "
     "confirm_tenant_lockout?}. The list replaces the provider's bindings. A tenant's own provider serves that "
     "tenant only. Removing the last way an administrator of the platform's own tenant can sign in is refused; a "
     "tenant's needs confirm_tenant_lockout."},
    {"admin_auth_providers_test",
     "Test an auth provider by name. Optional body: {config?: {field: value} (unsaved edits), test_account?: "
     "{username, password}} - the operating-system providers (windows, pam) sign in for real with test_account as "
     "their last step (used once, never stored or logged, nothing is changed). Each step of the answer's checks "
     "carries id, status (ok | fail | unchecked), params and text: the step as one sentence (what was reached, and "
     "why a failed step failed)."},
    {"admin_external_list", "List external services (OnlyOffice, Drawio, \u2026), secrets redacted."},
    {"admin_external_update",
     "Update an external service by name. body: {enabled?, url?, secret?, options_json?, callback_url?, "
     "internal_url?, editor_lang?}. url is the browser's address; internal_url, when set, is where tavmo's own "
     "requests to the service go (behind a reverse proxy that ends TLS). editor_lang (onlyoffice only): \"auto\" "
     "(each person's own tavmo language) or one of the codes admin_external_list offers as editor_languages."},
    {"admin_external_test",
     "Run a health probe against an external service by name. Optional body: {enabled?, url?, secret?, "
     "callback_url?, internal_url?} - values that are not saved, tested as they are and stored nowhere (the answer "
     "says unsaved: true); without a body the saved configuration is tested. For onlyoffice the answer also "
     "measures the document server's route back to tavmo (service_to_tavmo) and whether it enforces JWT."},
    {"admin_replica_rules_list", "List replica rules."},
    {"admin_replica_rules_create", "Create a replica rule. body: a ReplicaRuleInput object."},
    {"admin_replica_rules_update", "Update a replica rule by id. body: a ReplicaRuleInput object."},
    {"admin_replica_rules_delete", "Delete a replica rule by id."},
    {"admin_replica_failures_list", "List replica failures. filters: {unresolved, limit, offset}."},
    {"admin_replica_failures_count", "How many replica failures are unresolved: {count}."},
    {"admin_replica_fix",
     "Queue a retry for every unresolved replica failure (the panel's Fix all). A failure whose retry is still "
     "waiting is not queued twice (already_queued counts them)."},
    {"admin_replica_fix_one",
     "Queue a retry for one replica failure: {storage_id, path, op} as admin_replica_failures_list names it (op: "
     "write | delete | move | copy). storage_id may be left out when only one storage has an unresolved failure at "
     "that path. queued: false = a retry of it was already waiting."},
    {"admin_replica_links",
     "The folder each replicating storage writes into on its replication target: {storage_id, storage_name, "
     "target_id, target_name, folder}."},
    {"admin_replica_initial_copies",
     "Each replicating storage's initial copy (the files it held when it was linked, copied to its target): phase "
     "pending | counting | copying | waiting | done, total, copied, present (already on the target), excluded (a "
     "skip rule), failed, last_error."},
    {"admin_replica_report_get", "Get the latest replica status report."},
    {"admin_replica_report_run", "Generate the replica status report now (synchronous)."},
    {"admin_replica_settings_get", "Get the singleton replica settings row."},
    {"admin_replica_settings_update", "Update replica settings. body: {report_cron?, report_enabled?, default_mode?}."},
    {"admin_replication_targets_list", "List replication targets (backup-only sinks)."},
    {"admin_replication_targets_get", "Get a replication target by id."},
    {"admin_replication_targets_create",
     "Create a replication target. body: {name, driver, mode?, enabled?, config\u2026}."},
    {"admin_replication_targets_update", "Update a replication target by id. body: the full target object."},
    {"admin_replication_targets_delete", "Delete a replication target by id."},
    {"admin_queue_stats", "Queue dashboard counters."},
    {"admin_queue_list", "List queue ops. filters: {status, limit, offset}."},
    {"admin_queue_get", "Get a single queue op by id."},
    {"admin_queue_retry", "Retry a failed queue op by id."},
    {"admin_queue_cancel", "Cancel a pending queue op by id."},
    {"admin_notifications_list", "List notifications (global admin view). filters: {unread, limit, offset}."},
    {"admin_notifications_test", "Emit a test notification through the in-app bell + webhook."},
    {"admin_notifications_webhook_get", "Get the notification webhook config (URL + token-set flag)."},
    {"admin_notifications_webhook_update", "Set the notification webhook config. body: {url, token}."},
    {"admin_notifications_mark_read", "Mark a notification read by id."},
    {"admin_webhooks_list",
     "List the webhook targets (Admin, Notifications, Webhooks): {targets: [{id, name, url, secret_set, events, "
     "enabled, last_status, ...}]}. A secret is never shown. The platform operator's only in multi-tenant mode."},
    {"admin_webhooks_create",
     "Add a webhook target. body: {name, url, secret?, events: [event names], enabled?} - the events are the ones "
     "NOTIFICATIONS.md lists. The url is checked as the page checks it."},
    {"admin_webhooks_update",
     "Change a webhook target by id. body: any of {name, url, secret, events, enabled}; a field left out stays as "
     "it is."},
    {"admin_webhooks_delete", "Delete a webhook target by id."},
    {"admin_webhooks_test", "Send a test event to one webhook target by id now and answer what came back."},
    {"admin_audit_list",
     "List audit log entries. filters: {user_id, action, from, to, limit, offset}. Each entry carries label (the "
     "action in words, e.g. \"User: password reset\") and target_label (which thing, in words) beside the raw "
     "action and target; resources lists the values the action filter takes, each with its label."},
    {"admin_login_security_get",
     "Sign-in attempt limits: settings (per-account and per-address limits, window, lock lengths, IP allow-list, "
     "trusted proxies), the bounds, the trusted-proxy list in force and its source (setting, env or auto), what "
     "`auto` resolved to and why (trusted_proxies_auto: environment, networks, excluded gateways, interfaces, "
     "warning), the peers that send X-Forwarded-For without being trusted (untrusted_forwarders), and the address "
     "tavmo sees this call coming from."},
    {"admin_login_security_update",
     "Change sign-in attempt limits. body is a partial object: {enabled, account_max_fails, ip_max_fails, "
     "window_seconds, lock_base_seconds, lock_max_seconds, ip_allowlist:[addresses or CIDR], "
     "trusted_proxies:[addresses, CIDR, auto, loopback, private, link-local, none]} - a trusted_proxies list "
     "replaces the default (auto), so keep `auto` in it to add a proxy on top of the automatic set (e.g. [\"auto\", "
     "\"192.0.2.10\"]); an empty list removes the saved one."},
    {"admin_login_security_locks",
     "List the sign-in counters: who is being counted and who is locked, until when. filters: {locked:1, "
     "scope:account|ip, limit}."},
    {"admin_login_security_unlock",
     "Lift a sign-in lock. body is {scope:'account'|'ip', subject:'<identifier or address>'} or {all:true} for "
     "every lock in force."},
    {"admin_login_security_attempts",
     "The sign-in trail: wrong attempts, locks, releases and allow-list passes, newest first. filters: "
     "{action:login.failed|login.locked|login.unlocked|login.allowlist_pass, from, to, limit, offset}."},
    {"admin_grants_list",
     "List every per-file/folder RBAC grant (who has what level, on which path, in which storage). Each row has "
     "kind \"user\" (a person's, user_id) or \"group\" (a group's, group_id): the two kinds are numbered apart, so "
     "revoke a user row with admin_grant_revoke and a group row with admin_group_grant_revoke."},
    {"admin_grant_set",
     "Grant a user - or, with group_id instead of user_id, a group (every member) - access to a path. body: "
     "{path:\"<adapter>://<rel>\", user_id | group_id, level: viewer|editor|owner}. The storage must have RBAC "
     "enabled; a viewer account may only be granted viewer (a group takes any level: each member stays capped by "
     "their own account)."},
    {"admin_grant_revoke",
     "Revoke a person's grant by its id (a row of admin_grants_list with kind \"user\"). A group's row has its own "
     "numbering: use admin_group_grant_revoke for it."},
    {"admin_group_grant_revoke", "Revoke a group's grant by its id (a row of admin_grants_list with kind \"group\")."},
    {"admin_protection_get",
     "The Protection settings (Admin, Protection): trash_retention_days, versions_keep_n, share_max_ttl_days (with "
     "shares_over_max_ttl), drafts_limit (with its bounds) and the antivirus status. The platform operator's only "
     "in multi-tenant mode."},
    {"admin_protection_update",
     "Change Protection settings, validated as the page validates them (a value out of bounds is refused, not "
     "stored - unlike admin_settings_set's raw keys). body: any of {trash_retention_days (1-3650), versions_keep_n "
     "(0-1000, 0 = unlimited), share_max_ttl_days (0-3650), drafts_limit, av_enabled, av_mode, av_clamd_addr, "
     "av_save_scan_window_minutes, av_max_scan_mb}; the three av_enabled/av_mode/av_clamd_addr take effect at the "
     "next restart (restart_pending)."},
    {"admin_archives_get",
     "The archive settings (Admin, Archives): enabled, default_format, allowed_formats, max_entries, "
     "max_expanded_bytes, timeout_seconds, and the providers (the built-in reader, 7-Zip) with what each can create "
     "and extract."},
    {"admin_archives_update",
     "Change the archive settings, validated as the page validates them. body: any of {enabled, default_format, "
     "allowed_formats, max_entries, max_expanded_bytes, timeout_seconds}."},
    {"admin_archives_test",
     "Probe the archive provider now: pack and unpack a small password-protected 7z in the work folder, and answer "
     "what happened."},
    {"admin_ai_assistant_get",
     "The AI assistant settings (Admin, Settings, AI assistant): enabled, hide_button (the explorer shows no "
     "assistant button to anybody), provider (anthropic, openai - any OpenAI-compatible server too - or ollama), "
     "base_url, model, the budgets (max_tool_rounds, max_output_tokens, max_request_tokens, timeout_seconds, "
     "requests_per_minute), retention_days, has_key (whether an API key is stored - the key itself is never "
     "answered), state (on, off, not_configured) and each provider's default address and suggested models. Who may "
     "use it is the ai.assistant permission (Roles). The platform operator's only in multi-tenant mode."},
    {"admin_ai_assistant_update",
     "Change the AI assistant settings, validated as the page validates them (a number out of its bounds is "
     "refused). body: any of {enabled, hide_button, provider, base_url, model, max_tool_rounds, max_output_tokens, "
     "max_request_tokens, timeout_seconds, requests_per_minute, retention_days, api_key (sealed with "
     "TAVMO_SECRET_KEY, never answered back; refused with assistant_no_secret_key when the server has none), "
     "clear_api_key}. Turning it on sends what people ask, and the files the assistant reads for them, to the "
     "provider."},
    {"admin_ai_assistant_test",
     "Test the AI assistant's provider: list its models and ask the model for a one-word reply with a tool on offer "
     "(a model that cannot call tools fails here). body (optional): {provider, base_url, model, api_key} to test "
     "values not saved yet; the stored key is used only for the address it was saved for."},
    {"admin_plugins_list",
     "List the installed STORAGE plugins (driver processes): state, version, capabilities, conformance, and what "
     "the last update check found (`update`).",
     kPluginSuffix},
    {"admin_plugin_get",
     "One storage plugin by id: state, version, capabilities, conformance report, pending update.", kPluginSuffix},
    {"admin_plugins_check_updates",
     "Ask every storage plugin's source for a newer version now and answer the list with what was found. Installs "
     "nothing: a newer version waits for an administrator - request it with admin_plugin_request_upgrade.",
     kPluginSuffix},
    {"admin_app_plugins_list",
     "List the installed APPS (WebAssembly app plugins, language packs) and the runtime they run in: state, "
     "version, granted permissions, source, and what the last update check found (`update`).",
     kPluginSuffix},
    {"admin_app_plugin_get",
     "One app by id: state, version, its manifest, the permissions it was granted (each with its label and the "
     "app's reason), settings, action overrides, schedule, pending update.",
     kPluginSuffix},
    {"admin_app_plugin_logs",
     "An app's recent log lines ({lines, next}); pass `after` = the previous answer's next to follow it."},
    {"admin_app_locks_list",
     "The files apps have frozen (a document out for signature): {locks: [{storage_id, storage, path, plugin_name, "
     "reason, ...}]}. filters: {storage_id}."},
    {"admin_app_unlock",
     "Lift an app's lock on a file by force: {storage_id, path} as admin_app_locks_list names it. The app is not "
     "asked - a signing it was waiting for may not finish - and the unlock is audited (app_plugin.unlock)."},
    {"admin_file_types_list",
     "Default apps: every kind of file (extension) something besides tavmo handles, and every kind with an "
     "administrator's rule - for each, who OPENS it and who draws its THUMBNAILS, in the order they are asked "
     "(`on`), the ones switched off (`off`), and whether that order is the default or a rule (`custom`). Handlers "
     "are `builtin`, `app:<app>/<view>` (opens) and `app:<app>` (thumbnails). Read only: changing it needs an "
     "administrator signed in to the admin panel (Plugins \u2192 Default apps)."},
    {"admin_app_plugins_check_updates",
     "Ask every app's source for a newer version now and answer the list with what was found. Installs nothing: "
     "every newer version waits for an administrator - request it with admin_plugin_request_upgrade.",
     kPluginSuffix},
    {"admin_plugin_request_install",
     "Ask an administrator to INSTALL a plugin. tavmo fetches the source now (the install review's dry run) and "
     "freezes what it found - the manifest, the sha256, the permissions it asks for - then the request waits for an "
     "administrator signed in to the admin panel (Plugins \u2192 Install requests). Nothing is installed by this "
     "call, and you cannot approve it: the administrator installs exactly the frozen bytes, or the request becomes "
     "`superseded` when the source has changed by then. Asking again for the same source answers the pending "
     "request. Requests expire after 14 days (TAVMO_PLUGIN_REQUEST_TTL_DAYS). An app: github_repo (+ ref), or "
     "manifest_url (+ url [+ sha256]). A storage plugin: source (owner/name or a tavmo-storage.json address) or url "
     "(+ sha256), and name. Answers {request: {id, status: pending, permissions, sha256, \u2026}, created, "
     "message}; follow it with admin_plugin_request_get."},
    {"admin_plugin_request_upgrade",
     "Ask an administrator to UPGRADE an installed plugin (name or plugin_id) - by default to the newer version its "
     "own source has (what admin_app_plugins_check_updates / admin_plugins_check_updates reported); an app may name "
     "another github_repo or manifest_url. Like admin_plugin_request_install, it freezes what the source answers "
     "now (version, sha256, the permissions - the ones it ADDS are what the administrator approves) and waits for "
     "an administrator in the admin panel; nothing is upgraded by this call and you cannot approve it."},
    {"admin_plugin_requests_list",
     "List plugin requests: filters {status: pending (default) | approved | rejected | expired | superseded | "
     "all}. Each says who asked, why, what was frozen and - once decided - who decided and why.",
     kPluginSuffix},
    {"admin_plugin_request_get",
     "One plugin request by id, with its frozen manifest and review: status (pending | approved | rejected | "
     "expired | superseded), decision_note (a rejection's reason, or why it was superseded) and, once approved, the "
     "installed plugin (`result`).",
     kPluginSuffix},
    {"admin_tenants_list",
     "List the tenants (providers): slug, name, realm, address (host), whether the tenant is the platform's own "
     "(is_supertenant) and enabled, the storages linked to it (storage_ids) and its number of accounts "
     "(user_count); multi_tenant says whether multi-tenant mode is in force (TAVMO_MULTI_TENANT, or the "
     "Multi-tenant mode page of the admin panel; off: only the platform's own tenant can sign in).",
     kTenantSuffix},
    {"admin_tenants_get", "One tenant by id, as admin_tenants_list shows it.", kTenantSuffix},
    {"admin_tenants_suggest_realm",
     "The realm the tenant screen would offer for a slug: {realm, base, available}. base is the slug made "
     "realm-shaped (marks dropped, runs of other characters one dash); realm is the first variant of it (base, "
     "base-2, ...) that is not reserved or taken, empty when nothing realm-shaped is left. Nothing is reserved by "
     "asking.",
     kTenantSuffix},
    {"admin_tenants_create",
     "Create a tenant. slug is required; realm defaults to the slug and is refused when it is not realm-shaped "
     "(realm_invalid), reserved (realm_reserved) or another tenant's (realm_taken). A slug or a host another tenant "
     "has is refused (slug_taken, host_taken). Link its storages with admin_tenants_link_storage.",
     kTenantSuffix},
    {"admin_tenants_update",
     "Change a tenant by id: only the fields sent change. The realm is not a field - it never changes. Suspending "
     "(enabled:false) and resuming (enabled:true on a suspended tenant) need an administrator signed in to the "
     "admin panel: a key gets session_required and nothing of the call is changed. The platform's own tenant "
     "cannot be suspended.",
     kTenantSuffix},
    {"admin_tenants_delete",
     "Delete a tenant by id. A tenant that still has accounts is refused unless force is true, which deletes the "
     "accounts too - and that needs an administrator signed in to the admin panel: a key gets session_required and "
     "nothing is deleted. An empty tenant is deleted with a key. Its storages are unlinked, never deleted, and "
     "their files are untouched. The platform's own tenant cannot be deleted.",
     kTenantSuffix},
    {"admin_tenants_link_storage",
     "Link a storage to a tenant: its people reach that storage and no other the tenant is not linked to.",
     kTenantSuffix},
    {"admin_tenants_unlink_storage",
     "Unlink a storage from a tenant (the storage and its files stay; the tenant's people no longer reach it).",
     kTenantSuffix},
};

}  // namespace

std::string adminToolDescription(std::string_view name) {
  for (const auto& t : kAdminToolTexts) {
    if (t.name == name) return std::string(t.description) + std::string(t.suffix);
  }
  return {};
}

}  // namespace tavmo::handlers::scopedops
