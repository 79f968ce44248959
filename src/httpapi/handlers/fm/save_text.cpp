#include "httpapi/handlers/fm/save_text.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "backends/storage/guards.h"
#include "content/editkind/editkind.h"
#include "content/writehook/writehook.h"
#include "kit/leafname/leafname.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/request.h"
#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/services.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "files/callerfs/reach.h"
#include "content/writepath/writepath.h"

namespace tavmo::handlers::fm {

namespace {

constexpr std::string_view kSavedMime = "text/plain; charset=utf-8";

struct saveTextReq {
  std::string path;
  std::string content;
  // The ETag the editor read the file with; empty: save whatever is there.
  std::string base_etag;
};

// The body as a saveTextReq; nullopt after the answer.
std::optional<saveTextReq> readSaveText(http::ResponseWriter& w, http::Request& r) {
  auto raw = http::ReadBody(r, kSaveTextBodyLimit);
  if (!raw) {
    if (base::Is(raw.error(), http::kErrBodyTooLarge))
      kit::WriteErrorText(w, 413, "request body too large");
    else
      kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  auto j = nlohmann::json::parse(*raw, nullptr, false);
  saveTextReq req;
  auto text = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (j.is_discarded() || !j.is_object() || !text("path", req.path) || !text("content", req.content) ||
      !text("base_etag", req.base_etag)) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  return req;
}

// The catalogue knows a file at path whose type is textual.
bool catalogueSaysText(const std::optional<model::Node>& node) {
  return node && node->Type == model::NodeTypeFile && editkind::TextualMime(node->Mime);
}

// The storage named (the first enabled one when no name is given);
// nullptr after the answer.
const model::Storage* storageNamed(http::ResponseWriter& w, const std::vector<model::Storage>& storages,
                                   const std::string& name) {
  if (name.empty()) return &storages.front();
  for (const auto& s : storages)
    if (s.Name == name) return &s;
  kit::WriteErrorText(w, 404, "unknown adapter: " + name);
  return nullptr;
}

// Whether the quota takes size bytes in place of oldSize; false after the
// answer.
bool quotaAllows(http::ResponseWriter& w, Manager& m, const base::Context& ctx, int64_t size, int64_t oldSize) {
  auto ok = m.checkQuota(ctx, size, oldSize);
  if (ok) return true;
  if (quota::IsFileTooLarge(ok.error()))
    kit::WriteJSON(w, 413, nlohmann::ordered_json{{"code", "FILE_TOO_LARGE"}, {"error", ok.error().message()}});
  else if (base::Is(ok.error(), quota::kErrExceeded))
    kit::WriteJSON(w, 413, nlohmann::ordered_json{{"error", "quota exceeded"}, {"code", "QUOTA_EXCEEDED"}});
  else
    kit::WriteErrorText(w, 500, ok.error().message());
  return false;
}

// The saved file's catalogue row (updated, or made with its parent
// folders), index entry, thumbnail, write event and antivirus scan: run to
// their end whatever becomes of ctx, each failure only logged.
void recordSaved(Manager& m, const base::Context& ctx, const model::Storage& st, const storage::DriverPtr& drv,
                 const std::string& rel, const std::string& dbPath, const std::string& name,
                 std::optional<model::Node>& node, int64_t size) {
  const std::string folder = std::string(base::PathDir(dbPath));
  base::Context after = base::WithoutCancel(ctx);
  const writehook::MetaMaps editor{nlohmann::json{{"editor", true}}};
  auto landed = storage::Landed(after, drv.get(), rel, size);
  if (node) {
    (void)m.Store->UpdateNodeMeta(after, node->ID, landed.Size, node->Mime, landed.Etag, landed.Mtime);
    node->Size = landed.Size;
    node->Etag = landed.Etag;
    node->BackendMtime = landed.Mtime;
    m.indexNode(after, &*node);
    DispatchThumb(m.Thumbs, &*node);
    writehook::Default().EmitWritten(after, st.ID, &*node, "manager", writehook::Replaced, editor);
    enqueueAntivirusScanAfterSave(after, &*node);
  } else {
    auto parent = m.ensureDirChain(after, st.ID, base::Trim(folder, "/"));
    if (!parent) base::DefaultLogger().Warn("save-text: parent folders", {{"path", dbPath}, {"err", parent.error()}});
    auto row = Manager::writtenFileRow(st.ID, parent ? *parent : std::nullopt, name, rel, kSavedMime, landed, true);
    auto made = m.Store->CreateNode(after, row);
    if (!made) {
      base::DefaultLogger().Warn("save-text: node create", {{"path", dbPath}, {"err", made.error()}});
    } else {
      m.indexNode(after, &*made);
      DispatchThumb(m.Thumbs, &*made);
      writehook::Default().EmitWritten(after, st.ID, &*made, "manager", writehook::Created, editor);
      EnqueueAntivirusScan(after, &*made);
    }
  }
}

}  // namespace

void SaveText::Save(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  if (!M || !M->StorageResolver) {
    kit::WriteErrorText(w, 503, "storage offline");
    return;
  }
  auto req = readSaveText(w, r);
  if (!req) return;
  if (req->path.empty()) {
    kit::WriteErrorText(w, 400, "missing path");
    return;
  }
  auto [storageName, rel] = SplitAdapterPath(confinedPath(ctx, req->path));
  if (rel.empty() || kit::PathHasDotDot(rel) || rel.find('\0') != std::string::npos) {
    kit::WriteErrorText(w, 400, "bad path");
    return;
  }

  auto storages = callerfs::TenantStorages(ctx, *M->Store);
  if (!storages || storages->empty()) {
    kit::WriteErrorText(w, 503, "no storages");
    return;
  }
  const model::Storage* st = storageNamed(w, *storages, storageName);
  if (!st) return;

  if (!RootAllowsIn(ctx, st, rel)) {
    refuseOutsideRoot(w, &r);
    return;
  }
  if (st->ReadOnly) {
    kit::WriteError(w, r, 403, "read_only");
    return;
  }
  if (refuseUnavailable(w, r, M->Store.get(), st, rel)) return;
  const int64_t user = CurrentUserID(ctx);
  if (kit::Gate(w, r, M->ACL.get(), st->ID, {kit::GateTarget(rel, syspath::VerbDraft).By(user)})) return;
  if (M->ACL && !ACLAllowID(ctx, M->ACL.get(), M->Store.get(), st->ID, rel, 2)) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }

