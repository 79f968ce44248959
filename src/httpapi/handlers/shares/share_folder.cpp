// The folder road of share links: the server-rendered folder view, single
// files below a shared folder (and their thumbnails), and the folder as
// one zip: cached with a wait page, waited for, or streamed.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "backends/storage/storage.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
#include "content/filebody/filebody.h"
#include "content/sharezip/cache.h"
#include "content/sharezip/collect.h"
#include "content/thumb/pipeline.h"
#include "content/zipstream/zipstream.h"
#include "edge/basepath/basepath.h"
#include "edge/httpx/httpx.h"
#include "edge/srvtext/srvtext.h"
#include "kit/leafname/leafname.h"
#include "kit/pathkey/pathkey.h"
#include "kit/syspath/syspath.h"
#include "lib/http/answers.h"
#include "lib/http/content.h"
#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answer_out.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/handlers/shares/share_handler.h"

namespace tavmo::handlers::shares {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIncompleteList = "_TAVMO-INCOMPLETE.txt";
constexpr int64_t kThumbOnRequestMax = 67108864;

// dd.mm.yyyy hh:mm in the time the storage reported.
std::string folderDate(base::Time t) {
  if (base::IsZero(t)) return "";
  std::time_t secs = static_cast<std::time_t>(base::UnixSeconds(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:02d}.{:02d}.{:04d} {:02d}:{:02d}", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900, tm.tm_hour,
                     tm.tm_min);
}

std::string pinQuery(std::string_view pin) {
  return pin.empty() ? std::string() : "&pin=" + base::QueryEscape(pin);
}

std::string joinShareRel(std::string_view folder, std::string_view rel) {
  std::string f(base::Trim(folder, "/"));
  if (rel.empty()) return f;
  return f.empty() ? std::string(rel) : f + "/" + std::string(rel);
}

}  // namespace

std::optional<std::string> cleanShareRel(std::string_view text) {
  std::string_view t = base::Trim(text, "/");
  if (t.empty()) return std::string();
  std::string clean = base::CleanPath(t);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return std::nullopt;
  for (const auto& seg : base::Split(clean, "/")) {
    if (seg == ".." || syspath::IsName(seg)) return std::nullopt;
  }
  return clean;
}

std::string escapePathSegments(std::string_view path) {
  if (path.empty()) return "";
  std::string out;
  bool first = true;
  for (const auto& seg : base::Split(path, "/")) {
    if (!first) out += "/";
    first = false;
    out += base::PathEscape(seg);
  }
  return out;
}

