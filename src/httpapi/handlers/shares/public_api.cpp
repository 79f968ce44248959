#include "httpapi/handlers/shares/public_api.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "backends/storage/storage.h"
#include "base/strings.h"
#include "base/time.h"
#include "catalogue/db/store.h"
#include "catalogue/share/share.h"
#include "edge/srvtext/srvtext.h"
#include "kit/leafname/leafname.h"
#include "kit/syspath/syspath.h"
#include "edge/basepath/basepath.h"
#include "lib/http/answers.h"
#include "lib/http/cookie.h"
#include "lib/http/request.h"
#include "httpapi/handlers/fm/manager_guards.h"
#include "httpapi/handlers/kit/answers.h"
#include "edge/clientip/clientip.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/shares/drop.h"
#include "httpapi/handlers/shares/linkpolicy.h"
#include "httpapi/handlers/shares/publicpage.h"
#include "httpapi/handlers/shares/share_handler.h"

namespace tavmo::handlers::shares {

namespace {

constexpr int64_t kPinBodyLimit = 16384;

void publicHeaders(http::ResponseWriter& w) {
  w.Header().Set("Cache-Control", "no-store");
  w.Header().Set("X-Robots-Tag", "noindex, nofollow");
}

void publicError(http::ResponseWriter& w, int status, std::string_view error,
                 nlohmann::ordered_json extra = nlohmann::ordered_json::object()) {
  nlohmann::ordered_json j{{"error", std::string(error)}};
  for (auto& [k, v] : extra.items()) j[k] = v;
  kit::WriteJSON(w, status, j);
}

bool pinLocked(const model::Share& link) { return link.LockedUntil && base::Now() < *link.LockedUntil; }
bool pastExpiry(const model::Share& link) { return link.ExpiresAt && base::Now() > *link.ExpiresAt; }

// Languages written right to left.
bool rtlLanguage(std::string_view lang) {
  std::string primary = base::ToLower(lang.substr(0, lang.find_first_of("-_")));
  for (std::string_view l : {"ar", "he", "fa", "ur", "yi", "ps", "sd", "ug", "dv", "ckb"}) {
    if (primary == l) return true;
  }
  return false;
}

}  // namespace

void RegisterPublicAPI(routes::HandlerSet& set, std::shared_ptr<PublicAPI> h) {
  auto bind = [&](const char* action, void (PublicAPI::*op)(http::ResponseWriter&, http::Request&) const) {
    set.Set(action, [h, op](http::ResponseWriter& w, http::Request& r) { ((*h).*op)(w, r); });
  };
  bind("PublicAPI.Branding", &PublicAPI::Branding);
  bind("PublicAPI.UILocale", &PublicAPI::UILocale);
  bind("PublicAPI.Strings", &PublicAPI::Strings);
  bind("PublicAPI.Share", &PublicAPI::Share);
  bind("PublicAPI.SharePIN", &PublicAPI::SharePIN);
  bind("PublicAPI.Entries", &PublicAPI::Entries);
  bind("PublicAPI.ShareSlots", &PublicAPI::ShareSlots);
  bind("PublicAPI.ShareBranding", &PublicAPI::ShareBranding);
  bind("PublicAPI.DropState", &PublicAPI::DropState);
  bind("PublicAPI.DropPIN", &PublicAPI::DropPIN);
  bind("PublicAPI.DropUpload", &PublicAPI::DropUpload);
  bind("PublicAPI.DropSlots", &PublicAPI::DropSlots);
  bind("PublicAPI.DropBranding", &PublicAPI::DropBranding);
  bind("PublicAPI.Event", &PublicAPI::Event);
  bind("PublicAPI.File", &PublicAPI::File);
}

bool PublicAPI::multiTenant() const { return DropHandler && DropHandler->Tenants.MultiTenant; }

std::optional<model::Share> PublicAPI::loadShare(http::ResponseWriter& w, const http::Request& r, bool drop) const {
  const base::Context& ctx = r.Context();
  auto link = linkAt(ctx, Store.get(), PathParam(r, "token"), drop ? model::DropDoor : model::ShareDoor);
  if (!link) {
    publicError(w, 404, "not_found");
    return std::nullopt;
  }
  if (link->IsExpired(base::Now())) {
    kit::WriteJSON(w, 410, describe(r, *link, false));
    return std::nullopt;
  }
  if (!linkCreatorAllows(ctx, ACL.get(), Store.get(), *link, multiTenant())) {
    publicError(w, 404, "not_found");
    return std::nullopt;
  }
  return std::move(*link);
}

nlohmann::ordered_json PublicAPI::describe(const http::Request& r, const model::Share& link, bool unlocked) const {
  const base::Context& ctx = r.Context();
  bool revoked = false;
  nlohmann::ordered_json j;
  j["kind"] = "file";
  j["needs_pin"] = !link.PinHash.empty();
  j["unlocked"] = unlocked;
  j["expired"] = pastExpiry(link);
  j["revoked"] = false;
  j["locked"] = pinLocked(link);
  if (link.ExpiresAt) j["expires_at"] = base::FormatRFC3339(*link.ExpiresAt);
  j["visits_left"] = nullptr;
  if (link.MaxDownloads) {
    bool app = link.PluginID > 0 && !link.PageID.empty();
    int64_t left = std::max<int64_t>(0, *link.MaxDownloads - (app ? link.VisitCount : link.DownloadCount));
    j["visits_left"] = left;
    revoked = revoked || left == 0;
  }
  std::string subject = link.Subject;
  if (link.PluginID > 0 && !link.PageID.empty()) {
    // An app page: its title and, once unlocked, the copies it exposes;
    // revoked while its app does not serve it.
    j["kind"] = "app";
    nlohmann::ordered_json app{{"page", link.PageID}};
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    auto page = Apps ? Apps->LoadPage(ctx, link.Token) : base::Result<kit::AppPage>(base::Fail(kit::kErrPageGone));
    if (!page) {
      revoked = true;
    } else {
      app["plugin"] = page->Plugin.Name;
      if (auto title = Apps->PageTitle(ctx, link)) app["title"] = *title;
      if (unlocked || link.PinHash.empty()) {
        for (const kit::FileRef& f : kit::ExposedFiles(link)) {
          nlohmann::ordered_json e{{"ref", f.Ref}, {"name", f.Name}, {"size", f.Size}};
          if (!f.Mime.empty()) e["mime"] = f.Mime;
          files.push_back(std::move(e));
        }
      }
    }
    app["files"] = std::move(files);
    j["app"] = std::move(app);
  } else if (auto node = Store->GetNode(ctx, link.NodeID)) {
    if (node->Type == "dir") j["kind"] = "folder";
    if (unlocked) {
      nlohmann::ordered_json n{{"name", node->Name}, {"size", node->Size}};
      if (!node->Mime.empty()) n["mime"] = node->Mime;
      j["node"] = std::move(n);
      if (subject.empty()) subject = node->Name;
      if (fm::LinkTargetUnavailable(ctx, Store.get(), node->StorageID, node->Path)) j["unavailable"] = true;
    }
  } else {
    revoked = true;
  }
  j["revoked"] = revoked;
  if (!subject.empty()) j["subject"] = subject;
  if (!link.PinHash.empty()) j["pin_max"] = share::kPinMax;
  return j;
}

nlohmann::ordered_json PublicAPI::dropState(const http::Request& r, const model::Share& link, bool unlocked) const {
  DropSettings s = ParseDropSettings(link.DropSettings);
  nlohmann::ordered_json j;
  j["kind"] = "drop";
  j["needs_pin"] = !link.PinHash.empty();
  j["unlocked"] = unlocked;
  j["expired"] = pastExpiry(link);
  bool revoked = false;
  j["locked"] = pinLocked(link);
  if (!link.PinHash.empty()) j["pin_max"] = share::kPinMax;
  if (auto node = Store->GetNode(r.Context(), link.NodeID)) {
    if (!node->Name.empty()) j["folder"] = node->Name;
  } else {
    revoked = true;
  }
  if (link.ExpiresAt) j["expires_at"] = base::FormatRFC3339(*link.ExpiresAt);
  j["uploads_left"] = nullptr;
  if (link.MaxUploads) {
    int64_t left = std::max<int64_t>(0, *link.MaxUploads - link.UploadCount);
    j["uploads_left"] = left;
    revoked = revoked || left == 0;
  }
  j["revoked"] = revoked;
  j["limits"] = {{"max_files", s.max_files},
                 {"max_file_size_mb", s.max_file_size_mb},
                 {"allowed_ext", s.allowed_ext ? *s.allowed_ext : std::vector<std::string>{}},
                 {"ask_name", s.ask_name},
                 {"name_max", kDropNameMax}};
  return j;
}

void PublicAPI::Share(http::ResponseWriter& w, http::Request& r) const {
  publicHeaders(w);
  auto link = loadShare(w, r, false);
  if (!link) return;
  kit::WriteJSON(w, 200, describe(r, *link, shareUnlocked(Service.get(), r, &*link)));
}

void PublicAPI::DropState(http::ResponseWriter& w, http::Request& r) const {
  publicHeaders(w);
  auto link = loadShare(w, r, true);
  if (!link) return;
  kit::WriteJSON(w, 200, dropState(r, *link, shareUnlocked(Service.get(), r, &*link)));
}

void PublicAPI::SharePIN(http::ResponseWriter& w, http::Request& r) const { pin(w, r, false); }
void PublicAPI::DropPIN(http::ResponseWriter& w, http::Request& r) const { pin(w, r, true); }

void PublicAPI::pin(http::ResponseWriter& w, http::Request& r, bool drop) const {
  publicHeaders(w);
  auto found = loadShare(w, r, drop);
  if (!found) return;
  model::Share link = *found;
  auto body = http::ReadBody(r, kPinBodyLimit);
  nlohmann::json req = body ? nlohmann::json::parse(*body, nullptr, false) : nlohmann::json();
  if (!body || req.is_discarded() || !req.is_object()) return publicError(w, 400, "bad json");
  std::string pin;
  if (auto it = req.find("pin"); it != req.end()) {
    if (!it->is_string()) return publicError(w, 400, "bad json");
    pin = it->get<std::string>();
  }
  const base::Context& ctx = r.Context();
  if (!link.PinHash.empty()) {
    if (Gate && Gate(w, r, "share_password", req)) return;
    if (auto ok = Service->CheckPIN(ctx, &link, pin); !ok) {
      if (base::Is(ok.error(), share::ErrTooManyPINs)) {
        if (Store) {
          model::AuditEntry e;
          e.Action = "share.pin_locked";
          e.TargetType = "share";
          e.TargetID = share::TokenHash(link.Token).substr(0, 12);
          e.IP = clientip::Of(r);
          e.Metadata = model::RawJSON(nlohmann::json{{"kind", link.Kind}, {"plugin_id", link.PluginID}}.dump());
          auto [actx, cancel] = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(5));
          (void)Store->InsertAuditEntry(actx, e);
          cancel();
        }
        return publicError(w, 429, "locked", {{"message", "too many wrong PINs; try again in a few minutes"}});
      }
      return publicError(w, 401, "pin_wrong");
    }
  }
  http::Cookie c;
  c.name = share::UnlockCookieName(link.Token);
  c.value = Service->MintUnlock(link.Token);
  c.path = basepath::CookiePath(ctx);
  c.http_only = true;
  c.same_site = http::SameSite::kLax;
  c.secure = r.tls || base::EqualFold(base::TrimSpace(r.header.Get("X-Forwarded-Proto")), "https");
  c.max_age = 43200;
  http::SetCookie(w.Header(), c);
  kit::WriteJSON(w, 200, drop ? dropState(r, link, true) : describe(r, link, true));
}

