#include "httpapi/handlers/shares/publicpage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/writegate/writegate.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
#include "content/templates/renderer.h"
#include "kit/pathkey/pathkey.h"
#include "edge/srvtext/srvtext.h"
#include "lib/http/answers.h"
#include "lib/http/cookie.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/write_gate.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/tenanturl/tenanturl.h"
#include "httpapi/webapp/branding_source.h"
#include "httpapi/webapp/template_pages.h"

namespace tavmo::handlers::shares {

namespace {

constexpr std::string_view kShellBypass[] = {"nojs", "zip", "confirmed", "pin", "inline", "download", "thumb"};

// The position of the last "</body>" of page, letters in any case.
size_t lastBodyClose(std::string_view page) {
  constexpr std::string_view tag = "</body>";
  if (page.size() < tag.size()) return std::string_view::npos;
  for (size_t i = page.size() - tag.size() + 1; i-- > 0;) {
    if (base::EqualFold(page.substr(i, tag.size()), tag)) return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::shared_ptr<webapp::PageRenderer> NewDefaultPages(std::shared_ptr<webapp::BrandingSource> source) {
  auto renderer = std::make_shared<templates::Renderer>();
  renderer->SetBrand(webapp::TemplateBrandHook(std::dynamic_pointer_cast<webapp::SettingsBrandingSource>(source)),
                     nullptr);
  return webapp::NewTemplatePages(std::move(renderer));
}

std::string PathParam(const http::Request& r, std::string_view name) { return r.PathValue(name); }

bool shareUnlocked(const share::Service* svc, const http::Request& r, const model::Share* link) {
  if (link == nullptr || link->PinHash.empty()) return true;
  if (svc == nullptr) return false;
  auto c = r.CookieNamed(share::UnlockCookieName(link->Token));
  if (!c) return false;
  return svc->VerifyUnlock(link->Token, c->value);
}

std::optional<model::Share> liveLink(const base::Context& ctx, db::Store* store, acl::Resolver* access,
                                     bool multi_tenant, std::string_view token, bool file_request) {
  auto link = linkAt(ctx, store, token, file_request ? model::DropDoor : model::ShareDoor);
  if (!link || link->IsExpired(base::Now())) return std::nullopt;
  if (!linkCreatorAllows(ctx, access, store, *link, multi_tenant)) return std::nullopt;
  return *link;
}

bool acceptsHTML(std::string_view accept) {
  for (const std::string& part : base::Split(accept, ",")) {
    std::string_view e = base::TrimSpace(part);
    if (auto semi = e.find(';'); semi != std::string_view::npos) e = base::TrimSpace(e.substr(0, semi));
    std::string low = base::ToLower(e);
    if (low == "text/html" || low == "application/xhtml+xml") return true;
  }
  return false;
}

bool wantsPublicShell(const http::Request& r, const http::Handler& shell) {
  if (!shell || r.method != "GET") return false;
  if (!base::TrimSpace(r.header.Get("X-Tavmo-Pin")).empty()) return false;
  base::Values q = r.Query();
  for (std::string_view k : kShellBypass)
    if (q.Has(k)) return false;
  return acceptsHTML(r.header.Get("Accept"));
}

http::Request withShellPage(const http::Request& r, db::Store* store, acl::Resolver* access, bool multi_tenant,
                            std::string_view default_lang, std::string_view kind) {
  webapp::ShellPage page;
  page.Kind = std::string(kind);
  page.Target.Lang = kit::PublicLocale(&r, default_lang);
  page.Target.Host = tenanturl::RequestHost(&r);
  auto link = liveLink(r.Context(), store, access, multi_tenant, PathParam(r, "token"), kind == "file_request");
  if (link) {
    page.Target.TenantID = link->TenantID;
  } else {
    page.Target.ByHost = true;
  }
  return r.WithContext(webapp::WithShellPage(r.Context(), std::move(page)));
}

std::string publicPageCSP(std::string_view nonce) {
  return "default-src 'none'; script-src 'nonce-" + std::string(nonce) +
         "'; style-src 'self' 'unsafe-inline' https:; img-src 'self' data: blob: https: http:; font-src 'self' data: "
         "https:; connect-src 'self'; form-action 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'";
}

void WritePublicPage(http::ResponseWriter& w, const http::Request& r, webapp::PageRenderer* renderer,
                     const webapp::TemplateTarget& target, std::string_view name, int status, std::string_view title,
                     const nlohmann::json* vars, const pageInline* inl) {
  nlohmann::json v = vars != nullptr && vars->is_object() ? *vars : nlohmann::json::object();
  v["page"] = {{"title", std::string(title)}};
  std::shared_ptr<webapp::PageRenderer> fallback;
  if (renderer == nullptr) {
    fallback = NewDefaultPages(nullptr);
    renderer = fallback.get();
  }
  auto page = renderer->Page(r.Context(), target, name, v);
  if (!page) {
    base::DefaultLogger().Error("templates: tavmo's own page did not render",
                                {{"template", std::string(name)}, {"err", page.error()}});
    http::Error(w, http::HTMLEscape(title), status);
    return;
  }
  std::string out = std::move(*page);
  std::string nonce = webapp::ShellNonce();
  if (inl != nullptr) {
    std::string block = inl->HTML + "<script nonce=\"" + nonce + "\">" + inl->Script + "</script>";
    size_t at = lastBodyClose(out);
    if (at == std::string::npos) out += block;
    else out.insert(at, block);
  }
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.Header().Set("Content-Security-Policy", publicPageCSP(nonce));
  w.Header().Set("X-Robots-Tag", "noindex, nofollow");
  w.WriteHeader(status);
  (void)w.Write(out);
}

std::optional<std::string> encryptedRootOf(const base::Context& ctx, db::Store* store, int64_t storage_id,
                                           std::string_view path) {
  if (store == nullptr) return std::nullopt;
  std::string rel = acl::CleanRel(path);
  // Every folder from the path itself up to the storage's top.
  std::vector<std::string> folders;
  for (std::string cur = rel;;) {
    folders.push_back(cur);
    if (cur.empty()) break;
    auto slash = cur.rfind('/');
    cur = slash == std::string::npos ? std::string() : cur.substr(0, slash);
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::string key = it->empty() ? "/.tavmo-e2e.json" : "/" + *it + "/.tavmo-e2e.json";
    auto n = store->GetNodeByPath(ctx, storage_id, pathkey::Hash(storage_id, key));
    if (n && n->Type == "file") return it->empty() ? std::string("/") : "/" + *it;
  }
  return std::nullopt;
}

base::Status PublicLinkRefusal(const base::Context& ctx, kit::ACLResolver* access, db::Store* store, int64_t storage_id,
                               std::string_view path, std::string_view permission) {
  std::string rel = acl::CleanRel(path);
  if (rel.empty()) return base::Fail(kErrRootLink);
  kit::SetPtr locks = access != nullptr ? access->Locks(ctx, storage_id) : nullptr;
  TRY(writegate::Check(locks.get(), 0, {writegate::Names(rel)}));
  if (access != nullptr) {
    kit::PermVerdict v = kit::ACLCanID(ctx, access, store, storage_id, rel, permission);
    if (!v) return base::Fail(base::Error(kErrInsufficientPermission).WithPayload(LinkRefusal{v}));
    if (permission == "share.links") {
      kit::PermVerdict d = kit::ACLCanID(ctx, access, store, storage_id, rel, "files.download");
      if (!d) return base::Fail(base::Error(kErrInsufficientPermission).WithPayload(LinkRefusal{d}));
    }
  }
  if (auto root = encryptedRootOf(ctx, store, storage_id, rel)) {
    return base::Fail(base::Error(fmt::format("public links are off for an end-to-end encrypted folder and everything "
                                              "in it (the folder {}): a visitor would get ciphertext with no way to "
                                              "open it, and a file request would store their uploads there "
                                              "unencrypted",
                                              base::Quote(*root)))
                          .WithSentinel(kErrE2EEncrypted));
  }
  return base::Ok();
}

void writeLinkRefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  if (const auto* lr = base::As<LinkRefusal>(err)) {
    if (lr->verdict.WritePerm(r, w)) return;
  }
  if (base::Is(err, kErrRootLink)) {
    kit::WriteError(w, r, 400, "root_link");
    return;
  }
  if (base::Is(err, kErrE2EEncrypted)) {
    kit::WriteJSON(w, 409, nlohmann::json{{"code", "E2E_ENCRYPTED"}, {"error", err.message()}});
    return;
  }
  if (kit::AnswerGate(w, r, err)) return;
  kit::WriteErrorText(w, 403, "insufficient permission");
}

}  // namespace tavmo::handlers::shares
