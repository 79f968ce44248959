#include "httpapi/handlers/externaladmin/externaladmin.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "catalogue/db/store.h"
#include "content/onlyoffice/editor_lang.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"

namespace tavmo::handlers::externaladmin {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kPlatformDetail =
    "external services apply to the whole instance and are managed by the platform operator";
constexpr std::string_view kMask = "***";

// The variable that first gave each service its address.
const std::map<std::string, std::string>& envVars() {
  static const std::map<std::string, std::string> m = {{"onlyoffice", "TAVMO_ONLYOFFICE_URL"},
                                                       {"drawio", "TAVMO_DRAWIO_URL"}};
  return m;
}

std::string trimAddress(std::string_view s) {
  std::string out(base::TrimSpace(s));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

struct patch {
  std::optional<bool> enabled;
  std::optional<std::string> url, secret, options, callback, internal, lang;
};

// The change request; none when the body is not such an object.
std::optional<patch> patchOf(const nlohmann::json& doc) {
  if (!doc.is_object()) return std::nullopt;
  patch p;
  auto text = [&](const char* k, std::optional<std::string>& into) {
    auto it = doc.find(k);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    into = it->get<std::string>();
    return true;
  };
  if (auto it = doc.find("enabled"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    p.enabled = it->get<bool>();
  }
  if (!text("url", p.url) || !text("secret", p.secret) || !text("options_json", p.options) ||
      !text("callback_url", p.callback) || !text("internal_url", p.internal) || !text("editor_lang", p.lang))
    return std::nullopt;
  return p;
}

void refuse(http::ResponseWriter& w, int status, std::string_view text) {
  kit::WriteJSON(w, status, ojson{{"error", std::string(text)}});
}

void refuseSaid(http::ResponseWriter& w, const http::Request& r, std::string_view code, std::string_view key,
                std::string_view field = {}) {
  ojson o{{"error", std::string(code)}};
  if (!field.empty()) o["field"] = std::string(field);
  o["message"] = srvtext::Text(kit::RequestLang(r), key, {{"field", std::string(field)}});
  kit::WriteJSON(w, 400, o);
}

ojson advisoriesJSON(const std::vector<external::Advisory>& list) {
  ojson out = ojson::array();
  for (const auto& a : list) out.push_back(ojson::parse(external::AdvisoryJSON(a)));
  return out;
}

std::string editorLangOf(std::string_view options) {
  auto n = onlyoffice::NormalizeEditorLang(external::EditorLangFromOptions(options));
  return n ? *n : "auto";
}

}  // namespace

bool HTTPAddress(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return true;
  auto u = base::ParseURL(t);
  if (!u) return false;
  std::string scheme = base::ToLower(u->scheme);
  return (scheme == "http" || scheme == "https") && !u->Hostname().empty();
}

bool ExternalAdmin::envManaged(const std::string& key) const {
  auto it = EnvManaged.find(key);
  return it != EnvManaged.end() && it->second;
}

std::vector<external::Advisory> ExternalAdmin::advisories(std::string_view name, std::string_view url,
                                                          std::string_view callback,
                                                          external::LookupFunc lookup) const {
  external::AdviseInput in;
  in.Kind = std::string(name);
  in.ServiceURL = std::string(url);
  in.PublicURL = PublicURL;
  in.PublicURLSet = PublicURLSet;
  in.CallbackURL = std::string(callback);
  in.Lookup = std::move(lookup);
  in.AppUIOrigin = AppUIOrigin;
  in.FrameOrigin = OfficeFrameOrigin;
  return external::Advise(in);
}

void ExternalAdmin::List(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kPlatformDetail)) return;
  auto rows = Store->ListExternalServices(r.Context());
  if (!rows) return refuse(w, 500, rows.error().message());
  ojson entries = ojson::array();
  for (const auto& row : *rows) {
    std::string callback = external::CallbackURLFromOptions(row.OptionsJSON);
    ojson e{{"Name", row.Name},
            {"Enabled", row.Enabled},
            {"URL", row.URL},
            {"SecretEnc", row.SecretEnc.empty() ? "" : std::string(kMask)},
            {"OptionsJSON", row.OptionsJSON},
            {"callback_url", callback},
            {"internal_url", external::InternalURLFromOptions(row.OptionsJSON)},
            {"server_url", external::ServerAddress(row.URL, row.OptionsJSON)},
            {"LastCheck", row.LastCheck ? ojson(base::FormatRFC3339(*row.LastCheck)) : ojson(nullptr)},
            {"LastState", row.LastState},
            {"env_managed", envManaged(row.Name)},
            {"advisories", advisoriesJSON(advisories(row.Name, row.URL, callback, nullptr))}};
    if (row.Name == "onlyoffice") {
      ojson langs = ojson::array();
      for (const auto& l : onlyoffice::EditorLanguages()) langs.push_back({{"code", l.Code}, {"name", l.Name}});
      e["editor_lang"] = editorLangOf(row.OptionsJSON);
      e["editor_languages"] = std::move(langs);
      e["editor_lang_env_managed"] = envManaged("onlyoffice.editor_lang");
    }
    entries.push_back(std::move(e));
  }
  kit::WriteJSON(w, 200, ojson{{"entries", std::move(entries)}, {"public_url", PublicURL}});
}

