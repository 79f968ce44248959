// Result records of the catalogue store that hold catalogue records: app
// links and shares with their listing details, audit entries with their
// actors, and the answer of StartReplicaInitialCopy. JSON forms as the
// administration answers write them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "catalogue/db/store_types.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db {

// ListFolderEntries: a live row of a folder with what its listing shows
// beside it, read together: the names of its owner and last actor (as
// GetUserDisplayNames labels them), a file's thumbnail row, and whether the
// viewer starred it.
struct ListedNode {
  model::Node Node;  // OwnerName, LastActorName and (a file's) Thumb set
  bool Starred = false;
};

// StartReplicaInitialCopy: the copy record and whether this call started it.
struct StartedCopy {
  model::ReplicaInitialCopy Copy;
  bool Started = false;
};

// Where an app page link opens.
struct AppLink {
  std::string Plugin;
  std::string Page;
  std::optional<StringMap> Label;  // language to text
  StringMap Revoke;                // language to text
  std::string View;
  std::string Section;
};

// A share link with what listings show beside it.
struct ShareWithMeta {
  model::Share Share;
  std::string CreatorEmail;
  std::string CreatorName;
  std::string NodePath;
  std::string StorageName;
  std::string PluginName;
  std::string URL;
  std::optional<AppLink> App;
};

// An audit entry with the names of its actor and target.
struct AuditEntryWithUser {
  model::AuditEntry Entry;
  std::string UserEmail;
  std::string TargetName;
  std::string UserName;
  std::string Label;
  std::string TargetLabel;
};

// The tenant an account belongs to, as the sign-in block checks read it.
struct AccountTenant {
  int64_t ID = 0;
  bool Enabled = false;
  bool IsSupertenant = false;
};

// GetSessionAccount: the account of a live session, when the session ends,
// its tenant (absent
// when the account has none or the tenant row is gone) and the account's
// permission overrides as GetUserPermissionOverrides reads them (absent
// when the stored document does not decode: signing in does not depend on
// it, and the permission load reads it again and reports the fault).
struct SessionAccount {
  model::User User;
  base::Time Expires;
  std::optional<AccountTenant> Tenant;
  std::optional<StringMap> Overrides;
};

// GetAPITokenAccount: an API token, its owner, the owner's tenant and the
// owner's permission overrides (as GetUserPermissionOverrides reads them).
struct TokenAccount {
  model::APIToken Token;
  model::User User;
  std::optional<AccountTenant> Tenant;
  StringMap Overrides;
};

void to_json(nlohmann::ordered_json& j, const AppLink& v);
void from_json(const nlohmann::ordered_json& j, AppLink& v);
void to_json(nlohmann::ordered_json& j, const ShareWithMeta& v);
void from_json(const nlohmann::ordered_json& j, ShareWithMeta& v);
void to_json(nlohmann::ordered_json& j, const AuditEntryWithUser& v);
void from_json(const nlohmann::ordered_json& j, AuditEntryWithUser& v);

}  // namespace tavmo::db
