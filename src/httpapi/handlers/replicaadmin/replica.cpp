// The replication administration endpoints: thin checks of the input over
// the catalogue and the replica service. Every refusal but the tenant's is
// {"error": text}.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/path_values.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/replicaadmin/replicaadmin.h"
#include "lib/json/json.h"

namespace tavmo::handlers::replicaadmin {

namespace {

constexpr std::string_view kSharedSink = "replication fans every tenant's writes at a shared sink";
constexpr int64_t kReplicaBodyLimit = 64 << 10;
constexpr int64_t kFailurePage = 1000;
constexpr int64_t kFailureScanEnd = 100000;

using ordered = nlohmann::ordered_json;

// The body as a JSON object, or none.
std::optional<ordered> bodyObject(http::Request& r) {
  auto body = http::ReadBody(r, kReplicaBodyLimit);
  if (!body) return std::nullopt;
  auto j = json::ParseOrdered(*body);
  if (!j || !j->is_object()) return std::nullopt;
  return std::move(*j);
}

// Decodes the body into a record starting from its zero value; none when
// the body is malformed or a key has the wrong type.
template <class T>
std::optional<T> bodyRecord(http::Request& r) {
  auto j = bodyObject(r);
  if (!j) return std::nullopt;
  T v{};
  try {
    model::from_json(*j, v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return v;
}

// The body as a T when it names only members among changes; none after
// answering (a malformed body, or a member the route does not change).
template <class T>
std::optional<T> changeRecord(http::ResponseWriter& w, http::Request& r, std::initializer_list<std::string_view> changes) {
  auto j = bodyObject(r);
  if (!j) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  if (kit::RefuseUnchanged(w, *j, changes)) return std::nullopt;
  T v{};
  try {
    model::from_json(*j, v);
  } catch (const std::exception&) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  return v;
}

// The query value as an integer; 0 when absent or not a number.
int64_t queryInt(const http::Request& r, std::string_view key) {
  std::string v = r.QueryValue(key);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// {storage_id}, greater than 0; none after answering 400.
std::optional<int64_t> storageParam(http::ResponseWriter& w, const http::Request& r) {
  auto id = kit::PathInt(r, "storage_id");
  if (!id || *id <= 0) {
    kit::WriteErrorText(w, 400, "bad storage id");
    return std::nullopt;
  }
  return id;
}

template <class T>
ordered items(const std::vector<T>& list, bool nullWhenEmpty) {
  if (list.empty() && nullWhenEmpty) return nullptr;
  ordered out = ordered::array();
  for (const auto& v : list) out.push_back(v);
  return out;
}

// The one storage with an unresolved failure at path and op.
base::Result<int64_t> failureStorage(const base::Context& ctx, db::Store& store, std::string_view path,
                                     std::string_view op) {
  std::vector<int64_t> found;
  for (int64_t offset = 0; offset < kFailureScanEnd; offset += kFailurePage) {
    auto page = TRY(store.ListReplicaFailures(ctx, true, kFailurePage, offset));
    for (const auto& f : page.Items) {
      if (f.Path == path && f.Op == op) found.push_back(f.StorageID);
    }
    if (static_cast<int64_t>(page.Items.size()) < kFailurePage) break;
  }
  if (found.empty()) return base::Fail(base::Error("no unresolved failure at that path and op"));
  if (found.size() > 1) {
    return base::Fail(base::Error("storage_id required: more than one storage has a failure at that path"));
  }
  return found.front();
}

}  // namespace

// Each endpoint's guard and dependency check come first, before anything
// of the request is read.
#define REPLICA_GUARD(dep, offline)                                            \
  if (!kit::RequireSupertenant(w, r, kSharedSink)) return;                     \
  if (!(dep)) return kit::WriteErrorText(w, 503, offline)

void Replica::bumpRules(const base::Context& ctx) const {
  if (!Reloader) return;
  if (auto st = Reloader->Reload(ctx); !st) {
    base::DefaultLogger().Warn("replica: rules not reloaded after a change", {{"err", st.error()}});
  }
}

bool Replica::someStorageReplicates(http::ResponseWriter& w, http::Request& r) const {
  auto linked = Service->Linked(r.Context());
  if (!linked) {
    kit::WriteErrorText(w, 500, linked.error().message());
    return false;
  }
  if (linked->empty()) {
    kit::WriteErrorText(w, 503, "no replica configured");
    return false;
  }
  return true;
}

void Replica::ListRules(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Store, "replica offline");
  auto rules = Store->ListReplicaRules(r.Context());
  if (!rules) return kit::WriteErrorText(w, 500, rules.error().message());
  kit::WriteJSON(w, 200, ordered{{"items", items(*rules, false)}});
}

void Replica::CreateRule(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Store, "replica offline");
  auto in = bodyRecord<model::ReplicaRuleInput>(r);
  if (!in) return kit::WriteBadJSON(w, r);
  auto rule = Store->CreateReplicaRule(r.Context(), *in);
  if (!rule) return kit::WriteErrorText(w, 400, rule.error().message());
  bumpRules(r.Context());
  kit::WriteJSON(w, 200, ordered(*rule));
}

void Replica::UpdateRule(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Store, "replica offline");
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  auto in =
      changeRecord<model::ReplicaRuleInput>(w, r, {"path_pattern", "mode", "priority", "enabled", "description"});
  if (!in) return;
  auto rule = Store->UpdateReplicaRule(r.Context(), *id, *in);
  if (!rule) return kit::WriteErrorText(w, 400, rule.error().message());
  bumpRules(r.Context());
  kit::WriteJSON(w, 200, ordered(*rule));
}

void Replica::DeleteRule(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Store, "replica offline");
  auto id = kit::PathInt(r, "id");
  if (!id) return kit::WriteErrorText(w, 400, "bad id");
  if (auto st = Store->DeleteReplicaRule(r.Context(), *id); !st) {
    return kit::WriteErrorText(w, 500, st.error().message());
  }
  bumpRules(r.Context());
  w.WriteHeader(204);
}

