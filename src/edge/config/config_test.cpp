#include "edge/config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <sys/stat.h>

#include "base/strings.h"

namespace tavmo::config {
namespace {

std::string Show(const std::string& s) { return s; }
std::string Show(int64_t i) { return std::to_string(i); }
std::string Show(bool b) { return b ? "true" : "false"; }
std::string Show(Duration d) { return base::FormatDuration(d); }
std::string Show(const Strings& l) { return "[" + base::Join(l, "|") + "]"; }
std::string Show(const std::optional<bool>& b) { return b ? Show(*b) : "unset"; }

struct World {
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
  // Permission bits by path; a listed file without an entry is 0600.
  std::map<std::string, uint32_t> modes;
  std::string home = "/home/ann";
  base::CapturedLog log;

  Sources Src() {
    Sources s;
    s.getenv = [this](std::string_view name) {
      auto it = env.find(std::string(name));
      return it == env.end() ? std::string() : it->second;
    };
    s.home = home;
    s.read_file = [this](const std::string& path) -> base::Result<std::string> {
      auto it = files.find(path);
      if (it == files.end()) return base::Fail(base::Error(kErrNoFile));
      return it->second;
    };
    s.file_mode = [this](const std::string& path) -> base::Result<uint32_t> {
      if (auto it = modes.find(path); it != modes.end()) return it->second;
      if (files.contains(path)) return 0600u;
      return base::Fail(base::Error(kErrNoFile));
    };
    s.log = log.TextLogger();
    return s;
  }
  base::Result<Config> Load(std::string path = "") {
    if (path.empty() && !files.empty()) path = files.begin()->first;
    return config::Load(FilePath{path, false}, Src());
  }
  base::Result<Config> LoadYAML(std::string text) {
    files["/etc/tavmo.yaml"] = std::move(text);
    return config::Load(FilePath{"/etc/tavmo.yaml", true}, Src());
  }
};

#define M(member) [](const Config& c) { return Show(c.member); }

// One row per variable and key: the variable with its value, the YAML key
// with its value (the variable's value when empty), the member, and what the
// member must read afterwards from either source.
struct Row {
  const char* var;   // "" when only the file sets it
  const char* env;
  const char* path;  // "" when only the variable sets it
  const char* yaml;
  std::string (*read)(const Config&);
  const char* want;
};

const Row kRows[] = {
    // Server, address, tenancy and data.
    {"TAVMO_LISTEN", "127.0.0.1:9000", "listen", "", M(Listen), "127.0.0.1:9000"},
    {"TAVMO_PUBLIC_URL", "https://files.example.com", "public_url", "", M(PublicURL), "https://files.example.com"},
    {"TAVMO_BASE_PATH", "/tv", "base_path", "", M(BasePath), "/tv"},
    {"TAVMO_DATA_DIR", "/srv/tavmo", "data_dir", "", M(DataDir), "/srv/tavmo"},
    {"TAVMO_DEFAULT_LOCALE", "de", "default_locale", "", M(DefaultLocale), "de"},
    {"TAVMO_COOKIE_DOMAIN", "example.com", "cookie_domain", "", M(CookieDomain), "example.com"},
    {"TAVMO_MULTI_TENANT", " true ", "multi_tenant", "true", M(MultiTenant), "true"},
    {"TAVMO_TENANT_DOMAIN", " .Tenants.Example.COM. ", "tenant_domain", "tenants.example.com", M(TenantDomain),
     "tenants.example.com"},
    {"TAVMO_SECRET_KEY", "s3cret", "secret_key", "", M(SecretKey), "s3cret"},
    {"TAVMO_TRUSTED_PROXIES", "10.0.0.0/8 loopback", "trusted_proxies", "", M(TrustedProxies), "10.0.0.0/8 loopback"},
    {"TAVMO_FRAME_ANCESTORS", "https://a.example.com  https://b.example.com,https://a.example.com", "frame_ancestors",
     "[https://a.example.com, https://b.example.com]", M(FrameAncestors), "[https://a.example.com|https://b.example.com]"},
    {"TAVMO_APP_UI_ORIGIN", " https://Apps.Example.com:8443/ ", "app_ui_origin", "https://apps.example.com:8443",
     M(AppUIOrigin), "https://apps.example.com:8443"},
    {"TAVMO_VERSIONS_ON_OVERWRITE", "0", "versions_on_overwrite", "false", M(VersionsOnOverwrite), "false"},
    {"TAVMO_VERSIONS_FAIL_OPEN", "TRUE", "versions_fail_open", "true", M(VersionsFailOpen), "true"},
    {"TAVMO_E2E_VAULT", " 1 ", "e2e_vault", "true", M(E2EVault), "true"},
    // Own TLS.
    {"TAVMO_TLS_MODE", " ACME ", "tls.mode", "acme", M(TLS.Mode), "acme"},
    {"TAVMO_TLS_LISTEN", " :443 ", "tls.listen", "':443'", M(TLS.Listen), ":443"},
    {"TAVMO_TLS_HTTP_LISTEN", ":80", "tls.http_listen", "':80'", M(TLS.HTTPListen), ":80"},
    {"TAVMO_TLS_ACME_EMAIL", "ops@example.com", "tls.acme_email", "", M(TLS.ACMEEmail), "ops@example.com"},
    {"TAVMO_TLS_ACME_DIRECTORY", "https://acme.example/dir", "tls.acme_directory", "", M(TLS.ACMEDirectory),
     "https://acme.example/dir"},
    // Plug-ins and app stores.
    {"TAVMO_PLUGINS_DISABLED", "true", "plugins_disabled", "", M(PluginsDisabled), "true"},
    {"TAVMO_PLUGIN_CONFORMANCE", " WARN", "plugin_conformance", "warn", M(PluginConformance), "warn"},
    {"TAVMO_PLUGIN_TRUSTED_KEYS", "k1, ,k2", "plugin_trusted_keys", "[k1, k2]", M(PluginTrustedKeys), "[k1|k2]"},
    {"TAVMO_PLUGIN_MAX_INFLIGHT", "9", "plugin_max_in_flight", "", M(PluginMaxInFlight), "9"},
    {"TAVMO_PLUGIN_LOOPBACK_SOURCES", "1", "plugin_loopback_sources", "true", M(PluginLoopbackSources), "true"},
    {"TAVMO_APP_STORE_URLS", "https://store.example", "app_store_urls", "[https://store.example]", M(AppStoreURLs),
     "[https://store.example]"},
    {"TAVMO_APP_STORE_KEYS", "a,b", "app_store_keys", "[a, b]", M(AppStoreKeys), "[a|b]"},
    {"TAVMO_APP_GITHUB_RAW_BASE", " https://raw.example ", "app_github_raw_base", "https://raw.example",
     M(AppGitHubRawBase), "https://raw.example"},
    {"TAVMO_APP_GITHUB_API_BASE", " https://api.example ", "app_github_api_base", "https://api.example",
     M(AppGitHubAPIBase), "https://api.example"},
    {"TAVMO_APP_GITHUB_WEB_BASE", " https://Code.Example:8443/ ", "app_github_web_base", "https://code.example:8443",
     M(AppGitHubWebBase), "https://code.example:8443"},
    {"TAVMO_APP_PLUGINS_DISABLED", "1", "app_plugins_disabled", "true", M(AppPluginsDisabled), "true"},
    {"TAVMO_APP_PLUGIN_MAX_INPUT_MB", "11", "app_plugin_max_input_mb", "", M(AppPluginMaxInputMB), "11"},
    {"TAVMO_APP_PLUGIN_MAX_OUTPUT_MB", "12", "app_plugin_max_output_mb", "", M(AppPluginMaxOutputMB), "12"},
    {"TAVMO_APP_PLUGIN_MAX_WASM_MB", "13", "app_plugin_max_wasm_mb", "", M(AppPluginMaxWasmMB), "13"},
    {"TAVMO_APP_PLUGIN_MAX_UI_MB", "14", "app_plugin_max_ui_mb", "", M(AppPluginMaxUIMB), "14"},
    {"TAVMO_APP_DATA_DSN", " postgres://db ", "app_data_dsn", "postgres://db", M(AppDataDSN), "postgres://db"},
    {"TAVMO_APP_DATA_MAX_MB", "15", "app_data_max_mb", "", M(AppDataMaxMB), "15"},
    {"TAVMO_APP_ROUTE_POOL", "16", "app_route_pool", "", M(AppRoutePool), "16"},
    {"TAVMO_OFFICE_ENGINE_MAX_MB", "17", "office_engine_max_mb", "", M(OfficeEngineMaxMB), "17"},
    {"TAVMO_APP_PLUGIN_UPDATE_CHECK", "no", "app_plugin_update_check", "false", M(AppPluginUpdateCheck), "false"},
    {"TAVMO_PLUGIN_REQUEST_TTL_DAYS", "3", "plugin_request_ttl_days", "", M(PluginRequestTTLDays), "3"},
    // Co-editing.
    {"TAVMO_REALTIME_MAX_SOCKETS", "100", "realtime.max_sockets", "", M(Realtime.MaxSockets), "100"},
    {"TAVMO_REALTIME_ACCOUNT_SWEEP", "2s", "realtime.account_sweep", "", M(Realtime.AccountSweep), "2s"},
    {"TAVMO_COEDIT", "nope", "coedit.enabled", "false", M(CoEdit.Enabled), "false"},
    {"TAVMO_COEDIT_DIR", "/var/coedit", "coedit.dir", "", M(CoEdit.Dir), "/var/coedit"},
    {"TAVMO_COEDIT_MAX_MEMBERS", " 8", "coedit.max_members", "8", M(CoEdit.MaxMembers), "8"},
    {"TAVMO_COEDIT_MAX_LOG_MB", "65", "coedit.max_log_mb", "", M(CoEdit.MaxLogMB), "65"},
    {"TAVMO_COEDIT_MAX_BLOB_MB", "257", "coedit.max_blob_mb", "", M(CoEdit.MaxBlobMB), "257"},
    {"TAVMO_COEDIT_UNSAVED_DAYS", "31", "coedit.unsaved_days", "", M(CoEdit.UnsavedDays), "31"},
    // Logging and database.
    {"TAVMO_LOG_LEVEL", "debug", "log.level", "", M(Log.Level), "debug"},
    {"TAVMO_LOG_FORMAT", "json", "log.format", "", M(Log.Format), "json"},
    {"TAVMO_DB_DRIVER", "postgres", "db.driver", "", M(DB.Driver), "postgres"},
    {"TAVMO_DB_DSN", "postgres://cat", "db.dsn", "", M(DB.DSN), "postgres://cat"},
    {"TAVMO_DB_STATEMENT_TIMEOUT", "4s", "db.statement_timeout", "", M(DB.StatementTimeout), "4s"},
    // Cross-origin lists.
    {"TAVMO_CORS_ALLOWED_ORIGINS", "https://a, https://b", "cors.allowed_origins", "[https://a, ' https://b']",
     M(CORS.AllowedOrigins), "[https://a| https://b]"},
    {"", "", "cors.allowed_methods", "[GET]", M(CORS.AllowedMethods), "[GET]"},
    {"", "", "cors.allowed_headers", "[X-One]", M(CORS.AllowedHeaders), "[X-One]"},
    // Queue, operations and storage TLS.
    {"TAVMO_QUEUE_DRIVER", "redis", "queue.driver", "", M(Queue.Driver), "redis"},
    {"TAVMO_QUEUE_DSN", "redis://q", "queue.dsn", "", M(Queue.DSN), "redis://q"},
    {"TAVMO_QUEUE_WORKERS", "8", "queue.workers", "", M(Queue.Workers), "8"},
    {"TAVMO_QUEUE_ENABLED", "false", "queue.enabled", "", M(Queue.Enabled), "false"},
    {"TAVMO_OPS_DELETE_WORKERS", "2", "ops.delete_workers", "", M(Ops.DeleteWorkers), "2"},
    {"TAVMO_STORAGE_TLS_SKIP_VERIFY", "yes", "storage_tls.skip_verify", "true", M(StorageTLS.SkipVerify), "true"},
    {"TAVMO_ASSISTANT_CA_FILE", "/etc/tavmo/models-ca.pem", "assistant.ca_file", "", M(Assistant.CAFile),
     "/etc/tavmo/models-ca.pem"},
    // Sign-in.
    {"TAVMO_AUTH_DRIVERS", "local, ldap", "auth.drivers", "[local, ldap]", M(Auth.Drivers), "[local|ldap]"},
    {"TAVMO_AUTH_RECOVERY_LOGIN", "Off", "auth.recovery_login", "false", M(Auth.RecoveryLogin), "false"},
    {"TAVMO_OS_LOGIN_EMAIL_TOKEN", "corp", "auth.login_email_token", "", M(Auth.LoginEmailToken), "corp"},
    {"TAVMO_AUTH_RETURN_ORIGINS", "https://a.example;https://b.example\nhttps://c.example", "auth.return_origins",
     "[https://a.example, https://b.example, https://c.example]", M(Auth.ReturnOrigins),
     "[https://a.example|https://b.example|https://c.example]"},
    {"TAVMO_OIDC_ISSUER", "https://idp", "auth.oidc.issuer", "", M(Auth.OIDC.Issuer), "https://idp"},
    {"TAVMO_AUTH_OIDC_ISSUER", "https://idp2", "", "", M(Auth.OIDC.Issuer), "https://idp2"},
    {"TAVMO_OIDC_CLIENT_ID", "cid", "auth.oidc.client_id", "", M(Auth.OIDC.ClientID), "cid"},
    {"TAVMO_AUTH_OIDC_CLIENT_ID", "cid2", "", "", M(Auth.OIDC.ClientID), "cid2"},
    {"TAVMO_OIDC_CLIENT_SECRET", "cs", "auth.oidc.client_secret", "", M(Auth.OIDC.ClientSecret), "cs"},
    {"TAVMO_AUTH_OIDC_CLIENT_SECRET", "cs2", "", "", M(Auth.OIDC.ClientSecret), "cs2"},
    {"TAVMO_OIDC_REDIRECT_URL", "https://r/cb", "auth.oidc.redirect_url", "", M(Auth.OIDC.RedirectURL), "https://r/cb"},
    {"TAVMO_AUTH_OIDC_REDIRECT_URL", "https://r2/cb", "", "", M(Auth.OIDC.RedirectURL), "https://r2/cb"},
    {"TAVMO_OIDC_ROLE_CLAIM", "roles", "auth.oidc.role_claim", "", M(Auth.OIDC.RoleClaim), "roles"},
    {"TAVMO_AUTH_OIDC_ROLE_CLAIM", "roles2", "", "", M(Auth.OIDC.RoleClaim), "roles2"},
    {"TAVMO_OIDC_ADMIN_GROUP", "admins", "auth.oidc.admin_group", "", M(Auth.OIDC.AdminGroup), "admins"},
    {"TAVMO_AUTH_OIDC_ADMIN_GROUP", "admins2", "", "", M(Auth.OIDC.AdminGroup), "admins2"},
    {"TAVMO_OIDC_EXTRA_SCOPES", "groups", "auth.oidc.extra_scopes", "", M(Auth.OIDC.ExtraScopes), "groups"},
    {"TAVMO_AUTH_OIDC_EXTRA_SCOPES", "groups2", "", "", M(Auth.OIDC.ExtraScopes), "groups2"},
    {"TAVMO_OIDC_AUTO_REDIRECT", "1", "auth.oidc.auto_redirect", "true", M(Auth.OIDC.AutoRedirect), "true"},
    {"TAVMO_AUTH_OIDC_AUTO_REDIRECT", "true", "", "", M(Auth.OIDC.AutoRedirect), "true"},
    {"TAVMO_OIDC_LOGOUT", "local", "auth.oidc.logout", "", M(Auth.OIDC.Logout), "local"},
    {"TAVMO_AUTH_OIDC_LOGOUT", "Local", "", "", M(Auth.OIDC.Logout), "Local"},
    {"TAVMO_OIDC_AUTO_CREATE", "no", "auth.oidc.auto_create", "false", M(Auth.OIDC.AutoCreate), "false"},
    {"TAVMO_OIDC_ALLOWED_GROUPS", "staff", "auth.oidc.allowed_groups", "", M(Auth.OIDC.AllowedGroups), "staff"},
    {"TAVMO_OIDC_TRUST_EMAIL", "yes", "auth.oidc.trust_email", "true", M(Auth.OIDC.TrustEmail), "true"},
    {"TAVMO_LDAP_URL", "ldaps://dir", "auth.ldap.url", "", M(Auth.LDAP.URL), "ldaps://dir"},
    {"TAVMO_LDAP_BIND_DN", "cn=bind", "auth.ldap.bind_dn", "", M(Auth.LDAP.BindDN), "cn=bind"},
    {"TAVMO_LDAP_BIND_PASSWORD", "pw", "auth.ldap.bind_password", "", M(Auth.LDAP.BindPassword), "pw"},
    {"TAVMO_LDAP_BASE_DN", "dc=ex", "auth.ldap.base_dn", "", M(Auth.LDAP.BaseDN), "dc=ex"},
    {"TAVMO_LDAP_USER_FILTER", "(uid=%s)", "auth.ldap.user_filter", "'(uid=%s)'", M(Auth.LDAP.UserFilter), "(uid=%s)"},
    {"TAVMO_LDAP_EMAIL_ATTR", "mail", "auth.ldap.email_attr", "", M(Auth.LDAP.EmailAttr), "mail"},
    {"TAVMO_LDAP_START_TLS", "true", "auth.ldap.start_tls", "", M(Auth.LDAP.StartTLS), "true"},
    {"TAVMO_LDAP_CA_FILE", "/ca.pem", "auth.ldap.ca_file", "", M(Auth.LDAP.CAFile), "/ca.pem"},
    {"TAVMO_LDAP_PROTOCOL_LOGIN", "0", "auth.ldap.protocol_login", "false", M(Auth.LDAP.ProtocolLogin), "false"},
    {"TAVMO_LDAP_AUTO_CREATE", "on", "auth.ldap.auto_create", "true", M(Auth.LDAP.AutoCreate), "true"},
    {"TAVMO_LDAP_ALLOWED_GROUPS", "g1", "auth.ldap.allowed_groups", "", M(Auth.LDAP.AllowedGroups), "g1"},
    {"TAVMO_LDAP_GROUP_ATTR", "memberOf", "auth.ldap.group_attr", "", M(Auth.LDAP.GroupAttr), "memberOf"},
    {"TAVMO_LDAP_SHOW_REFUSAL_REASON", "yes", "auth.ldap.show_refusal_reason", "true", M(Auth.LDAP.ShowRefusalReason),
     "true"},
    {"TAVMO_LDAP_PROVIDER", "corp-ldap", "auth.ldap.provider", "", M(Auth.LDAP.Provider), "corp-ldap"},
    {"TAVMO_LDAP_GROUP_FILTER", "(objectClass=group)", "auth.ldap.group_filter", "'(objectClass=group)'",
     M(Auth.LDAP.GroupFilter), "(objectClass=group)"},
    {"TAVMO_LDAP_GROUP_BASE_DN", "ou=g", "auth.ldap.group_base_dn", "", M(Auth.LDAP.GroupBaseDN), "ou=g"},
    {"TAVMO_LDAP_SYNC_INTERVAL", "1h", "auth.ldap.sync_interval", "", M(Auth.LDAP.SyncInterval), "1h"},
    {"TAVMO_LDAP_SYNC_FILTER", "(a=b)", "auth.ldap.sync_filter", "'(a=b)'", M(Auth.LDAP.SyncFilter), "(a=b)"},
    {"TAVMO_LDAP_SYNC_DISABLE_MISSING", "1", "auth.ldap.sync_disable_missing", "true", M(Auth.LDAP.SyncDisableMissing),
     "true"},
    {"TAVMO_LDAP_SYNC_GROUPS", "false", "auth.ldap.sync_groups", "", M(Auth.LDAP.SyncGroups), "false"},
    {"TAVMO_LDAP_SYNC_GROUP_FILTER", "(c=d)", "auth.ldap.sync_group_filter", "'(c=d)'", M(Auth.LDAP.SyncGroupFilter),
     "(c=d)"},
    {"TAVMO_LDAP_EMAIL_DOMAINS", "@Ex.com", "auth.ldap.email_domains", "'@Ex.com'", M(Auth.LDAP.EmailDomains),
     "@Ex.com"},
    {"TAVMO_HEADER_EMAIL", "X-Email", "auth.header_proxy.email_header", "", M(Auth.Header.EmailHeader), "X-Email"},
    {"TAVMO_HEADER_GROUP", "X-Groups", "auth.header_proxy.group_header", "", M(Auth.Header.GroupHeader), "X-Groups"},
    {"TAVMO_HEADER_TRUSTED_IPS", "10.0.0.1, 10.0.0.2", "auth.header_proxy.trusted_ips", "[10.0.0.1, 10.0.0.2]",
     M(Auth.Header.TrustedIPs), "[10.0.0.1|10.0.0.2]"},
    {"TAVMO_HEADER_ADMIN_GROUP", "root", "auth.header_proxy.admin_group", "", M(Auth.Header.AdminGroup), "root"},
    {"TAVMO_HEADER_AUTO_CREATE", "0", "auth.header_proxy.auto_create", "false", M(Auth.Header.AutoCreate), "false"},
    {"TAVMO_HEADER_ALLOWED_GROUPS", "users", "auth.header_proxy.allowed_groups", "", M(Auth.Header.AllowedGroups),
     "users"},
    {"TAVMO_HEADER_PROVIDER", "proxy", "auth.header_proxy.provider", "", M(Auth.Header.Provider), "proxy"},
    // Synchronisation, thumbnails and search.
    {"TAVMO_SYNC_INTERVAL", "-5m", "sync.default_interval", "", M(Sync.DefaultInterval), "-5m0s"},
    {"TAVMO_THUMBS_ENABLED", "yes", "thumbs.enabled", "false", M(Thumbs.Enabled), "false"},
    {"", "", "thumbs.formats", "[image]", M(Thumbs.Formats), "[image]"},
    {"", "", "thumbs.cache_dir", "/var/thumbs", M(Thumbs.CacheDir), "/var/thumbs"},
    {"TAVMO_THUMBS_SWEEP_INTERVAL", "0s", "thumbs.sweep_interval", "", M(Thumbs.SweepInterval), "0s"},
    {"TAVMO_THUMBS_URL_TTL", "2h", "thumbs.url_ttl", "", M(Thumbs.URLTTL), "2h0m0s"},
    {"TAVMO_SEARCH_ENABLED", "0", "search.enabled", "false", M(Search.Enabled), "false"},
    {"", "", "search.index_path", "/var/index", M(Search.IndexPath), "/var/index"},
    {"TAVMO_SEARCH_CONTENT", "false", "search.content", "", M(Search.Content), "false"},
    {"TAVMO_SEARCH_CONTENT_MAX", "1024", "search.content_max_bytes", "", M(Search.ContentMaxBytes), "1024"},
    {"TAVMO_SEARCH_AUTO_REBUILD", "0", "search.auto_rebuild", "false", M(Search.AutoRebuild), "false"},
    {"TAVMO_SEARCH_MEMORY_PERCENT", " 40% ", "search.memory_percent", "40", M(Search.MemoryPercent), "40"},
    // Protocol servers.
    {"TAVMO_DAV", "0", "dav.enabled", "false", M(DAV.Enabled), "false"},
    {"TAVMO_S3", "0", "s3.enabled", "false", M(S3.Enabled), "false"},
    {"TAVMO_S3_DOMAIN", " S3.Example.com ", "s3.domain", "s3.example.com", M(S3.Domain), "s3.example.com"},
    {"TAVMO_SFTP", "1", "sftp.enabled", "true", M(SFTP.Enabled), "true"},
    {"TAVMO_SFTP_ADDR", " :2022 ", "sftp.addr", "':2022'", M(SFTP.Addr), ":2022"},
    {"TAVMO_SFTP_HOST_KEY_DIR", "/keys", "sftp.host_key_dir", "", M(SFTP.HostKeyDir), "/keys"},
    {"TAVMO_SFTP_BANNER", " hi ", "sftp.banner", "' hi '", M(SFTP.Banner), " hi "},
    {"", "", "sftp.max_spool", "4096", M(SFTP.MaxSpool), "4096"},
    {"", "", "sftp.idle_timeout", "'90s'", M(SFTP.IdleTimeout), "1m30s"},
    {"TAVMO_FTPS", "true", "ftps.enabled", "", M(FTPS.Enabled), "true"},
    {"TAVMO_FTPS_ADDR", ":2121", "ftps.addr", "':2121'", M(FTPS.Addr), ":2121"},
    {"TAVMO_FTPS_PUBLIC_HOST", "ftp.example.com", "ftps.public_host", "", M(FTPS.PublicHost), "ftp.example.com"},
    {"TAVMO_FTPS_PASV_MIN", " -3 ", "ftps.passive_port_min", "-3", M(FTPS.PassivePortMin), "-3"},
    {"TAVMO_FTPS_PASV_MAX", "50100", "ftps.passive_port_max", "", M(FTPS.PassivePortMax), "50100"},
    {"TAVMO_FTPS_CERT", "/c.pem", "ftps.cert_file", "", M(FTPS.CertFile), "/c.pem"},
    {"TAVMO_FTPS_KEY", "/k.pem", "ftps.key_file", "", M(FTPS.KeyFile), "/k.pem"},
    {"TAVMO_FTPS_BANNER", "welcome", "ftps.banner", "", M(FTPS.Banner), "welcome"},
    {"", "", "ftps.idle_timeout", "300", M(FTPS.IdleTimeout), "300"},
    {"TAVMO_FTPS_ALLOW_PLAIN", "on", "ftps.allow_plain", "true", M(FTPS.AllowPlain), "true"},
    {"TAVMO_NFS", "1", "nfs.enabled", "true", M(NFS.Enabled), "true"},
    {"TAVMO_NFS_ADDR", ":2049", "nfs.addr", "':2049'", M(NFS.Addr), ":2049"},
    // Uploads, cache and archives.
    {"TAVMO_UPLOAD_STAGING_DIR", "/stage", "upload.staging_dir", "", M(Upload.StagingDir), "/stage"},
    {"TAVMO_UPLOAD_CHUNK_SIZE", "1048576", "upload.chunk_size", "", M(Upload.ChunkSize), "1048576"},
    {"TAVMO_UPLOAD_STAGING_TTL", "90m", "upload.staging_ttl", "", M(Upload.StagingTTL), "1h30m0s"},
    {"", "", "upload.sweep_interval", "10m", M(Upload.SweepInterval), "10m0s"},
    {"TAVMO_CACHE_DIR", "/cache", "cache.dir", "", M(Cache.Dir), "/cache"},
    {"TAVMO_CACHE_MIN_SIZE", "100", "cache.min_size", "", M(Cache.MinSize), "100"},
    {"TAVMO_CACHE_MAX_BYTES", "200", "cache.max_bytes", "", M(Cache.MaxBytes), "200"},
    {"TAVMO_CACHE_SLOW_BPS", "300", "cache.slow_bytes_per_sec", "", M(Cache.SlowBytesPerSec), "300"},
    {"TAVMO_CACHE", "false", "cache.disabled", "true", M(Cache.Disabled), "true"},
    {"TAVMO_SHAREZIP_WARM_MAX_BYTES", "0", "cache.sharezip_warm_max_bytes", "", M(Cache.ShareZipWarmMaxBytes), "0"},
    {"TAVMO_SHAREZIP_BUILD_MAX_BYTES", "5000", "cache.sharezip_build_max_bytes", "", M(Cache.ShareZipBuildMaxBytes), "5000"},
    {"TAVMO_SHAREZIP_MAX_AGE", "1.5d", "cache.sharezip_max_age", "36h", M(Cache.ShareZipMaxAge), "36h0m0s"},
    {"TAVMO_ARCHIVE_7Z_BIN", "/usr/bin/7zz", "archive.sevenzip_bin", "", M(Archive.SevenZipBin), "/usr/bin/7zz"},
    {"TAVMO_ARCHIVE_WORK_DIR", "/aw", "archive.work_dir", "", M(Archive.WorkDir), "/aw"},
    // Outside services.
    {"TAVMO_ONLYOFFICE_URL", "https://oo", "external_services.onlyoffice.url", "", M(ExternalServices.OnlyOffice.URL),
     "https://oo"},
    {"TAVMO_ONLYOFFICE_JWT", "jwt", "external_services.onlyoffice.jwt_secret", "",
     M(ExternalServices.OnlyOffice.JWTSecret), "jwt"},
    {"TAVMO_ONLYOFFICE_CALLBACK_URL", "https://cb", "external_services.onlyoffice.callback_url", "",
     M(ExternalServices.OnlyOffice.CallbackURL), "https://cb"},
    {"TAVMO_ONLYOFFICE_INTERNAL_URL", " http://oo:8080// ", "external_services.onlyoffice.internal_url",
     "http://oo:8080", M(ExternalServices.OnlyOffice.InternalURL), "http://oo:8080"},
    {"TAVMO_ONLYOFFICE_FRAME_ORIGIN", "https://Docs.Example.com", "external_services.onlyoffice.frame_origin", "",
     M(ExternalServices.OnlyOffice.FrameOrigin), "https://docs.example.com"},
    {"TAVMO_ONLYOFFICE_LANG", " fr ", "external_services.onlyoffice.editor_lang", "fr",
     M(ExternalServices.OnlyOffice.EditorLang), "fr"},
    {"TAVMO_DRAWIO_URL", "https://draw", "external_services.drawio.url", "", M(ExternalServices.Drawio.URL),
     "https://draw"},
    {"TAVMO_DRAWIO_INTERNAL_URL", "http://draw:80/", "external_services.drawio.internal_url", "http://draw:80",
     M(ExternalServices.Drawio.InternalURL), "http://draw:80"},
    // Notifications.
    {"TAVMO_NOTIFY_ENABLED", "0", "notify.enabled", "false", M(Notify.Enabled), "false"},
    {"TAVMO_WEBHOOK_URL", "https://hook", "notify.webhook_url", "", M(Notify.WebhookURL), "https://hook"},
    {"TAVMO_WEBHOOK_TOKEN", "tok", "notify.webhook_token", "", M(Notify.WebhookToken), "tok"},
    {"TAVMO_WEBHOOK_LANG", " it ", "notify.webhook_lang", "it", M(Notify.WebhookLang), "it"},
    {"TAVMO_PUSH_ENABLED", "0", "notify.push.enabled", "false", M(Notify.Push.Enabled), "false"},
    {"TAVMO_PUSH_SUBJECT", " mailto:a@b ", "notify.push.subject", "mailto:a@b", M(Notify.Push.Subject), "mailto:a@b"},
    {"TAVMO_PUSH_HOSTS", "push.example", "notify.push.hosts", "", M(Notify.Push.Hosts), "push.example"},
    // Demo mode and error reporting.
    {"TAVMO_DEMO_MODE", "1", "demo.mode", "true", M(Demo.Mode), "true"},
    {"TAVMO_DEMO_USER", "guest@example.org", "demo.user", "", M(Demo.User), "guest@example.org"},
    {"TAVMO_DEMO_PASS", "pw2", "demo.pass", "", M(Demo.Pass), "pw2"},
    {"TAVMO_SENTRY_DSN", "https://k@sentry/1", "sentry.dsn", "", M(Sentry.DSN), "https://k@sentry/1"},
    {"TAVMO_SENTRY_ENVIRONMENT", "prod", "sentry.environment", "", M(Sentry.Environment), "prod"},
    // First values.
    {"TAVMO_ADMIN_EMAIL", "root@example.com", "seed.admin_email", "", M(Seed.AdminEmail), "root@example.com"},
    {"TAVMO_ADMIN_PASSWORD", "pw", "seed.admin_password", "", M(Seed.AdminPassword), "pw"},
    {"TAVMO_SITE_NAME", "Files", "seed.site_name", "", M(Seed.SiteName), "Files"},
    {"TAVMO_TRASH_RETENTION_DAYS", "30", "seed.trash_retention_days", "", M(Seed.TrashDays), "30"},
    {"TAVMO_SHARE_MAX_TTL", "7d", "seed.share_max_ttl_days", "", M(Seed.ShareMaxTTLDays), "7d"},
    {"TAVMO_SMTP_HOST", "smtp", "seed.smtp.host", "", M(Seed.SMTP.Host), "smtp"},
    {"TAVMO_SMTP_PORT", "587", "seed.smtp.port", "", M(Seed.SMTP.Port), "587"},
    {"TAVMO_SMTP_USERNAME", "u", "seed.smtp.username", "", M(Seed.SMTP.Username), "u"},
    {"TAVMO_SMTP_PASSWORD", "p", "seed.smtp.password", "", M(Seed.SMTP.Password), "p"},
    {"TAVMO_SMTP_FROM", "f@x", "seed.smtp.from", "", M(Seed.SMTP.From), "f@x"},
    {"TAVMO_SMTP_TLS", "starttls", "seed.smtp.tls", "", M(Seed.SMTP.TLS), "starttls"},
    {"TAVMO_DEFAULT_STORAGE_DRIVER", "s3", "seed.storage.driver", "", M(Seed.Storage.Driver), "s3"},
    {"TAVMO_DEFAULT_STORAGE_NAME", "main", "seed.storage.name", "", M(Seed.Storage.Name), "main"},
    {"TAVMO_DEFAULT_STORAGE_MOUNT", "/m", "seed.storage.mount_path", "", M(Seed.Storage.MountPath), "/m"},
    {"TAVMO_DEFAULT_STORAGE_CONFIG", "{\"a\":1}", "seed.storage.config", "'{\"a\":1}'", M(Seed.Storage.Config),
     "{\"a\":1}"},
    {"TAVMO_DEFAULT_STORAGE_PATH", "/data", "seed.storage.path", "", M(Seed.Storage.Path), "/data"},
    {"TAVMO_DEFAULT_STORAGE_S3_BUCKET", "bkt", "seed.storage.bucket", "", M(Seed.Storage.Bucket), "bkt"},
    {"TAVMO_DEFAULT_STORAGE_S3_PREFIX", "pre", "seed.storage.prefix", "", M(Seed.Storage.Prefix), "pre"},
    {"TAVMO_DEFAULT_STORAGE_S3_ENDPOINT", "https://s3", "seed.storage.endpoint", "", M(Seed.Storage.Endpoint),
     "https://s3"},
    {"TAVMO_DEFAULT_STORAGE_S3_REGION", "eu", "seed.storage.region", "", M(Seed.Storage.Region), "eu"},
    {"TAVMO_DEFAULT_STORAGE_S3_ACCESS_KEY", "ak", "seed.storage.access_key", "", M(Seed.Storage.AccessKey), "ak"},
    {"TAVMO_DEFAULT_STORAGE_S3_SECRET_KEY", "sk", "seed.storage.secret_key", "", M(Seed.Storage.SecretKey), "sk"},
    {"TAVMO_DEFAULT_STORAGE_S3_PATH_STYLE", "1", "seed.storage.path_style", "true", M(Seed.Storage.PathStyle), "true"},
    // Self-update.
    {"TAVMO_UPDATE_CHECK", "0", "update.enabled", "false", M(Update.Enabled), "false"},
    {"AUTO_UPGRADE", "TRUE", "update.policy", "patch", M(Update.Policy), "patch"},
    {"TAVMO_UPDATE_POLICY", "minor", "", "", M(Update.Policy), "minor"},
    {"TAVMO_UPDATE_CHANNEL", "beta", "update.channel", "", M(Update.Channel), "beta"},
    {"TAVMO_UPDATE_MANIFEST_URL", "https://feed", "update.manifest_url", "", M(Update.ManifestURL), "https://feed"},
    {"TAVMO_UPDATE_WINDOW", "02:00-04:00", "update.window", "", M(Update.Window), "02:00-04:00"},
    {"TAVMO_UPDATE_INTERVAL", "-1h", "update.interval", "", M(Update.Interval), "-1h0m0s"},
    {"TAVMO_UPDATE_PUBLIC_KEY", " a2V5 ", "update.public_key", "a2V5", M(Update.PublicKey), "a2V5"},
    // Hosted sign-up.
    {"TAVMO_CLOUD", "1", "cloud.enabled", "true", M(Cloud.Enabled), "true"},
    {"TAVMO_CLOUD_PLANS", "[]", "cloud.plans", "'[]'", M(Cloud.PlansJSON), "[]"},
    {"STRIPE_SECRET", "sk_1", "cloud.stripe_secret", "", M(Cloud.StripeSecret), "sk_1"},
    {"TAVMO_STRIPE_SECRET", "sk_2", "", "", M(Cloud.StripeSecret), "sk_2"},
    {"STRIPE_WEBHOOK_SECRET", "wh_1", "cloud.stripe_webhook_secret", "", M(Cloud.StripeWebhookSecret), "wh_1"},
    {"TAVMO_STRIPE_WEBHOOK_SECRET", "wh_2", "", "", M(Cloud.StripeWebhookSecret), "wh_2"},
    {"TAVMO_CLOUD_BASE_HOST", "cloud.example", "cloud.base_host", "", M(Cloud.BaseHost), "cloud.example"},
    {"TAVMO_CLOUD_PAYMENT_API_BASE", "http://127.0.0.1:9", "cloud.payment_api_base", "", M(Cloud.PaymentAPIBase),
     "http://127.0.0.1:9"},
    {"TAVMO_CLOUD_DEV_RETURN_TOKEN", "1", "cloud.dev_return_token", "true", M(Cloud.DevReturnToken), "true"},
};

TEST(ConfigTable, EveryVariableSetsItsMember) {
  size_t vars = 0;
  for (const Row& r : kRows) {
    if (*r.var == '\0') continue;
    ++vars;
    World w;
    w.env[r.var] = r.env;
    auto c = w.Load();
    ASSERT_TRUE(c) << r.var << ": " << c.error().message();
    EXPECT_EQ(r.read(*c), r.want) << r.var << "=" << r.env;
    // And the default is something else, so the row proves the variable.
    World blank;
    EXPECT_NE(r.read(*blank.Load()), r.want) << r.var << " default";
  }
  EXPECT_EQ(vars, 216u);
}

// Writes the rows' keys as one nested YAML document.
std::string DocumentOf(const std::vector<const Row*>& rows) {
  struct Tree {
    std::string name;
    std::vector<Tree> kids;
    std::string value;
    Tree& Kid(const std::string& k) {
      for (auto& t : kids)
        if (t.name == k) return t;
      kids.emplace_back().name = k;
      return kids.back();
    }
  } root;
  for (const Row* r : rows) {
    Tree* t = &root;
    for (const auto& part : base::Split(r->path, ".")) t = &t->Kid(part);
    t->value = *r->yaml ? r->yaml : r->env;
  }
  std::string out;
  std::function<void(const Tree&, int)> emit = [&](const Tree& t, int depth) {
    for (const Tree& kid : t.kids) {
      out += std::string(depth * 2, ' ') + kid.name + ":";
      if (kid.kids.empty()) {
        out += " " + kid.value + "\n";
      } else {
        out += "\n";
        emit(kid, depth + 1);
      }
    }
  };
  emit(root, 0);
  return out;
}

TEST(ConfigTable, EveryKeySetsItsMember) {
  std::vector<const Row*> rows;
  for (const Row& r : kRows)
    if (*r.path != '\0') rows.push_back(&r);
  World w;
  auto c = w.LoadYAML(DocumentOf(rows));
  ASSERT_TRUE(c) << c.error().message();
  for (const Row* r : rows) {
    std::string want = r->want;
    if (std::string_view(r->path) == "public_url") want += "/tv";  // base_path is in the same file
    EXPECT_EQ(r->read(*c), want) << r->path;
  }
}

TEST(ConfigLoad, DefaultsWithNothingGiven) {
  World w;
  auto c = w.Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Auth.DriversFrom, "default");
  EXPECT_FALSE(c->PublicURLSet);
  EXPECT_EQ(c->BasePath, "");
  EXPECT_EQ(c->BasePathFrom, "");
  EXPECT_EQ(c->MultiTenantFrom, "");
  EXPECT_EQ(c->DataDir, "/home/ann/.tavmo");
  EXPECT_EQ(c->DB.DSN, "/home/ann/.tavmo/instance.sqlite");
  EXPECT_EQ(c->Search.IndexPath, "/home/ann/.tavmo/search-index");
  EXPECT_EQ(c->Thumbs.CacheDir, "/home/ann/.tavmo/thumbs");
  EXPECT_EQ(c->Upload.StagingDir, "/home/ann/.tavmo/uploads");
  EXPECT_EQ(c->Cache.Dir, "/home/ann/.tavmo/cache");
  EXPECT_EQ(c->Archive.WorkDir, "/home/ann/.tavmo/archive-work");
  EXPECT_EQ(c->CoEdit.Dir, "/home/ann/.tavmo/coedit");
  EXPECT_EQ(Show(c->Auth.Drivers), "[local]");
  EXPECT_EQ(Show(c->Thumbs.Formats), "[image|video|pdf|office]");
  EXPECT_EQ(Show(c->CORS.AllowedOrigins), "[*]");
  EXPECT_EQ(Show(c->CORS.AllowedMethods), "[GET|POST|PUT|DELETE|PATCH|OPTIONS]");
  EXPECT_EQ(Show(c->CORS.AllowedHeaders),
            "[Authorization|Content-Type|X-Tavmo-Pin|Content-Range|Range|X-Tavmo-Accept-Prepare]");
  EXPECT_EQ(c->Listen, "0.0.0.0:5212");
  EXPECT_EQ(c->Sync.DefaultInterval, std::chrono::minutes(15));
  EXPECT_EQ(c->Cache.ShareZipMaxAge, std::chrono::hours(7 * 24));
  EXPECT_EQ(c->Demo.Pass, "zulq");
  EXPECT_FALSE(c->Auth.OIDC.AutoCreate.has_value());

