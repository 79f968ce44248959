#include <map>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/listorder/listorder.h"
#include "content/e2e/e2e.h"
#include "content/thumb/note.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/listing_entries.h"
#include "httpapi/handlers/fm/listing_marks.h"
#include "httpapi/handlers/fm/listing_narrow.h"
#include "httpapi/handlers/filekit/guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/sharelists/sharelists.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::sharelists {

namespace {

int grantLevel(std::string_view level) {
  if (level == "viewer") return kit::kLevelViewer;
  if (level == "editor") return kit::kLevelEditor;
  if (level == "owner") return kit::kLevelOwner;
  return kit::kLevelNone;
}

// The highest grant level a role may use.
int roleCeiling(std::string_view role) {
  if (role == "user" || role == "admin") return kit::kLevelOwner;
  if (role == "viewer") return kit::kLevelViewer;
  return kit::kLevelNone;
}

// Whether one of two storage paths holds the other.
bool pathsOverlap(std::string_view a, std::string_view b) {
  std::string x = kit::CleanRel(a), y = kit::CleanRel(b);
  auto holds = [](const std::string& outer, const std::string& inner) {
    return outer.empty() || inner == outer || inner.starts_with(outer + "/");
  };
  return holds(x, y) || holds(y, x);
}

}  // namespace

void Shared::SharedWithMe(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  const auto* u = auth::UserFrom(ctx);
  if (u == nullptr) {
    kit::WriteErrorText(w, 401, "unauthenticated");
    return;
  }
  int64_t limit = 100, offset = 0;
  if (auto n = fm::ParseID(r.QueryValue("limit")); n && *n > 0) limit = std::min<int64_t>(*n, 500);
  if (auto n = fm::ParseID(r.QueryValue("offset")); n && *n > 0) offset = std::min<int64_t>(*n, 1000000);
  auto [order, ok] = fm::ListOrderFrom(w, r, "when", true);
  if (!ok) return;
  auto storages = callerfs::TenantStorages(ctx, *Store);
  if (!storages) {
    kit::WriteErrorText(w, 500, storages.error().message());
    return;
  }
  auto scope = kit::ConfinedScope(ctx);
  auto root = filekit::CallerRoot(ctx);
  const int ceiling = roleCeiling(u->Role);
  std::vector<std::string> named;
  std::vector<nlohmann::json> rows;
  fm::E2ERoots marks(Store.get(), fm::VaultsOf(ACL));
  for (const auto& st : *storages) {
    if ((scope && !scope->CanAccessStorage(st.ID)) || !st.RBACEnabled) continue;
    auto own = Store->ListFileGrantsByStorageUser(ctx, st.ID, u->ID);
    if (!own) {
      kit::WriteErrorText(w, 500, own.error().message());
      return;
    }
    auto groups = Store->ListGroupFileGrantsByStorageUser(ctx, st.ID, u->ID);
    if (!groups) {
      kit::WriteErrorText(w, 500, groups.error().message());
      return;
    }
    std::vector<model::FileGrant> grants = std::move(*own);
    grants.insert(grants.end(), groups->begin(), groups->end());
    if (grants.empty()) continue;
    bool overlaps = !root;
    for (const auto& g : grants)
      if (root && root->Adapter == st.Name && pathsOverlap(root->Rel, g.PathPrefix)) overlaps = true;
    if (overlaps) named.push_back(st.Name);

    // The strongest grant of each path; the first of equals.
    std::vector<std::string> paths;
    std::map<std::string, const model::FileGrant*> best;
    for (const auto& g : grants) {
      std::string p = kit::CleanRel(g.PathPrefix);
      auto it = best.find(p);
      if (it == best.end()) {
        paths.push_back(p);
        best[p] = &g;
      } else if (grantLevel(g.Level) > grantLevel(it->second->Level)) {
        it->second = &g;
      }
    }
    for (const auto& p : paths) {
      const model::FileGrant& g = *best[p];
      if (p.empty() || (root && !root->Within(st.Name, p)) || syspath::Hidden("/" + p)) continue;
      nlohmann::json row;
      auto node = Store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, "/" + p));
      if (node && !node->DeletedAt) {
        std::vector<model::Node> one{std::move(*node)};
        fm::HydrateThumbs(ctx, Store.get(), ThumbRefresh.get(), one);
        fm::HydrateLinkStates(ctx, Store.get(), one);
        db::IDs people;
        if (one[0].OwnerID && *one[0].OwnerID > 0) people.push_back(*one[0].OwnerID);
        if (one[0].LastActorID && *one[0].LastActorID > 0 && one[0].LastActorID != one[0].OwnerID)
          people.push_back(*one[0].LastActorID);
        if (!people.empty()) {
          if (auto names = Store->GetUserDisplayNames(ctx, people)) {
            auto nameOf = [&](const std::optional<int64_t>& id) {
              auto it = id ? names->find(*id) : names->end();
              return it == names->end() ? std::string() : it->second;
            };
            one[0].OwnerName = nameOf(one[0].OwnerID);
            one[0].LastActorName = nameOf(one[0].LastActorID);
          }
        }
        auto entries = fm::ProjectFileNodes(st.Name, one, false, nullptr, ThumbSigner.get(), u->ID, thumb::NoteForReason);
        if (!entries.empty()) row = std::move(entries.front());
      }
      if (row.is_null()) {
        row = {{"path", st.Name + "://" + p},
               {"basename", base::PathBase(p)},
               {"type", g.IsDir ? "dir" : "file"},
               {"size", 0},
               {"storage", st.Name}};
      }
      row["perm"] = kit::RightsName(std::min(grantLevel(g.Level), ceiling));
      row["shared"] = true;
      row["shared_at"] = base::UnixMillis(g.CreatedAt);
      marks.StampRow(ctx, st.ID, st.Name, p, row);
      rows.push_back(std::move(row));
    }
  }
  listorder::SortEntries(rows, order, "shared_at");
  int64_t total = static_cast<int64_t>(rows.size());
  offset = std::min(offset, total);
  int64_t end = std::min(total, offset + limit);
  std::vector<nlohmann::json> page(rows.begin() + offset, rows.begin() + end);
  fm::AnnotateStarred(ctx, Store.get(), page);
  kit::WriteJSON(w, 200,
            nlohmann::ordered_json{{"files", page},
                                   {"storages", named},
                                   {"total", total},
                                   {"limit", limit},
                                   {"offset", offset},
                                   {"truncated", end < total},
                                   {"sort", order.String()}});
}

void RegisterShared(routes::HandlerSet& set, std::shared_ptr<Shared> s) {
  set.Set("Shared.SharedWithMe", [s](http::ResponseWriter& w, http::Request& r) { s->SharedWithMe(w, r); });
}

}  // namespace tavmo::handlers::sharelists
