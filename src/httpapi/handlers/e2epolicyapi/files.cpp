// The file side of the encryption policy: /api/files/e2e/allowed and the
// person's own requests.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/files.h"
#include "httpapi/handlers/e2epolicyapi/e2epolicyapi.h"
#include "httpapi/handlers/e2epolicyapi/shared.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "kit/tenant/tenant.h"
#include "lib/http/request.h"
#include "lib/json/json.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::e2epolicyapi {

namespace {

void writeUnauthorized(http::ResponseWriter& w) { kit::WriteErrorText(w, 401, "unauthorized"); }

struct placed {
  model::Storage storage;
  std::string rel;
};

// The storage and cleaned path a filing names; none after answering.
std::optional<placed> placeFiling(http::ResponseWriter& w, const http::Request& r, db::Store& store,
                                  std::string_view text) {
  const base::Context& ctx = r.Context();
  auto [name, path] = SplitStoragePath(text);
  if (name.empty()) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad_request"},
                                                 {"message", "path must name a storage, e.g. \"Dosyalar://klasor\""}});
    return std::nullopt;
  }
  if (auto root = confine::CallerRoot(ctx); root && !confine::Within(*root, name, path)) {
    kit::WriteErrorText(w, 403, confine::ErrOutsideRoot.message());
    return std::nullopt;
  }
  auto unknown = [&] {
    kit::WriteJSON(w, 404, nlohmann::ordered_json{{"error", "not_found"}, {"message", "unknown adapter: " + name}});
    return std::nullopt;
  };
  auto st = store.GetStorageByName(ctx, name);
  if (!st || !st->Enabled) return unknown();
  if (!tenant::CanAccessStorage(tenant::FromContext(ctx), st->ID)) return unknown();
  if (kit::PathHasDotDot(path)) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad_request"}, {"message", "bad path"}});
    return std::nullopt;
  }
  return placed{std::move(*st), kit::CleanRel(path)};
}

}  // namespace

void E2EPolicyFiles::MyRequests(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* me = auth::UserFrom(ctx);
  if (me == nullptr) return writeUnauthorized(w);
  auto mine = Requests->Mine(ctx, me->ID);
  if (!mine) return WriteRequestError(w, r, mine.error());
  RequestFilter inside;
  if (auto root = confine::CallerRoot(ctx)) {
    inside = [root](const std::string& storage, const model::E2ERequest& q) {
      return confine::Within(*root, storage, q.Path);
    };
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"requests", RequestViews(ctx, *Store, *mine, inside, nullptr)}});
}

void E2EPolicyFiles::CreateRequest(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* me = auth::UserFrom(ctx);
  if (me == nullptr) return writeUnauthorized(w);
  auto doc = kit::ReadJSONObject(r, kFilingBodyMax);
  if (!doc) {
    if (r.body_cap_hit > 0) return kit::WriteBodyTooLarge(w, r, r.body_cap_hit);
    return kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad_request"}, {"message", "bad json"}});
  }
  auto at = placeFiling(w, r, *Store, MemberText(*doc, "path"));
  if (!at) return;
  auto filed = Requests->Create(ctx, me, &at->storage, at->rel, MemberText(*doc, "kind"), MemberText(*doc, "reason"),
                                ActorOf(r));
  if (!filed) return WriteRequestError(w, r, filed.error());
  kit::WriteJSON(w, filed->Created ? 201 : 200,
                 nlohmann::ordered_json{{"request", RequestWire(filed->Request, at->storage.Name, false)},
                                        {"created", filed->Created}});
}