void Share::renderFolderBrowse(const base::Context& ctx, http::ResponseWriter& w, const http::Request& r,
                               storage::Driver& drv, const model::Node& folder, const model::Share& link,
                               std::string_view pin) const {
  auto rel = cleanShareRel(r.QueryValue("dir"));
  if (!rel) return renderErrorPage(w, r, 404, "folder");
  if (!InSharedFolder(ctx, drv, folder.Path, joinShareRel(folder.Path, *rel))) return renderErrorPage(w, r, 404, "folder");
  auto listed = drv.List(ctx, joinShareRel(folder.Path, *rel));
  if (!listed) return renderErrorPage(w, r, 404, "folder");
  MemberFilter keep = LinkMembers(ctx, ACL, Store, link, folder.StorageID);
  std::vector<share::FolderEntry> entries;
  for (const auto& o : *listed) {
    if (syspath::IsName(o.Name)) continue;
    std::string entryRel = rel->empty() ? o.Name : *rel + "/" + o.Name;
    bool dir = o.Kind == storage::KindDir;
    if (o.Kind == storage::KindSymlink) continue;  // a link that opens nothing
    if (!InSharedFolder(ctx, drv, folder.Path, joinShareRel(folder.Path, entryRel))) continue;
    if (!dir && keep && !keep(joinShareRel(folder.Path, entryRel))) continue;
    entries.push_back({o.Name, entryRel, share::ClassifyEntry(o.Name, dir), o.Size, o.Mtime});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const share::FolderEntry& a, const share::FolderEntry& b) {
    bool ad = a.Kind == "dir", bd = b.Kind == "dir";
    if (ad != bd) return ad;
    return base::ToLower(a.Name) < base::ToLower(b.Name);
  });

  kit::PublicPage p = kit::PublicPageLang(Branding.get(), r, DefaultLocale);
  std::string pq = pinQuery(pin);
  std::string base = shareURLPath(r, link.Token);
  int64_t folders = 0, files = 0, pictures = 0;
  for (const auto& e : entries) {
    if (e.Kind == "dir") {
      folders++;
    } else {
      files++;
      if (e.Kind == "image" || e.Kind == "video") pictures++;
    }
  }
  bool gallery = pictures > 0 && pictures * 10 >= files * 6;
  std::string up;
  if (!rel->empty()) {
    std::string parent = base::PathDir(*rel);
    if (parent == "." || parent == "/") parent.clear();
    if (!parent.empty()) {
      up = base + "?dir=" + base::QueryEscape(parent) + pq;
    } else {
      up = pin.empty() ? base : base + "?pin=" + base::QueryEscape(pin);
    }
  }
  nlohmann::json list = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json item{{"name", leafname::Visible(e.Name)}, {"kind", e.Kind}, {"url", ""},
                        {"size", ""},                         {"date", ""},    {"thumb", ""}};
    if (e.Kind == "dir") {
      item["url"] = base + "?dir=" + base::QueryEscape(e.RelPath) + pq;
    } else {
      std::string url = base + "/f/" + escapePathSegments(e.RelPath);
      if (!pin.empty()) url += "?pin=" + base::QueryEscape(pin);
      item["url"] = url;
      item["size"] = srvtext::Bytes(p.Lang, e.Size);
      item["date"] = folderDate(e.Mtime);
      if (gallery && e.Kind == "image") item["thumb"] = url + (url.find('?') != std::string::npos ? "&" : "?") + "thumb=1";
    }
    list.push_back(std::move(item));
  }
  std::string name = leafname::Visible(folder.Name);
  nlohmann::json vars = PublicPageVars(p);
  vars["folder"] = {{"name", name},
                    {"path", *rel},
                    {"up_url", up},
                    {"zip_url", base + "?zip=1" + pq},
                    {"gallery", gallery},
                    {"counts", srvtext::Plural(p.Lang, "server.public.folder_count", folders) + " · " +
                                   srvtext::Plural(p.Lang, "server.public.file_count", files)}};
  vars["entries"] = std::move(list);
  webapp::TemplateTarget t{link.TenantID, tenanturl::RequestHost(&r), false, p.Lang, false};
  WritePublicPage(w, r, pages(), t, "page.folder", 200, name + " - " + PublicPageText(p, "folder_title_suffix"), &vars,
                  nullptr);
}

