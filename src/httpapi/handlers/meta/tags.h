// The tag core every tag road goes through: who tags, which tags a caller
// sees (personal ones of their own, team ones of their tenant or of none),
// the caller's tagging level on a node, replacing a node's tags, finding or
// creating a tag, the visible vocabulary, and tags as answers show them.
//
// Free functions and a small record over the store and the access
// resolver; safe from any thread (each call keeps its own state).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::meta {

inline const base::Sentinel kErrTagKind{"kind must be personal or team"};
inline const base::Sentinel kErrTeamTagLevel{"changing a team tag needs edit permission on this file"};

inline constexpr std::string_view kTagPersonal = "personal";
inline constexpr std::string_view kTagTeam = "team";

// A tag in answers and in the items form of requests.
struct tagItem {
  std::string Name;
  std::string Kind;
  std::string Key;  // filled in answers, ignored when sent
};

// The signed-in user as tagging sees them.
struct tagCaller {
  int64_t UserID = 0;
  bool Bound = false;  // held to a tenant that is not the platform's own
  int64_t TenantID = 0;
};
std::optional<tagCaller> tagCallerOf(const base::Context& ctx);

// Nodes the caller may see: on its tenant's storages (when bound), inside
// its confinement root, and at a level above 0 in its access set (one set
// per storage; a set that cannot be loaded hides its storage). Order kept.
std::vector<model::Node> visibleNodesFor(const base::Context& ctx, db::Store* store, kit::ACLResolver* acl,
                                         std::vector<model::Node> nodes);

struct tagOps {
  db::Store* store = nullptr;
  kit::ACLResolver* acl = nullptr;  // may be null: every caller is owner

  // 0 none, 1 viewer, 2 editor, 3 owner; editors whose token lacks
  // "write" count as viewers.
  int level(const base::Context& ctx, const model::Node& node) const;
  base::Result<std::vector<model::Tag>> visibleOnNode(const base::Context& ctx, const tagCaller& c,
                                                      int64_t node_id) const;
  int64_t teamTenantFor(const base::Context& ctx, const tagCaller& c, const model::Node& node) const;
  base::Result<model::Tag> ensureTag(const base::Context& ctx, const tagCaller& c, std::string_view kind,
                                     std::string_view name, int64_t team_tenant) const;
  // Replaces the caller's view of the node's tags with names (of kind) or,
  // when given, items; the node's visible tags afterwards.
  base::Result<std::vector<tagItem>> set(const base::Context& ctx, const tagCaller& c, const model::Node& node,
                                         int level, const std::vector<std::string>& names, std::string_view kind,
                                         const std::optional<std::vector<tagItem>>& items) const;
  // The visible tags placed on at least one node the caller may see
  // (storage_id 0: any storage).
  base::Result<std::vector<model::Tag>> visibleVocabulary(const base::Context& ctx, const tagCaller& c,
                                                          int64_t storage_id) const;
  std::vector<model::Node> visibleNodes(const base::Context& ctx, std::vector<model::Node> nodes) const {
    return visibleNodesFor(ctx, store, acl, std::move(nodes));
  }
};

// The candidate query of the caller's tags, and whether one is visible.
model::TagQuery tagQueryFor(const tagCaller& c);
bool tagVisible(const tagCaller& c, const model::Tag& t);

// The ids of every visible tag whose key is name's (of kind when not
// empty), and the first one's name.
base::Result<std::pair<std::vector<int64_t>, std::string>> resolveTagIDs(const base::Context& ctx, db::Store* store,
                                                                         const tagCaller& c, std::string_view name,
                                                                         std::string_view kind);

// Answer order: by key, a personal tag before a team one; duplicates of
// one (kind, key) dropped.
std::vector<tagItem> itemsOf(std::vector<model::Tag> tags);
// The names, one per key.
std::vector<std::string> namesOf(const std::vector<tagItem>& items);
// The kind and the three name errors.
bool badTagInput(const base::Error& err);

}  // namespace tavmo::handlers::meta