void ExternalAdmin::Update(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kPlatformDetail)) return;
  const base::Context& ctx = r.Context();
  std::string name = r.PathValue("name");
  if (name.empty()) return refuse(w, 400, "name required");
  auto doc = kit::ReadJSONObject(r, kMaxBody);
  std::optional<patch> p = doc ? patchOf(*doc) : std::nullopt;
  if (!p) return refuse(w, 400, "bad json");

  db::ExternalService row{name, true, "", "", "{}", std::nullopt, ""};
  bool had = false;
  if (auto got = Store->GetExternalService(ctx, name)) {
    row = *got;
    had = true;
  }
  const std::string savedURL = row.URL, savedInternal = external::InternalURLFromOptions(row.OptionsJSON);
  const bool savedSecret = had && !row.SecretEnc.empty();
  if (p->enabled) row.Enabled = *p->enabled;
  if (p->url) row.URL = *p->url;
  if (p->options) row.OptionsJSON = *p->options;
  for (const std::string* a : {&row.URL, p->callback ? &*p->callback : nullptr, p->internal ? &*p->internal : nullptr}) {
    if (a && !HTTPAddress(*a)) return refuseSaid(w, r, "url_invalid", "server.external.url_invalid");
  }
  // A saved secret is sent only to the address it was saved for.
  const bool newSecret = p->secret && *p->secret != kMask;
  const bool moved = trimAddress(row.URL) != trimAddress(savedURL) ||
                     (p->internal && trimAddress(*p->internal) != trimAddress(savedInternal));
  if (savedSecret && moved && !newSecret) {
    return refuseSaid(w, r, "SECRET_NEEDED", "server.storage.secret_address_changed", "secret");
  }
  if (newSecret) {
    if (p->secret->empty()) {
      row.SecretEnc.clear();
    } else if (!Box.Enabled()) {
      return refuse(w, 400, "a secret is stored sealed: this server needs its secret key (TAVMO_SECRET_KEY) first");
    } else {
      auto sealed = Box.Seal(*p->secret);
      if (!sealed) return refuse(w, 500, sealed.error().message());
      row.SecretEnc = *sealed;
    }
  }
  if (p->callback) {
    auto o = external::WithCallbackURL(row.OptionsJSON, *p->callback);
    if (!o) return refuse(w, 400, o.error().message());
    row.OptionsJSON = *o;
  }
  if (p->internal) {
    auto o = external::WithInternalURL(row.OptionsJSON, *p->internal);
    if (!o) return refuse(w, 400, o.error().message());
    row.OptionsJSON = *o;
  }
  std::string lang;
  if (p->lang) {
    auto n = onlyoffice::NormalizeEditorLang(*p->lang);
    if (!n || name != "onlyoffice") return refuseSaid(w, r, "editor_lang_invalid", "server.external.editor_lang_invalid");
    auto o = external::WithEditorLang(row.OptionsJSON, *n == "auto" ? "" : *n);
    if (!o) return refuse(w, 400, o.error().message());
    row.OptionsJSON = *o;
    lang = *n;
    audit::AddAuditDetail(ctx, "editor_lang", lang);
  }
  if (auto st = Store->UpsertExternalService(ctx, name, row.Enabled, row.URL, row.SecretEnc, row.OptionsJSON,
                                             base::Now(), "unknown");
      !st) {
    return refuse(w, 500, st.error().message());
  }
  if (Caps) Caps->Invalidate();
  if (Live) Live->Invalidate();
  ojson out{{"ok", true}, {"env_managed", envManaged(name)}};
  if (envManaged(name)) {
    auto it = envVars().find(name);
    std::string var = it != envVars().end() ? it->second : "";
    std::string note = "Applied, and it stands across restarts: " + (var.empty() ? "an environment variable" : var) +
                       " only gave this service its first value. To write the environment's value again, run tavmo "
                       "settings reseed --external and restart tavmo.";
    out["note"] = note;
    out["env_var"] = var;
    audit::AddAuditDetail(ctx, "env_managed", true);
    audit::AddAuditDetail(ctx, "note", note);
  }
  if (p->lang && envManaged("onlyoffice.editor_lang")) {
    out["editor_lang_env_managed"] = true;
    audit::AddAuditDetail(ctx, "editor_lang_env_managed", true);
  }
  audit::AddAuditDetail(ctx, "enabled", row.Enabled);
  kit::WriteJSON(w, 200, out);
}

