#include "httpapi/handlers/shares/publicpage.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "access/acl/acl.h"
#include "access/writegate/writegate.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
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

// A permission refusal that carries its verdict.
std::string pageText(const nlohmann::json& vars, std::string_view key) {
  const auto& t = vars.find("texts");
  if (t == vars.end() || !t->is_object()) return "";
  auto it = t->find(std::string(key));
  return it != t->end() && it->is_string() ? it->get<std::string>() : "";
}

std::string pageVar(const nlohmann::json& vars, std::initializer_list<std::string_view> path) {
  const nlohmann::json* cur = &vars;
  for (std::string_view k : path) {
    if (!cur->is_object()) return "";
    auto it = cur->find(std::string(k));
    if (it == cur->end()) return "";
    cur = &*it;
  }
  if (cur->is_string()) return cur->get<std::string>();
  if (cur->is_number_integer()) return std::to_string(cur->get<int64_t>());
  return "";
}

constexpr std::string_view kPageStyle =
    "body{font-family:system-ui,-apple-system,Segoe UI,Roboto,sans-serif;background:#f5f6f8;color:#1d2330;margin:0}"
    ".pcard{max-width:26rem;margin:12vh auto;background:#fff;border-radius:12px;padding:2rem;"
    "box-shadow:0 2px 12px rgba(0,0,0,.08)}h1{font-size:1.3rem;margin:0 0 .5rem}p{margin:.25rem 0 1rem;color:#4a5263}"
    ".perr{color:#b42318}input{width:100%;box-sizing:border-box;padding:.6rem;font-size:1rem;border:1px solid #c9ced8;"
    "border-radius:8px}button{margin-top:1rem;width:100%;padding:.6rem;font-size:1rem;border:0;border-radius:8px;"
    "background:var(--accent,#2f6fed);color:#fff}.pfoot{text-align:center;color:#7a8190;font-size:.85rem}"
    ".pbrand{display:flex;gap:.5rem;align-items:center;margin-bottom:1rem}.pbrand__logo{max-height:32px}"
    ".plist{list-style:none;padding:0}.plist li{padding:.3rem 0;border-bottom:1px solid #eceef2}"
    ".plist img{max-height:48px;margin-right:.5rem;vertical-align:middle}.pbar{background:#eceef2;border-radius:6px;"
    "height:8px;overflow:hidden}.pbar div{background:var(--accent,#2f6fed);height:8px}"
    ".pdrop{border:2px dashed #c9ced8;border-radius:10px;padding:2rem;text-align:center;cursor:pointer}"
    "textarea{width:100%;box-sizing:border-box;min-height:4rem;border:1px solid #c9ced8;border-radius:8px}";

// The folder view: up and zip links, counts, then one row per entry.
std::string folderPageBody(const nlohmann::json& vars) {
  std::string body = "<h1>" + http::HTMLEscape(pageVar(vars, {"folder", "name"})) + "</h1>";
  if (std::string path = pageVar(vars, {"folder", "path"}); !path.empty()) {
    body += "<p>/" + http::HTMLEscape(path) + "</p>";
  }
  body += "<p>" + http::HTMLEscape(pageVar(vars, {"folder", "counts"})) + "</p><p>";
  if (std::string up = pageVar(vars, {"folder", "up_url"}); !up.empty()) {
    body += "<a href=\"" + http::HTMLEscape(up) + "\">" + http::HTMLEscape(pageText(vars, "folder_up")) + "</a> ";
  }
  body += "<a href=\"" + http::HTMLEscape(pageVar(vars, {"folder", "zip_url"})) + "\">" +
          http::HTMLEscape(pageText(vars, "folder_zip")) + "</a></p>";
  const auto entries = vars.find("entries");
  if (entries == vars.end() || !entries->is_array() || entries->empty()) {
    return body + "<p>" + http::HTMLEscape(pageText(vars, "folder_empty")) + "</p>";
  }
  body += "<ul class=\"plist\">";
  for (const auto& e : *entries) {
    body += "<li class=\"k-" + http::HTMLEscape(pageVar(e, {"kind"})) + "\">";
    if (std::string thumb = pageVar(e, {"thumb"}); !thumb.empty()) {
      body += "<img loading=\"lazy\" alt=\"\" src=\"" + http::HTMLEscape(thumb) + "\">";
    }
    body += "<a href=\"" + http::HTMLEscape(pageVar(e, {"url"})) + "\">" + http::HTMLEscape(pageVar(e, {"name"})) +
            "</a>";
    if (std::string size = pageVar(e, {"size"}); !size.empty()) body += " <span>" + http::HTMLEscape(size) + "</span>";
    if (std::string date = pageVar(e, {"date"}); !date.empty()) body += " <span>" + http::HTMLEscape(date) + "</span>";
    body += "</li>";
  }
  return body + "</ul>";
}

