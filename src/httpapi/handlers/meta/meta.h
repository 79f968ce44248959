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

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/fm/listing_marks.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::meta {

// One row of the starred, recent and tagged lists: the node's own fields,
// then what the caller sees of it.
struct metaRow {
  model::Node Node;
  std::string Perm;
  bool ReadOnly = false;
  bool Locked = false;
  std::shared_ptr<const nlohmann::ordered_json> Lock;  // the app lock's view; null: none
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

class Meta {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;
  std::shared_ptr<fm::ThumbURLSigner> ThumbSigner;
  std::shared_ptr<fm::ThumbRefresher> ThumbRefresh;

  void AttachACL(std::shared_ptr<kit::ACLResolver> acl) { ACL = std::move(acl); }
  void AttachThumbSigner(std::shared_ptr<fm::ThumbURLSigner> s) { ThumbSigner = std::move(s); }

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
void RegisterMeta(routes::HandlerSet& set, std::shared_ptr<Meta> m);

}  // namespace tavmo::handlers::meta
