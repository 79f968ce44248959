#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"
#include "files/ops/say.h"
#include "files/ops/service.h"
#include "lib/crypto/hash.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/trash/internal.h"

namespace tavmo::handlers::trash {

namespace {

constexpr std::string_view kBadStorageID = "storage_id must be a storage id";
constexpr std::string_view kBadDays = "older_than_days must be a whole number of days, 0 or more";

struct emptyRequest {
  int64_t storage_id = 0;
  int64_t older_than_days = 0;
};

std::optional<int64_t> emptyQueryInt(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The request, or the error text of a 400.
base::Result<emptyRequest> readEmptyRequest(http::Request& r) {
  emptyRequest req;
  const base::Values query = r.Query();
  if (query.Has("storage_id")) {
    auto v = emptyQueryInt(query.Get("storage_id"));
    if (!v || *v < 0) return base::Fail(std::string(kBadStorageID));
    req.storage_id = *v;
  }
  if (query.Has("older_than_days")) {
    auto v = emptyQueryInt(query.Get("older_than_days"));
    if (!v || *v < 0) return base::Fail(std::string(kBadDays));
    req.older_than_days = *v;
  }
  auto raw = http::ReadBody(r, 1 << 20);
  if (!raw) return base::Fail("bad json: " + raw.error().message());
  if (base::TrimSpace(*raw).empty()) return req;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded()) return base::Fail(std::string("bad json: the body is not valid JSON"));
  if (!j.is_object()) return base::Fail(std::string("bad json: the body must be a JSON object"));
  for (const auto& [key, value] : j.items()) {
    int64_t* into = key == "storage_id" ? &req.storage_id : key == "older_than_days" ? &req.older_than_days : nullptr;
    if (!into) return base::Fail("bad json: unknown field " + base::Quote(key));
    if (value.is_null()) continue;
    if (!value.is_number_integer())
      return base::Fail("bad json: field " + base::Quote(key) + " must be a whole number");
    *into = value.get<int64_t>();
    if (*into < 0) return base::Fail(std::string(into == &req.storage_id ? kBadStorageID : kBadDays));
  }
  return req;
}

nlohmann::ordered_json emptyStatus(std::string_view lang, const ops::Op& op) {
  auto args = ops::TrashEmptyOf(op);
  nlohmann::ordered_json j{{"ok", true}, {"op_id", op.ID}};
  if (args.ok && op.StorageID != 0) j["storage_id"] = op.StorageID;
  j["older_than_days"] = args.ok ? args.Days : 0;
  j["running"] = op.Status == ops::StatusPending || op.Status == ops::StatusRunning;
  if (op.Status == ops::StatusPending) j["queued"] = true;
  if (op.Status == ops::StatusCancelled) j["cancelled"] = true;
  j["total"] = op.Total;
  j["total_bytes"] = op.BytesTotal;
  j["scanned"] = op.Done;
  j["purged"] = std::max<int64_t>(op.Done - op.Failed, 0);
  j["failed"] = op.Failed;
  j["bytes"] = op.BytesDone;
  if (op.Status == ops::StatusFailed) j["error"] = op.Error.empty() ? "the purge failed" : op.Error;
  j["started_at"] = base::FormatRFC3339(op.CreatedAt);
  if (op.FinishedAt) j["finished_at"] = base::FormatRFC3339(*op.FinishedAt);
  j["summary"] = ops::SayTrashEmpty(lang, &op);
  return j;
}

bool sameDigest(std::string_view s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

void Trash::EmptyPreview(http::ResponseWriter& w, http::Request& r) {
  auto req = readEmptyRequest(r);
  if (!req) {
    kit::WriteErrorText(w, 400, req.error().message());
    return;
  }
  if (!Service) {
    kit::WriteErrorText(w, 503, "trash unavailable");
    return;
  }
  const base::Context& ctx = r.Context();
  tavmo::trash::EmptyJob job{tavmo::trash::EmptyCutoff(base::Now(), req->older_than_days), req->storage_id, tavmo::trash::Reach(ctx)};
  auto tally = Service->Tally(ctx, job);
  if (!tally) {
    kit::WriteErrorText(w, 500, tally.error().message());
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"dry_run", true},
                                           {"count", tally->first},
                                           {"bytes", tally->second},
                                           {"storage_id", req->storage_id},
                                           {"older_than_days", req->older_than_days},
                                           {"summary", ops::SayTrashEmptyPreview(trashLang(r), tally->first,
                                                                                 tally->second)}});
}

void Trash::AdminEmpty(http::ResponseWriter& w, http::Request& r) {
  auto req = readEmptyRequest(r);
  if (!req) {
    kit::WriteErrorText(w, 400, req.error().message());
    return;
  }
  if (!Ops) {
    kit::WriteErrorText(w, 503, "ops queue unavailable");
    return;
  }
  const base::Context& ctx = r.Context();
  const std::string lang = trashLang(r);
  auto op = Ops->SubmitTrashEmpty(ctx, {req->storage_id, req->older_than_days, tavmo::trash::Reach(ctx), ops::TenantKey(ctx)});
  if (!op) {
    if (base::Is(op.error(), ops::ErrTrashBusy)) {
      const ops::Op* active = base::As<ops::Op>(op.error());
      kit::WriteJSON(w, 409, nlohmann::ordered_json{{"error", "the trash is already being emptied"},
                                               {"code", "BUSY"},
                                               {"job", active ? emptyStatus(lang, *active) : nullptr},
                                               {"message", srvtext::Text(lang, "server.trash.empty.busy")}});
      return;
    }
    kit::WriteErrorText(w, 500, op.error().message());
    return;
  }
  if (auto done = Ops->TrashEmptyDone(op->ID)) {
    base::Duration wait = EmptyWait > base::Duration::zero() ? EmptyWait : std::chrono::seconds(2);
    done->WaitFor(ctx, wait);
    if (ctx.Done()) return;
  }
  ops::Op now = *op;
  if (auto again = Ops->Get(ctx, op->ID)) now = std::move(*again);
  auto status = emptyStatus(lang, now);
  if (status.contains("error")) {
    kit::WriteJSON(w, 500, nlohmann::ordered_json{{"error", status["error"]},
                                             {"message", status["summary"]},
                                             {"summary", status["summary"]},
                                             {"job", status}});
    return;
  }
  kit::WriteJSON(w, status["running"].get<bool>() ? 202 : 200, status);
}

void Trash::EmptyStatus(http::ResponseWriter& w, http::Request& r) {
  if (!Ops) {
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"running", false}});
    return;
  }
  const base::Context& ctx = r.Context();
  auto latest = Ops->LatestTrashEmpty(ctx, ops::TenantKey(ctx));
  if (!latest) {
    kit::WriteErrorText(w, 500, latest.error().message());
    return;
  }
  if (!*latest) {
    kit::WriteJSON(w, 200, nlohmann::ordered_json{{"running", false}});
    return;
  }
  kit::WriteJSON(w, 200, emptyStatus(trashLang(r), **latest));
}

