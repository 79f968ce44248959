#include "httpapi/handlers/capsapi/capsapi.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <string_view>
#include <utility>

#include "base/json_quote.h"
#include "catalogue/db/settings_snapshot.h"
#include "catalogue/db/store.h"
#include "catalogue/model/json.h"
#include "content/editkind/editkind.h"
#include "edge/dbsetting/dbsetting.h"
#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "edge/instancesettings/instancesettings.h"
#include "httpapi/handlers/kit/lang.h"
#include "lib/json/text.h"
#include "signin/auth/scope.h"
#include "signin/auth/token.h"
#include "signin/auth/token_guards.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::capsapi {

namespace {

using json = nlohmann::json;

constexpr int64_t kMiB = 1 << 20;

const dbsetting::BoolSpec& folderPreviews() {
  static const dbsetting::BoolSpec s{"thumbs.folder_previews", "TAVMO_THUMBS_FOLDER_PREVIEWS", true};
  return s;
}

bool readBool(const base::Context& ctx, const std::shared_ptr<db::Store>& store, const dbsetting::BoolSpec& spec) {
  if (!store) return spec.Default;
  dbsetting::StoreOf<db::Store> g(*store);
  return spec.Resolve(ctx, &g);
}

// The address of an enabled external service, else "".
std::string enabledURL(const model::Capabilities& rec, const std::string& name) {
  if (!rec.External) return "";
  auto it = rec.External->find(name);
  if (it == rec.External->end() || !it->second.Enabled) return "";
  return it->second.URL;
}

bool anonymousCaller(const base::Context& ctx) { return !auth::UserFrom(ctx) && !auth::TokenFrom(ctx); }

std::string callerKind(const base::Context& ctx) {
  const model::APIToken* t = auth::TokenFrom(ctx);
  if (!t) return "user";
  std::string_view k = t->Kind;
  while (!k.empty() && std::isspace(static_cast<unsigned char>(k.front()))) k.remove_prefix(1);
  while (!k.empty() && std::isspace(static_cast<unsigned char>(k.back()))) k.remove_suffix(1);
  return k == "user" ? "user" : "app";
}

// The signed-in user's encryption policy; none when it cannot be read.
std::optional<e2epolicy::Settings> policyOf(const base::Context& ctx, const e2epolicy::Service* svc,
                                            const model::User* user) {
  if (!svc || !user) return std::nullopt;
  auto tenant = svc->TenantFor(ctx, user, nullptr);
  if (!tenant) return std::nullopt;
  auto s = svc->PolicyFor(ctx, *tenant);
  if (!s) return std::nullopt;
  return *s;
}

// A string value as every answer's encoder writes it: markup characters
// escaped, and text that is not UTF-8 with its faulty bytes replaced.
void appendText(std::string& out, std::string_view s) {
  const size_t from = out.size();
  if (!tavmo::json::AppendString(out, s)) {
    out.resize(from);
    out += json(std::string(s)).dump(-1, ' ', false, json::error_handler_t::replace);
  }
  if (std::any_of(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(),
                  [](char ch) { return ch == '<' || ch == '>' || ch == '&'; })) {
    std::string escaped = base::EscapeMarkupJSON(out.substr(from));
    out.resize(from);
    out += escaped;
  }
}

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

std::string dumped(const json& v) { return kit::EncodeJSON(v); }

// The caller's members, each value written as text where it is added and
// all of them put in the order of their names when taken, the order the
// JSON tree keeps its members in. Names are plain ASCII without markup
// characters.
class callerMembers {
 public:
  // The text the value of a new member is appended to.
  std::string& Value(std::string_view key) {
    members_.push_back({key, text_.size()});
    return text_;
  }

  // The members as JSON text without the braces.
  std::string Sorted() const {
    std::vector<size_t> order(members_.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return members_[a].key < members_[b].key; });
    std::string out;
    out.reserve(text_.size() + members_.size() * 24);
    for (size_t i : order) {
      const size_t end = i + 1 < members_.size() ? members_[i + 1].begin : text_.size();
      if (!out.empty()) out += ',';
      out += '"';
      out += members_[i].key;
      out += "\":";
      out.append(text_, members_[i].begin, end - members_[i].begin);
    }
    return out;
  }

 private:
  struct member {
    std::string_view key;
    size_t begin;
  };
  std::vector<member> members_;
  std::string text_;
};

