#include <nlohmann/json.hpp>

#include "backends/storage/storage.h"
#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
#include "content/filebody/filebody.h"
#include "edge/basepath/basepath.h"
#include "edge/httpx/httpx.h"
#include "kit/syspath/syspath.h"
#include "lib/http/answers.h"
#include "lib/http/content.h"
#include "lib/http/cookie.h"
#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answer_out.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/handlers/shares/share_handler.h"
#include "httpapi/tenanturl/tenanturl.h"

namespace tavmo::handlers::shares {

namespace {

constexpr int64_t kPinFormLimit = 64 * 1024;

std::string downloadHTMLAttr(std::string_view s) { return http::HTMLEscape(s); }

bool requestOverHTTPS(const http::Request& r) {
  return r.tls || base::EqualFold(base::TrimSpace(r.header.Get("X-Forwarded-Proto")), "https");
}

}  // namespace

std::string extractPIN(http::Request& r) {
  if (std::string q = r.QueryValue("pin"); !q.empty()) return q;
  if (std::string h = r.header.Get("X-Tavmo-Pin"); !h.empty()) return h;
  if (r.method != "POST") return "";
  std::string type = base::ToLower(r.header.Get("Content-Type"));
  if (type.find("application/x-www-form-urlencoded") == std::string::npos) return "";
  auto body = http::ReadBody(r, kPinFormLimit);
  if (!body) return "";
  return base::ParseQueryLenient(*body).Get("pin");
}

std::string shareURLPath(const http::Request& r, std::string_view token) {
  return basepath::Path(r.Context(), base::CleanPath("/s/" + std::string(token)));
}

bool redirectableDownload(std::string_view address) {
  auto u = base::ParseURL(address);
  return u && u->scheme == "https" && !u->host.empty() && !u->has_user;
}

base::Result<std::string> presignShareDownload(const base::Context& ctx, storage::Driver& drv,
                                               storage::Presigner& presigner, const model::Node& node,
                                               std::string_view disposition) {
  constexpr auto validity = std::chrono::minutes(5);
  if (auto* as = storage::As<storage::DispositionPresigner>(drv))
    return as->PresignDownloadAs(ctx, node.Path, validity, httpx::ContentDisposition(disposition, node.Name));
  return presigner.PresignDownload(ctx, node.Path, validity);
}

webapp::PageRenderer* Share::pages() const {
  static const std::shared_ptr<webapp::PageRenderer> builtin = NewDefaultPages(nullptr);
  return Templates ? Templates.get() : builtin.get();
}

nlohmann::json PublicPageVars(const kit::PublicPage& p) {
  nlohmann::json texts = nlohmann::json::object();
  for (const auto& [k, v] : p.Texts) texts[k] = v;
  return nlohmann::json{{"texts", texts},
                        {"chrome", {{"head", p.Chrome.Head}, {"brand", p.Chrome.BrandBlock}, {"footer", p.Footer}}}};
}

std::string PublicPageText(const kit::PublicPage& p, const std::string& key) {
  auto it = p.Texts.find(key);
  return it == p.Texts.end() ? key : it->second;
}

void RenderPublicError(http::ResponseWriter& w, const http::Request& r, webapp::PageRenderer* pages,
                       webapp::BrandingSource* branding, std::string_view default_locale, int status,
                       std::string_view key) {
  kit::PublicPage p = kit::PublicPageLang(branding, r, default_locale);
  nlohmann::json vars = PublicPageVars(p);
  std::string k(key);
  std::string title = PublicPageText(p, "err_" + k + "_title");
  vars["error"] = {{"code", status}, {"key", k}, {"title", title}, {"body", PublicPageText(p, "err_" + k + "_body")}};
  webapp::TemplateTarget t{0, tenanturl::RequestHost(&r), true, p.Lang, false};
  WritePublicPage(w, r, pages, t, "page.error", status, title, &vars, nullptr);
}

void renderPINPage(http::ResponseWriter& w, const http::Request& r, webapp::PageRenderer* pages,
                   webapp::BrandingSource* branding, std::string_view default_locale, int64_t tenant,
                   std::string_view action, std::string_view kind, std::string_view error_key) {
  kit::PublicPage p = kit::PublicPageLang(branding, r, default_locale);
  nlohmann::json vars = PublicPageVars(p);
  vars["form"] = {{"action", std::string(action)},
                  {"error", error_key.empty() ? std::string() : PublicPageText(p, std::string(error_key))}};
  vars["link"] = {{"kind", std::string(kind)}};
  webapp::TemplateTarget t{tenant, tenanturl::RequestHost(&r), false, p.Lang, false};
  WritePublicPage(w, r, pages, t, "page.pin", error_key.empty() ? 200 : 401, PublicPageText(p, "pin_title"), &vars,
                  nullptr);
}

void Share::renderPINForm(http::ResponseWriter& w, const http::Request& r, const model::Share& link,
                          std::string_view token, std::string_view error_key) const {
  renderPINPage(w, r, pages(), Branding.get(), DefaultLocale, link.TenantID, shareURLPath(r, token), "share",
                error_key);
}

void Share::renderUnlockedPage(http::ResponseWriter& w, const http::Request& r, const model::Share& link,
                               std::string_view token, std::string_view pin) const {
  kit::PublicPage p = kit::PublicPageLang(Branding.get(), r, DefaultLocale);
  nlohmann::json vars = PublicPageVars(p);
  pageInline inl;
  inl.HTML = "<form id=\"tavmo-unlock\" method=\"post\" action=\"" +
             downloadHTMLAttr(shareURLPath(r, token) + "?confirmed=1") +
             "\" hidden><input type=\"hidden\" name=\"pin\" value=\"" + downloadHTMLAttr(pin) + "\"></form>";
  inl.Script =
      "window.addEventListener('load',function(){setTimeout(function(){document.getElementById('tavmo-unlock')."
      "submit();},700);});";
  webapp::TemplateTarget t{link.TenantID, tenanturl::RequestHost(&r), false, p.Lang, false};
  WritePublicPage(w, r, pages(), t, "page.unlocked", 200, PublicPageText(p, "unlocked_title"), &vars, &inl);
}

void Share::renderErrorPage(http::ResponseWriter& w, const http::Request& r, int status, std::string_view key) const {
  RenderPublicError(w, r, pages(), Branding.get(), DefaultLocale, status, key);
}

bool Share::claimDownload(http::ResponseWriter& w, const http::Request& r, int64_t link_id) const {
  auto claimed = Service->ReserveDownload(r.Context(), link_id);
  if (claimed && *claimed) return true;
  renderErrorPage(w, r, 404, "expired");
  return false;
}

void Share::setUnlockCookie(http::ResponseWriter& w, const http::Request& r, std::string_view token) const {
  http::Cookie c;
  c.name = share::UnlockCookieName(token);
  c.value = Service->MintUnlock(token);
  c.path = basepath::CookiePath(r.Context());
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  c.secure = requestOverHTTPS(r);
  c.max_age = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(share::kUnlockLifetime).count());
  http::SetCookie(w.Header(), c);
}

