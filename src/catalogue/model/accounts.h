// Catalogue records of accounts, tenants, credentials and access rules.
//
// Plain values with public fields, passed between the catalogue store and
// the rest of the server. Methods answer questions about one record and
// never touch the database. JSON forms live in model/json.h. Records are
// not synchronised: share them between threads only as copies or const.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/raw_json.h"
#include "catalogue/model/files.h"

namespace tavmo::model {

// The token-permission catalogue, injected where token levels are read so
// that the records do not depend on it. LevelIn gives the level ("none",
// "read" or "rw") a scope list grants one permission key; LevelsIn gives it
// for every known key. Implementations must be safe for concurrent use.
class TokenLevels {
 public:
  virtual ~TokenLevels() = default;
  virtual std::string LevelIn(std::string_view scopes, std::string_view key) const = 0;
  virtual std::map<std::string, std::string> LevelsIn(std::string_view scopes) const = 0;
};

// The first of the three that is not blank, trimmed; empty when all are.
std::string PersonLabel(std::string_view display_name, std::string_view username, std::string_view email);

// The text for a language tag ("pt_BR" finds "pt-br", then "pt"), else the
// fallback.
std::string LocalizedText(std::string_view fallback, const std::map<std::string, std::string>& texts,
                          std::string_view tag);

// An account. Password, two-factor and directory secrets never reach JSON.
struct User {
  int64_t ID = 0;
  std::string Email;
  std::string Username;
  std::string DisplayName;
  std::string PasswordHash;
  std::string Role;
  std::string TOTPSecret;
  std::string TOTPPendingSecret;
  bool TOTPEnabled = false;
  std::vector<std::string> TOTPRecoveryCodes;
  std::string Locale;
  std::string Timezone;
  std::string AvatarURL;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::optional<base::Time> LastLoginAt;
  std::optional<int64_t> ProviderID;
  std::string OIDCSubject;
  std::string OIDCIssuer;
  bool SSOLinked = false;
  int64_t QuotaBytes = 0;
  int64_t UsageBytes = 0;
  bool Enabled = false;
  std::string DisabledReason;
  std::string AuthSource;
  std::string AuthDirectory;
  std::string DirectoryID;
  bool AdminByGroup = false;
  bool IsAdmin() const;
  bool IsViewer() const;

  // Whether held (the caller's resolved permission list) grants name; "*" grants all.
  bool HasPermission(std::string_view name, const std::vector<std::string>& held) const;

  // The text to show for the account: display name, user name or e-mail.
  std::string Label() const;
  bool DisabledByDirectory() const;

  // The directory that owns the account ("ldap" for old LDAP rows), or empty.
  std::string DirectoryOwner() const;
};

struct Session {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Token;
  base::Time ExpiresAt;
  std::string IP;
  std::string UserAgent;
  base::Time CreatedAt;
};

// An API token; only its hash is stored.
struct APIToken {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Label;
  std::string TokenHash;
  std::string Scopes;
  std::string Usernames;
  std::string Kind;
  std::string Source;
  std::map<std::string, std::string> Permissions;
  std::optional<base::Time> LastUsedAt;
  std::optional<base::Time> ExpiresAt;
  base::Time CreatedAt;

  // A watch-agent token.
  bool DoorOnly() const;

  // The one storage a watch-agent token may follow; none when the token is

  // not a watch token or its watch scopes are missing, malformed or several.
  std::optional<int64_t> WatchStorage() const;
  bool IsApp() const;
  std::vector<std::string> UsernameList() const;
  std::string DefaultUsername() const;

  // The user name a request may act as; none when the token does not allow it.
  std::optional<std::string> ResolveUsername(std::string_view requested) const;
  bool HasScope(std::string_view scope) const;

  // The level of one token permission, from the scopes.
  std::string PermLevel(const TokenLevels& levels, std::string_view key) const;

  // Fills Permissions with one level per known permission and returns the token.
  APIToken& WithPermissions(const TokenLevels& levels);
};

struct S3AccessKey {
  int64_t ID = 0;
  std::string AccessKeyID;
  std::string SecretEnc;
  int64_t UserID = 0;
  std::optional<int64_t> APITokenID;
  std::string Label;
  std::string Bucket;
  std::string Prefix;
  base::Time CreatedAt;
  std::optional<base::Time> LastUsedAt;
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> DisabledAt;

  // Not disabled and not expired at now.
  bool Usable(base::Time now) const;
};

struct SSHPublicKey {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::string Name;
  std::string Fingerprint;
  std::string PublicKey;
  base::Time CreatedAt;
  std::optional<base::Time> LastUsedAt;
  std::optional<base::Time> DisabledAt;

  // Not disabled (SSH keys do not expire).
  bool Usable() const;
};

struct NFSExport {
  int64_t ID = 0;
  int64_t UserID = 0;
  std::optional<int64_t> APITokenID;
  std::string Label;
  std::string TokenHash;
  std::string StorageName;
  std::string Prefix;
  bool ReadOnly = false;
  std::string AllowCIDRs;
  base::Time CreatedAt;
  std::optional<base::Time> LastUsedAt;
  std::optional<base::Time> ExpiresAt;
  std::optional<base::Time> DisabledAt;