  // No home folder: the data directory is relative.
  World nohome;
  nohome.home = "";
  EXPECT_EQ(nohome.Load()->DataDir, ".tavmo");
  // A database other than SQLite gets no derived DSN.
  World pg;
  pg.env["TAVMO_DB_DRIVER"] = "postgres";
  EXPECT_EQ(pg.Load()->DB.DSN, "");
}

TEST(ConfigLoad, Failures) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* yaml;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"base path disagrees with the public address",
       {{"TAVMO_PUBLIC_URL", "https://x.example/app/"}, {"TAVMO_BASE_PATH", "/other"}},
       nullptr,
       "config: TAVMO_BASE_PATH is \"/other\" but TAVMO_PUBLIC_URL (https://x.example/app/) says \"/app\"; tavmo is "
       "served under one base, so make the two agree or leave TAVMO_BASE_PATH unset"},
      {"root base path in the file against a public path",
       {{"TAVMO_PUBLIC_URL", "https://x.example/app"}},
       "base_path: /\n",
       "config: base_path is \"/\" but TAVMO_PUBLIC_URL (https://x.example/app) says \"/app\"; tavmo is served under "
       "one base, so make the two agree or leave base_path unset"},
      {"bad base path",
       {{"TAVMO_BASE_PATH", "/a b"}},
       nullptr,
       "config: TAVMO_BASE_PATH: base path \"/a b\" may only use letters, digits and - . _ ~ (found \" \")"},
      {"percent-encoded public path",
       {{"TAVMO_PUBLIC_URL", "https://x.example/a%20b"}},
       nullptr,
       "config: TAVMO_PUBLIC_URL: the path of \"https://x.example/a%20b\" must not be percent-encoded"},
      {"trusted proxy entry",
       {{"TAVMO_TRUSTED_PROXIES", "loopback 10.0.0.300"}},
       nullptr,
       "config: TAVMO_TRUSTED_PROXIES: \"10.0.0.300\" is not an address or a network (CIDR)"},
      {"trusted proxy entry from the file",
       {},
       "trusted_proxies: proxy.local\n",
       "config: TAVMO_TRUSTED_PROXIES: \"proxy.local\" is not an address or a network (CIDR)"},
      {"bare number for a duration",
       {},
       "sync:\n  default_interval: 900\n",
       "config: yaml: line 2: sync.default_interval: 900 is a bare number, not a duration: write it with a unit, "
       "such as 90s, 15m or 1h30m"},
      {"zero is a bare number too", {}, "thumbs:\n  url_ttl: 0\n", "config: yaml: line 2: thumbs.url_ttl: 0 is a bare number"},
      {"bad duration text", {}, "upload:\n  staging_ttl: soon\n", "config: yaml: line 2: upload.staging_ttl: "},
      {"text for a number", {}, "queue:\n  workers: many\n",
       "config: yaml: line 2: queue.workers: cannot read text many as a whole number"},
      {"scalar for a section", {}, "auth: yes\n", "config: yaml: line 1: auth: cannot read text yes as a mapping of keys"},
      {"scalar for a list", {}, "auth:\n  drivers: local\n", "config: yaml: line 2: auth.drivers: cannot read text local as a list"},
      {"broken YAML", {}, "a: [1\n", "config: yaml: line 2"},
      {"app origin with a path",
       {{"TAVMO_APP_UI_ORIGIN", "https://apps.example.com/x"}},
       nullptr,
       "config: app_ui_origin (TAVMO_APP_UI_ORIGIN) \"https://apps.example.com/x\" is not an origin: write a scheme "
       "and a host, e.g. https://apps.example.com"},
      {"code host over plain http",
       {{"TAVMO_APP_GITHUB_WEB_BASE", "http://code.example"}},
       nullptr,
       "config: app_github_web_base (TAVMO_APP_GITHUB_WEB_BASE) \"http://code.example\" is not an https origin: "
       "write https:// and a host, e.g. https://github.com"},
      {"code host with a path", {{"TAVMO_APP_GITHUB_WEB_BASE", "https://code.example/mirror"}}, nullptr,
       "config: app_github_web_base (TAVMO_APP_GITHUB_WEB_BASE) \"https://code.example/mirror\" is not an https origin"},
      {"app origin with a wildcard", {{"TAVMO_APP_UI_ORIGIN", "https://*.example.com"}}, nullptr, "config: app_ui_origin (TAVMO_APP_UI_ORIGIN) \"https://*.example.com\" is not an origin"},
      {"app origin with a query", {{"TAVMO_APP_UI_ORIGIN", "https://a.example.com?x"}}, nullptr, "config: app_ui_origin (TAVMO_APP_UI_ORIGIN) \"https://a.example.com?x\" is not an origin"},
      {"app origin is our own",
       {{"TAVMO_PUBLIC_URL", "https://Files.example.com/"}, {"TAVMO_APP_UI_ORIGIN", "https://files.example.com"}},
       nullptr,
       "config: app_ui_origin (TAVMO_APP_UI_ORIGIN) \"https://files.example.com\" is tavmo's own origin: name a "
       "different host (leave it empty to serve interfaces from tavmo's own origin, opaque by sandbox)"},
      {"office frame is not an origin",
       {{"TAVMO_ONLYOFFICE_FRAME_ORIGIN", "docs.example.com"}},
       nullptr,
       "config: onlyoffice.frame_origin (TAVMO_ONLYOFFICE_FRAME_ORIGIN) \"docs.example.com\" is not an origin: write "
       "a scheme and a host, normally the document server's own, e.g. https://docs.example.com"},
      {"office frame is our own",
       {{"TAVMO_ONLYOFFICE_FRAME_ORIGIN", "http://localhost:5212"}},
       nullptr,
       "config: onlyoffice.frame_origin (TAVMO_ONLYOFFICE_FRAME_ORIGIN) \"http://localhost:5212\" is tavmo's own "
       "origin: name the document server's origin (a frame on tavmo's own origin would run its script with tavmo's "
       "session)"},
      {"office frame is the app origin",
       {{"TAVMO_APP_UI_ORIGIN", "https://apps.example.com"}, {"TAVMO_ONLYOFFICE_FRAME_ORIGIN", "https://APPS.example.com"}},
       nullptr,
       "config: onlyoffice.frame_origin (TAVMO_ONLYOFFICE_FRAME_ORIGIN) \"https://APPS.example.com\" is the "
       "app-interface origin (TAVMO_APP_UI_ORIGIN): leave it empty and the editor's frame is served there"},
      {"frame ancestor with a path",
       {{"TAVMO_FRAME_ANCESTORS", "https://portal.example.com/page"}},
       nullptr,
       "config: frame_ancestors: \"https://portal.example.com/page\" carries more than an origin (a path, a query or "
       "a user) - write an origin such as https://portal.example.com, https://*.example.com or *"},
      {"frame ancestor wildcard inside", {}, "frame_ancestors: ['https://a.*.example.com']\n",
       "config: frame_ancestors: \"https://a.*.example.com\" has a wildcard that is not a whole leading label"},
      {"frame ancestors too long for a header",
       {{"TAVMO_FRAME_ANCESTORS", [] {
           std::string list;
           for (int i = 0; i < 200; i++) list += "https://portal-" + std::to_string(i) + ".example.com ";
           return list;
         }()}},
       nullptr,
       "config: frame_ancestors: the 200 sources make a frame-ancestors policy of "},
      {"non-ASCII base path character",
       {{"TAVMO_BASE_PATH", "/dosya-\xc4\xb0"}},
       nullptr,
       "config: TAVMO_BASE_PATH: base path \"/dosya-\xc4\xb0\" may only use letters, digits and - . _ ~ (found "
       "\"\xc4\xb0\")"},
      {"listen port too large", {{"TAVMO_LISTEN", "127.0.0.1:99999"}}, nullptr,
       "config: listen (TAVMO_LISTEN) \"127.0.0.1:99999\": the port must be a number from 0 to 65535"},
      {"listen port just above the range", {{"TAVMO_LISTEN", ":65536"}}, nullptr,
       "config: listen (TAVMO_LISTEN) \":65536\": the port must be a number from 0 to 65535"},
      {"listen port not a number", {}, "listen: 'localhost:http'\n",
       "config: listen (TAVMO_LISTEN) \"localhost:http\": the port must be a number"},
      {"listen without a port", {{"TAVMO_LISTEN", "127.0.0.1"}}, nullptr,
       "config: listen (TAVMO_LISTEN) \"127.0.0.1\": write a host and a port"},
      {"bare IPv6 listen address", {{"TAVMO_LISTEN", "::1:5212"}}, nullptr,
       "config: listen (TAVMO_LISTEN) \"::1:5212\": an IPv6 address is written in brackets"},
      {"TLS listen port", {{"TAVMO_TLS_LISTEN", ":-443"}}, nullptr,
       "config: tls.listen (TAVMO_TLS_LISTEN) \":-443\": the port must be a number from 0 to 65535"},
      {"challenge listener off in capitals", {{"TAVMO_TLS_HTTP_LISTEN", "OFF"}}, nullptr,
       "config: tls.http_listen (TAVMO_TLS_HTTP_LISTEN) \"OFF\": write a host and a port"},
  };
  for (const auto& c : cases) {
    World w;
    w.env = c.env;
    auto got = c.yaml ? w.LoadYAML(c.yaml) : w.Load();
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.name << "\n got: " << got.error().message()
                                                           << "\nwant: " << c.want;
  }
}

