// Drafts: a new document kept in its author's private drafts area of the
// target folder's storage (".tavmo-drafts/<user id>/<key>/<name>") until it
// is saved into that folder or discarded into the trash. The draft row
// records the folder and name it is meant for; a draft counts while its
// file's row is live.
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "content/drafts/drafts.h"
#include "content/writepath/writepath.h"
#include "content/writehook/writehook.h"
#include "files/callerfs/freename.h"
#include "files/callerfs/relocate.h"
#include "files/callerfs/remove.h"
#include "backends/storage/guards.h"
#include "catalogue/db/store.h"
#include "kit/syspath/syspath.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "signin/confine/confine.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/newdoc_action.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "files/callerfs/reach.h"

namespace tavmo::handlers::fm {

namespace {

// The largest request body of the drafts routes.
constexpr int64_t kDraftBodyLimit = 16 * 1024;
constexpr int64_t kDraftsLimitDefault = 50;

std::string draftRef(const std::string& storage, std::string_view rel) {
  return storage + "://" + std::string(base::Trim(rel, "/"));
}

nlohmann::ordered_json viewOfDraft(const model::Draft& d, const std::string& storage) {
  nlohmann::ordered_json v;
  v["key"] = d.Key;
  v["name"] = d.TargetName;
  v["path"] = draftRef(storage, d.Path);
  v["storage"] = storage;
  v["target_dir"] = draftRef(storage, d.TargetDir);
  v["target"] = draftRef(storage, JoinRel(d.TargetDir, d.TargetName));
  v["type"] = d.DocType;
  v["size"] = d.Size;
  if (!d.Mime.empty()) v["mime"] = d.Mime;
  v["created_at"] = base::FormatRFC3339(d.CreatedAt);
  if (d.Mtime && base::UnixMillis(*d.Mtime) != 0) v["modified_at"] = base::FormatRFC3339(*d.Mtime);
  return v;
}

void draftsUnavailable(http::ResponseWriter& w, const http::Request& r) {
  kit::WriteError(w, r, 403, "drafts_unavailable", {}, {"code", "DRAFTS_UNAVAILABLE"});
}

void draftNotFound(http::ResponseWriter& w) { kit::WriteErrorText(w, 404, "draft not found"); }

// A JSON object body of at most kDraftBodyLimit bytes; nullopt after an
// answer.
std::optional<nlohmann::json> readDraftBody(http::ResponseWriter& w, http::Request& r) {
  auto raw = http::ReadBody(r, kDraftBodyLimit);
  if (!raw && base::Is(raw.error(), http::kErrBodyTooLarge)) {
    kit::WriteErrorText(w, 413, "request body too large");
    return std::nullopt;
  }
  if (raw) {
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (j.is_object()) return j;
  }
  kit::WriteBadJSON(w, r);
  return std::nullopt;
}

// Moves one file: the driver's move, else a copy and a delete.
std::string draftFolderOf(int64_t user, std::string_view key) {
  return std::string(syspath::kDrafts) + "/" + std::to_string(user) + "/" + std::string(key);
}

writepath::Syncer draftWriter(const Manager& m) {
  auto s = writepath::New(m.Store, m.Index, m.Thumbs, "manager");
  s.Resolver = [r = m.StorageResolver](int64_t id) -> base::Result<storage::DriverPtr> {
    if (!r) return base::Fail(base::Error("no driver lookup"));
    return r(id);
  };
  return s;
}

}  // namespace

int64_t Manager::draftsLimit(const base::Context& ctx) const {
  return DraftsLimit ? DraftsLimit(ctx) : kDraftsLimitDefault;
}

bool Manager::draftsFor(const http::Request& r) const {
  const base::Context& ctx = r.Context();
  const auto* token = auth::TokenFrom(ctx);
  if (token != nullptr && base::TrimSpace(token->Kind) != "user") return false;
  if (auth::UserFrom(ctx) == nullptr) return false;
  auto root = confine::FromRequest(r);
  if (!root.err || root.confined) return false;
  return !confine::CallerRoot(ctx) && !CallerRoot(ctx);
}

base::Result<nlohmann::ordered_json> Manager::visibleDrafts(const base::Context& ctx, int64_t user_id) const {
  auto list = TRY(Store->ListLiveDrafts(ctx, user_id));
  auto enabled = TRY(callerfs::TenantStorages(ctx, *Store));
  std::map<int64_t, std::string> names;
  for (const auto& st : enabled) names[st.ID] = st.Name;
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : list) {
    auto it = names.find(d.StorageID);
    if (it == names.end() || !syspath::IsDraftOf(d.Path, user_id)) continue;
    out.push_back(viewOfDraft(d, it->second));
  }
  return out;
}