void E2EPolicyFiles::Allowed(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  const model::User* me = auth::UserFrom(ctx);
  if (me == nullptr) return writeUnauthorized(w);
  auto doc = kit::ReadJSONObject(r, kAllowedBodyMax);
  if (!doc) return kit::WriteBadJSON(w, r);
  nlohmann::json items = nlohmann::json::array();
  if (auto it = doc->find("items"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) return kit::WriteErrorText(w, 400, "bad json");
    items = *it;
  }
  if (items.size() > kAllowedItemsMax) return kit::WriteErrorText(w, 400, "too many items");
  auto storages = Store->ListEnabledStorages(ctx);
  if (!storages) return kit::WriteErrorText(w, 500, storages.error().message());

  std::vector<std::string> answers(items.size(), std::string(e2epolicy::AnswerDenied));
  std::vector<std::string> reasons(items.size(), std::string(e2epolicy::ReasonPermission));
  struct group {
    const model::Storage* storage = nullptr;
    std::vector<size_t> index;
    std::vector<e2epolicy::Ask> asks;
  };
  std::map<int64_t, group> groups;
  std::map<std::string, const model::Storage*, std::less<>> byName;
  for (const auto& st : *storages) byName.emplace(st.Name, &st);
  const auto root = confine::CallerRoot(ctx);
  const auto scope = tenant::FromContext(ctx);
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) continue;
    auto [name, path] = SplitStoragePath(MemberText(items[i], "path"));
    if (name.empty() && !storages->empty()) name = storages->front().Name;
    if (root && !confine::Within(*root, name, path)) continue;
    std::string kind(base::TrimSpace(MemberText(items[i], "kind")));
    if (!kind.empty() && kind != e2epolicy::KindFile && kind != e2epolicy::KindFolder &&
        kind != e2epolicy::KindNewFolder) {
      continue;
    }
    auto st = byName.find(name);
    if (st == byName.end() || kit::PathHasDotDot(path)) continue;
    // Another tenant's storage is as unknown here as everywhere else.
    if (!tenant::CanAccessStorage(scope, st->second->ID)) continue;
    group& g = groups[st->second->ID];
    g.storage = st->second;
    g.index.push_back(i);
    g.asks.push_back({kit::CleanRel(path), kind});
  }
  for (const auto& [id, g] : groups) {
    auto verdicts = Policy->VerdictsFor(ctx, me, g.storage, g.asks);
    for (size_t k = 0; k < g.index.size() && k < verdicts.size(); ++k) {
      answers[g.index[k]] = verdicts[k].Answer;
      reasons[g.index[k]] = verdicts[k].Answer == e2epolicy::AnswerAllowed ? std::string() : verdicts[k].Reason;
    }
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"encrypt", answers}, {"reasons", reasons}});
}

void RegisterE2EPolicy(routes::HandlerSet& set, std::shared_ptr<const E2EPolicyAdmin> admin,
                       std::shared_ptr<const E2EPolicyFiles> files) {
  if (admin) {
    using Op = void (E2EPolicyAdmin::*)(http::ResponseWriter&, http::Request&) const;
    const std::pair<const char*, Op> ops[] = {{"E2EPolicyAdmin.Get", &E2EPolicyAdmin::Get},
                                              {"E2EPolicyAdmin.Patch", &E2EPolicyAdmin::Patch},
                                              {"E2EPolicyAdmin.Tenants", &E2EPolicyAdmin::Tenants},
                                              {"E2EPolicyAdmin.PatchTenant", &E2EPolicyAdmin::PatchTenant},
                                              {"E2EPolicyAdmin.ListRequests", &E2EPolicyAdmin::ListRequests},
                                              {"E2EPolicyAdmin.ApproveRequest", &E2EPolicyAdmin::ApproveRequest},
                                              {"E2EPolicyAdmin.RejectRequest", &E2EPolicyAdmin::RejectRequest}};
    for (const auto& [action, op] : ops) {
      set.Set(action, [admin, op](http::ResponseWriter& w, http::Request& r) { ((*admin).*op)(w, r); });
    }
  }
  if (files) {
    using Op = void (E2EPolicyFiles::*)(http::ResponseWriter&, http::Request&) const;
    const std::pair<const char*, Op> ops[] = {{"E2EPolicyFiles.MyRequests", &E2EPolicyFiles::MyRequests},
                                              {"E2EPolicyFiles.CreateRequest", &E2EPolicyFiles::CreateRequest},
                                              {"E2EPolicyFiles.Allowed", &E2EPolicyFiles::Allowed}};
    for (const auto& [action, op] : ops) {
      set.Set(action, [files, op](http::ResponseWriter& w, http::Request& r) { ((*files).*op)(w, r); });
    }
  }
}

}  // namespace tavmo::handlers::e2epolicyapi
