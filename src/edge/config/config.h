// The configuration record and its loading.
//
// Config holds every start-time setting of the server. Load builds it once
// at start from four layers in a fixed order: built-in defaults, a YAML
// file, TAVMO_ environment variables (and three without the prefix), then
// normalisation with derived defaults and checks. The finished record is
// read-only and may be shared between threads; nothing here changes it
// after Load returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace tavmo::config {

using base::Duration;
using Strings = std::vector<std::string>;

struct TLSConfig {
  std::string Mode;
  std::string Listen;
  std::string HTTPListen;
  std::string ACMEEmail;
  std::string ACMEDirectory;
  // True when Mode is exactly "acme".
  bool ACME() const { return Mode == "acme"; }
};

struct CoEditConfig {
  bool Enabled = true;
  std::string Dir;
  int64_t MaxMembers = 20;
  int64_t MaxLogMB = 64;
  int64_t MaxBlobMB = 256;
  int64_t UnsavedDays = 30;
};

// The realtime sockets: how many may be open in all, and how often the
// sockets of accounts that may no longer act are closed.
struct RealtimeConfig {
  int64_t MaxSockets = 4096;
  Duration AccountSweep = std::chrono::seconds(30);
};

struct LogConfig {
  std::string Level = "info";
  std::string Format = "text";
};

struct DBConfig {
  std::string Driver = "sqlite";
  std::string DSN;
  // How long an ordinary statement on a database server may go unanswered
  // before the server counts as unreachable (zero: none); jobs and schema
  // migrations have longer deadlines of their own (sql::StatementTimeout).
  Duration StatementTimeout = std::chrono::seconds(30);
};

struct OIDCConfig {
  std::string Issuer;
  std::string ClientID;
  std::string ClientSecret;
  std::string RedirectURL;
  std::string RoleClaim;
  std::string AdminGroup;
  std::string ExtraScopes;
  bool AutoRedirect = false;
  std::string Logout;
  std::optional<bool> AutoCreate;
  std::string AllowedGroups;
  std::optional<bool> TrustEmail;
  // True when Logout is "local", ignoring letter case.
  bool LocalLogout() const;
};

struct LDAPConfig {
  std::string URL;
  std::string BindDN;
  std::string BindPassword;
  std::string BaseDN;
  std::string UserFilter;
  std::string EmailAttr;
  bool StartTLS = false;
  std::string CAFile;
  bool ProtocolLogin = true;
  std::optional<bool> AutoCreate;
  std::string AllowedGroups;
  std::string GroupAttr;
  bool ShowRefusalReason = false;
  std::string Provider;
  std::string GroupFilter;
  std::string GroupBaseDN;
  std::string SyncInterval;
  std::string SyncFilter;
  bool SyncDisableMissing = false;
  bool SyncGroups = true;
  std::string SyncGroupFilter;
  std::string EmailDomains;
  // Seconds a directory connection may take to open, and an answer to
  // come; 0: the driver's default.
  int64_t ConnectTimeout = 0;
  int64_t Timeout = 0;
};

struct HeaderProxyConfig {
  std::string EmailHeader;
  std::string GroupHeader;
  Strings TrustedIPs;
  std::string AdminGroup;
  std::optional<bool> AutoCreate;
  std::string AllowedGroups;
  std::string Provider;
};

struct AuthConfig {
  Strings Drivers;
  std::string DriversFrom;  // "TAVMO_AUTH_DRIVERS", "file:<path>" or "default"
  bool RecoveryLogin = true;
  std::string LoginEmailToken;
  Strings ReturnOrigins;
  OIDCConfig OIDC;
  LDAPConfig LDAP;
  HeaderProxyConfig Header;
};

struct OnlyOfficeConfig {
  std::string URL;
  std::string JWTSecret;
  std::string CallbackURL;
  std::string InternalURL;
  std::string FrameOrigin;
  std::string EditorLang;
  // The memory all CSV saves may hold at once, in MiB (0: 512).
  int64_t CSVSaveMB = 0;
};

struct DrawioConfig {
  std::string URL;
  std::string InternalURL;
};

struct ExtServices {
  OnlyOfficeConfig OnlyOffice;
  DrawioConfig Drawio;
};

struct SyncConfig {
  Duration DefaultInterval = std::chrono::minutes(15);
};

struct ThumbsConfig {
  bool Enabled = true;
  Strings Formats;
  std::string CacheDir;
  Duration SweepInterval = std::chrono::hours(6);
  Duration URLTTL = std::chrono::hours(24);
};

struct SearchConfig {
  bool Enabled = true;
  std::string IndexPath;
  bool Content = true;
  int64_t ContentMaxBytes = 5242880;
  bool AutoRebuild = true;
  int64_t MemoryPercent = 25;
};

struct CORSConfig {
  Strings AllowedOrigins;
  Strings AllowedMethods;
  Strings AllowedHeaders;
};

struct QueueConfig {
  std::string Driver;
  std::string DSN;
  int64_t Workers = 4;
  bool Enabled = true;
};