std::optional<Manager::ownedDraft> Manager::ownDraft(http::ResponseWriter& w, http::Request& r) const {
  if (!draftsFor(r)) {
    draftsUnavailable(w, r);
    return std::nullopt;
  }
  const base::Context& ctx = r.Context();
  const int64_t user = auth::UserFrom(ctx)->ID;
  auto d = Store->GetDraftByKey(ctx, r.PathValue("key"));
  if (!d || d->UserID != user || !d->NodeLive || !syspath::IsDraftOf(d->Path, user)) {
    draftNotFound(w);
    return std::nullopt;
  }
  auto enabled = callerfs::TenantStorages(ctx, *Store);
  if (!enabled) {
    kit::WriteErrorText(w, 500, enabled.error().message());
    return std::nullopt;
  }
  for (const auto& st : *enabled)
    if (st.ID == d->StorageID) return ownedDraft{std::move(*d), st};
  draftNotFound(w);
  return std::nullopt;
}

void Manager::dropDraftFiles(const base::Context& ctx, const model::Storage& st, storage::Driver& d,
                             std::string_view folder) const {
  if (auto* del = storage::As<storage::Deleter>(d)) {
    if (auto gone = del->Delete(ctx, folder); !gone && !base::Is(gone.error(), storage::ErrNotFound)) {
      base::DefaultLogger().Warn("draft folder left behind", {{"storage", st.ID}, {"err", gone.error()}});
    }
  }
  (void)draftWriter(*this).DeleteRows(ctx, st, folder);
}

namespace {

// The caller's drafts (with the list, or only their number) and the limit.
void answerDrafts(const Manager& m, http::ResponseWriter& w, http::Request& r, bool with_list) {
  if (!m.draftsFor(r)) {
    draftsUnavailable(w, r);
    return;
  }
  const base::Context& ctx = r.Context();
  auto list = m.visibleDrafts(ctx, auth::UserFrom(ctx)->ID);
  if (!list) {
    kit::WriteErrorText(w, 500, list.error().message());
    return;
  }
  nlohmann::ordered_json out;
  const size_t n = list->size();
  if (with_list) out["drafts"] = std::move(*list);
  out["count"] = n;
  out["limit"] = m.draftsLimit(ctx);
  kit::WriteJSON(w, 200, out);
}

}  // namespace

void Manager::ListDrafts(http::ResponseWriter& w, http::Request& r) { answerDrafts(*this, w, r, true); }

void Manager::CountDrafts(http::ResponseWriter& w, http::Request& r) { answerDrafts(*this, w, r, false); }

void Manager::GetDraft(http::ResponseWriter& w, http::Request& r) {
  auto own = ownDraft(w, r);
  if (!own) return;
  kit::WriteJSON(w, 200, viewOfDraft(own->draft, own->storage.Name));
}