// The archive formats this server makes: the policy's, only zip without
// 7-Zip; the default when kept, else the first kept.
void appendArchive(std::string& out, const base::Context& ctx, archivecli::Service& svc) {
  const archivecli::Policy p = svc.Policy(ctx);
  const bool sevenZip = svc.SevenZipAvailable(ctx);
  std::vector<std::string> kept;
  for (const auto& f : p.AllowedFormats) {
    if (sevenZip || f == "zip") kept.push_back(f);
  }
  std::string def;
  if (std::find(kept.begin(), kept.end(), p.DefaultFormat) != kept.end()) {
    def = p.DefaultFormat;
  } else if (!kept.empty()) {
    def = kept.front();
  }
  out += "{\"allowed_formats\":[";
  for (size_t i = 0; i < kept.size(); i++) {
    if (i > 0) out += ',';
    appendText(out, kept[i]);
  }
  out += "],\"default_format\":";
  appendText(out, def);
  out += ",\"enabled\":";
  appendBool(out, p.Enabled);
  out += ",\"encryption\":";
  appendBool(out, sevenZip);
  out += '}';
}

bool known(std::string_view v) { return !v.empty() && v != "unknown"; }

// An object's members as JSON text without the braces ("" for none).
std::string members(const json& obj) {
  std::string t = kit::EncodeJSON(obj);
  return t.size() <= 2 ? std::string() : t.substr(1, t.size() - 2);
}

// The answer without an inventory.
std::shared_ptr<const model::Capabilities> noRecord() {
  static const auto none = std::make_shared<const model::Capabilities>();
  return none;
}

// The built-in new-document types, in table order.
const json& builtinTypes() {
  static const json types = [] {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& t : newdoc::Types()) list.push_back(t);
    return json::parse(list.dump());
  }();
  return types;
}

const std::string& builtinTypesMember() {
  static const std::string text = members(json{{"newdoc_types", builtinTypes()}});
  return text;
}

// What every answer holds alike: the edit kinds, the limits the browser
// checks before it sends, and the PDF preview.
const std::string& fixedMembers() {
  static const std::string text = members(json{
      {"edit_kinds", json::parse(nlohmann::ordered_json(editkind::Published()).dump())},
      {"limits",
       {{"tag_max_runes", kTagMaxRunes},
        {"comment_max_runes", kCommentMaxRunes},
        {"e2e_request_reason_max_runes", kE2ERequestReasonMaxRunes},
        {"app_state_max_bytes", kAppStateMaxBytes},
        {"app_ui_save_chunk_bytes", kAppUISaveChunkBytes}}},
      {"pdf_preview", true}});
  return text;
}

}  // namespace

std::shared_ptr<const Capabilities::InventoryText> Capabilities::inventoryText(
    std::shared_ptr<const model::Capabilities> rec) const {
  {
    std::lock_guard lock(mu_);
    // The cache holds its record, so a new record never shares its address.
    if (inventory_ && inventory_->Record == rec) return inventory_;
  }
  auto text = std::make_shared<InventoryText>();
  text->Record = rec;
  json out = *rec;
  if (!rec->DemoMode) {
    // The demo account is named only on a demonstration server.
    out.erase("demo_user");
    out.erase("demo_pass");
  }
  auto derive = [&](const char* key, json v) {
    if (!out.contains(key)) out[key] = std::move(v);
  };
  derive("ffmpeg", rec->Thumbs.Video);
  derive("imagemagick", rec->Thumbs.ImageMagick);
  derive("heic", rec->Thumbs.HEIC);
  derive("ghostscript", rec->Thumbs.PDF);
  derive("max_chunk_mb", rec->ChunkSize > 0 ? rec->ChunkSize / kMiB : 0);
  derive("upload_limit_mb", rec->MaxUploadSize > 0 ? rec->MaxUploadSize / kMiB : 0);
  derive("onlyoffice_url", enabledURL(*rec, "onlyoffice"));
  derive("drawio_url", enabledURL(*rec, "drawio"));
  text->SignedIn = members(out);
  // Anonymous callers get no service addresses.
  out["onlyoffice_url"] = "";
  out["drawio_url"] = "";
  if (auto ext = out.find("external"); ext != out.end() && ext->is_object()) {
    for (auto& [name, entry] : ext->items()) {
      if (entry.is_object()) entry.erase("url");
    }
  }
  text->Anonymous = members(out);
  std::lock_guard lock(mu_);
  inventory_ = text;
  return text;
}