  // Not disabled and not expired at now.
  bool Usable(base::Time now) const;
};

// A tenant.
struct Provider {
  int64_t ID = 0;
  std::string Slug;
  std::string Realm;
  std::string Name;
  std::string Host;
  std::string AuthType;
  std::string OIDCIssuer;
  std::string OIDCClientID;
  std::string OIDCClientSecret;
  std::string OIDCRedirectURL;
  std::string RoleClaim;
  std::string AdminGroup;
  std::string CookieDomain;
  bool IsSupertenant = false;
  bool Enabled = false;
  bool AllowInsecureAuth = false;
  bool OIDCTrustEmail = false;
  bool OIDCTrustEmailByUpgrade = false;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  // The realm users sign in with; empty for the platform's own tenant.
  std::string LoginRealm() const;
};

struct ProviderDomain {
  int64_t ID = 0;
  int64_t ProviderID = 0;
  std::string Domain;
  std::string Status;
  std::string LastError;
  std::string LastErrorCode;
  std::map<std::string, std::string> LastErrorParams;
  std::optional<base::Time> CheckedAt;
  std::optional<base::Time> ActiveSince;
  std::string TLSCertPEM;
  std::string TLSKeySealed;
  std::optional<base::Time> TLSNotAfter;
  std::optional<int64_t> CreatedBy;
  base::Time CreatedAt;
  bool HasOwnCertificate() const;
};

struct DomainCheck {
  std::string Text;
  std::string Code;
  std::map<std::string, std::string> Params;
};

struct ProviderE2E {
  bool Allowed = false;
  std::string Policy;
};

struct AuthInstance {
  int64_t ID = 0;
  std::string Slug;
  std::string Driver;
  std::string Label;
  std::string Origin;
  std::optional<int64_t> OwnerProviderID;
  bool Enabled = false;
  bool Legacy = false;
  std::string ConfigJSON;
  std::vector<int64_t> Promoted;
  std::optional<int64_t> CreatedBy;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  bool PromotedIn(int64_t provider_id) const;
};

struct AuthBinding {
  int64_t ProviderID = 0;
  int64_t InstanceID = 0;
  std::string Source;
  base::Time CreatedAt;
};

struct GroupLink {
  std::string Kind;
  std::string Value;
};

struct Group {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::optional<int64_t> ProviderID;
  std::optional<int64_t> RoleID;
  bool GivesAdmin = false;
  int64_t Priority = 0;
  std::optional<std::vector<GroupLink>> Links;
  std::string DirectoryID;
  std::string DirectoryName;
  std::string DirectoryState;
  std::optional<int64_t> CreatedBy;
  base::Time CreatedAt;
  base::Time UpdatedAt;

  // Mirrors a directory group that still exists there.
  bool Synced() const;
};

struct GroupMember {
  int64_t GroupID = 0;
  int64_t UserID = 0;
  std::string Source;
  base::Time AddedAt;
};

struct PermRuleConditions {
  std::vector<int64_t> StorageIDs;
  std::vector<std::string> Paths;

  // No storages and no paths: the rule applies everywhere.
  bool Empty() const;
};

struct PermRuleSettings {
  std::optional<int64_t> ShareLinkMaxDays;
  bool ShareLinkPasswordRequired = false;
  std::vector<std::string> BlockedExtensions;
  std::optional<int64_t> MaxUploadBytes;
  bool Require2FA = false;
  std::map<std::string, std::string> Apps;
};

struct PermRuleTarget {
  std::string Kind;
  std::string Value;
};

// A tenant's permission rule.
struct PermissionRule {
  int64_t ID = 0;
  std::string Name;
  std::string Description;
  std::map<std::string, std::string> Names;
  std::map<std::string, std::string> Descriptions;
  bool Enabled = false;
  std::optional<std::vector<std::string>> Permissions;
  std::optional<int64_t> ProviderID;
  std::optional<std::vector<PermRuleTarget>> Targets;
  std::optional<std::map<std::string, std::string>> Effects;
  PermRuleSettings Settings;
  PermRuleConditions Conditions;
  std::optional<int64_t> CreatedBy;
  base::Time CreatedAt;
  base::Time UpdatedAt;
  std::string NameFor(std::string_view tag) const;
  std::string DescriptionFor(std::string_view tag) const;
};

// A per-path grant to a user or a group.
struct FileGrant {
  int64_t ID = 0;
  int64_t StorageID = 0;
  std::string PathPrefix;
  bool IsDir = false;
  int64_t UserID = 0;
  int64_t GroupID = 0;
  std::string Level;
  std::optional<int64_t> CreatedBy;
  base::Time CreatedAt;
  std::string UserEmail;
  std::string UserDisplayName;
  std::string UserName;
  std::string GroupName;
  bool Inherited = false;
};

struct LoginThrottle {
  int64_t ID = 0;
  std::string Scope;
  std::string Subject;
  int64_t Fails = 0;
  int64_t LockLevel = 0;
  base::Time WindowStart;
  std::optional<base::Time> LockedUntil;
  base::Time LastFailAt;
  std::string LastIP;
  std::string LastProtocol;
  base::Time UpdatedAt;
  bool Locked(base::Time now) const;
};

// An administrator's colour theme.
struct CustomTheme {
  int64_t ID = 0;
  std::string Key;
  std::string Name;
  std::optional<std::map<std::string, std::string>> TokensLight;
  std::optional<std::map<std::string, std::string>> TokensDark;
  base::Time CreatedAt;
  base::Time UpdatedAt;
};

}  // namespace tavmo::model