void ExternalAdmin::Test(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kPlatformDetail)) return;
  const base::Context& ctx = r.Context();
  std::string name = r.PathValue("name");
  if (name.empty()) return refuse(w, 400, "name required");
  if (!Caps) return refuse(w, 500, "capability service unavailable");
  patch p;
  auto raw = http::ReadBody(r, kMaxBody);
  if (!raw) return refuse(w, 400, "bad json");
  if (!base::TrimSpace(*raw).empty()) {
    auto parsed = nlohmann::json::parse(*raw, nullptr, false);
    // A JSON null is a body that asks for nothing (the AI tools send one).
    if (!parsed.is_null()) {
      auto got = parsed.is_discarded() ? std::nullopt : patchOf(parsed);
      if (!got) return refuse(w, 400, "bad json");
      p = *got;
    }
  }
  auto row = Store->GetExternalService(ctx, name);
  bool unsaved = false;
  bool enabled = false;
  std::string url, secret, callback, internal;
  if (row) {
    enabled = row->Enabled;
    url = row->URL;
    callback = external::CallbackURLFromOptions(row->OptionsJSON);
    internal = external::InternalURLFromOptions(row->OptionsJSON);
    std::string savedSecret;
    if (!row->SecretEnc.empty()) {
      if (auto open = Box.Open(row->SecretEnc)) savedSecret = std::string(open->view());
    }
    const std::string savedURL = url, savedCallback = callback, savedInternal = internal;
    secret = savedSecret;
    if (p.enabled) enabled = *p.enabled;
    if (p.url) url = *p.url;
    if (p.callback) callback = *p.callback;
    if (p.internal) internal = trimAddress(*p.internal);
    const bool givenSecret = p.secret && !p.secret->empty() && *p.secret != kMask;
    if (givenSecret) secret = *p.secret;
    // The stored secret is never sent to an address it was not saved for.
    if (!givenSecret && (trimAddress(url) != trimAddress(savedURL) || internal != trimAddress(savedInternal)))
      secret.clear();
    unsaved = enabled != row->Enabled || url != savedURL || callback != savedCallback ||
              internal != trimAddress(savedInternal) || secret != savedSecret;
  }
  if (unsaved) {
    for (const std::string* a : {&url, &callback, &internal}) {
      if (!HTTPAddress(*a)) return refuseSaid(w, r, "url_invalid", "server.external.url_invalid");
    }
  }
  model::ExternalServiceState st;
  if (unsaved) {
    st = Caps->ProbeExternalValues(name, enabled, url, internal, secret);
  } else {
    auto probed = Caps->ProbeExternal(ctx, name);
    if (!probed) {
      const std::string& text = probed.error().message();
      if (!row || base::Contains(text, "no rows in result set") || base::Contains(text, "not found")) {
        return kit::WriteJSON(w, 404, ojson{{"error", "unknown external service: " + name}, {"name", name}});
      }
      return kit::WriteJSON(w, 200, ojson{{"ok", false},
                                          {"reachable", false},
                                          {"error", text},
                                          {"name", name},
                                          {"checked_from", "tavmo-server"},
                                          {"public_url", PublicURL}});
    }
    st = *probed;
  }
  auto adv = advisories(name, st.URL, callback, external::SystemLookup(ctx, base::seconds(2)));
  onlyoffice::ReverseResult back;
  bool backRan = false;
  if (name == "onlyoffice" && ReversePath && st.State == "ok") {
    onlyoffice::Target target{st.URL, internal, secret, callback, true};
    back = ReversePath(ctx, unsaved ? &target : nullptr);
    backRan = true;
    if (back.JWTEnforced && !*back.JWTEnforced) {
      adv.push_back(external::Advisory{
          "jwt_not_enforced", "secret", "warning", st.URL,
          "The document server accepted an unsigned request, so JWT is off on it. It still checks the token in "
          "tavmo's editor configuration, with its own secret, and refuses it, so documents do not open (\"The "
          "document security token is not correctly formed\"); it refuses to download from private addresses; and "
          "it sends its save callbacks unsigned, which tavmo refuses. Set JWT_ENABLED=true and JWT_SECRET to the "
          "same secret on the document server."});
    }
  }
  bool warnings = false;
  for (const auto& a : adv) warnings |= a.Severity == "warning";
  ojson notChecked = ojson::array({"browser-to-service"});
  if (!backRan || !back.Checked) notChecked.push_back("service-to-tavmo");
  nlohmann::json backJSON = back;
  const bool reachable = st.State == "ok";
  ojson out{{"ok", true},
            {"name", name},
            {"reachable", reachable},
            {"url", st.URL},
            {"state", st.State},
            {"detail", st.Detail},
            {"checked_from", "tavmo-server"},
            {"not_checked", std::move(notChecked)},
            {"service_to_tavmo", ojson::parse(backJSON.dump())},
            {"public_url", PublicURL},
            {"callback_url", callback},
            {"internal_url", trimAddress(internal)},
            {"server_url", trimAddress(internal).empty() ? trimAddress(st.URL) : trimAddress(internal)},
            {"advisories", advisoriesJSON(adv)},
            {"server_reachable", reachable},
            {"has_warnings", warnings},
            {"unsaved", unsaved}};
  if (st.State == "unconfigured" && !st.URL.empty()) {
    out["error"] = "the URL is set but the JWT secret is not; OnlyOffice signs every editor session with it";
  }
  kit::WriteJSON(w, 200, out);
}

void Register(routes::HandlerSet& set, std::shared_ptr<const ExternalAdmin> h) {
  set.Set("ExternalAdmin.List", [h](http::ResponseWriter& w, http::Request& r) { h->List(w, r); });
  set.Set("ExternalAdmin.Update", [h](http::ResponseWriter& w, http::Request& r) { h->Update(w, r); });
  set.Set("ExternalAdmin.Test", [h](http::ResponseWriter& w, http::Request& r) { h->Test(w, r); });
}

}  // namespace tavmo::handlers::externaladmin