void Capabilities::Get(http::ResponseWriter& w, http::Request& r) const {
  // Every setting below is read from one read of the settings table.
  std::optional<http::ScopedContext> snapshot;
  if (Store) {
    if (auto all = Store->ListSettings(r.Context())) {
      snapshot.emplace(r, db::WithSettingsSnapshot(r.Context(), std::move(*all)));
    }
  }
  const base::Context& ctx = r.Context();
  std::shared_ptr<const model::Capabilities> rec = noRecord();
  if (Service) {
    auto got = Service->Shared(ctx);
    if (!got) return kit::WriteJSON(w, 500, json{{"error", got.error().message()}});
    rec = std::move(*got);
  }
  const auto inventory = inventoryText(rec);

  const model::User* user = auth::UserFrom(ctx);
  const bool anonymous = anonymousCaller(ctx);
  callerMembers out;
  appendBool(out.Value("folder_previews"), readBool(ctx, Store, folderPreviews()));
  appendBool(out.Value("multi_tenant"), MultiTenant);
  appendBool(out.Value("e2e_vault"), E2EVault);
  appendBool(out.Value("apps_e2e_plaintext"), readBool(ctx, Store, instancesettings::AppsE2EPlaintext()));
  if (MultiTenant && Store) {
    std::optional<model::Provider> found;
    if (auto t = Store->GetProviderByHost(ctx, tenanturl::RequestHost(&r)); t && *t) found = std::move(**t);
    if (found) {
      std::string& t = out.Value("tenant");
      t += "{\"name\":";
      appendText(t, found->Name);
      t += ",\"slug\":";
      appendText(t, found->Slug);
      t += '}';
    }
    std::string& realm = out.Value("realm");
    realm += "{\"enabled\":true,\"locked_realm\":";
    if (found && !found->IsSupertenant && !found->Realm.empty()) {
      appendText(realm, found->Realm);
    } else {
      realm += "null";
    }
    realm += '}';
  }
  if (SSO) {
    std::string& buttons = out.Value("auth_sso");
    buttons += '[';
    for (const auto& [id, label] : SSO(r)) {
      if (buttons.back() != '[') buttons += ',';
      buttons += "{\"id\":";
      appendText(buttons, id);
      buttons += ",\"label\":";
      appendText(buttons, label);
      buttons += '}';
    }
    buttons += ']';
  }
  if (CloudEnabled) out.Value("cloud") += R"({"enabled":true,"signup_url":"/api/cloud/signup"})";
  if (Store) {
    const int64_t ceiling = ShareMaxTTLDays ? ShareMaxTTLDays(ctx) : 0;
    if (ShareMaxTTLDays) tavmo::json::AppendValue(out.Value("share_max_ttl_days"), ceiling);
    // The caller's own rule wins when it is tighter, or when the instance
    // sets no ceiling.
    const int64_t own = LinkDays ? LinkDays(ctx) : 0;
    tavmo::json::AppendValue(out.Value("share_link_max_days"), (own > 0 && (ceiling < 1 || own < ceiling)) ? own : ceiling);
  }

  if (Archive) appendArchive(out.Value("archive"), ctx, *Archive);

  const std::string kind = callerKind(ctx);
  bool platform = true;
  if (MultiTenant && Store) {
    platform = user && auth::ScopeForUser(ctx, *Store, user).IsSupertenant;
  }
  const bool canConfigure = auth::CallerMayAdminister(ctx) && platform;
  appendText(out.Value("caller_kind"), kind);
  appendBool(out.Value("caller_admin"), canConfigure);
  appendBool(out.Value("caller_platform"), platform);

  if (Assistant && user) out.Value("assistant") += dumped(Assistant(ctx));
  if (!Queued.empty()) {
    std::string& q = out.Value("queued");
    q += '[';
    for (const auto& op : Queued) {
      if (q.back() != '[') q += ',';
      appendText(q, op);
    }
    q += ']';
  }
  if (MailReady) {
    std::string& m = out.Value("mail");
    m += "{\"ready\":";
    appendBool(m, MailReady(ctx));
    m += '}';
  }
  if (Escrow) {
    std::string& e = out.Value("e2e_escrow");
    e += R"({"alg":"RSA-OAEP-256","enabled":true,"kid":)";
    appendText(e, Escrow->KID);
    e += ",\"public_key\":";
    appendText(e, Escrow->SPKI);
    e += '}';
  } else {
    out.Value("e2e_escrow") += R"({"enabled":false})";
  }
  const auto policy = policyOf(ctx, E2EPolicy.get(), user);
  if (policy) {
    std::string& p = out.Value("e2e_policy");
    p += "{\"available\":";
    appendBool(p, policy->Ceiling);
    p += ",\"policy\":";
    appendText(p, policy->Policy);
    p += '}';
  }

  std::vector<newdoc::Type> appDocs;
  if (AppDocs && user && kind == "user") appDocs = AppDocs(ctx);
  if (!appDocs.empty()) {
    json types = builtinTypes();
    for (const auto& t : appDocs) types.push_back(json::parse(nlohmann::ordered_json(t).dump()));
    out.Value("newdoc_types") += dumped(types);
  }
  if (ShortLinks && user) {
    std::string& s = out.Value("short_links");
    s += "{\"available\":";
    appendBool(s, ShortLinks(r));
    s += '}';
  }

  const std::string lang = kit::RequestLang(r);
  {
    std::string& withheld = out.Value("newdoc_withheld");
    withheld += '{';
    if (canConfigure) {
      withheld += "\"admin\":";
      appendText(withheld, srvtext::Text(lang, "server.newdoc.withheld.admin"));
      withheld += ',';
    }
    withheld += "\"drawio\":";
    appendText(withheld, srvtext::Text(lang, "server.newdoc.withheld.drawio"));
    withheld += ",\"onlyoffice\":";
    appendText(withheld, srvtext::Text(lang, "server.newdoc.withheld.onlyoffice"));
    withheld += '}';
  }
  if (Store && DraftsFor && DraftsFor(r)) {
    std::string& d = out.Value("drafts");
    d += "{\"limit\":";
    tavmo::json::AppendValue(d, DraftsLimit ? DraftsLimit(ctx) : int64_t{50});
    d += '}';
  }

  if (Tenants) {
    std::string origin = Tenants->FromRequest(r);
    if (!origin.empty() && (PublicURLSet || origin != Tenants->Fallback())) appendText(out.Value("public_url"), origin);
  }
  appendBool(out.Value("public_url_configured"), PublicURLSet);

  appendText(out.Value("release"), Release);
  if (known(Commit)) appendText(out.Value("commit"), Commit);
  if (known(Built)) appendText(out.Value("built"), Built);

  if (user) {
    // The events a user cannot be told about here, and whether the caller
    // could change that; written in the order of their names.
    const bool roleAdmin = user->Role == "admin";
    const bool approval = policy && policy->Ceiling && policy->Policy == e2epolicy::PolicyApproval;
    std::string evLang = lang;
    if (auto q = r.QueryValue("lang"); !q.empty()) evLang = kit::RequestLang(r, {q});
    std::string& off = out.Value("event_off");
    off += '{';
    // Each reason's text, looked up once.
    std::map<std::string_view, std::string> texts;
    auto add = [&](bool when, const char* event, const char* reason, bool fixable) {
      if (!when) return;
      if (off.back() != '{') off += ',';
      appendText(off, event);
      off += ":{\"fixable\":";
      appendBool(off, fixable);
      off += ",\"reason\":";
      appendText(off, reason);
      off += ",\"text\":";
      auto [at, fresh] = texts.try_emplace(reason);
      if (fresh) {
        at->second = srvtext::Text(evLang, std::string("server.event_off.") + reason);
      }
      appendText(off, at->second);
      off += '}';
    };
    add(!Escrow, "e2e.escrow_used", "escrow", canConfigure);
    add(!(roleAdmin && approval), "e2e.request_created", "e2e_approval", roleAdmin);
    add(!approval, "e2e.request_decided", "e2e_approval", roleAdmin);
    add(!rec->Antivirus, "file.infected", "antivirus", canConfigure);
    add(!rec->AppPlugins.Enabled, "plugin.notice", "app_plugins", canConfigure);
    off += '}';
  }

  // The inventory's members, the fixed ones, then the caller's.
  std::string body;
  body.reserve(inventory->SignedIn.size() + fixedMembers().size() + builtinTypesMember().size() + 4096);
  body += '{';
  body += anonymous ? inventory->Anonymous : inventory->SignedIn;
  for (const std::string* part : {&fixedMembers(), appDocs.empty() ? &builtinTypesMember() : nullptr}) {
    if (part == nullptr || part->empty()) continue;
    if (body.size() > 1) body += ',';
    body += *part;
  }
  if (std::string mine = out.Sorted(); !mine.empty()) {
    if (body.size() > 1) body += ',';
    body += mine;
  }
  body += "}\n";
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  (void)w.Write(body);
}

void Register(routes::HandlerSet& set, std::shared_ptr<const Capabilities> c) {
  set.Set("Capabilities.Get", [c](http::ResponseWriter& w, http::Request& r) { c->Get(w, r); });
}

}  // namespace tavmo::handlers::capsapi