TEST(ConfigLoad, NormalisedFrameAncestorsAndListenForms) {
  World w;
  w.env["TAVMO_FRAME_ANCESTORS"] = "HTTPS://*.Portal.Example.com:8443 https://*.portal.example.COM:8443 * *";
  auto c = w.Load();
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(Show(c->FrameAncestors), "[https://*.portal.example.com:8443|*]");
  {
    World off;
    off.env["TAVMO_TLS_HTTP_LISTEN"] = "off";
    auto got = off.Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->TLS.HTTPListen, "off");
  }
  for (const char* listen : {"[::1]:5212", ":1", "localhost:65535", "0.0.0.0:443", "localhost:0", "127.0.0.1:0"}) {
    World l;
    l.env["TAVMO_LISTEN"] = listen;
    auto got = l.Load();
    ASSERT_TRUE(got) << listen << ": " << got.error().message();
    EXPECT_EQ(got->Listen, listen);
  }
}

TEST(ConfigLoad, TheFile) {
  World w;
  // A missing default file is skipped; a named one must exist.
  EXPECT_TRUE(config::Load(FilePath{"/nope.yaml", false}, w.Src()));
  auto named = config::Load(FilePath{"/nope.yaml", true}, w.Src());
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message(),
            "config: read /nope.yaml: no such file (a configuration file named by --config or TAVMO_CONFIG must exist)");

  // Other read failures are reported with the expanded path.
  Sources broken = w.Src();
  broken.read_file = [](const std::string&) -> base::Result<std::string> { return base::Fail("permission denied"); };
  auto denied = config::Load(FilePath{"~/tv.yaml", true}, broken);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "config: read /home/ann/tv.yaml: permission denied");

  // A device or a huge file named as the configuration is refused, not
  // read into memory.
  auto zero = config::Load(FilePath{"/dev/zero", true}, config::ProcessSources());
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "config: read /dev/zero: larger than 4194304 bytes; a configuration file is a "
                                    "short YAML text");
  auto dir = config::Load(FilePath{"/", true}, config::ProcessSources());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "config: read /: is a directory");
  EXPECT_TRUE(base::Is(config::ReadConfigFile("/nonexistent/tavmo.yaml").error(), kErrNoFile));
  EXPECT_EQ(config::ReadConfigFile("/dev/null").value(), "");

  // FindFile: the flag, then TAVMO_CONFIG (both required), then the default.
  EXPECT_EQ(FindFile("/a.yaml", w.Src()).path, "/a.yaml");
  EXPECT_TRUE(FindFile("/a.yaml", w.Src()).required);
  EXPECT_EQ(FindFile("", w.Src()).path, "/home/ann/.tavmo/config.yaml");
  EXPECT_FALSE(FindFile("", w.Src()).required);
  w.env["TAVMO_CONFIG"] = "/etc/t.yaml";
  EXPECT_TRUE(FindFile("", w.Src()).required);

  // Home expansion of the file path and provenance of keys from the file.
  World f;
  f.files["/home/ann/cfg.yaml"] =
      "auth:\n  drivers: [ldap]\nmulti_tenant: false\nunknown_key: 1\ndata_dir: ~/data\nthumbs:\n  sweep_interval: "
      "0s\nupload:\n  chunk_size: 0\n  staging_ttl: -1s\n";
  auto c = f.Load("~/cfg.yaml");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Auth.DriversFrom, "file:/home/ann/cfg.yaml");
  EXPECT_EQ(c->MultiTenantFrom, "file:/home/ann/cfg.yaml");
  EXPECT_EQ(c->DataDir, "/home/ann/data");
  EXPECT_EQ(c->DB.DSN, "/home/ann/data/instance.sqlite");
  EXPECT_EQ(c->Thumbs.SweepInterval, Duration::zero());
  EXPECT_EQ(c->Upload.ChunkSize, 8388608);
  EXPECT_EQ(c->Upload.StagingTTL, std::chrono::hours(24));

  // The variables win over the file and record their own provenance.
  f.env["TAVMO_AUTH_DRIVERS"] = " , ";
  f.env["TAVMO_MULTI_TENANT"] = "true";
  c = f.Load("~/cfg.yaml");
  ASSERT_TRUE(c);
  EXPECT_EQ(Show(c->Auth.Drivers), "[ldap]");  // only separators: unchanged
  EXPECT_EQ(c->Auth.DriversFrom, "TAVMO_AUTH_DRIVERS");
  EXPECT_EQ(c->MultiTenantFrom, "TAVMO_MULTI_TENANT");
  EXPECT_TRUE(c->MultiTenant);
}