void Share::HandleBrowseFile(http::ResponseWriter& w, http::Request& r) const {
  const base::Context& ctx = r.Context();
  std::string token = PathParam(r, "token");
  std::string pin = extractPIN(r);
  auto found = linkAt(ctx, Store.get(), token, model::ShareDoor);
  if (!found || found->IsExpired(base::Now()) ||
      !linkCreatorAllows(ctx, ACL.get(), Store.get(), *found, Tenants.MultiTenant) || found->IsApp()) {
    return http::Error(w, "not found", 404);
  }
  model::Share link = *found;
  if (!shareUnlocked(Service.get(), r, &link)) {
    if (CaptchaProtected && CaptchaProtected(ctx, "share_password")) {
      return http::Error(w, "this link's PIN is protected by a bot check: open the link in a browser", 422);
    }
    if (pin.empty()) return http::Error(w, "pin required", 401);
    if (auto ok = Service->CheckPIN(ctx, &link, pin); !ok) {
      if (base::Is(ok.error(), share::ErrTooManyPINs)) return http::Error(w, "pin locked, try again later", 429);
      return http::Error(w, "pin required", 401);
    }
  }
  auto node = Store->GetNode(ctx, link.NodeID);
  if (!node || node->Type != "dir") return http::Error(w, "not found", 404);
  auto rel = cleanShareRel(r.PathValue("*"));
  if (!rel || rel->empty()) return http::Error(w, "not found", 404);
  std::string full = joinShareRel(node->Path, *rel);
  if (syspath::Hidden(node->Path) || syspath::Hidden(full)) return http::Error(w, "not found", 404);
  MemberFilter keep = LinkMembers(ctx, ACL, Store, link, node->StorageID);
  if (keep && !keep(full)) return http::Error(w, "not found", 404);
  if (fm::LinkTargetUnavailable(ctx, Store.get(), node->StorageID, full)) return renderErrorPage(w, r, 409, "unavailable");
  auto drv = StorageResolver ? StorageResolver(node->StorageID) : base::Result<storage::DriverPtr>(base::Fail("none"));
  if (!drv || !*drv) return http::Error(w, "storage error", 500);
  if (!InSharedFolder(ctx, **drv, node->Path, full)) return http::Error(w, "not found", 404);
  if (!Body) return http::Error(w, "read error", 500);
  auto src = Body->Resolve(ctx, *drv, node->StorageID, full, nullptr);
  if (!src) return fm::StagingGoneText(w, src.error());
  auto obj = src->Stat(ctx);
  if (!obj || obj->Kind != storage::KindFile) return http::Error(w, "not found", 404);
  std::string kind = share::ClassifyEntry(obj->Name, false);
  bool thumb = r.QueryValue("thumb") == "1";
  if (thumb && kind != "image") return http::Error(w, "no thumb", 404);
  if (thumb && serveSharedThumb(w, r, node->StorageID, full, obj->Size)) return;
  bool slot = false;
  if (!thumb) {
    // A copy the client holds already takes no download of the limit.
    w.Header().Set("ETag", fm::ContentETag(*obj));
    if (http::AnswerReadPreconditions(w, r, obj->Mtime)) return;
    if (auto claimed = Service->ReserveDownload(ctx, link.ID); !claimed || !*claimed) {
      return http::Error(w, "download limit reached", 410);
    }
    slot = true;
  }
  auto body = src->Open(ctx);
  if (!body) {
    if (slot) (void)Service->ReleaseDownload(base::WithoutCancel(ctx), link.ID);
    return fm::StagingGoneText(w, body.error());
  }
  std::string disposition =
      kind == "image" || kind == "video" || r.QueryValue("inline") == "1" ? "inline" : "attachment";
  httpx::ProtectServedFile(w.Header(), share::MimeForName(obj->Name));
  w.Header().Set("Content-Disposition", httpx::ContentDisposition(disposition, obj->Name));
  if (obj->Size > 0) w.Header().Set("Content-Length", std::to_string(obj->Size));
  if (thumb) w.Header().Set("Cache-Control", "private, max-age=3600");
  w.WriteHeader(200);
  kit::AnswerOut out(w);
  (void)base::Copy(ctx, out, **body);
  (void)(*body)->Close();
}

void Share::renderAppPage(http::ResponseWriter& w, const http::Request& r, std::string_view token,
                          const model::Share& link) const {
  const base::Context& ctx = r.Context();
  if (!linkCreator(ctx, Store.get(), &link).second) return renderErrorPage(w, r, 404, "notfound");
  kit::PublicPage p = kit::PublicPageLang(Branding.get(), r, DefaultLocale);
  std::string title = link.Subject;
  std::vector<kit::FileRef> files = kit::ExposedFiles(link);
  if (!files.empty() && !appLinkCopiesServed(ctx, ACL.get(), Store.get(), link)) files.clear();
  if (title.empty() && Apps) {
    if (auto t = Apps->PageTitle(ctx, link)) title = kit::TextGet(*t, p.Lang);
  }
  if (title.empty()) title = PublicPageText(p, "app_heading");
  nlohmann::json list = nlohmann::json::array();
  for (const kit::FileRef& f : files) {
    list.push_back({{"name", leafname::Visible(f.Name)},
                    {"url", basepath::Path(ctx, "/api/public/s/" + base::PathEscape(token) + "/file/" +
                                                    base::PathEscape(f.Ref)) +
                                "?download=1"}});
  }
  nlohmann::json vars = PublicPageVars(p);
  vars["app"] = {{"title", title}};
  vars["files"] = std::move(list);
  w.Header().Set("Cache-Control", "no-store");
  webapp::TemplateTarget t{link.TenantID, tenanturl::RequestHost(&r), false, p.Lang, false};
  WritePublicPage(w, r, pages(), t, "page.app", 200, title, &vars, nullptr);
}