void Replica::ListFailures(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Store, "replica offline");
  bool unresolved = r.QueryValue("unresolved") == "true";
  int64_t limit = queryInt(r, "limit");
  int64_t offset = queryInt(r, "offset");
  auto page = Store->ListReplicaFailures(r.Context(), unresolved, limit, offset);
  if (!page) return kit::WriteErrorText(w, 500, page.error().message());
  kit::WriteJSON(w, 200,
                 ordered{{"items", items(page->Items, false)},
                         {"total", page->Total},
                         {"limit", limit},
                         {"offset", offset}});
}

void Replica::CountFailures(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Store, "replica offline");
  auto n = Store->CountUnresolvedReplicaFailures(r.Context());
  if (!n) return kit::WriteErrorText(w, 500, n.error().message());
  kit::WriteJSON(w, 200, ordered{{"count", *n}});
}

void Replica::FixAll(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Service, "replica reconcile offline");
  if (!someStorageReplicates(w, r)) return;
  auto done = Service->ReconcileAll(r.Context());
  if (!done) return kit::WriteErrorText(w, 500, done.error().message());
  kit::WriteJSON(w, 200, ordered{{"queued", done->Queued}, {"already_queued", done->AlreadyQueued}});
}

void Replica::FixOne(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Service, "replica reconcile offline");
  auto body = bodyObject(r);
  int64_t storageID = 0;
  std::string path, op;
  bool ok = body.has_value();
  if (ok) {
    try {
      if (auto it = body->find("storage_id"); it != body->end() && !it->is_null()) storageID = it->get<int64_t>();
      if (auto it = body->find("path"); it != body->end() && !it->is_null()) path = it->get<std::string>();
      if (auto it = body->find("op"); it != body->end() && !it->is_null()) op = it->get<std::string>();
    } catch (const std::exception&) {
      ok = false;
    }
  }
  if (!ok || path.empty() || op.empty()) return kit::WriteErrorText(w, 400, "path and op required");
  if (storageID == 0) {
    if (!Store) return kit::WriteErrorText(w, 503, "replica offline");
    auto found = failureStorage(r.Context(), *Store, path, op);
    if (!found) return kit::WriteErrorText(w, 400, found.error().message());
    storageID = *found;
  }
  if (!someStorageReplicates(w, r)) return;
  auto queued = Service->FixOne(r.Context(), storageID, path, op);
  if (!queued) return kit::WriteErrorText(w, 500, queued.error().message());
  kit::WriteJSON(w, 200, ordered{{"ok", true}, {"queued", *queued}});
}

void Replica::InitialCopies(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Service, "replica offline");
  auto list = Service->InitialCopies(r.Context());
  if (!list) return kit::WriteErrorText(w, 500, list.error().message());
  kit::WriteJSON(w, 200, ordered{{"items", items(*list, false)}});
}