  auto drv = M->StorageResolver(st->ID);
  if (!drv || !*drv) {
    kit::WriteErrorText(w, 500, "no driver: " + (drv ? std::string("none") : drv.error().message()));
    return;
  }
  auto* writer = storage::As<storage::Writer>(*drv);
  if (!writer) {
    kit::WriteErrorText(w, 501, "driver does not support write");
    return;
  }
  if (auto ok = storage::EnsureFileTarget(ctx, drv->get(), rel); !ok) {
    kit::WriteErrorText(w, kit::MapDriverErr(&ok.error()), ok.error().message());
    return;
  }

  const std::string dbPath = kit::NormalizeDBPath(rel);
  std::optional<model::Node> node;
  if (auto n = M->Store->GetNodeByPath(ctx, st->ID, pathkey::Hash(st->ID, dbPath)); n && !n->DeletedAt)
    node = std::move(*n);
  std::string key = "files.modify";
  if (!node && !(*drv)->Stat(ctx, rel)) key = "files.create";
  if (M->ACL) {
    auto verdict = kit::ACLCanID(ctx, M->ACL.get(), M->Store.get(), st->ID, rel, key);
    if (!verdict) {
      if (!verdict.WritePerm(r, w)) kit::WriteErrorText(w, 403, "insufficient permission");
      return;
    }
  }
  const std::string name = base::PathBase(rel);
  if (key == "files.create") {
    if (auto ok = leafname::Check(name); !ok) {
      if (!kit::WriteNameRefusal(w, r, ok.error())) kit::WriteErrorText(w, 400, ok.error().message());
      return;
    }
  }
  if (!editkind::TextEditable(rel) && !catalogueSaysText(node)) {
    kit::WriteErrorText(w, 415, "extension not allowed for save-text");
    return;
  }
  if (M->E2EWrites && M->E2EWrites->RefuseWrite(w, r, st->ID, rel)) return;

  // A save from a copy older than what is stored (changed or removed since
  // the editor read it) would lose the newer bytes: refused, nothing written.
  if (!req->base_etag.empty()) {
    auto now = (*drv)->Stat(ctx, rel);
    if (!now || ContentETag(*now) != req->base_etag) {
      kit::WriteError(w, r, 409, "changed_since_opened");
      return;
    }
  }

  writehook::Hold hold;  // from the snapshot until the row is written
  if (node) {
    auto kept = GuardOverwrite(ctx, st->ID, rel);
    if (!kept) {
      base::DefaultLogger().Warn("save-text refused: snapshot", {{"node", node->ID},
                                                                 {"storage", st->ID},
                                                                 {"path", rel},
                                                                 {"err", kept.error()}});
      kit::WriteSnapshotFailed(w, r, kept.error());
      return;
    }
    hold = std::move(*kept);
  }

  const int64_t size = static_cast<int64_t>(req->content.size());
  const int64_t oldSize = node && node->Type == model::NodeTypeFile ? node->Size : 0;
  if (!quotaAllows(w, *M, ctx, size, oldSize)) return;

  base::StringReader body(req->content);
  if (auto ok = writer->Write(ctx, rel, body, size); !ok) {
    kit::WriteDriverErr(w, r, "write", ok.error());
    return;
  }

  // From here on the save stands: the catalogue steps only log, and the
  // folder's change is told once the answer is written.
  const std::string folder = std::string(base::PathDir(dbPath));
  base::Defer changed{[storage = st->ID, folder, name] { writepath::Announce(storage, folder, "upload", name); }};
  recordSaved(*M, ctx, *st, *drv, rel, dbPath, name, node, size);
  hold.Release();
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"size", size}});
}

void RegisterSaveText(routes::HandlerSet& set, std::shared_ptr<Manager> m) {
  auto h = std::make_shared<SaveText>();
  h->M = std::move(m);
  set.Set("SaveText.Save", [h](http::ResponseWriter& w, http::Request& r) { h->Save(w, r); });
}

}  // namespace tavmo::handlers::fm