base::Result<std::string> Trash::trashSum(const base::Context& ctx, const model::Node& node, int64_t& budget) {
  if (!Service || !Service->Resolver) return base::Fail("trash: no storage resolver");
  auto drv = Service->Resolver(node.StorageID);
  if (!drv || !*drv) return base::Fail("trash: storage unavailable");
  auto body = (*drv)->Read(ctx, node.Path);
  if (!body) return base::Fail(body.error());
  crypto::Hasher sum = crypto::Hasher::Sha256();
  std::string buf(256 << 10, '\0');
  int64_t read = 0;
  base::Status st = base::Ok();
  while (read <= budget) {
    TRY(ctx.Err());
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), budget + 1 - read));
    auto n = (*body)->Read(buf.data(), want);
    if (!n) {
      st = base::Fail(n.error());
      break;
    }
    if (*n == 0) break;
    read += static_cast<int64_t>(*n);
    (void)sum.Write(std::string_view(buf.data(), *n));
  }
  (void)(*body)->Close();
  const bool over = read > budget;
  budget -= std::min(read, budget);
  if (!st) return base::Fail(st.error());
  if (over) return base::Fail("trash entry larger than the request's budget");
  return base::HexEncode(sum.Sum());
}

void Trash::Same(http::ResponseWriter& w, http::Request& r) {
  struct sameItem {
    int64_t id = 0;
    std::string sha256;
  };
  std::vector<sameItem> items;
  {
    auto raw = http::ReadBody(r, kTrashSameBodyLimit);
    auto j = raw ? nlohmann::json::parse(*raw, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
    bool ok = !j.is_discarded() && j.is_object();
    auto list = ok ? j.find("items") : j.end();
    if (ok && list != j.end() && !list->is_null()) {
      ok = list->is_array();
      for (const auto& it : ok ? *list : nlohmann::json::array()) {
        sameItem item;
        auto id = it.is_object() ? it.find("id") : it.end();
        auto sum = it.is_object() ? it.find("sha256") : it.end();
        if (!it.is_object() || (id != it.end() && !id->is_null() && !id->is_number_integer()) ||
            (sum != it.end() && !sum->is_null() && !sum->is_string())) {
          ok = false;
          break;
        }
        if (id != it.end() && id->is_number_integer()) item.id = id->get<int64_t>();
        if (sum != it.end() && sum->is_string()) item.sha256 = sum->get<std::string>();
        items.push_back(std::move(item));
      }
    }
    if (!ok) {
      kit::WriteError(w, r, 400, "bad_json");
      return;
    }
  }
  bool shaped = !items.empty() && items.size() <= kTrashSameMax;
  for (const auto& it : items) shaped = shaped && sameDigest(it.sha256);
  if (!shaped) {
    kit::WriteError(w, r, 400, "trash_same_items", {{"max", std::to_string(kTrashSameMax)}},
               {"max", static_cast<int64_t>(kTrashSameMax)});
    return;
  }
  const base::Context& ctx = r.Context();
  const int64_t user = fm::CurrentUserID(ctx);
  {
    std::lock_guard<std::mutex> lock(sameMu_);
    if (!sameBusy_.insert(user).second) {
      kit::WriteErrorText(w, 429, "a same-content lookup is already running for this account");
      return;
    }
  }
  base::Defer busy{[this, user] {
    std::lock_guard<std::mutex> lock(sameMu_);
    sameBusy_.erase(user);
  }};

  keepRule keep = trashListKeep(ctx, Store.get(), ACL.get());
  std::map<int64_t, std::string> names;
  int64_t budget = kTrashSameBudget;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& it : items) {
    std::optional<model::Node> node;
    if (it.id > 0 && Store) {
      if (auto n = Store->GetNode(ctx, it.id); n && n->DeletedAt && n->Type == model::NodeTypeFile) {
        if (!names.contains(n->StorageID)) names[n->StorageID] = storageName(ctx, n->StorageID);
        if (keep.keep(trashEntryOf(*n, names[n->StorageID]))) node = std::move(*n);
      }
    }
    bool same = false, checked = true;
    if (node && node->Size > budget) {
      checked = false;
    } else if (node) {
      auto sum = trashSum(ctx, *node, budget);
      checked = sum.has_value();
      same = sum && *sum == it.sha256;
    }
    out.push_back(nlohmann::ordered_json{{"id", it.id}, {"same", same}, {"checked", checked}});
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(out)}});
}

}  // namespace tavmo::handlers::trash