bool Share::serveSharedThumb(http::ResponseWriter& w, const http::Request& r, int64_t storage_id,
                             std::string_view path, int64_t size) const {
  if (!Thumbs || !Store || ThumbDir.empty()) return false;
  const base::Context& ctx = r.Context();
  auto node = Store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, "/" + std::string(base::Trim(path, "/"))));
  if (!node || node->Type != "file") return false;
  fs::path file = fs::path(ThumbDir) / fmt::format("{}.jpg", node->ID);
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) {
    if (size > kThumbOnRequestMax) return false;
    (void)Thumbs->GenerateThumb(ctx, *node);
    if (!fs::is_regular_file(file, ec)) return false;
  }
  auto f = base::File::Open(file);
  if (!f) return false;
  w.Header().Set("Content-Type", "image/jpeg");
  w.Header().Set("Cache-Control", "private, max-age=86400");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  kit::AnswerOut out(w);
  (void)base::Copy(ctx, out, **f);
  (void)(*f)->Close();
  return true;
}

void Share::serveFolderZip(const base::Context& ctx, http::ResponseWriter& w, const http::Request& r,
                           const storage::DriverPtr& drv, const model::Node& folder, const model::Share& link,
                           const MemberFilter& members, std::string_view pin) const {
  std::string mode = r.QueryValue("zip");
  MemberFilter keep = InsideFolder(members, drv, folder.Path);
  auto stream = [&] {
    if (!claimDownload(w, r, link.ID)) return;
    (void)streamFolderZip(ctx, w, *drv, folder.StorageID, folder.Path, folder.Name, keep);
  };
  auto serveCached = [&](const fs::path& archive) {
    if (!claimDownload(w, r, link.ID)) return;
    if (!serveZipFile(w, archive, folder.Name)) {
      // Gone between the look and the open: give the slot back and stream.
      (void)Service->ReleaseDownload(base::WithoutCancel(ctx), link.ID);
      if (claimDownload(w, r, link.ID)) (void)streamFolderZip(ctx, w, *drv, folder.StorageID, folder.Path, folder.Name, keep);
    }
  };
  if (!ZipCache || !ZipCache->Enabled()) return stream();
  auto plan = ZipCache->Plan(ctx, *drv, folder.Path, folder.ID, keep);
  if (!plan) return stream();
  if (mode == "status") {
    nlohmann::json j{{"ready", true}, {"percent", 100}};
    if (!ZipCache->Cached(plan->archive)) {
      auto gen = ZipCache->StartOrGet(plan->archive, plan->files, folder.ID, drv);
      if (!ZipCache->Cached(plan->archive)) j = {{"ready", false}, {"percent", gen->Percent()}};
    }
    w.Header().Set("Cache-Control", "no-store");
    return kit::WriteJSON(w, 200, j);
  }
  if (ZipCache->Cached(plan->archive)) return serveCached(plan->archive);
  auto gen = ZipCache->StartOrGet(plan->archive, plan->files, folder.ID, drv);
  if (mode != "wait") return renderZipWaitPage(w, r, &link, folder.Name, pin);
  (void)gen->Wait(ctx);
  if (ctx.Done()) return;
  if (ZipCache->Cached(plan->archive)) return serveCached(plan->archive);
  stream();
}