void Manager::CreateDraft(http::ResponseWriter& w, http::Request& r) {
  if (!draftsFor(r)) {
    draftsUnavailable(w, r);
    return;
  }
  const base::Context& ctx = r.Context();
  auto body = readDraftBody(w, r);
  if (!body) return;
  // A dry run has no effect on a draft.
  auto req = readNewDocRequest(*body);
  if (!req) {
    kit::WriteBadJSON(w, r);
    return;
  }
  newDocPlan plan;
  if (!planNewDoc(w, r, req->path, req->name, req->type, req->exact_name, plan)) return;
  const std::string dest = JoinRel(plan.destRel, plan.name);
  if (kit::Gate(w, r, ACL.get(), plan.storage.ID,
           {kit::GateTarget(plan.destRel, syspath::VerbWrite, true), kit::GateTarget(dest, syspath::VerbWrite, true)})) {
    return;
  }
  const int64_t user = auth::UserFrom(ctx)->ID;
  auto count = Store->CountLiveDrafts(ctx, user);
  if (!count) {
    kit::WriteErrorText(w, 500, count.error().message());
    return;
  }
  const int64_t limit = draftsLimit(ctx);
  if (*count >= limit) {
    kit::WriteError(w, r, 409, "draft_limit", {{"limit", std::to_string(limit)}},
               {"code", "DRAFT_LIMIT", "limit", limit, "count", *count});
    return;
  }
  auto key = drafts::NewKey();
  if (!key) {
    kit::WriteErrorText(w, 500, key.error().message());
    return;
  }
  const std::string folder = draftFolderOf(user, *key);
  const std::string path = folder + "/" + plan.name;
  if (auto* mk = storage::As<storage::Mkdirer>(*plan.drv)) {
    const std::string levels[] = {std::string(syspath::kDrafts), std::string(syspath::kDrafts) + "/" + std::to_string(user),
                                  folder};
    for (const auto& level : levels) (void)mk->Mkdir(ctx, level);
  }
  const int64_t size = static_cast<int64_t>(plan.blob->size());
  base::StringReader blob(*plan.blob);
  if (auto wrote = plan.wr->Write(ctx, path, blob, size); !wrote) {
    base::DefaultLogger().Warn("draft create failed",
                               {{"storage", plan.storage.ID}, {"type", plan.ty.Ext}, {"reason", wrote.error()}});
    // Nothing half-written stays behind in the new draft's folder.
    dropDraftFiles(ctx, plan.storage, *plan.drv, folder);
    kit::WriteDriverErr(w, r, "write", wrote.error());
    return;
  }
  auto rows = draftWriter(*this).WriteRows(ctx, plan.storage, path, size, plan.ty.MIME);
  base::Result<model::Draft> made = base::Fail(base::Error("no catalogue row"));
  if (rows.OK && rows.Node) {
    model::Draft d;
    d.Key = *key;
    d.UserID = user;
    d.StorageID = plan.storage.ID;
    d.NodeID = rows.Node->ID;
    d.TargetDir = std::string(base::Trim(plan.destRel, "/"));
    d.TargetName = plan.name;
    d.DocType = plan.ty.Ext;
    made = Store->CreateDraft(ctx, d);
  }
  if (!made) {
    dropDraftFiles(ctx, plan.storage, *plan.drv, folder);
    std::string text = "could not record the draft";
    if (rows.OK) text += ": " + made.error().message();
    kit::WriteErrorText(w, 500, text);
    return;
  }
  kit::WriteJSON(w, 201, nlohmann::ordered_json{{"path", draftRef(plan.storage.Name, path)},
                                           {"name", plan.name},
                                           {"ext", plan.ty.Ext},
                                           {"size", size},
                                           {"mime", plan.ty.MIME},
                                           {"draft", viewOfDraft(*made, plan.storage.Name)}});
}

