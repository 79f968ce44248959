#include <set>

#include <nlohmann/json.hpp>

#include "backends/storage/storage.h"
#include "base/log.h"
#include "catalogue/db/store.h"
#include "files/ops/say.h"
#include "files/ops/service.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "httpapi/handlers/trash/internal.h"

namespace tavmo::handlers::trash {

namespace {

constexpr int64_t kPurgeBodyLimit = 1 << 20;

// A purge failure that means the entry is gone.
bool purgeGone(const base::Error& err) {
  const std::string& text = err.message();
  return trashGone(err) || text.find("not found") != std::string::npos;
}

}  // namespace

void trashBatch::fail(std::string_view reason, std::string_view name) {
  if (failed++ == 0) {
    reason_code = std::string(reason);
    reasonName = std::string(name);
  }
}

void to_json(nlohmann::ordered_json& j, const trashBatch& b) {
  j = nlohmann::ordered_json::object();
  j["done"] = b.done;
  j["failed"] = b.failed;
  if (!b.reason_code.empty()) j["reason_code"] = b.reason_code;
  if (!b.taken.empty()) j["taken"] = b.taken;
  if (b.queued) j["queued"] = true;
  if (!b.ops.empty()) j["ops"] = b.ops;
  j["summary"] = b.summary;
}

void Trash::Purge(http::ResponseWriter& w, http::Request& r) {
  if (!Service || !Store) {
    kit::WriteErrorText(w, 503, "trash unavailable");
    return;
  }
  auto id = fm::ParseID(r.PathValue("id"));
  if (!id) {
    kit::WriteErrorText(w, 400, "bad id");
    return;
  }
  if (!kit::OwnsNode(w, r, Store.get(), *id, "trash entry")) return;
  const base::Context& ctx = r.Context();
  if (Ops && r.QueryValue("queued") == "1") {
    auto node = Store->GetNode(ctx, *id);
    if (!node || !node->DeletedAt) {
      trashNotFound(w);
      return;
    }
    auto op = Ops->SubmitTo(ctx, ops::KindPurge, node->StorageID, node->StorageID, {std::to_string(*id)}, "");
    if (!op) {
      kit::WriteErrorText(w, 500, "purge: " + op.error().message());
      return;
    }
    kit::WriteJSON(w, 202, nlohmann::ordered_json{{"op", *op}});
    return;
  }
  auto st = Service->PurgeOne(trashMutation(ctx).ctx, *id);
  if (st) {
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}});
  } else if (purgeGone(st.error())) {
    trashNotFound(w);
  } else {
    kit::WriteErrorText(w, 500, st.error().message());
  }
}

void Trash::PurgeBatch(http::ResponseWriter& w, http::Request& r) {
  if (!Service || !Store) {
    kit::WriteErrorText(w, 503, "trash unavailable");
    return;
  }
  std::vector<int64_t> ids;
  {
    auto raw = http::ReadBody(r, kPurgeBodyLimit);
    auto j = raw ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
    bool ok = !j.is_discarded() && j.is_object();
    if (ok) {
      if (auto it = j.find("node_ids"); it != j.end() && !it->is_null()) {
        ok = it->is_array();
        for (const auto& v : ok ? *it : nlohmann::json::array()) {
          if (!v.is_number_integer()) ok = false;
          if (ok) ids.push_back(v.get<int64_t>());
        }
      }
    }
    if (!ok) {
      kit::WriteBadJSON(w, r);
      return;
    }
  }
  if (ids.empty()) {
    kit::WriteErrorText(w, 400, "missing node_ids");
    return;
  }
  if (static_cast<int64_t>(ids.size()) > kTrashBatchMax) {
    kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", fmt::format("at most {} entries per purge", kTrashBatchMax)},
                                             {"code", "TOO_MANY"},
                                             {"max", kTrashBatchMax}});
    return;
  }
  const base::Context& ctx = r.Context();
  const bool queued = Ops && r.QueryValue("queued") == "1";
  trashMutation mutation(ctx);
  const base::Context& mctx = mutation.ctx;
  trashBatch out;
  out.queued = queued;
  std::vector<std::pair<int64_t, std::vector<std::string>>> groups;
  std::set<int64_t> seen;
  for (int64_t id : ids) {
    if (!seen.insert(id).second) continue;
    if (id <= 0) {
      out.fail("not_found");
      continue;
    }
    http::ResponseRecorder judged;
    if (!kit::OwnsNode(judged, r, Store.get(), id, "trash entry")) {
      out.fail(trashReasonOf(judged.code));
      continue;
    }
    auto node = Store->GetNode(ctx, id);
    if (!node || !node->DeletedAt) {
      out.fail("not_found");
      continue;
    }
    if (queued) {
      auto g = std::find_if(groups.begin(), groups.end(), [&](const auto& x) { return x.first == node->StorageID; });
      if (g == groups.end()) g = groups.insert(groups.end(), {node->StorageID, {}});
      g->second.push_back(std::to_string(id));
      continue;
    }
    auto st = Service->PurgeOne(mctx, id);
    if (st) {
      ++out.done;
    } else if (purgeGone(st.error())) {
      out.fail("not_found");
    } else {
      base::DefaultLogger().Warn("trash: purge failed", {{"node", id}, {"err", st.error()}});
      out.fail("failed");
    }
  }
  for (const auto& [storage, sources] : groups) {
    auto op = Ops->SubmitTo(ctx, ops::KindPurge, storage, storage, sources, "");
    if (!op) {
      kit::WriteErrorText(w, 500, "purge: " + op.error().message());
      return;
    }
    out.ops.push_back(std::move(*op));
    out.done += static_cast<int64_t>(sources.size());
  }
  out.summary = ops::SayTrashBatch(trashLang(r), ops::KindPurge, queued && out.done > 0, out.done, out.failed,
                                   out.reason_code, out.reasonName);
  kit::WriteJSON(w, out.ops.empty() ? 200 : 202, nlohmann::ordered_json(out));
}

void RegisterTrash(routes::HandlerSet& set, std::shared_ptr<Trash> fm, std::shared_ptr<Trash> admin) {
  set.Set("Trash.List", [fm](http::ResponseWriter& w, http::Request& r) { fm->List(w, r); });
  set.Set("Trash.Restore", [fm](http::ResponseWriter& w, http::Request& r) { fm->Restore(w, r); });
  set.Set("Trash.Purge", [admin](http::ResponseWriter& w, http::Request& r) { admin->Purge(w, r); });
  set.Set("Trash.PurgeBatch", [admin](http::ResponseWriter& w, http::Request& r) { admin->PurgeBatch(w, r); });
  set.Set("Trash.Same", [fm](http::ResponseWriter& w, http::Request& r) { fm->Same(w, r); });
  set.Set("Trash.AdminEmpty", [admin](http::ResponseWriter& w, http::Request& r) { admin->AdminEmpty(w, r); });
  set.Set("Trash.EmptyStatus", [admin](http::ResponseWriter& w, http::Request& r) { admin->EmptyStatus(w, r); });
  set.Set("Trash.EmptyPreview", [admin](http::ResponseWriter& w, http::Request& r) { admin->EmptyPreview(w, r); });
}

}  // namespace tavmo::handlers::trash
