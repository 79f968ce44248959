#include "httpapi/handlers/fm/content_stream.h"

#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "signin/auth/user.h"
#include "base/log.h"
#include "base/strings.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "edge/httpx/httpx.h"
#include "kit/leafname/leafname.h"
#include "access/linkscope/linkscope.h"
#include "catalogue/db/store.h"
#include "lib/http/answers.h"
#include "lib/http/content.h"
#include "edge/srvtext/srvtext.h"
#include "kit/syspath/syspath.h"

namespace tavmo::handlers::fm {

namespace {

void contentCopy(const base::Context& ctx, http::ResponseWriter& w, base::Reader& body) {
  struct sink final : base::Writer {
    http::ResponseWriter& w;
    explicit sink(http::ResponseWriter& ww) : w(ww) {}
    base::Status Write(std::string_view d) override { return w.Write(d); }
  } out(w);
  (void)base::Copy(ctx, out, body);
}

// The type served for a body: by extension, else declared, else octets.
std::string contentServedType(std::string_view by_ext, std::string_view declared) {
  if (!by_ext.empty()) return std::string(by_ext);
  if (!base::TrimSpace(declared).empty()) return std::string(base::TrimSpace(declared));
  return "application/octet-stream";
}

}  // namespace

bool wantsHTML(const http::Request& r) {
  if (r.header.Has("X-Requested-With")) return false;
  std::string accept = r.header.Get("Accept");
  return base::Contains(accept, "text/html") && !base::Contains(accept, "application/json");
}

bool acceptsPrepare(const http::Request& r) {
  std::string v(base::TrimSpace(r.header.Get("X-Tavmo-Accept-Prepare")));
  return v == "1" || base::EqualFold(v, "true");
}

void writeCacheStatus(http::ResponseWriter& w, const std::optional<filebody::Prep>& state) {
  if (!state) {
    kit::WriteJSON(w, 200, nlohmann::json{{"state", "ready"}, {"ready", true}, {"percent", 100}});
  } else if (state->Ready) {
    kit::WriteJSON(w, 200, nlohmann::json{{"state", "ready"}, {"ready", true}, {"percent", 100}, {"size", state->Size}});
  } else {
    kit::WriteJSON(w, 200, nlohmann::json{{"state", "preparing"}, {"ready", false}, {"percent", state->Percent},
                                     {"size", state->Size}});
  }
}

void writeCachePreparing(http::ResponseWriter& w, const http::Request& r, PageRenderer* pages,
                         std::string_view name, const filebody::Prep& state) {
  if (wantsHTML(r) && pages != nullptr) {
    renderCacheWaitPage(w, r, pages, name, state);
    return;
  }
  w.Header().Set("Retry-After", "2");
  kit::WriteJSON(w, 202, nlohmann::json{{"state", "preparing"}, {"ready", false}, {"percent", state.Percent},
                                   {"size", state.Size}, {"name", std::string(name)}});
}

void renderCacheWaitPage(http::ResponseWriter& w, const http::Request& r, PageRenderer* pages,
                         std::string_view name, const filebody::Prep& state) {
  std::string lang = srvtext::Resolve(r.QueryValue("lang"));
  if (lang.empty()) lang = srvtext::FromAcceptLanguage(r.header.Get("Accept-Language"));
  if (lang.empty()) lang = srvtext::Pick({});
  std::string title = srvtext::Text(lang, "server.public.cache_title");
  auto q = r.Query();
  q.Set("cache", "status");
  std::string poll = r.url.path + "?" + q.Encode();
  std::string script =
      "(function(){var u=" + kit::EncodeJSON(nlohmann::json(poll)) +
      ";function step(){fetch(u,{credentials:'same-origin',headers:{'Accept':'application/json'}})"
      ".then(function(r){return r.json();}).then(function(s){var p=(s&&s.percent)||0;"
      "var b=document.getElementById('bar');if(b)b.style.width=p+'%';"
      "var t=document.getElementById('pct');if(t)t.textContent='%'+p;"
      "if(s&&s.ready){location.reload();}else{setTimeout(step,1500);}})"
      ".catch(function(){setTimeout(step,3000);});}setTimeout(step,800);})();";
  w.Header().Set("Cache-Control", "no-store");
  nlohmann::json data{{"file", {{"name", leafname::Visible(name)}, {"percent", state.Percent}}}};
  if (auto st = pages->WritePublicPage(w, r, 202, "page.cache_wait", title, data, script); !st) {
    kit::WriteErrorText(w, 500, st.error().message());
  }
}

void DeclareBodyLength(const base::Context& ctx, http::ResponseWriter& w, filebody::Source& src,
                       const model::Node* node) {
  auto obj = src.Stat(ctx);
  if (!obj) {
    base::DefaultLogger().Debug("serving without a declared length: the storage could not describe the object",
                      {{"err", obj.error()}});
    return;
  }
  if (node != nullptr && node->Size > 0 && node->Size != obj->Size) {
    base::DefaultLogger().Warn("the catalogue's size for this file disagrees with the storage",
                     {{"node", node->ID}, {"storage", node->StorageID}, {"catalogue", node->Size},
                      {"storage_size", obj->Size}});
  }
  if (obj->Size > 0) w.Header().Set("Content-Length", std::to_string(obj->Size));
}

// ---- Manager ---------------------------------------------------------------------------

void Manager::streamBody(http::ResponseWriter& w, http::Request& r, const model::Storage& st, std::string path,
                         bool download, bool linked) {
  const base::Context& ctx = r.Context();
  if (!StorageResolver) {
    kit::WriteErrorText(w, 503, "storage offline");
    return;
  }
  if (path.starts_with("/")) path.erase(0, 1);
  if (path.empty() || kit::PathHasDotDot(path)) {
    kit::WriteErrorText(w, 400, "bad path");
    return;
  }
  if (refuseUnavailable(w, r, Store.get(), &st, path)) return;
  if (!download) {
    if (!allowed(ctx, &st, path, kit::kLevelViewer)) {
      kit::WriteErrorText(w, 403, "forbidden");
      return;
    }
  } else if (!require(w, r, st, path, "files.download", "forbidden")) {
    return;
  }
  auto drv = StorageResolver(st.ID);
  if (!drv) {
    kit::WriteErrorText(w, 500, drv.error().message());
    return;
  }
  if (!Body) {
    kit::WriteErrorText(w, 503, "storage offline");
    return;
  }
  auto src = Body->Resolve(ctx, *drv, st.ID, path, nullptr);
  if (!src) {
    writeStagingGone(w, src.error());
    return;
  }
  auto obj = src->Stat(ctx);
  if (!obj) {
    if (base::Is(obj.error(), storage::ErrNotFound)) {
      kit::WriteErrorText(w, 404, "not found");
    } else if (!kit::WriteNameRefusal(w, r, obj.error())) {
      base::DefaultLogger().Warn("manager: stat for download", {{"path", path}, {"err", obj.error()}});
      kit::WriteErrorText(w, kit::MapDriverErr(&obj.error()), kit::ClientErrText(obj.error()));
    }
    return;
  }
  if (!linkscope::Opens(*obj)) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (obj->Kind == storage::KindDir) {
    kit::WriteErrorText(w, 400, "is a directory");
    return;
  }
  if (r.QueryValue("cache") == "status" && !linked) {
    writeCacheStatus(w, src->Status(ctx, *obj));
    return;
  }
  std::string name = base::PathBase(path);
  if (download && !linked && !r.header.Has("Range") && (wantsHTML(r) || acceptsPrepare(r))) {
    auto prep = src->Prepare(ctx, *obj);
    if (prep && !prep->Ready) {
      writeCachePreparing(w, r, Templates.get(), name, *prep);
      return;
    }
  }
  auto& h = w.Header();
  httpx::ProtectServedFile(h, contentServedType(MimeByExt(path), obj->Mime));
  if (download) h.Set("Content-Disposition", httpx::ContentDisposition("attachment", name));
  auto segs = syspath::Segments(path);
  bool drafts = !segs.empty() && segs.front() == syspath::kDrafts;
  h.Set("Cache-Control", linked || drafts ? "no-store" : "private, max-age=60");

  h.Set("ETag", ContentETag(*obj));
  if (src->CanRange() && obj->Size > 0) {
    h.Set("Accept-Ranges", "bytes");
    // A local body is read in place.
    if (auto lf = src->LocalFile(ctx); lf && *lf) {
      http::ServeContent(w, r, name, obj->Mtime, **lf, obj->Size);
      (void)(*lf)->Close();
      return;
    }
    kit::RangeSeeker seeker(ctx, *src, obj->Size);
    if (!r.header.Has("Range")) {
      auto whole = src->Open(ctx);
      if (!whole) {
        writeStagingGone(w, whole.error());
        return;
      }
      seeker.adopt(std::move(*whole));
    }
    http::ServeContent(w, r, name, obj->Mtime, seeker, obj->Size);
    return;
  }
  if (http::AnswerReadPreconditions(w, r, obj->Mtime)) return;
  auto body = src->Open(ctx);
  if (!body) {
    writeStagingGone(w, body.error());
    return;
  }
  h.Set("Accept-Ranges", "none");
  if (obj->Size > 0) h.Set("Content-Length", std::to_string(obj->Size));
  w.WriteHeader(200);
  contentCopy(ctx, w, **body);
  (void)(*body)->Close();
}

void Manager::ServeLinkedFile(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                              std::string_view path) {
  std::string p = base::CleanPath("/" + base::ReplaceAll(path, "\\", "/"));
  for (const auto& seg : base::Split(p, "/")) {
    if (seg == syspath::kThumbs || seg == syspath::kVersions || seg == syspath::kTrash || seg == syspath::kDrafts) {
      kit::WriteErrorText(w, 404, "not found");
      return;
    }
  }
  streamBody(w, r, st, std::string(path), true, true);
}

void Manager::PDF(http::ResponseWriter& w, http::Request& r) {
  if (MimeByExt(r.QueryValue("path")) != "application/pdf") {
    kit::WriteErrorText(w, 400, "only a PDF is previewed here");
    return;
  }
  http::Request copy = r;
  auto q = copy.Query();
  q.Set("action", "preview");
  q.Del("q");
  copy.url.raw_query = q.Encode();
  listVuefinder(w, copy, "preview");
}

void Manager::Read(http::ResponseWriter& w, http::Request& r) {
  const base::Context& ctx = r.Context();
  if (!StorageResolver) {
    kit::WriteErrorText(w, 503, "no storage resolver");
    return;
  }
  const auto* user = auth::UserFrom(ctx);
  if (user == nullptr) {
    kit::WriteErrorText(w, 401, "unauthorized");
    return;
  }
  std::optional<model::Node> node;
  int64_t sid = 0;
  std::string path, name, key, mime;
  int64_t size = 0;
  std::string idText = r.QueryValue("id");
  if (!idText.empty()) {
    auto id = ParseID(idText);
    if (!id) {
      kit::WriteErrorText(w, 400, "bad id");
      return;
    }
    auto n = Store->GetNode(ctx, *id);
    if (!n) {
      kit::WriteErrorText(w, 404, "not found");
      return;
    }
    node = std::move(*n);
    sid = node->StorageID;
    path = node->Path;
    name = node->Name;
    size = node->Size;
    mime = node->Mime;
    key = node->StorageKey.empty() ? node->Path : node->StorageKey;
  } else {
    auto s = ParseID(r.QueryValue("storage"));
    if (!s) {
      kit::WriteErrorText(w, 400, "missing id or storage+path");
      return;
    }
    sid = *s;
    path = r.QueryValue("path");
    if (path.empty()) {
      kit::WriteErrorText(w, 400, "missing path");
      return;
    }
    name = base::PathBase(path);
    key = path;
  }
  if (!kit::OwnsStorageQuiet(r, sid)) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (!RootAllows(ctx, Store.get(), sid, path) || syspath::SealedFor(path, user->ID) ||
      syspath::SealedFor(key, user->ID) || kit::PathHasDotDot(path) || kit::PathHasDotDot(key)) {
    kit::WriteErrorText(w, 404, "not found");
    return;
  }
  if (!allowedByID(ctx, sid, path, kit::kLevelViewer)) {
    kit::WriteErrorText(w, 403, "forbidden");
    return;
  }
  if (auto st = Store->GetStorage(ctx, sid)) {
    bool refused = node && !node->DeletedAt ? RefuseUnavailableNode(w, r, Store.get(), &*st, &*node)
                                            : refuseUnavailable(w, r, Store.get(), &*st, path);
    if (refused) return;
  }
  bool download = r.QueryValue("download") == "1";
  if (download) {
    kit::PermVerdict may = kit::ACLCanID(ctx, ACL.get(), Store.get(), sid, kit::CleanRel(path), "files.download");
    if (!may.ok) {
      if (!may.WritePerm(r, w)) kit::WriteErrorText(w, 403, "forbidden");
      return;
    }
  }
  auto drv = StorageResolver(sid);
  if (!drv) {
    kit::WriteErrorText(w, 500, "no driver: " + drv.error().message());
    return;
  }
  if (!Body) {
    kit::WriteErrorText(w, 503, "no storage resolver");
    return;
  }
  auto src = Body->Resolve(ctx, *drv, sid, key, node ? &*node : nullptr);
  if (!src) {
    writeStagingGone(w, src.error());
    return;
  }
  // The version read, which an editor hands back when it saves so that a
  // newer one is never overwritten unseen.
  auto stat = src->Stat(ctx);
  if (stat) {
    if (mime.empty()) mime = stat->Mime;
    if (size <= 0) size = stat->Size;
  }
  auto body = src->Open(ctx);
  if (!body) {
    if (base::Is(body.error(), storage::ErrNotFound)) {
      kit::WriteErrorText(w, 404, "not found");
    } else {
      writeStagingGone(w, body.error());
    }
    return;
  }
  auto& h = w.Header();
  httpx::ProtectServedFile(h, contentServedType("", mime));
  h.Set("Content-Disposition", httpx::ContentDisposition(download ? "attachment" : "inline", name));
  if (size > 0) h.Set("Content-Length", std::to_string(size));
  if (stat) h.Set("ETag", ContentETag(*stat));
  w.WriteHeader(200);
  contentCopy(ctx, w, **body);
  (void)(*body)->Close();
}

}  // namespace tavmo::handlers::fm