void PublicAPI::Entries(http::ResponseWriter& w, http::Request& r) const {
  publicHeaders(w);
  auto link = loadShare(w, r, false);
  if (!link) return;
  if (link->PluginID > 0 && !link->PageID.empty()) return publicError(w, 404, "not_found");
  if (!shareUnlocked(Service.get(), r, &*link)) return publicError(w, 401, "pin_required");
  const base::Context& ctx = r.Context();
  auto node = Store->GetNode(ctx, link->NodeID);
  if (!node || node->Type != "dir") return publicError(w, 404, "not_found");
  auto rel = cleanShareRel(r.QueryValue("path"));
  if (!rel) return publicError(w, 404, "not_found");
  std::string folder(base::Trim(node->Path, "/"));
  auto full = [&](std::string_view sub) {
    if (sub.empty()) return folder;
    return folder.empty() ? std::string(sub) : folder + "/" + std::string(sub);
  };
  if (fm::LinkTargetUnavailable(ctx, Store.get(), node->StorageID, full(*rel))) {
    return publicError(w, 409, "unavailable", {{"code", "ENTRY_UNAVAILABLE"}});
  }
  auto drv = StorageResolver ? StorageResolver(node->StorageID) : base::Result<storage::DriverPtr>(base::Fail("none"));
  if (!drv || !*drv) return publicError(w, 503, "storage unavailable");
  if (!InSharedFolder(ctx, **drv, folder, full(*rel))) return publicError(w, 404, "not_found");
  auto listed = (*drv)->List(ctx, full(*rel));
  if (!listed) return publicError(w, 404, "not_found");
  MemberFilter keep = LinkMembers(ctx, ACL, Store, *link, node->StorageID);
  struct entry {
    std::string name, path, mime;
    bool dir = false;
    int64_t size = 0;
  };
  std::vector<entry> entries;
  for (const auto& o : *listed) {
    if (syspath::IsName(o.Name)) continue;
    std::string sub = rel->empty() ? o.Name : *rel + "/" + o.Name;
    bool dir = o.Kind == storage::KindDir;
    if (o.Kind == storage::KindSymlink) continue;  // a link that opens nothing
    if (!InSharedFolder(ctx, **drv, folder, full(sub))) continue;
    if (!dir && keep && !keep(full(sub))) continue;
    entry e{o.Name, sub, dir ? std::string() : (o.Mime.empty() ? share::MimeForName(o.Name) : o.Mime), dir,
            dir ? 0 : o.Size};
    entries.push_back(std::move(e));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const entry& a, const entry& b) {
    if (a.dir != b.dir) return a.dir;
    return base::ToLower(a.name) < base::ToLower(b.name);
  });
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& e : entries) {
    nlohmann::ordered_json j{{"name", e.name}, {"path", e.path}, {"is_dir", e.dir}};
    if (e.size != 0) j["size"] = e.size;
    if (!e.mime.empty()) j["mime"] = e.mime;
    list.push_back(std::move(j));
  }
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"path", *rel}, {"entries", std::move(list)}});
}

