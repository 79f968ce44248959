#include "catalogue/model/accounts.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace tavmo::model {

namespace {

// The pieces of a comma-separated list, trimmed, empty ones left out.
std::vector<std::string> ListPieces(std::string_view list) {
  std::vector<std::string> out;
  for (const std::string& piece : base::Split(list, ",")) {
    std::string_view p = base::TrimSpace(piece);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

bool Holds(const std::vector<std::string>& list, std::string_view v) {
  return std::ranges::find(list, v) != list.end();
}

std::string_view Lookup(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : base::TrimSpace(it->second);
}

}  // namespace

std::string PersonLabel(std::string_view display_name, std::string_view username, std::string_view email) {
  for (std::string_view s : {display_name, username, email}) {
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) return std::string(t);
  }
  return {};
}

bool User::IsAdmin() const { return Role == "admin"; }
bool User::IsViewer() const { return Role == "viewer"; }

bool User::HasPermission(std::string_view name, const std::vector<std::string>& held) const {
  return Holds(held, "*") || Holds(held, name);
}

std::string User::Label() const { return PersonLabel(DisplayName, Username, Email); }

bool User::DisabledByDirectory() const { return !Enabled && DisabledReason == "directory"; }

std::string User::DirectoryOwner() const {
  if (!AuthDirectory.empty()) return AuthDirectory;
  if (AuthSource == "ldap") return "ldap";
  return {};
}

bool APIToken::DoorOnly() const { return Source == "watch"; }

std::optional<int64_t> APIToken::WatchStorage() const {
  if (Source != "watch") return std::nullopt;
  constexpr std::string_view kPrefix = "watch:";
  std::optional<int64_t> found;
  int seen = 0;
  for (const std::string& scope : ListPieces(Scopes)) {
    if (!scope.starts_with(kPrefix)) continue;
    if (++seen > 1) return std::nullopt;
    std::string_view digits = std::string_view(scope).substr(kPrefix.size());
    if (digits.empty() || digits.size() > 18) return std::nullopt;
    int64_t n = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n <= 0) return std::nullopt;
    found = n;
  }
  return found;
}

bool APIToken::IsApp() const { return base::TrimSpace(Kind) != "user"; }

std::vector<std::string> APIToken::UsernameList() const { return ListPieces(Usernames); }

std::string APIToken::DefaultUsername() const {
  std::vector<std::string> names = UsernameList();
  if (!names.empty()) return names.front();
  return std::string(base::TrimSpace(Label));
}

std::optional<std::string> APIToken::ResolveUsername(std::string_view requested) const {
  std::string_view want = base::TrimSpace(requested);
  std::string def = DefaultUsername();
  if (want.empty()) return def;
  if (want == def || Holds(UsernameList(), want)) return std::string(want);
  return std::nullopt;
}

bool APIToken::HasScope(std::string_view scope) const { return Holds(ListPieces(Scopes), scope); }

std::string APIToken::PermLevel(const TokenLevels& levels, std::string_view key) const {
  return levels.LevelIn(Scopes, key);
}

APIToken& APIToken::WithPermissions(const TokenLevels& levels) {
  Permissions = levels.LevelsIn(Scopes);
  return *this;
}

bool S3AccessKey::Usable(base::Time now) const { return !DisabledAt && (!ExpiresAt || *ExpiresAt > now); }
bool NFSExport::Usable(base::Time now) const { return !DisabledAt && (!ExpiresAt || *ExpiresAt > now); }
bool SSHPublicKey::Usable() const { return !DisabledAt; }

bool LoginThrottle::Locked(base::Time now) const { return LockedUntil && *LockedUntil > now; }

std::string Provider::LoginRealm() const { return IsSupertenant ? std::string() : Realm; }

bool ProviderDomain::HasOwnCertificate() const { return !TLSCertPEM.empty() && !TLSKeySealed.empty(); }

bool AuthInstance::PromotedIn(int64_t provider_id) const {
  return std::ranges::find(Promoted, provider_id) != Promoted.end();
}

bool Group::Synced() const { return !DirectoryID.empty() && DirectoryState != "removed"; }

std::string LocalizedText(std::string_view fallback, const std::map<std::string, std::string>& texts,
                          std::string_view tag) {
  if (texts.empty()) return std::string(fallback);
  std::string norm = base::ReplaceAll(base::ToLower(base::TrimSpace(tag)), "_", "-");
  if (norm.empty()) return std::string(fallback);
  if (std::string_view v = Lookup(texts, norm); !v.empty()) return std::string(v);
  if (size_t dash = norm.find('-'); dash != std::string::npos && dash > 0) {
    if (std::string_view v = Lookup(texts, norm.substr(0, dash)); !v.empty()) return std::string(v);
  }
  return std::string(fallback);
}

std::string PermissionRule::NameFor(std::string_view tag) const { return LocalizedText(Name, Names, tag); }

std::string PermissionRule::DescriptionFor(std::string_view tag) const {
  return LocalizedText(Description, Descriptions, tag);
}

bool PermRuleConditions::Empty() const { return StorageIDs.empty() && Paths.empty(); }

}  // namespace tavmo::model