class defaultPages final : public webapp::PageRenderer {
 public:
  base::Result<std::string> Page(const base::Context& ctx, const webapp::TemplateTarget& target,
                                 std::string_view name, const nlohmann::json& vars) override {
    std::string lang = target.Lang.empty() ? "en" : target.Lang;
    std::string body;
    if (name == "page.pin") {
      std::string err = pageVar(vars, {"form", "error"});
      body = "<h1>" + http::HTMLEscape(pageText(vars, "pin_heading")) + "</h1><p>" +
             http::HTMLEscape(pageText(vars, "pin_sub")) + "</p>";
      if (!err.empty()) body += "<p class=\"perr\" role=\"alert\">" + http::HTMLEscape(err) + "</p>";
      body += "<form method=\"post\" action=\"" + http::HTMLEscape(pageVar(vars, {"form", "action"})) +
              "\"><input type=\"password\" name=\"pin\" autocomplete=\"off\" autofocus required aria-label=\"" +
              http::HTMLEscape(pageText(vars, "pin_aria")) + "\"><button type=\"submit\">" +
              http::HTMLEscape(pageText(vars, "pin_submit")) + "</button></form>";
    } else if (name == "page.unlocked") {
      body = "<h1>" + http::HTMLEscape(pageText(vars, "unlocked_heading")) + "</h1><p>" +
             http::HTMLEscape(pageText(vars, "unlocked_sub")) + "</p>";
    } else if (name == "page.folder") {
      body = folderPageBody(vars);
    } else if (name == "page.zip_wait") {
      body = "<h1>" + http::HTMLEscape(pageText(vars, "zip_heading")) + "</h1><p>" +
             http::HTMLEscape(srvtext::Fill(pageText(vars, "zip_sub"), {{"name", pageVar(vars, {"folder", "name"})}})) +
             "</p><div class=\"pbar\"><div id=\"bar\" style=\"width:0%\"></div></div><p id=\"pct\">0%</p><p>";
      std::string link = "<a id=\"dl\" href=\"" + http::HTMLEscape(pageVar(vars, {"zip", "url"})) + "\">" +
                         http::HTMLEscape(pageText(vars, "zip_link")) + "</a>";
      std::string hint = http::HTMLEscape(pageText(vars, "zip_hint"));
      size_t at = hint.find("{link}");
      body += at == std::string::npos ? hint + " " + link : hint.replace(at, 6, link);
      body += "</p>";
    } else if (name == "page.file_request") {
      body = "<div id=\"card\"><h1>" + http::HTMLEscape(pageText(vars, "drop_heading")) + "</h1><p>" +
             http::HTMLEscape(pageVar(vars, {"folder", "name"})) +
             "</p><div id=\"drop\" class=\"pdrop\" role=\"button\" tabindex=\"0\">" +
             http::HTMLEscape(pageText(vars, "drop_pick")) +
             "</div><input id=\"file\" type=\"file\" multiple hidden><ul id=\"files\" class=\"plist\"></ul>"
             "<p id=\"nameField\" hidden><input id=\"uploaderName\" maxlength=\"" +
             pageVar(vars, {"form", "name_max"}) + "\" placeholder=\"" +
             http::HTMLEscape(pageText(vars, "drop_name_placeholder")) + "\"></p><p><textarea id=\"note\" placeholder=\"" +
             http::HTMLEscape(pageText(vars, "drop_note_placeholder")) +
             "\"></textarea></p><div id=\"bar\" class=\"pbar\" hidden><div id=\"barfill\" style=\"width:0%\"></div>"
             "</div><p id=\"msg\" class=\"perr\" role=\"status\"></p><button id=\"send\" type=\"button\">" +
             http::HTMLEscape(pageText(vars, "drop_send")) + "</button><p id=\"foot\" class=\"pfoot\"></p></div>";
    } else if (name == "page.delete_confirm") {
      body = "<h1>" + http::HTMLEscape(pageText(vars, "uploaddel_heading")) + "</h1><p><strong>" +
             http::HTMLEscape(pageVar(vars, {"file", "name"})) + "</strong></p><p>" +
             http::HTMLEscape(pageText(vars, "uploaddel_sub")) + "</p><form method=\"post\" action=\"" +
             http::HTMLEscape(pageVar(vars, {"form", "action"})) +
             "\"><input type=\"hidden\" name=\"confirm\" value=\"1\"><button type=\"submit\">" +
             http::HTMLEscape(pageText(vars, "uploaddel_button")) + "</button></form>";
    } else if (name == "page.delete_done") {
      body = "<h1>" + http::HTMLEscape(pageText(vars, "uploaddel_done_title")) + "</h1><p>" +
             http::HTMLEscape(pageText(vars, "uploaddel_done_body")) + "</p>";
    } else if (name == "page.app") {
      body = "<h1>" + http::HTMLEscape(pageVar(vars, {"app", "title"})) + "</h1><p>" +
             http::HTMLEscape(pageText(vars, "app_sub")) + "</p>";
      const auto files = vars.find("files");
      if (files == vars.end() || !files->is_array() || files->empty()) {
        body += "<p>" + http::HTMLEscape(pageText(vars, "app_nofiles")) + "</p>";
      } else {
        body += "<ul class=\"plist\">";
        for (const auto& f : *files) {
          body += "<li><a href=\"" + http::HTMLEscape(pageVar(f, {"url"})) + "\">" +
                  http::HTMLEscape(pageVar(f, {"name"})) + "</a></li>";
        }
        body += "</ul>";
      }
    } else if (name == "page.route") {
      body = "<h1>" + http::HTMLEscape(pageVar(vars, {"route", "title"})) + "</h1><p>" +
             http::HTMLEscape(pageVar(vars, {"route", "text"})) + "</p>";
      if (std::string link = pageVar(vars, {"route", "link"}); !link.empty()) {
        body += "<p><a href=\"" + http::HTMLEscape(link) + "\" rel=\"noopener noreferrer\">" +
                http::HTMLEscape(pageVar(vars, {"route", "link_label"})) + "</a></p>";
      }
    } else if (name == "page.error") {
      body = "<h1>" + http::HTMLEscape(pageVar(vars, {"error", "title"})) + "</h1><p>" +
             http::HTMLEscape(pageVar(vars, {"error", "body"})) + "</p>";
    } else {
      return base::Fail(base::Errorf("templates: no template {}", base::Quote(name)));
    }
    std::string title = pageVar(vars, {"page", "title"});
    return "<!doctype html><html lang=\"" + http::HTMLEscape(lang) +
           "\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
           "<meta name=\"robots\" content=\"noindex,nofollow\"><title>" +
           http::HTMLEscape(title) + "</title><style>" + std::string(kPageStyle) + "</style>" +
           pageVar(vars, {"chrome", "head"}) + "</head><body><main class=\"pcard\">" +
           pageVar(vars, {"chrome", "brand"}) + body + "</main><footer class=\"pfoot\">" +
           pageVar(vars, {"chrome", "footer"}) + "</footer></body></html>";
  }
};

}  // namespace

std::shared_ptr<webapp::PageRenderer> NewDefaultPages(std::shared_ptr<webapp::BrandingSource>) {
  return std::make_shared<defaultPages>();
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