TEST(ConfigLoad, BasePathAndDerivedAddresses) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* yaml;
    const char* base, *from, *public_url;
  } cases[] = {
      {{{"TAVMO_PUBLIC_URL", "https://x.example/app/"}}, nullptr, "/app", "TAVMO_PUBLIC_URL", "https://x.example/app/"},
      {{{"TAVMO_BASE_PATH", "/app"}, {"TAVMO_PUBLIC_URL", "https://x.example/"}}, nullptr, "/app", "TAVMO_BASE_PATH",
       "https://x.example/app"},
      {{{"TAVMO_BASE_PATH", "/app"}, {"TAVMO_PUBLIC_URL", "https://x.example/app"}}, nullptr, "/app", "TAVMO_BASE_PATH",
       "https://x.example/app"},
      {{}, "base_path: /\n", "", "", "http://localhost:5212"},
      {{}, "base_path: /files\n", "/files", "base_path", "http://localhost:5212/files"},
      {{{"TAVMO_BASE_PATH", "  "}}, "base_path: /files\n", "/files", "base_path", "http://localhost:5212/files"},
  };
  for (const auto& c : cases) {
    World w;
    w.env = c.env;
    auto got = c.yaml ? w.LoadYAML(c.yaml) : w.Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->BasePath, c.base);
    EXPECT_EQ(got->BasePathFrom, c.from);
    EXPECT_EQ(got->PublicURL, c.public_url);
  }

  // The OIDC callback follows the public address and base path, with one slash.
  World w;
  w.env = {{"TAVMO_PUBLIC_URL", "https://x.example/"}, {"TAVMO_BASE_PATH", "/tv"}, {"TAVMO_AUTH_OIDC_ISSUER", "https://idp"}};
  auto c = w.Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Auth.OIDC.RedirectURL, "https://x.example/tv/api/auth/oidc/callback");
  EXPECT_TRUE(c->PublicURLSet);
}