void Manager::SaveDraft(http::ResponseWriter& w, http::Request& r) {
  auto own = ownDraft(w, r);
  if (!own) return;
  const base::Context& ctx = r.Context();
  const model::Draft& d = own->draft;
  const model::Storage& st = own->storage;
  std::string name = d.TargetName;
  if (r.content_length != 0) {
    auto body = readDraftBody(w, r);
    if (!body) return;
    auto as = mutationText(*body, "as");
    if (!as) {
      kit::WriteBadJSON(w, r);
      return;
    }
    std::string wanted(base::TrimSpace(*as));
    if (!wanted.empty()) {
      auto checked = kit::CheckUploadName(wanted);
      if (!checked || *checked != wanted) {
        kit::WriteJSON(w, 400, nlohmann::ordered_json{{"error", "bad file name"}, {"code", "BAD_NAME"}});
        return;
      }
      name = wanted;
    }
  }
  if (st.ReadOnly) {
    kit::WriteError(w, r, 403, "read_only");
    return;
  }
  if (!allowed(ctx, &st, d.TargetDir, kit::kLevelEditor)) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }
  const std::string target = JoinRel(d.TargetDir, name);
  const std::string targetDir = draftRef(st.Name, d.TargetDir);
  if (kit::Gate(w, r, ACL.get(), st.ID,
           {kit::GateTarget(d.TargetDir, syspath::VerbWrite, true), kit::GateTarget(target, syspath::VerbWrite)})) {
    return;
  }
  if (!require(w, r, st, target, "files.create", "insufficient permission")) return;
  auto drv = StorageResolver ? StorageResolver(st.ID) : base::Result<storage::DriverPtr>(base::Fail(base::Error("no driver lookup")));
  if (!drv) {
    kit::WriteErrorText(w, 500, "no driver: " + drv.error().message());
    return;
  }
  storage::Driver& driver = **drv;
  if (!base::Trim(d.TargetDir, "/").empty()) {
    auto seen = driver.Stat(ctx, d.TargetDir);
    if (!seen && !base::Is(seen.error(), storage::ErrNotFound)) {
      kit::WriteErrorText(w, kit::MapDriverErr(&seen.error()), kit::ClientErrText(seen.error()));
      return;
    }
    if (!seen || seen->Kind != storage::KindDir) {
      kit::WriteError(w, r, 409, "draft_folder_gone", {}, {"code", "FOLDER_GONE", "target_dir", targetDir});
      return;
    }
  }
  const std::string from(base::Trim(d.Path, "/"));
  auto taken = callerfs::NameTaken(ctx, Store.get(), driver, st.ID, "", target);
  if (!taken) {
    kit::WriteJSON(w, 503, nlohmann::ordered_json{
                          {"code", "EXISTS_CHECK_FAILED"},
                          {"error", "could not check whether that name is free: " + kit::ClientErrText(taken.error())}});
    return;
  }
  if (*taken) {
    std::vector<callerfs::TakenFunc> tests{callerfs::LiveRows(ctx, Store.get(), st.ID)};
    auto free = callerfs::uniqueDest(ctx, driver, "", target, callerfs::numberedName, tests);
    if (!free) {
      kit::WriteJSON(w, 409, nlohmann::ordered_json{{"error", kit::ClientErrText(free.error())}, {"code", "NO_FREE_NAME"}});
      return;
    }
    kit::WriteJSON(w, 409, nlohmann::ordered_json{{"error", "a file with that name is already there"},
                                             {"code", "TARGET_TAKEN"},
                                             {"name", name},
                                             {"suggested", base::PathBase(*free)},
                                             {"target_dir", targetDir}});
    return;
  }
  if (E2EWrites && E2EWrites->RefuseCreate(w, r, st.ID, target)) return;

  auto [mctx, release] = storage::DetachMutation(ctx);
  base::Defer onExit{[&] { release(); }};
  if (auto ok = storage::EnsureFileTarget(mctx, &driver, target); !ok) {
    kit::WriteErrorText(w, kit::MapDriverErr(&ok.error()), ok.error().message());
    return;
  }
  // The draft's file takes its name by the file layer's one rename, and
  // is told as a new file where it landed.
  writepath::Syncer sync = rows();
  auto done = callerfs::Relocate(
      ctx, sync, st, driver,
      callerfs::RelocationOf(from, target, callerfs::Collision::kRefuse, writepath::Syncer::MoveKind::kArrival));
  if (!done) {
    if (storage::IsDestinationTaken(done.error())) {
      kit::WriteJSON(w, 409, nlohmann::ordered_json{{"error", "a file with that name is already there"},
                                               {"code", "TARGET_TAKEN"},
                                               {"name", name},
                                               {"target_dir", targetDir}});
      return;
    }
    base::DefaultLogger().Warn("draft save failed", {{"storage", st.ID}, {"err", done.error()}});
    kit::WriteDriverErr(w, r, "save", done.error());
    return;
  }
  if (auto gone = Store->DeleteDraft(mctx, d.ID); !gone) {
    base::DefaultLogger().Warn("draft row left behind after its save", {{"draft", d.ID}, {"err", gone.error()}});
  }
  dropDraftFiles(mctx, st, driver, draftFolderOf(d.UserID, d.Key));
  kit::WriteJSON(w, 200, nlohmann::ordered_json{
                        {"ok", true}, {"path", draftRef(st.Name, target)}, {"name", name}, {"target_dir", targetDir}});
}

void Manager::DiscardDraft(http::ResponseWriter& w, http::Request& r) {
  auto own = ownDraft(w, r);
  if (!own) return;
  const model::Draft& d = own->draft;
  const model::Storage& st = own->storage;
  auto [mctx, release] = storage::DetachMutation(r.Context());
  base::Defer onExit{[&] { release(); }};
  auto drv = StorageResolver ? StorageResolver(st.ID) : base::Result<storage::DriverPtr>(base::Fail(base::Error("no driver lookup")));
  if (!drv) {
    kit::WriteErrorText(w, 500, "no driver: " + drv.error().message());
    return;
  }
  storage::Driver& driver = **drv;
  const std::string path(base::Trim(d.Path, "/"));
  // The file layer's one removal; a draft is its author's own, so a
  // storage that keeps no trash deletes it for good.
  writepath::Syncer sync = rows();
  callerfs::Removal removal;
  removal.MayPurge = true;
  auto out = callerfs::Discard(r.Context(), sync, st, driver, path, removal);
  if (!out) {
    kit::WriteDriverErr(w, r, "trash", out.error());
    return;
  }
  const bool trashed = out->Trashed;
  if (!trashed) {
    if (auto gone = Store->DeleteDraft(mctx, d.ID); !gone) {
      base::DefaultLogger().Warn("draft row left behind after its discard", {{"draft", d.ID}, {"err", gone.error()}});
    }
    dropDraftFiles(mctx, st, driver, draftFolderOf(d.UserID, d.Key));
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"trashed", trashed}});
}

}  // namespace tavmo::handlers::fm