nlohmann::ordered_json PublicAPI::brandingOf(const http::Request& r, const webapp::BrandingConfig& b) const {
  std::string theme = "system";
  if (Store) {
    if (auto t = Store->GetSetting(r.Context(), "branding.theme")) {
      std::string v = base::ToLower(base::TrimSpace(*t));
      if (v == "dark" || v == "light") theme = v;
    }
  }
  nlohmann::ordered_json j{{"name", b.Name},
                                {"logo_url", b.LogoURL},
                                {"accent", b.Accent},
                                {"footer_text", b.FooterText},
                                {"hide_powered_by", b.HidePoweredBy},
                                {"theme", theme},
                                {"locale", kit::PublicLocale(&r, DefaultLocale)},
                                {"locales", srvtext::Languages()}};
  std::vector<UILocaleEntry> packs = UILocaleList ? UILocaleList() : std::vector<UILocaleEntry>{};
  if (!packs.empty()) {
    // The packs' codes are among the catalogue's languages already (the
    // registry is its source of extra languages); an absent one is added.
    std::vector<std::string> codes = j["locales"].get<std::vector<std::string>>();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const UILocaleEntry& p : packs) {
      if (std::find(codes.begin(), codes.end(), p.Code) == codes.end()) codes.push_back(p.Code);
      nlohmann::ordered_json e{{"code", p.Code}, {"source", "plugin"}, {"plugin", p.Plugin}};
      if (p.RTL) e["rtl"] = true;
      list.push_back(std::move(e));
    }
    std::sort(codes.begin(), codes.end());
    j["locales"] = codes;
    j["ui_locales"] = std::move(list);
  }
  return j;
}