struct OpsConfig {
  int64_t DeleteWorkers = 4;
};

struct DriverTLS {
  bool SkipVerify = false;
};

// The in-app assistant's connections to its language-model provider.
struct AssistantConfig {
  // A file of PEM roots that replaces the system's trusted roots for
  // provider connections only (a self-hosted provider under a private CA);
  // empty: the system's roots.
  std::string CAFile;
};

struct PushConfig {
  bool Enabled = true;
  std::string Subject;
  std::string Hosts;
};

struct NotifyConfig {
  bool Enabled = true;
  std::string WebhookURL;
  std::string WebhookToken;
  std::string WebhookLang;
  PushConfig Push;
};

struct DemoConfig {
  bool Mode = false;
  std::string User;
  std::string Pass;
};

struct SentryConfig {
  std::string DSN;
  std::string Environment;
};

struct SeedSMTP {
  std::string Host;
  std::string Port;
  std::string Username;
  std::string Password;
  std::string From;
  std::string TLS;
  // True when Host, Port and From are all set.
  bool Configured() const { return !Host.empty() && !Port.empty() && !From.empty(); }
};

struct SeedStorage {
  std::string Driver;
  std::string Name;
  std::string MountPath;
  std::string Config;
  std::string Path;
  std::string Bucket;
  std::string Prefix;
  std::string Endpoint;
  std::string Region;
  std::string AccessKey;
  std::string SecretKey;
  bool PathStyle = false;
};

struct SeedConfig {
  std::string AdminEmail;
  std::string AdminPassword;
  std::string SiteName;
  std::string TrashDays;
  std::string ShareMaxTTLDays;
  SeedSMTP SMTP;
  SeedStorage Storage;
};

struct DAVConfig {
  bool Enabled = true;
};

struct S3Config {
  bool Enabled = true;
  std::string Domain;
};

struct SFTPConfig {
  bool Enabled = false;
  std::string Addr;
  std::string HostKeyDir;
  std::string Banner;
  int64_t MaxSpool = 0;
  // A session without requests this long is closed; 0: never.
  Duration IdleTimeout = std::chrono::minutes(15);
};

struct FTPSConfig {
  bool Enabled = false;
  std::string Addr;
  std::string PublicHost;
  int64_t PassivePortMin = 0;
  int64_t PassivePortMax = 0;
  std::string CertFile;
  std::string KeyFile;
  std::string Banner;
  int64_t IdleTimeout = 0;
  bool AllowPlain = false;
};

struct NFSConfig {
  bool Enabled = false;
  std::string Addr;
};

struct UpdateConfig {
  bool Enabled = true;
  std::string Policy = "manual";
  std::string Channel = "stable";
  std::string ManifestURL;
  std::string Window;
  Duration Interval = std::chrono::hours(24);
  // The release signing keys (Base64 or hex of Ed25519 public keys, comma
  // separated); empty: the key the build carries, if any.
  std::string PublicKey;
};

struct UploadConfig {
  std::string StagingDir;
  int64_t ChunkSize = 8388608;
  Duration StagingTTL = std::chrono::hours(24);
  Duration SweepInterval = std::chrono::hours(1);
};

struct CacheConfig {
  std::string Dir;
  int64_t MinSize = 0;
  int64_t MaxBytes = 0;
  int64_t SlowBytesPerSec = 0;
  bool Disabled = false;
  int64_t ShareZipWarmMaxBytes = 2147483648;
  int64_t ShareZipBuildMaxBytes = 0;  // folders above it stream instead of being cached (0: none)
  Duration ShareZipMaxAge = std::chrono::hours(24 * 7);
};

struct ArchiveConfig {
  std::string SevenZipBin;
  std::string WorkDir;
};

struct CloudConfig {
  bool Enabled = false;
  std::string PlansJSON;
  std::string StripeSecret;
  std::string StripeWebhookSecret;
  std::string BaseHost;
  // The payment provider's API; https unless it names this machine.
  std::string PaymentAPIBase = "https://api.stripe.com";
  // Hands a sign-up's confirmation code back in the answer when no mail
  // went out: for trying the sign-up without mail, never in public.
  bool DevReturnToken = false;
};

