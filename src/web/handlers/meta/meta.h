// The file manager's per-user marks and tags: stars and the recently
// opened list (POST/GET /api/files/manager/star and /recent), the listing
// row those lists and the tagged list share, and the tag endpoints (tags.h
// holds the tag core).
//
// A Meta is built once at start and only read afterwards; every handler
// may run on many request threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "catalogue/db/store.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "lib/http/handler.h"
#include "web/api/handler_set.h"
#include "web/handlers/fm/manager.h"
#include "web/handlers/kit/access.h"

namespace tavmo::handlers {

// One row of the starred, recent and tagged lists: the node's own fields,
// then what the caller sees of it.
struct metaRow {
  model::Node Node;
  std::string Perm;
  bool ReadOnly = false;
  bool Locked = false;
  std::optional<nlohmann::ordered_json> Lock;
  std::vector<std::string> AppState;
  std::string ThumbURL;
  std::string ThumbNote;
  std::string E2eRoot;
  std::string Encrypted;
  std::string Kind;
  bool Starred = false;
  int64_t StarredAt = 0;
  int64_t OpenedAt = 0;
};
nlohmann::ordered_json metaRowJSON(const metaRow& row);

// A positive decimal number capped at max; anything else gives def.
int64_t parseLimit(std::string_view text, int64_t def, int64_t max);
// A tenant-bound caller keeps the nodes on its tenant's storages; others
// get the list unchanged.
std::vector<model::Node> confineNodesToTenant(const base::Context& ctx, std::vector<model::Node> nodes);

// ---- app plug-in marks -----------------------------------------------------------
struct appBadge {
  std::optional<model::AppPluginLock> Lock;  // live locks only
  std::vector<std::string> State;            // the caller's view of the keys
};
// Per path (storage-relative, no outer "/"), the badge of each path that
// carries a live lock or state keys. Lookup failures give no badges.
std::map<std::string, appBadge> appBadgesFor(const base::Context& ctx, db::AppPluginsStore* store, int64_t storage_id,
                                             const std::vector<std::string>& paths);
// {"plugin", "reason" (when it is plain text), "until"}.
nlohmann::ordered_json lockView(const model::AppPluginLock& lock);
// Keys as user sees them: "<key>@<user id>" becomes "<key>@me", other
// users' personal keys are dropped, the rest stay.
std::vector<std::string> personalStateKeys(const std::vector<std::string>& keys, int64_t user_id);

// The end-to-end encrypted folders a list meets, looked up once each.
class e2eRoots {
 public:
  explicit e2eRoots(db::NodesStore* store) : store_(store) {}
  // "<storage>://<root>" of the encrypted folder holding path, or "".
  std::string of(const base::Context& ctx, int64_t storage_id, std::string_view storage_name, std::string_view path);
  // "vault", "folder", "file" or "" for what encrypts path.
  std::string encryptedOf(const base::Context& ctx, int64_t storage_id, std::string_view path, bool is_file,
                          const AccessSet* set);

 private:
  std::optional<std::string> rootOf(const base::Context& ctx, int64_t storage_id, std::string_view path);
  db::NodesStore* store_;
  std::map<std::pair<int64_t, std::string>, std::optional<std::string>> looked_;
};

class Meta {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<ACLResolver> ACL;
  std::shared_ptr<ThumbURLSigner> ThumbSigner;
  std::shared_ptr<ThumbRefresher> ThumbRefresh;

  void AttachACL(std::shared_ptr<ACLResolver> acl) { ACL = std::move(acl); }
  void AttachThumbSigner(std::shared_ptr<ThumbURLSigner> s) { ThumbSigner = std::move(s); }

  void SetStar(http::ResponseWriter& w, http::Request& r);
  void ListStarred(http::ResponseWriter& w, http::Request& r);
  void SetRecent(http::ResponseWriter& w, http::Request& r);
  void ListRecent(http::ResponseWriter& w, http::Request& r);

  void GetTags(http::ResponseWriter& w, http::Request& r);
  void SetTags(http::ResponseWriter& w, http::Request& r);
  void ListAllTags(http::ResponseWriter& w, http::Request& r);
  void TaggedNodes(http::ResponseWriter& w, http::Request& r);

  // The rows of nodes, in their order (absent, unlisted and hidden nodes
  // left out).
  std::vector<metaRow> rows(const base::Context& ctx, std::vector<model::Node> nodes) const;

 private:
  void setMark(http::ResponseWriter& w, http::Request& r, bool star);
  void userMetaList(http::ResponseWriter& w, http::Request& r, std::string_view key, int64_t def, int64_t max);
  // Nodes the caller may see: tenant, confinement root, then a level above
  // 0 in the caller's access set (one set per storage).
  std::vector<model::Node> visibleToCaller(const base::Context& ctx, std::vector<model::Node> nodes) const;
};

// Registers the Meta operations ("Meta.SetStar", ...).
void RegisterMeta(api::HandlerSet& set, std::shared_ptr<Meta> m);

}  // namespace tavmo::handlers