TEST(ConfigLoad, VariableForms) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string (*read)(const Config&);
    const char* want;
  } cases[] = {
      {"bare count is not trimmed", {{"TAVMO_QUEUE_WORKERS", " 8"}}, M(Queue.Workers), "4"},
      {"count of zero is ignored", {{"TAVMO_COEDIT_MAX_MEMBERS", "0"}}, M(CoEdit.MaxMembers), "20"},
      {"socket cap of zero is ignored", {{"TAVMO_REALTIME_MAX_SOCKETS", "0"}}, M(Realtime.MaxSockets), "4096"},
      {"account sweep of zero is ignored", {{"TAVMO_REALTIME_ACCOUNT_SWEEP", "0s"}}, M(Realtime.AccountSweep), "30s"},
      {"big count of zero is ignored", {{"TAVMO_CACHE_MAX_BYTES", "0"}}, M(Cache.MaxBytes), "0"},
      {"flag is not trimmed", {{"TAVMO_THUMBS_ENABLED", " true"}}, M(Thumbs.Enabled), "false"},
      {"cache off only for 0 and false", {{"TAVMO_CACHE", "no"}}, M(Cache.Disabled), "false"},
      {"recovery login stays on for other words", {{"TAVMO_AUTH_RECOVERY_LOGIN", "maybe"}}, M(Auth.RecoveryLogin), "true"},
      {"coedit takes on", {{"TAVMO_COEDIT", "ON"}}, M(CoEdit.Enabled), "true"},
      {"short OIDC name wins", {{"TAVMO_OIDC_ISSUER", "a"}, {"TAVMO_AUTH_OIDC_ISSUER", "b"}}, M(Auth.OIDC.Issuer), "a"},
      {"stripe without prefix wins", {{"STRIPE_SECRET", "a"}, {"TAVMO_STRIPE_SECRET", "b"}}, M(Cloud.StripeSecret), "a"},
      {"update policy wins over AUTO_UPGRADE", {{"AUTO_UPGRADE", "1"}, {"TAVMO_UPDATE_POLICY", "minor"}}, M(Update.Policy), "minor"},
      {"AUTO_UPGRADE other values give manual", {{"AUTO_UPGRADE", "false"}}, M(Update.Policy), "manual"},
      {"sharezip age in days", {{"TAVMO_SHAREZIP_MAX_AGE", "7"}}, M(Cache.ShareZipMaxAge), "168h0m0s"},
      {"sharezip age as a duration", {{"TAVMO_SHAREZIP_MAX_AGE", "168h"}}, M(Cache.ShareZipMaxAge), "168h0m0s"},
      {"sharezip age 7.5d", {{"TAVMO_SHAREZIP_MAX_AGE", "7.5d"}}, M(Cache.ShareZipMaxAge), "180h0m0s"},
      {"negative sharezip age is ignored", {{"TAVMO_SHAREZIP_MAX_AGE", "-1"}}, M(Cache.ShareZipMaxAge), "168h0m0s"},
      {"plugin keys of commas only", {{"TAVMO_PLUGIN_TRUSTED_KEYS", ",,"}}, M(PluginTrustedKeys), "[]"},
      {"header IPs of blanks", {{"TAVMO_HEADER_TRUSTED_IPS", "  "}}, M(Auth.Header.TrustedIPs), "[]"},
      {"cors is split untrimmed", {{"TAVMO_CORS_ALLOWED_ORIGINS", "a,,b "}}, M(CORS.AllowedOrigins), "[a||b ]"},
      {"blank frame ancestors are not given", {{"TAVMO_FRAME_ANCESTORS", "  "}}, M(FrameAncestors), "[]"},
      {"demo mode turns plug-ins off", {{"TAVMO_DEMO_MODE", "1"}}, M(PluginsDisabled), "true"},
      {"demo mode keeps a given plug-in switch", {{"TAVMO_DEMO_MODE", "1"}, {"TAVMO_PLUGINS_DISABLED", "0"}}, M(PluginsDisabled), "false"},
      {"demo mode turns app plug-ins off", {{"TAVMO_DEMO_MODE", "1"}, {"TAVMO_PLUGINS_DISABLED", "0"}}, M(AppPluginsDisabled), "true"},
      {"app store list sets the flag", {{"TAVMO_APP_STORE_URLS", "https://s"}}, M(AppStoreURLsSet), "true"},
      {"app store list of commas still sets it", {{"TAVMO_APP_STORE_URLS", ","}}, M(AppStoreURLsSet), "true"},
      {"tls mode from the variable is lower-cased", {{"TAVMO_TLS_MODE", "ACME"}}, M(TLS.Mode), "acme"},
      {"blank editor language is not given", {{"TAVMO_ONLYOFFICE_LANG", "  "}}, M(ExternalServices.OnlyOffice.EditorLang), ""},
  };
  for (const auto& c : cases) {
    World w;
    w.env = c.env;
    auto got = w.Load();
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(c.read(*got), c.want) << c.name;
  }

  // The file's own forms are kept as written.
  World f;
  auto c = f.LoadYAML("tenant_domain: .Ex.COM.\ntls:\n  mode: ACME\nauth:\n  oidc:\n    auto_create: false\n");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->TenantDomain, ".Ex.COM.");
  EXPECT_EQ(c->TLS.Mode, "ACME");
  EXPECT_FALSE(c->TLS.ACME());
  EXPECT_EQ(Show(c->Auth.OIDC.AutoCreate), "false");
  f.env["TAVMO_OIDC_AUTO_CREATE"] = " ";
  EXPECT_EQ(Show(f.LoadYAML("auth:\n  oidc:\n    auto_create: true\n")->Auth.OIDC.AutoCreate), "true");
}

