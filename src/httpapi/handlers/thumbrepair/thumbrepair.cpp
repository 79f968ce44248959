#include "httpapi/handlers/thumbrepair/thumbrepair.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/thumb/note.h"
#include "content/thumb/reason.h"
#include "content/thumb/thumbnailer.h"
#include "files/trash/empty.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/names.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/confine/confine.h"

namespace tavmo::handlers::thumbrepair {

namespace {

using ordered = nlohmann::ordered_json;

constexpr size_t kBodyLimit = 64 << 10;
constexpr size_t kProblemRows = 500;
constexpr std::string_view kInstanceSettings = "the thumbnail settings are the instance's";

// Storage names by id, each read once per answer; "" for an unknown one.
class storageNames {
 public:
  storageNames(db::Store* store, const base::Context& ctx) : store_(store), ctx_(ctx) {}
  const std::string& of(int64_t id) {
    auto it = names_.find(id);
    if (it != names_.end()) return it->second;
    auto st = store_->GetStorage(ctx_, id);
    return names_[id] = st ? st->Name : std::string();
  }

 private:
  db::Store* store_;
  const base::Context& ctx_;
  std::map<int64_t, std::string> names_;
};

std::string addressOf(std::string_view storage, std::string_view path) {
  return std::string(storage) + "://" + std::string(base::Trim(path, "/"));
}

bool activeStatus(std::string_view s) { return s == ops::StatusPending || s == ops::StatusRunning; }

// The full status of a job.
ordered statusOf(const ops::Op& op, storageNames& names) {
  ops::ThumbRepairArgs args = ops::ThumbRepairOf(op);
  ordered j;
  if (op.ID != 0) j["op_id"] = op.ID;
  j["running"] = activeStatus(op.Status);
  if (op.Status == ops::StatusPending) j["queued"] = true;
  if (op.Status == ops::StatusCancelled) j["cancelled"] = true;
  if (!op.Status.empty()) j["status"] = op.Status;
  if (args.ok && !args.Job.Mode.empty()) j["mode"] = args.Job.Mode;
  int64_t storage = args.ok ? args.Job.StorageID : 0;
  j["path"] = storage != 0 ? addressOf(names.of(storage), args.Job.Path) : std::string();
  if (storage != 0) j["storage_id"] = storage;
  j["total"] = op.Total;
  j["processed"] = op.Done;
  j["ok"] = std::max<int64_t>(op.Done - op.Failed - op.Skipped, 0);
  j["failed"] = op.Failed;
  j["skipped"] = op.Skipped;
  if (args.ok && !args.Refused.empty()) {
    ordered refused = ordered::array();
    for (const auto& ref : args.Refused) {
      ordered row{{"storage_id", ref.StorageID}};
      if (const std::string& name = names.of(ref.StorageID); !name.empty()) row["storage"] = name;
      row["code"] = ref.Code;
      refused.push_back(std::move(row));
    }
    j["refused"] = std::move(refused);
  }
  if (!op.Error.empty()) j["error"] = op.Error;
  if (op.StartedAt) {
    j["started_at"] = base::FormatRFC3339(*op.StartedAt);
  } else if (op.CreatedAt != base::Time{}) {
    j["started_at"] = base::FormatRFC3339(op.CreatedAt);
  }
  if (op.FinishedAt) j["finished_at"] = base::FormatRFC3339(*op.FinishedAt);
  return j;
}

// The status as the caller may see it: a caller held to a folder sees a
// job over something wider (or unknown) only as whether one runs, and of
// its own folder's job only the refusals of its storage.
ordered statusFor(const base::Context& ctx, db::Store* store, const ops::Op& op, storageNames& names,
                  const std::optional<confine::Root>& root) {
  if (!root) return statusOf(op, names);
  ops::ThumbRepairArgs args = ops::ThumbRepairOf(op);
  int64_t storage = args.ok ? args.Job.StorageID : 0;
  const std::string name = storage != 0 ? names.of(storage) : std::string();
  if (storage == 0 || name.empty() || !confine::Within(*root, name, args.Job.Path)) {
    ordered j{{"running", activeStatus(op.Status)}};
    if (op.Status == ops::StatusPending) j["queued"] = true;
    return j;
  }
  ordered j = statusOf(op, names);
  if (j.contains("refused")) {
    auto rootStorage = store->GetStorageByName(ctx, root->Adapter);
    ordered kept = ordered::array();
    for (const auto& row : j["refused"]) {
      if (rootStorage && row["storage_id"] == rootStorage->ID) kept.push_back(row);
    }
    if (kept.empty()) {
      j.erase("refused");
    } else {
      j["refused"] = std::move(kept);
    }
  }
  return j;
}

// The storages a problem or generator list covers, and how many problem
// rows to read: the caller's tenant's storages, or for a caller held to a
// folder that folder's storage alone.
struct listReach {
  db::OptIDs ids;
  int64_t limit = kProblemRows + 1;
  std::optional<confine::Root> root;
};
listReach reachOf(const base::Context& ctx, db::Store* store) {
  listReach out;
  out.ids = tavmo::trash::Reach(ctx);
  out.root = confine::CallerRoot(ctx);
  if (!out.root) return out;
  out.limit = 5000;
  auto st = out.root->Nothing ? base::Result<model::Storage>(base::Fail("no root")) : store->GetStorageByName(ctx, out.root->Adapter);
  bool reachable = st && (!out.ids || std::find(out.ids->begin(), out.ids->end(), st->ID) != out.ids->end());
  out.ids = reachable ? db::IDs{st->ID} : db::IDs{};
  return out;
}

void putReason(ordered& row, const thumb::ReasonFields& f) {
  row["code"] = f.Code;
  if (f.Limit != 0) row["limit"] = f.Limit;
  if (!f.Tool.empty()) row["tool"] = f.Tool;
  if (!f.Detail.empty()) row["detail"] = f.Detail;
  if (f.Tries != 0) row["tries"] = f.Tries;
}

// (handler, version) of a recorded handler key "<handler>@<version>".
std::pair<std::string, std::string> handlerVersion(std::string_view key) {
  size_t at = key.find('@');
  if (at == std::string_view::npos) return {std::string(key), {}};
  return {std::string(key.substr(0, at)), std::string(key.substr(at + 1))};
}

ordered attemptRows(const std::vector<thumb::Attempt>& attempts) {
  ordered rows = ordered::array();
  for (const auto& a : attempts) {
    auto [handler, version] = handlerVersion(a.H);
    ordered row{{"handler", handler}};
    if (std::string app = thumb::AppOf(handler); !app.empty()) row["app"] = app;
    if (!version.empty()) row["version"] = version;
    row["ok"] = a.R == "ok";
    if (a.R != "ok") putReason(row, thumb::DecodeReason(a.R));
    rows.push_back(std::move(row));
  }
  return rows;
}

ordered problemRow(const model::ThumbnailProblem& p, storageNames& names) {
  const std::string& storage = names.of(p.StorageID);
  ordered row{{"node_id", p.NodeID},       {"storage_id", p.StorageID},
              {"storage", storage},        {"path", addressOf(storage, p.Path)},
              {"name", p.Name},            {"size", p.Size},
              {"state", p.State}};
  std::vector<thumb::Attempt> attempts = thumb::ParseAttempts(p.Attempts);
  std::string app, generator;
  if (p.State == "ready") {
    row["code"] = "fell_back";
    if (!attempts.empty()) generator = handlerVersion(attempts.back().H).first;
  } else {
    thumb::ReasonFields f = thumb::DecodeReason(p.Error);
    putReason(row, f);
    app = f.App;
    if (std::string note = thumb::NoteForReason(p.Error); !note.empty()) row["note"] = note;
  }
  if (p.AttemptedAt) row["attempted_at"] = base::FormatRFC3339(*p.AttemptedAt);
  if (!app.empty()) row["app"] = app;
  if (!generator.empty()) row["generator"] = generator;
  if (!attempts.empty()) row["attempts"] = attemptRows(attempts);
  return row;
}

// The body of Start: path and mode, each optional text.
struct startBody {
  std::string path, mode;
};
std::optional<startBody> readStartBody(http::Request& r) {
  auto raw = http::ReadBody(r, kBodyLimit);
  if (!raw) return std::nullopt;
  startBody out;
  if (base::TrimSpace(*raw).empty()) return out;
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  for (auto [key, into] : {std::pair<const char*, std::string*>{"path", &out.path}, {"mode", &out.mode}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *into = it->get<std::string>();
  }
  return out;
}

void refuse(http::ResponseWriter& w, int status, std::string_view error, std::string_view code) {
  ordered j{{"error", error}};
  if (!code.empty()) j["code"] = code;
  kit::WriteJSON(w, status, j);
}

ordered settingsOf(const ThumbRepair& h, const http::Request& r) {
  dbsetting::StoreOf<db::SettingsStore> g(*h.Store);
  const base::Context& ctx = r.Context();
  const SettingSpecs& s = h.Specs;
  const dbsetting::IntSpec* ints[] = {s.SvgMaxMB, s.SvgTimeout, s.OfficeMaxMB, s.OfficeSlots};
  ordered j{{"folder_previews", s.FolderPreviews->Resolve(ctx, &g)}};
  for (const auto* spec : ints) j[spec->Key.substr(spec->Key.find('.') + 1)] = spec->Resolve(ctx, &g);
  for (const auto* spec : ints) {
    std::string key = spec->Key.substr(spec->Key.find('.') + 1);
    j[key + "_min"] = spec->Min;
    j[key + "_max"] = spec->Max;
  }
  j["editable"] = !kit::ConfinedScope(ctx).has_value();
  return j;
}

}  // namespace

void ThumbRepair::Status(http::ResponseWriter& w, http::Request& r) const {
  if (!Ops) return kit::WriteJSON(w, 200, ordered{{"running", false}});
  const base::Context& ctx = r.Context();
  auto latest = Ops->LatestThumbRepair(ctx, ops::TenantKey(ctx));
  if (!latest) return kit::WriteErrorText(w, 500, latest.error().message());
  if (!*latest) return kit::WriteJSON(w, 200, ordered{{"running", false}});
  storageNames names(Store.get(), ctx);
  kit::WriteJSON(w, 200, statusFor(ctx, Store.get(), **latest, names, confine::CallerRoot(ctx)));
}

void ThumbRepair::Start(http::ResponseWriter& w, http::Request& r) const {
  if (!Ops) return kit::WriteErrorText(w, 503, "ops queue unavailable");
  const base::Context& ctx = r.Context();
  auto body = readStartBody(r);
  if (!body) return refuse(w, 400, "bad request body", "BAD_REQUEST");
  std::string mode = body->mode.empty() ? "fix" : body->mode;
  if (mode != "fix" && mode != "rebuild") return refuse(w, 400, "mode must be fix or rebuild", "BAD_MODE");
  std::optional<confine::Root> root = confine::CallerRoot(ctx);
  std::string path = body->path;
  if (path.empty() && root && !root->Nothing) path = addressOf(root->Adapter, root->Rel);
  db::OptIDs reach = tavmo::trash::Reach(ctx);
  int64_t storageID = 0;
  std::string jobPath;
  if (!path.empty()) {
    auto ref = confine::parseRoot(path);
    if (!ref) return refuse(w, 400, "path must name a storage: <storage>://<path>", "BAD_PATH");
    auto st = Store->GetStorageByName(ctx, ref->Adapter);
    if (!st) return refuse(w, 404, "storage not found", "STORAGE_NOT_FOUND");
    if (!kit::OwnsStorageQuiet(r, st->ID)) return refuse(w, 404, "storage not found", "");
    if (!ref->Rel.empty()) {
      std::string dbPath = kit::NormalizeDBPath(ref->Rel);
      auto node = syspath::Hidden(dbPath) ? base::Result<model::Node>(base::Fail("reserved"))
                                          : Store->GetNodeByPath(ctx, st->ID, pathkey::Hash(st->ID, dbPath));
      if (!node || node->DeletedAt) return refuse(w, 404, "no file or folder at that path", "PATH_NOT_FOUND");
      jobPath = dbPath;
    }
    storageID = st->ID;
    audit::SetAuditTarget(ctx, std::to_string(st->ID), addressOf(st->Name, jobPath));
  } else {
    audit::SetAuditTarget(ctx, "", "*");
  }
  audit::AddAuditDetail(ctx, "mode", mode);
  storageNames names(Store.get(), ctx);
  auto op = Ops->SubmitThumbRepair(ctx, storageID, jobPath, mode, reach, ops::TenantKey(ctx));
  if (!op) {
    if (base::Is(op.error(), ops::ErrThumbBusy)) {
      const ops::Op* active = base::As<ops::Op>(op.error());
      kit::WriteJSON(w, 409, ordered{{"error", "thumbnails are already being repaired"},
                                     {"code", "BUSY"},
                                     {"job", active ? statusFor(ctx, Store.get(), *active, names, root) : ordered()}});
      return;
    }
    return kit::WriteErrorText(w, 500, op.error().message());
  }
  audit::AddAuditDetail(ctx, "op_id", op->ID);
  if (auto done = Ops->ThumbRepairDone(op->ID)) {
    done->WaitFor(ctx, Wait > base::Duration::zero() ? Wait : std::chrono::seconds(3));
    // The client went away: the job goes on, and nobody reads an answer.
    if (ctx.Done()) return;
  }
  ops::Op now = *op;
  if (auto again = Ops->Get(ctx, op->ID)) now = std::move(*again);
  kit::WriteJSON(w, activeStatus(now.Status) ? 202 : 200, statusOf(now, names));
}

void ThumbRepair::Problems(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  listReach reach = reachOf(ctx, Store.get());
  auto rows = Store->ListThumbnailProblems(ctx, reach.ids, reach.limit);
  if (!rows) return kit::WriteErrorText(w, 500, rows.error().message());
  storageNames names(Store.get(), ctx);
  std::vector<const model::ThumbnailProblem*> kept;
  for (const auto& p : *rows) {
    if (reach.root && !confine::Within(*reach.root, names.of(p.StorageID), p.Path)) continue;
    kept.push_back(&p);
  }
  ordered items = ordered::array();
  for (size_t i = 0; i < kept.size() && i < kProblemRows; ++i) {
    if (syspath::Hidden(kept[i]->Path)) continue;
    items.push_back(problemRow(*kept[i], names));
  }
  kit::WriteJSON(w, 200, ordered{{"items", std::move(items)}, {"truncated", kept.size() > kProblemRows}});
}

void ThumbRepair::Generators(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  listReach reach = reachOf(ctx, Store.get());
  auto counts = Store->ThumbnailGenerators(ctx, reach.ids);
  if (!counts) return kit::WriteErrorText(w, 500, counts.error().message());
  std::vector<std::pair<std::string, int64_t>> sorted(counts->begin(), counts->end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  ordered rows = ordered::array();
  for (const auto& [generator, count] : sorted) {
    auto [handler, version] = handlerVersion(generator);
    ordered row{{"generator", generator}};
    if (std::string app = thumb::AppOf(handler); !app.empty()) row["app"] = app;
    if (!version.empty()) row["version"] = version;
    row["count"] = count;
    rows.push_back(std::move(row));
  }
  kit::WriteJSON(w, 200, ordered{{"generators", std::move(rows)}});
}

void ThumbRepair::Settings(http::ResponseWriter& w, http::Request& r) const {
  kit::WriteJSON(w, 200, settingsOf(*this, r));
}

void ThumbRepair::UpdateSettings(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kInstanceSettings)) return;
  const base::Context& ctx = r.Context();
  auto body = kit::ReadJSONObject(r, kBodyLimit);
  if (!body) return refuse(w, 400, "bad request body", "BAD_REQUEST");
  if (kit::RefuseUnchanged(w, *body,
                           {"svg_max_mb", "svg_timeout_seconds", "office_max_mb", "office_slots", "folder_previews"})) {
    return;
  }
  // Every given value is read with its type and checked against its bounds
  // before the first is stored.
  std::vector<std::pair<const dbsetting::IntSpec*, int64_t>> ints;
  for (const auto* spec : {Specs.SvgMaxMB, Specs.SvgTimeout, Specs.OfficeMaxMB, Specs.OfficeSlots}) {
    auto it = body->find(spec->Key.substr(spec->Key.find('.') + 1));
    if (it == body->end() || it->is_null()) continue;
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      return refuse(w, 400, "bad request body", "BAD_REQUEST");
    }
    ints.emplace_back(spec, it->get<int64_t>());
  }
  std::optional<bool> previews;
  if (auto it = body->find("folder_previews"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return refuse(w, 400, "bad request body", "BAD_REQUEST");
    previews = it->get<bool>();
  }
  for (const auto& [spec, value] : ints) {
    if (auto st = spec->Validate(value); !st) {
      kit::WriteJSON(w, 400, ordered{{"error", st.error().message()},
                                     {"code", "OUT_OF_RANGE"},
                                     {"field", spec->Key},
                                     {"min", spec->Min},
                                     {"max", spec->Max}});
      return;
    }
  }
  for (const auto& [spec, value] : ints) {
    if (auto st = Store->UpsertSetting(ctx, spec->Key, std::to_string(value)); !st) {
      return kit::WriteErrorText(w, 500, st.error().message());
    }
    audit::AddAuditDetail(ctx, spec->Key, value);
  }
  if (previews) {
    if (auto st = Store->UpsertSetting(ctx, Specs.FolderPreviews->Key, *previews ? "true" : "false"); !st) {
      return kit::WriteErrorText(w, 500, st.error().message());
    }
    audit::AddAuditDetail(ctx, Specs.FolderPreviews->Key, *previews);
  }
  if (ForgetSettings) ForgetSettings();
  kit::WriteJSON(w, 200, settingsOf(*this, r));
}

void RegisterThumbRepair(routes::HandlerSet& set, const std::shared_ptr<ThumbRepair>& h) {
  using Op = void (ThumbRepair::*)(http::ResponseWriter&, http::Request&) const;
  for (auto [action, op] : {std::pair<const char*, Op>{"ThumbRepair.Status", &ThumbRepair::Status},
                            {"ThumbRepair.Start", &ThumbRepair::Start},
                            {"ThumbRepair.Problems", &ThumbRepair::Problems},
                            {"ThumbRepair.Generators", &ThumbRepair::Generators},
                            {"ThumbRepair.Settings", &ThumbRepair::Settings},
                            {"ThumbRepair.UpdateSettings", &ThumbRepair::UpdateSettings}}) {
    set.Set(action, [h, op](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); });
  }
}

}  // namespace tavmo::handlers::thumbrepair