void PublicAPI::Branding(http::ResponseWriter& w, http::Request& r) const {
  webapp::BrandingConfig b = Brand ? Brand->ForShell(r) : webapp::BrandingConfig{};
  w.Header().Add("Vary", "Accept-Language");
  kit::WritePublicJSON(w, &r, brandingOf(r, b));
}

void PublicAPI::ShareBranding(http::ResponseWriter& w, http::Request& r) const { linkBranding(w, r, false); }
void PublicAPI::DropBranding(http::ResponseWriter& w, http::Request& r) const { linkBranding(w, r, true); }

void PublicAPI::linkBranding(http::ResponseWriter& w, const http::Request& r, bool drop) const {
  webapp::BrandingConfig b = Brand ? Brand->ForShell(r) : webapp::BrandingConfig{};
  if (Brand) {
    if (auto link = liveLink(r.Context(), Store.get(), ACL.get(), multiTenant(), PathParam(r, "token"), drop)) {
      b = Brand->ForProvider(r.Context(), link->TenantID);
    }
  }
  publicHeaders(w);
  kit::WriteJSON(w, 200, brandingOf(r, b));
}

void PublicAPI::Strings(http::ResponseWriter& w, http::Request& r) const {
  publicHeaders(w);
  std::string lang = kit::PublicLocale(&r, DefaultLocale);
  nlohmann::ordered_json strings = nlohmann::ordered_json::object();
  for (const auto& [k, v] : srvtext::Table(lang, "server.public.")) strings[k] = v;
  kit::WriteJSON(w, 200, nlohmann::ordered_json{{"lang", lang}, {"dir", rtlLanguage(lang) ? "rtl" : "ltr"},
                                           {"strings", std::move(strings)}});
}