TEST(ConfigLoad, UnusableValuesWarnAndKeepTheDefault) {
  World w;
  w.env = {{"TAVMO_SEARCH_MEMORY_PERCENT", "lots"},
           {"TAVMO_SYNC_INTERVAL", "soon"},
           {"TAVMO_THUMBS_SWEEP_INTERVAL", "-1s"},
           {"TAVMO_THUMBS_URL_TTL", "0s"},
           {"TAVMO_ONLYOFFICE_INTERNAL_URL", "oo:8080"},
           {"TAVMO_DRAWIO_INTERNAL_URL", "admin:hunter2@draw"}};
  w.files["/c.yaml"] = "external_services:\n  onlyoffice:\n    internal_url: http://from-file\n";
  auto c = w.Load("/c.yaml");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Search.MemoryPercent, 25);
  EXPECT_EQ(c->Sync.DefaultInterval, std::chrono::minutes(15));
  EXPECT_EQ(c->Thumbs.SweepInterval, std::chrono::hours(6));
  EXPECT_EQ(c->Thumbs.URLTTL, std::chrono::hours(24));
  EXPECT_EQ(c->ExternalServices.OnlyOffice.InternalURL, "");  // cleared
  std::string log = w.log.Text();
  EXPECT_EQ(log.find("hunter2"), std::string::npos) << log;
  for (const char* want : {
           "config: TAVMO_SEARCH_MEMORY_PERCENT is not a whole number; keeping the default",
           "config: TAVMO_SYNC_INTERVAL is not a duration; keeping the default",
           "default=15m0s",
           "config: TAVMO_THUMBS_SWEEP_INTERVAL is not a duration",
           "config: TAVMO_THUMBS_URL_TTL is not a positive duration",
           "config: TAVMO_ONLYOFFICE_INTERNAL_URL is not an absolute http(s) address and is not used - "
           "docs/CONFIGURATION.md#external-services",
       }) {
    EXPECT_NE(log.find(want), std::string::npos) << want << "\n" << log;
  }
}

