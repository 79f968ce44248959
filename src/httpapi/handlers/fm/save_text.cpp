#include "httpapi/handlers/fm/save_text.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/editkind/editkind.h"
#include "content/writehook/writehook.h"
#include "kit/pathkey/pathkey.h"
#include "lib/http/request.h"
#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/fm/mutations_kit.h"
#include "httpapi/handlers/fm/services.h"
#include "httpapi/handlers/fm/upload_kit.h"
#include "httpapi/handlers/kit/answers.h"
#include "files/callerfs/files.h"
#include "files/callerfs/reach.h"
#include "files/callerfs/session.h"

namespace tavmo::handlers::fm {

namespace {

constexpr std::string_view kSavedMime = "text/plain; charset=utf-8";
// A new file saved as bytes: written in an encoding the editor chose.
constexpr std::string_view kSavedBytesMime = "text/plain";

struct saveTextReq {
  std::string path;
  // The bytes to write: "content" as UTF-8, or "content_base64" decoded
  // (a file kept in its own encoding, such as UTF-16 or a code page).
  std::string content;
  bool bytes = false;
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
  std::string encoded;
  if (j.is_discarded() || !j.is_object() || !text("path", req.path) || !text("content", req.content) ||
      !text("base_etag", req.base_etag) || !text("content_base64", encoded)) {
    kit::WriteBadJSON(w, r);
    return std::nullopt;
  }
  if (j.contains("content_base64") && !j["content_base64"].is_null()) {
    if (j.contains("content") && !j["content"].is_null()) {
      kit::WriteErrorText(w, 400, "content and content_base64 are exclusive");
      return std::nullopt;
    }
    auto decoded = base::Base64Decode(encoded);
    if (!decoded) {
      kit::WriteErrorText(w, 400, "content_base64 is not base64");
      return std::nullopt;
    }
    req.content = std::move(*decoded);
    req.bytes = true;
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

// A quota refusal in the save's words.
void quotaRefused(http::ResponseWriter& w, const base::Error& err) {
  if (quota::IsFileTooLarge(err))
    kit::WriteJSON(w, 413, nlohmann::ordered_json{{"code", "FILE_TOO_LARGE"}, {"error", err.message()}});
  else if (base::Is(err, quota::kErrExceeded))
    kit::WriteJSON(w, 413, nlohmann::ordered_json{{"error", "quota exceeded"}, {"code", "QUOTA_EXCEEDED"}});
  else
    kit::WriteErrorText(w, 500, err.message());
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

  const std::string dbPath = kit::NormalizeDBPath(rel);
  std::optional<model::Node> node;
  if (auto n = M->Store->GetNodeByPath(ctx, st->ID, pathkey::Hash(st->ID, dbPath)); n && !n->DeletedAt)
    node = std::move(*n);
  if (!editkind::TextEditable(rel) && !catalogueSaysText(node)) {
    kit::WriteErrorText(w, 415, "extension not allowed for save-text");
    return;
  }

  // A save from a copy older than what is stored (changed or removed since
  // the editor read it) would lose the newer bytes: refused, nothing written.
  if (!req->base_etag.empty()) {
    auto drv = M->StorageResolver(st->ID);
    auto now = drv && *drv ? (*drv)->Stat(ctx, rel) : base::Result<storage::Object>(base::Fail(storage::ErrNotFound));
    if (!now || ContentETag(*now) != req->base_etag) {
      kit::WriteError(w, r, 409, "changed_since_opened");
      return;
    }
  }

  // The caller's file system judges the save (the right to create or
  // change the file, its name, the encryption policy, the quota for the
  // net growth), keeps the file it replaces as a version, and writes the
  // row, the index entry, the event and the announcement; once the bytes
  // are written the save stands, whatever becomes of the request.
  auto fs = WriteSession(*M, writehook::WithWriteMeta(ctx, {{"editor", true}}), st->Name, true);
  if (!fs) {
    kit::WriteErrorText(w, 403, "insufficient permission");
    return;
  }
  const int64_t size = static_cast<int64_t>(req->content.size());
  base::StringReader body(req->content);
  callerfs::PutOptions o;
  // Folders the path names that are not there are made, as they always were.
  o.MakeParents = true;
  o.Mime = node && !node->Mime.empty() ? node->Mime : std::string(req->bytes ? kSavedBytesMime : kSavedMime);
  o.Saved = true;
  auto saved = fs->files().Put(rel, body, size, o);
  if (!saved) {
    const base::Error& err = saved.error();
    if (callerfs::FaultOf(err) == callerfs::Fault::kQuota) return quotaRefused(w, err);
    if (WriteLayerRefusal(*M, w, r, *st, rel, err)) return;
    if (callerfs::FaultOf(err) == callerfs::Fault::kNotFound) {
      kit::WriteErrorText(w, 404, "not found");
      return;
    }
    kit::WriteDriverErr(w, r, "write", err);
    return;
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"size", size}});
}

void RegisterSaveText(routes::HandlerSet& set, std::shared_ptr<Manager> m) {
  auto h = std::make_shared<SaveText>();
  h->M = std::move(m);
  set.Set("SaveText.Save", [h](http::ResponseWriter& w, http::Request& r) { h->Save(w, r); });
}

}  // namespace tavmo::handlers::fm