base::Status Share::streamFolderZip(const base::Context& ctx, http::ResponseWriter& w, storage::Driver& drv,
                                    int64_t storage_id, std::string_view folder, std::string_view name,
                                    const MemberFilter& keep) const {
  auto files = TRY(sharezip::CollectFiles(ctx, drv, folder));
  if (keep) std::erase_if(files, [&](const sharezip::File& f) { return !keep(f.Path); });
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", httpx::ContentDisposition("attachment", std::string(name) + ".zip"));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  std::vector<zipstream::Member> members;
  members.reserve(files.size());
  auto driver = StorageResolver(storage_id);
  for (const auto& f : files) {
    zipstream::Member m;
    m.Name = f.Rel;
    m.Size = f.Size;
    m.Mtime = f.Mtime;
    m.Open = [this, driver, storage_id,
              path = f.Path](const base::Context& c) -> base::Result<std::unique_ptr<base::ReadCloser>> {
      if (!Body || !driver) return base::Fail("read error");
      auto src = TRY(Body->Resolve(c, *driver, storage_id, path, nullptr));
      return src.Open(c);
    };
    members.push_back(std::move(m));
  }
  zipstream::Options o;
  o.flush = kit::Flusher(w);
  o.manifest = std::string(kIncompleteList);
  kit::AnswerOut out(w);
  auto [skips, st] = zipstream::Write(ctx, out, members, o);
  for (const auto& s : skips) {
    base::DefaultLogger().Warn("folder share archive: member left out",
                               {{"entry", s.Name}, {"partial", s.Partial}, {"err", s.Err}});
  }
  return st;
}

base::Status Share::serveZipFile(http::ResponseWriter& w, const fs::path& archive, std::string_view name) const {
  auto f = base::File::Open(archive);
  if (!f) return base::Fail(base::Wrap(f.error(), "share: cached zip could not be opened"));
  auto size = (*f)->Size();
  if (!size) return base::Fail(base::Wrap(size.error(), "share: cached zip could not be opened"));
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", httpx::ContentDisposition("attachment", std::string(name) + ".zip"));
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Length", std::to_string(*size));
  w.WriteHeader(200);
  kit::AnswerOut out(w);
  (void)base::Copy(base::Context(), out, **f);
  (void)(*f)->Close();
  return base::Ok();
}

void Share::renderZipWaitPage(http::ResponseWriter& w, const http::Request& r, const model::Share* link,
                              std::string_view name, std::string_view pin) const {
  kit::PublicPage p = kit::PublicPageLang(Branding.get(), r, DefaultLocale);
  nlohmann::json vars = PublicPageVars(p);
  vars["folder"] = {{"name", leafname::Visible(name)}};
  vars["zip"] = {{"url", "?zip=wait"}};
  pageInline inl;
  inl.Script = "(function(){var q=" + nlohmann::json(pinQuery(pin)).dump(-1, ' ', true) +
               ";var dl=document.getElementById('dl');if(dl){dl.href='?zip=wait'+q;}"
               "function poll(){fetch('?zip=status'+q,{headers:{'Accept':'application/json'}})"
               ".then(function(r){if(!r.ok){throw new Error(r.status);}return r.json();})"
               ".then(function(s){var b=document.getElementById('bar');if(b){b.style.width=s.percent+'%';}"
               "var t=document.getElementById('pct');if(t){t.textContent=s.percent+'%';}"
               "if(s.ready){window.location.href='?zip=wait'+q;}else{setTimeout(poll,1000);}})"
               ".catch(function(){setTimeout(poll,2000);});}poll();})();";
  webapp::TemplateTarget t{link != nullptr ? link->TenantID : 0, tenanturl::RequestHost(&r), false, p.Lang, false};
  WritePublicPage(w, r, pages(), t, "page.zip_wait", 200, PublicPageText(p, "zip_title"), &vars, &inl);
}

}  // namespace tavmo::handlers::shares