TEST(ConfigParts, SmallMethodsAndDays) {
  SeedSMTP s{"smtp", "25", "", "", "a@b", ""};
  EXPECT_TRUE(s.Configured());
  s.Port.clear();
  EXPECT_FALSE(s.Configured());
  OIDCConfig o;
  o.Logout = "LOCAL";
  EXPECT_TRUE(o.LocalLogout());
  TLSConfig t;
  t.Mode = "acme";
  EXPECT_TRUE(t.ACME());

  struct Case {
    const char* in;
    const char* want;  // nullptr: error
  } cases[] = {{"7", "168h0m0s"}, {"1.5", "36h0m0s"}, {" 2d ", "48h0m0s"}, {"1e1", "240h0m0s"}, {"36h", "36h0m0s"},
               {"", nullptr},    {"xd", nullptr},       {"abc", nullptr}};
  for (const auto& c : cases) {
    auto d = ParseDurationDays(c.in);
    if (!c.want) {
      EXPECT_FALSE(d) << c.in;
      continue;
    }
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(base::FormatDuration(*d), c.want) << c.in;
  }
  EXPECT_EQ(ParseDurationDays("  ").error().message(), "empty duration");
  EXPECT_EQ(ParseDurationDays("xd").error().message(), "\"x\" is not a number of days");
}