struct Config {
  std::string Listen = "0.0.0.0:5212";
  // The address people use; when none is configured (PublicURLSet false)
  // Load derives it from Listen, and answers to a request name the
  // request's own address instead.
  std::string PublicURL = "http://localhost:5212";
  bool PublicURLSet = false;
  std::string BasePath;
  std::string BasePathFrom;
  std::string DataDir;
  std::string DefaultLocale;
  std::string CookieDomain;
  bool MultiTenant = false;
  std::string MultiTenantFrom;
  std::string TenantDomain;
  TLSConfig TLS;
  bool PluginsDisabled = false;
  std::string PluginConformance;
  Strings PluginTrustedKeys;
  int64_t PluginMaxInFlight = 0;
  bool PluginLoopbackSources = false;
  Strings AppStoreURLs;
  Strings AppStoreKeys;
  bool AppStoreURLsSet = false;
  std::string AppGitHubRawBase;
  // The code host's API address (release lists of app repositories);
  // empty: the public code host's.
  std::string AppGitHubAPIBase;
  // The code host's web address storage plug-in sources name repositories
  // on (an https origin); empty: the public code host.
  std::string AppGitHubWebBase;
  bool AppPluginsDisabled = false;
  int64_t AppPluginMaxInputMB = 0;
  int64_t AppPluginMaxOutputMB = 0;
  int64_t AppPluginMaxWasmMB = 0;
  int64_t AppPluginMaxUIMB = 0;
  std::string AppDataDSN;
  int64_t AppDataMaxMB = 0;
  int64_t AppRoutePool = 0;
  int64_t OfficeEngineMaxMB = 0;
  bool AppPluginUpdateCheck = true;
  int64_t PluginRequestTTLDays = 14;
  CoEditConfig CoEdit;
  RealtimeConfig Realtime;
  std::string SecretKey;
  // A file holding the secret key (private to its owner); Load reads it
  // into SecretKey.
  std::string SecretKeyFile;
  std::string TrustedProxies;
  LogConfig Log;
  DBConfig DB;
  AuthConfig Auth;
  ExtServices ExternalServices;
  SyncConfig Sync;
  ThumbsConfig Thumbs;
  SearchConfig Search;
  CORSConfig CORS;
  QueueConfig Queue;
  OpsConfig Ops;
  DriverTLS StorageTLS;
  AssistantConfig Assistant;
  NotifyConfig Notify;
  DemoConfig Demo;
  SentryConfig Sentry;
  SeedConfig Seed;
  DAVConfig DAV;
  S3Config S3;
  SFTPConfig SFTP;
  FTPSConfig FTPS;
  NFSConfig NFS;
  UpdateConfig Update;
  UploadConfig Upload;
  CacheConfig Cache;
  ArchiveConfig Archive;
  Strings FrameAncestors;
  std::string AppUIOrigin;
  CloudConfig Cloud;
  bool VersionsOnOverwrite = true;
  bool VersionsFailOpen = false;
  bool E2EVault = false;
};

// The folder of the search index inside the data directory.
inline constexpr std::string_view kSearchIndexDir = "search-index";
// The sign-in name of the demo account when none is configured.
inline constexpr std::string_view kDemoUser = "demo@example.com";

// What Load reads from outside, so tests can supply their own.
struct Sources {
  // The value of an environment variable; empty when unset.
  std::function<std::string(std::string_view)> getenv;
  // The user's home folder; empty when unknown.
  std::string home;
  // The bytes of a file, or an error; a missing file gives an error
  // carrying kErrNoFile.
  std::function<base::Result<std::string>(const std::string&)> read_file;
  // The permission bits of a file (the 12 low bits of its mode), or an
  // error.
  std::function<base::Result<uint32_t>(const std::string&)> file_mode;
  // Where the warnings about unusable variables go.
  base::Logger log;
};

// The error a Sources::read_file gives for a missing file.
inline const base::Sentinel kErrNoFile{"no such file"};

// The running process: its environment, $HOME, the file system and the
// default logger.
Sources ProcessSources();

// Configuration files larger than this are refused (a device or an
// endless pipe named as the file must not fill memory).
inline constexpr size_t kMaxConfigFileSize = 4 << 20;
// The longest frame-ancestors directive accepted at load.
inline constexpr size_t kMaxFrameAncestorsDirective = 4096;
// The file as ProcessSources reads it: at most limit bytes.
base::Result<std::string> ReadConfigFile(const std::string& path, size_t limit = kMaxConfigFileSize);

// The built-in defaults, with the data directory under src.home.
Config Default(const Sources& src);
Config Default();

// Where the configuration file is: the flag's value, else TAVMO_CONFIG,
// else ~/.tavmo/config.yaml when that file exists, else no file. A path
// from the flag or the variable is explicit: it must exist.
struct FilePath {
  std::string path;
  bool required = false;
};
FilePath FindFile(std::string_view flag, const Sources& src);

// Builds the record. An empty path means no file. A missing file is
// skipped unless required. On failure no record is returned.
base::Result<Config> Load(const FilePath& file, const Sources& src);
base::Result<Config> Load(std::string_view path);

// Once the HTTP listener is bound to port: a public address that Load
// derived from a listen address with port 0 names that port, and so does
// the sign-in callback derived from it.
void SettleBoundPort(Config& c, int port);
// Whether the HTTP listener takes connections from this machine only.
bool ListensOnLoopback(const Config& c);

// "7", "1.5", "7d", "7.5d" (days) or duration text such as "36h".
base::Result<Duration> ParseDurationDays(std::string_view text);

// Creates the data directory (and missing parents) with mode 0700; an
// existing directory is left as it is.
base::Status EnsureDataDir(const Config& c);

}  // namespace tavmo::config