void Share::HandleDownload(http::ResponseWriter& w, http::Request& r) const {
  if (wantsPublicShell(r, Shell)) {
    http::Request shelled = withShellPage(r, Store.get(), ACL.get(), Tenants.MultiTenant, DefaultLocale, "share");
    Shell(w, shelled);
    return;
  }
  const base::Context& ctx = r.Context();
  std::string token = PathParam(r, "token");
  std::string pin = extractPIN(r);
  auto found = linkAt(ctx, Store.get(), token, model::ShareDoor);
  if (!found) return renderErrorPage(w, r, 404, "notfound");
  model::Share link = *found;
  if (link.IsExpired(base::Now())) return renderErrorPage(w, r, 404, "expired");
  if (!linkCreatorAllows(ctx, ACL.get(), Store.get(), link, Tenants.MultiTenant))
    return renderErrorPage(w, r, 404, "notfound");
  bool unlocked = shareUnlocked(Service.get(), r, &link);
  if (!unlocked && CaptchaProtected && CaptchaProtected(ctx, "share_password"))
    return renderErrorPage(w, r, 422, "captcha_js");
  if (!unlocked && pin.empty()) return renderPINForm(w, r, link, token, "");
  if (!link.PinHash.empty() && !pin.empty()) {
    auto st = Service->CheckPIN(ctx, &link, pin);
    if (!st) {
      return renderPINForm(w, r, link, token,
                           base::Is(st.error(), share::ErrTooManyPINs) ? "pin_locked" : "pin_wrong");
    }
    setUnlockCookie(w, r, link.Token);
  }
  if (!link.PinHash.empty() && !link.IsApp() && r.QueryValue("confirmed") != "1" && r.method == "POST")
    return renderUnlockedPage(w, r, link, token, pin);
  if (link.IsApp()) return renderAppPage(w, r, token, link);
  auto node = Store->GetNode(ctx, link.NodeID);
  if (!node) return http::Error(w, "node missing", 404);
  if (syspath::Hidden(node->Path)) return renderErrorPage(w, r, 404, "notfound");
  if (fm::LinkTargetUnavailable(ctx, Store.get(), node->StorageID, node->Path))
    return renderErrorPage(w, r, 409, "unavailable");
  auto drv = StorageResolver ? StorageResolver(node->StorageID) : base::Result<storage::DriverPtr>(base::Fail("none"));
  if (!drv || !*drv) return http::Error(w, "storage error", 500);
  if (node->Type == "dir") {
    if (!r.QueryValue("zip").empty()) {
      return serveFolderZip(ctx, w, r, *drv, *node, link, LinkMembers(ctx, ACL, Store, link, node->StorageID), pin);
    }
    return renderFolderBrowse(ctx, w, r, **drv, *node, link, pin);
  }
  if (!Body) return http::Error(w, "read error", 500);
  auto src = Body->Resolve(ctx, *drv, node->StorageID, node->Path, &*node);
  if (!src) return fm::StagingGoneText(w, src.error());
  // A copy the client holds already is answered 304 without taking a
  // download of the link's limit.
  if (auto obj = src->Stat(ctx); obj && obj->Kind == storage::KindFile) {
    w.Header().Set("ETag", fm::ContentETag(*obj));
    if (http::AnswerReadPreconditions(w, r, obj->Mtime)) return;
  }
  if (!claimDownload(w, r, link.ID)) return;
  std::string disposition = r.QueryValue("inline") == "1" ? "inline" : "attachment";
  auto* presigner = storage::As<storage::Presigner>(*drv);
  if (presigner != nullptr && storage::ComputeCapabilities(**drv).Presign && !src->Staged) {
    auto url = presignShareDownload(ctx, **drv, *presigner, *node, disposition);
    if (url && redirectableDownload(*url)) {
      w.Header().Set("X-Robots-Tag", "noindex, nofollow");
      return http::Redirect(w, r, *url, 302);
    }
  }
  auto body = src->Open(ctx);
  if (!body) {
    (void)Service->ReleaseDownload(base::WithoutCancel(ctx), link.ID);
    return fm::StagingGoneText(w, body.error());
  }
  httpx::ProtectServedFile(w.Header(), node->Mime.empty() ? std::string("application/octet-stream") : node->Mime);
  w.Header().Set("Content-Disposition", httpx::ContentDisposition(disposition, node->Name));
  w.Header().Set("X-Robots-Tag", "noindex, nofollow");
  fm::DeclareBodyLength(ctx, w, *src, &*node);
  w.WriteHeader(200);
  kit::AnswerOut out(w);
  (void)base::Copy(ctx, out, **body);
  (void)(*body)->Close();
}

void Share::HandleFolderPage(http::ResponseWriter& w, http::Request& r) const {
  if (wantsPublicShell(r, Shell)) {
    http::Request shelled = withShellPage(r, Store.get(), ACL.get(), Tenants.MultiTenant, DefaultLocale, "share");
    Shell(w, shelled);
    return;
  }
  std::string token = PathParam(r, "token");
  // A path that climbs out or names a system folder opens the share's top.
  auto rel = cleanShareRel(r.PathValue("*"));
  std::string target = "/s/" + base::PathEscape(token);
  if (rel && !rel->empty()) target += "?dir=" + base::QueryEscape(*rel);
  http::Redirect(w, r, basepath::Path(r.Context(), target), 302);
}

}  // namespace tavmo::handlers::shares