TEST(ConfigParts, DataDirIsPrivate) {
  const char* tmp = std::getenv("TAVMO_TEST_TMP");
  std::filesystem::path root = std::filesystem::path(tmp ? tmp : "/tmp") / "config-datadir";
  std::filesystem::remove_all(root);
  Config c;
  c.DataDir = (root / "a" / "data").string();
  ASSERT_TRUE(EnsureDataDir(c));
  struct stat st;
  ASSERT_EQ(::stat(c.DataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(EnsureDataDir(c));  // exists already
  std::filesystem::remove_all(root);
}

TEST(ConfigLoad, AddressFromTheListenAddress) {
  // Without TAVMO_PUBLIC_URL the address sent elsewhere is the listen
  // address, with localhost for a wildcard host.
  struct Case {
    std::map<std::string, std::string> env;
    std::string public_url;
    bool set;
  } cases[] = {
      {{}, "http://localhost:5212", false},
      {{{"TAVMO_LISTEN", "127.0.0.1:18471"}}, "http://127.0.0.1:18471", false},
      {{{"TAVMO_LISTEN", ":8080"}}, "http://localhost:8080", false},
      {{{"TAVMO_LISTEN", "[::]:8080"}}, "http://localhost:8080", false},
      {{{"TAVMO_LISTEN", "[::1]:9000"}}, "http://[::1]:9000", false},
      {{{"TAVMO_LISTEN", "Files.LAN:80"}}, "http://files.lan:80", false},
      {{{"TAVMO_LISTEN", "127.0.0.1:9000"}, {"TAVMO_BASE_PATH", "/tv"}}, "http://127.0.0.1:9000/tv", false},
      // A configured address is kept, even the one that used to be the default.
      {{{"TAVMO_LISTEN", "127.0.0.1:9000"}, {"TAVMO_PUBLIC_URL", "http://localhost:5212"}}, "http://localhost:5212",
       true},
      {{{"TAVMO_PUBLIC_URL", "  "}, {"TAVMO_LISTEN", "127.0.0.1:9000"}}, "http://127.0.0.1:9000", false},
  };
  for (const auto& c : cases) {
    World w;
    w.env = c.env;
    auto got = w.Load();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->PublicURL, c.public_url) << Show(got->Listen);
    EXPECT_EQ(got->PublicURLSet, c.set) << Show(got->Listen);
  }

  // Port 0: the address and the callback derived from it name the port the
  // listener got; a configured address or a fixed port stays.
  World zero;
  zero.env = {{"TAVMO_LISTEN", "127.0.0.1:0"}, {"TAVMO_AUTH_OIDC_ISSUER", "https://idp"}, {"TAVMO_BASE_PATH", "/tv"}};
  auto z = zero.Load();
  ASSERT_TRUE(z) << z.error().message();
  SettleBoundPort(*z, 40123);
  EXPECT_EQ(z->PublicURL, "http://127.0.0.1:40123/tv");
  EXPECT_EQ(z->Auth.OIDC.RedirectURL, "http://127.0.0.1:40123/tv/api/auth/oidc/callback");

  World own;
  own.env = {{"TAVMO_LISTEN", "127.0.0.1:0"},
             {"TAVMO_AUTH_OIDC_ISSUER", "https://idp"},
             {"TAVMO_OIDC_REDIRECT_URL", "https://sso.example/cb"}};
  auto o = own.Load();
  ASSERT_TRUE(o);
  SettleBoundPort(*o, 40123);
  EXPECT_EQ(o->PublicURL, "http://127.0.0.1:40123");
  EXPECT_EQ(o->Auth.OIDC.RedirectURL, "https://sso.example/cb");

  World fixed;
  fixed.env = {{"TAVMO_LISTEN", "127.0.0.1:0"}, {"TAVMO_PUBLIC_URL", "https://files.example"}};
  auto f = fixed.Load();
  ASSERT_TRUE(f);
  SettleBoundPort(*f, 40123);
  EXPECT_EQ(f->PublicURL, "https://files.example");
  Config kept;
  kept.Listen = "127.0.0.1:5212";
  kept.PublicURL = "http://127.0.0.1:5212";
  SettleBoundPort(kept, 40123);
  EXPECT_EQ(kept.PublicURL, "http://127.0.0.1:5212");
}

TEST(ConfigLoad, LoopbackListenAddresses) {
  struct Case {
    const char* listen;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:5212", true},  {"127.1.2.3:1", true},     {"localhost:5212", true},   {"LOCALHOST:1", true},
      {"[::1]:5212", true},      {"0.0.0.0:5212", false},   {":5212", false},           {"[::]:5212", false},
      {"10.0.0.1:5212", false},  {"127.0.0.256:1", false},  {"127.example:1", false},   {"files.lan:80", false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Listen = c.listen;
    EXPECT_EQ(ListensOnLoopback(cfg), c.loopback) << c.listen;
  }
}

TEST(ConfigLoad, SecretKeyFile) {
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::string prefix = "config: secret_key_file (TAVMO_SECRET_KEY_FILE) \"/srv/secret.key\" ";
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no such file
    uint32_t mode;
    std::map<std::string, std::string> env;
    std::string want_error;  // empty: loads, with the key
  } cases[] = {
      {"a private file with a line feed", key + "\n", 0600, {}, ""},
      {"read-only for its owner", "  " + key + " \n", 0400, {}, ""},
      {"readable by its group", key, 0640, {},
       prefix + "can be read by group or others (mode 0640); make it private with chmod 600 /srv/secret.key"},
      {"readable by everyone", key, 0644, {},
       prefix + "can be read by group or others (mode 0644); make it private with chmod 600 /srv/secret.key"},
      {"writable by others", key, 0602, {},
       prefix + "can be read by group or others (mode 0602); make it private with chmod 600 /srv/secret.key"},
      {"missing", std::nullopt, 0600, {}, prefix + "cannot be read: no such file"},
      {"empty", "\n", 0600, {}, prefix + "is empty; write a key into it, such as the output of: openssl rand -hex 32"},
      {"two words", key + " " + key, 0600, {}, prefix + "must hold the key alone, on one line without spaces"},
      {"two lines", key + "\n" + key + "\n", 0600, {}, prefix + "must hold the key alone, on one line without spaces"},
      {"short", "abc123", 0600, {},
       prefix + "holds a key of 6 characters; a key has at least 32 (openssl rand -hex 32 writes 64)"},
      {"with the variable as well", key, 0600, {{"TAVMO_SECRET_KEY", key}},
       prefix + "is set, and so is secret_key (TAVMO_SECRET_KEY): set only one of the two"},
  };
  for (const auto& c : cases) {
    World w;
    w.env = c.env;
    w.env["TAVMO_SECRET_KEY_FILE"] = " /srv/secret.key ";
    if (c.content) {
      w.files["/srv/secret.key"] = *c.content;
      w.modes["/srv/secret.key"] = c.mode;
    }
    auto got = config::Load(FilePath{}, w.Src());
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->SecretKey, key) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    }
  }
  // "~/" is the home folder, in the file setting too.
  World home;
  home.files["/home/ann/.tavmo/secret.key"] = key;
  auto got = home.LoadYAML("secret_key_file: ~/.tavmo/secret.key\n");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->SecretKey, key);
}

}  // namespace
}  // namespace tavmo::config