void Replica::RestartInitialCopy(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Service, "replica offline");
  auto id = storageParam(w, r);
  if (!id) return;
  auto linked = Service->Linked(r.Context());
  if (!linked) return kit::WriteErrorText(w, 500, linked.error().message());
  int64_t targetID = 0;
  for (const auto& st : *linked) {
    if (st.ID == *id && st.ReplicaTargetID) targetID = *st.ReplicaTargetID;
  }
  if (targetID == 0) return kit::WriteErrorText(w, 409, "this storage is not linked to an enabled replication target");
  auto copy = Service->StartInitialCopy(r.Context(), *id, targetID, true);
  if (!copy) return kit::WriteErrorText(w, 500, copy.error().message());
  kit::WriteJSON(w, 200, ordered(*copy));
}

void Replica::ListLinks(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Service, "replica offline");
  auto list = Service->Links(r.Context());
  if (!list) return kit::WriteErrorText(w, 500, list.error().message());
  kit::WriteJSON(w, 200, ordered{{"items", items(*list, false)}});
}

void Replica::SetLinkFolder(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Service, "replica offline");
  auto id = storageParam(w, r);
  if (!id) return;
  auto body = bodyObject(r);
  std::string folder;
  if (body) {
    if (auto it = body->find("folder"); it != body->end() && it->is_string()) folder = it->get<std::string>();
  }
  if (folder.empty()) return kit::WriteErrorText(w, 400, "folder required");
  auto link = Service->SetFolder(r.Context(), *id, folder);
  if (!link) {
    if (base::Is(link.error(), replica::kErrFolderTaken)) return kit::WriteErrorText(w, 409, link.error().message());
    if (base::Is(link.error(), replica::kErrNotLinked)) {
      return kit::WriteErrorText(w, 409, "this storage is not linked to a replication target");
    }
    return kit::WriteErrorText(w, 500, link.error().message());
  }
  if (Links) Links->FolderChanged(r.Context(), *id);
  kit::WriteJSON(w, 200, ordered(*link));
}

void Replica::GetReport(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Store, "replica offline");
  auto report = Store->GetReplicaStatusReport(r.Context());
  if (!report) return kit::WriteErrorText(w, 500, report.error().message());
  if (!*report) {
    w.WriteHeader(204);
    return;
  }
  kit::WriteJSON(w, 200, ordered(**report));
}

void Replica::RunReportNow(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Service, "replica offline");
  if (auto st = Service->GenerateReport(r.Context()); !st) return kit::WriteErrorText(w, 500, st.error().message());
  kit::WriteJSON(w, 200, ordered{{"ok", true}});
}

void Replica::GetSettings(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Store, "replica offline");
  auto s = Store->GetReplicaSettings(r.Context());
  if (!s) return kit::WriteErrorText(w, 500, s.error().message());
  kit::WriteJSON(w, 200, ordered(*s));
}

void Replica::UpdateSettings(http::ResponseWriter& w, http::Request& r) const {
  REPLICA_GUARD(Store, "replica offline");
  auto s = changeRecord<model::ReplicaSettings>(w, r, {"report_cron", "report_enabled", "default_mode"});
  if (!s) return;
  // A schedule or mode the server could not follow is refused before
  // anything is stored, rather than kept while the report quietly stops.
  if (!s->ReportCron.empty()) {
    if (auto spec = replica::ParseCron(s->ReportCron); !spec) {
      return kit::WriteErrorText(w, 400,
                                 "replica cron: invalid spec " + base::Quote(s->ReportCron) + ": " + spec.error().message());
    }
  }
  if (!s->DefaultMode.empty() && s->DefaultMode != "mirror" && s->DefaultMode != "append_only" &&
      s->DefaultMode != "skip") {
    return kit::WriteErrorText(w, 400, "invalid mode " + base::Quote(s->DefaultMode) + " (mirror | append_only | skip)");
  }
  if (auto st = Store->UpsertReplicaSettings(r.Context(), *s); !st) {
    return kit::WriteErrorText(w, 500, st.error().message());
  }
  if (Cron) {
    if (auto st = Cron->Reload(r.Context()); !st) {
      base::DefaultLogger().Warn("replica: report schedule not reloaded", {{"err", st.error()}});
    }
  }
  bumpRules(r.Context());
  kit::WriteJSON(w, 200, ordered(*s));
}

#undef REPLICA_GUARD

}  // namespace tavmo::handlers::replicaadmin