void PublicAPI::UILocale(http::ResponseWriter& w, http::Request& r) const {
  std::string code = base::ToLower(base::TrimSpace(PathParam(r, "code")));
  std::optional<std::map<std::string, std::string>> pack;
  if (UILocalePack && !code.empty()) pack = UILocalePack(code);
  if (!pack) return publicError(w, 404, "not_found");
  nlohmann::ordered_json strings = nlohmann::ordered_json::object();
  for (auto& [k, v] : *pack) strings[k] = std::move(v);
  kit::WritePublicJSON(w, &r, nlohmann::ordered_json{{"code", code}, {"strings", std::move(strings)}});
}

void PublicAPI::ShareSlots(http::ResponseWriter& w, http::Request& r) const {
  publicHeaders(w);
  auto link = loadShare(w, r, false);
  if (!link) return;
  if (link->PluginID > 0 && !link->PageID.empty()) {
    return kit::WriteJSON(w, 200, nlohmann::ordered_json{{"title", ""}, {"intro", ""}, {"footer", ""}});
  }
  slots(w, r, *link, "share");
}

void PublicAPI::DropSlots(http::ResponseWriter& w, http::Request& r) const {
  publicHeaders(w);
  auto link = loadShare(w, r, true);
  if (!link) return;
  slots(w, r, *link, "file_request");
}

void PublicAPI::slots(http::ResponseWriter& w, const http::Request& r, const model::Share& link,
                      std::string_view kind) const {
  std::string lang = kit::PublicLocale(&r, DefaultLocale);
  bool unlocked = shareUnlocked(Service.get(), r, &link);
  nlohmann::json item{{"name", ""}, {"kind", "file"}, {"size", 0}, {"size_text", ""}};
  if (auto node = Store->GetNode(r.Context(), link.NodeID)) {
    bool dir = node->Type == "dir";
    if (dir) item["kind"] = "folder";
    if (unlocked || kind == "file_request") item["name"] = leafname::Visible(node->Name);
    if (unlocked && !dir) {
      item["size"] = node->Size;
      item["size_text"] = srvtext::Bytes(lang, node->Size);
    }
  }
  nlohmann::json vars{{"item", item},
                      {"link",
                       {{"kind", std::string(kind)},
                        {"expires_at", link.ExpiresAt ? base::FormatRFC3339(*link.ExpiresAt) : std::string()},
                        {"message", link.Subject}}}};
  webapp::TemplateTarget target{link.TenantID, tenanturl::RequestHost(&r), false, lang, false};
  nlohmann::ordered_json out;
  for (const char* slot : {"title", "intro", "footer"}) {
    std::string text;
    if (Templates) {
      text = Templates->Slot(r.Context(), target, "slot." + std::string(kind) + "." + slot, vars).value_or("");
    }
    out[slot] = text;
  }
  kit::WriteJSON(w, 200, out);
}

void PublicAPI::DropUpload(http::ResponseWriter& w, http::Request& r) const {
  publicHeaders(w);
  if (!DropHandler) return publicError(w, 404, "not_found");
  DropHandler->handleDrop(w, r, PathParam(r, "token"));
}

}  // namespace tavmo::handlers::shares
