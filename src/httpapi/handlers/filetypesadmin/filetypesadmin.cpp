#include "httpapi/handlers/filetypesadmin/filetypesadmin.h"

#include <cctype>
#include <regex>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "edge/srvtext/srvtext.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/lang.h"
#include "httpapi/handlers/kit/tenant_gates.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::filetypesadmin {

namespace {

using ojson = nlohmann::ordered_json;

constexpr std::string_view kPlatformDetail =
    "which app opens a kind of file, and which draws its thumbnails, is decided by the platform operator";
constexpr std::string_view kKindDetail = "changing which app opens or draws a kind of file";
constexpr std::string_view kEngineDetail = "changing which back end runs an engine";
constexpr std::string_view kRequestEndpoint = "/api/admin/plugin-requests";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::optional<int64_t> authorOf(const base::Context& ctx) {
  if (const model::User* u = auth::UserFrom(ctx)) return u->ID;
  return std::nullopt;
}

ojson ruleJSON(const std::optional<assoc::Rule>& r) {
  if (!r) return "default";
  ojson j;
  assoc::to_json(j, *r);
  return j;
}

// The platform check of every route.
bool platform(http::ResponseWriter& w, const http::Request& r) {
  return kit::RequireSupertenant(w, r, kPlatformDetail);
}

// The refusal of a rule by the association service, or any other failure.
void fail(http::ResponseWriter& w, const http::Request& r, const base::Error& err) {
  const auto* bad = base::As<assoc::ErrInvalid>(err);
  if (!bad) {
    kit::WriteJSON(w, 500, ojson{{"error", "internal_error"}, {"detail", err.message()}});
    return;
  }
  static const std::map<std::string, std::string> said = srvtext::Table("en", "server.error.");
  const std::string key = said.contains("rule_" + bad->Say) ? "rule_" + bad->Say : "rule_unknown";
  kit::WriteErrorSaid(w, r, 400, "invalid_rule", key, bad->Params, {"detail", bad->Message});
}

// A body read as a rule {"order", "off"}.
std::optional<assoc::Rule> ruleOf(const ojson& j) {
  try {
    assoc::Rule rule;
    assoc::from_json(j, rule);
    return rule;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<ojson> readBody(http::Request& r) {
  auto body = http::ReadBody(r, static_cast<int64_t>(kMaxBody));
  if (!body || r.body_cap_hit > 0) return std::nullopt;
  ojson j = ojson::parse(*body, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

void badShape(http::ResponseWriter& w, const http::Request& r, std::string_view capability) {
  kit::WriteErrorSaid(w, r, 400, "bad_json", "rule_shape", {{"capability", std::string(capability)}},
                      {"field", std::string(capability)});
}

// The kind named in the path: trimmed, one leading dot dropped,
// lower-cased, of the kind's shape.
std::optional<std::string> kindParam(http::ResponseWriter& w, const http::Request& r) {
  static const std::regex shape("^[a-z0-9][a-z0-9_+-]{0,31}$");
  std::string_view raw = trimmed(r.PathValue("ext"));
  if (raw.starts_with('.')) raw.remove_prefix(1);
  std::string kind = lower(raw);
  if (!std::regex_match(kind, shape)) {
    kit::WriteErrorSaid(w, r, 400, "bad_kind", "bad_file_kind");
    return std::nullopt;
  }
  return kind;
}

bool engineParam(http::ResponseWriter& w, const http::Request& r) {
  if (lower(trimmed(r.PathValue("engine"))) == assoc::kOffice) return true;
  kit::WriteErrorSaid(w, r, 404, "not_found", "rule_unknown");
  return false;
}

ojson handlersJSON(const std::vector<assoc::Handler>& hs) {
  ojson out = ojson::array();
  for (const assoc::Handler& h : hs) {
    ojson j;
    assoc::to_json(j, h);
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace

namespace {

// Write guard of the four write routes: the platform, a browser session,
// no demo, the association service there.
bool writable(const FileTypesAdmin& h, http::ResponseWriter& w, const http::Request& r, std::string_view detail) {
  if (!platform(w, r)) return false;
  const std::string lang = kit::RequestLang(r);
  const std::string message =
      srvtext::Text(lang, "server.error.plugin_session_required", {{"endpoint", std::string(kRequestEndpoint)}});
  if (!kit::SessionOnly(w, r, message,
                        ojson{{"request_endpoint", kRequestEndpoint}, {"detail", std::string(detail)}})) {
    return false;
  }
  if (h.Demo) {
    kit::WriteErrorSaid(w, r, 403, "demo_refused", "default_apps_demo");
    return false;
  }
  if (!h.Assoc) {
    kit::WriteErrorSaid(w, r, 503, "app_plugins_disabled", "default_apps_off");
    return false;
  }
  return true;
}

// The answer of every route.
ojson body(const FileTypesAdmin& h, const http::Request& r) {
  const base::Context& ctx = r.Context();
  ojson out;
  out["kinds"] = ojson::array();
  out["enabled"] = h.Assoc != nullptr;
  out["editable"] = h.Assoc != nullptr && !h.Demo && auth::TokenFrom(ctx) == nullptr;
  out["engines"] = ojson::array();
  if (!h.Assoc) return out;
  for (const assoc::Kind& k : h.Assoc->Kinds(ctx)) {
    ojson j;
    assoc::to_json(j, k);
    out["kinds"].push_back(std::move(j));
  }
  const assoc::Chain chain = h.Assoc->EngineChain(ctx, assoc::kOffice);
  ojson states = ojson::object();
  if (h.EngineStates) {
    for (const auto& [id, s] : h.EngineStates(ctx)) {
      ojson st{{"state", s.State}};
      if (!s.Error.empty()) st["error"] = s.Error;
      if (s.Since) st["since"] = base::FormatRFC3339(*s.Since);
      states[id] = std::move(st);
    }
  }
  out["engines"].push_back(ojson{{"engine", assoc::kOffice},
                                 {"on", handlersJSON(chain.On)},
                                 {"off", handlersJSON(chain.Off)},
                                 {"custom", chain.Custom},
                                 {"states", std::move(states)}});
  return out;
}

}  // namespace

void FileTypesAdmin::List(http::ResponseWriter& w, http::Request& r) const {
  if (!platform(w, r)) return;
  kit::WriteJSON(w, 200, body(*this, r));
}

void FileTypesAdmin::PutEngine(http::ResponseWriter& w, http::Request& r) const {
  if (!writable(*this, w, r, kEngineDetail) || !engineParam(w, r)) return;
  const base::Context& ctx = r.Context();
  auto doc = readBody(r);
  std::optional<assoc::Rule> rule = doc ? ruleOf(*doc) : std::nullopt;
  if (!rule) return badShape(w, r, assoc::kEngine);
  const std::optional<assoc::Rule> before = Assoc->Rule(ctx, assoc::kEngine, assoc::kOffice);
  auto stored = Assoc->Put(ctx, assoc::kEngine, assoc::kOffice, rule->Order, rule->Off, authorOf(ctx));
  if (!stored) return fail(w, r, stored.error());
  if (EnginesChanged) EnginesChanged();
  audit::SetAuditTarget(ctx, assoc::kOffice, assoc::kOffice);
  audit::AddAuditDetail(ctx, "engine", assoc::kOffice);
  audit::AddAuditDetail(ctx, "before", nlohmann::json(ruleJSON(before)));
  audit::AddAuditDetail(ctx, "after", nlohmann::json(ruleJSON(*stored)));
  kit::WriteJSON(w, 200, body(*this, r));
}

void FileTypesAdmin::ResetEngine(http::ResponseWriter& w, http::Request& r) const {
  if (!writable(*this, w, r, kEngineDetail) || !engineParam(w, r)) return;
  const base::Context& ctx = r.Context();
  const std::optional<assoc::Rule> before = Assoc->Rule(ctx, assoc::kEngine, assoc::kOffice);
  if (auto dropped = Assoc->Reset(ctx, assoc::kEngine, assoc::kOffice); !dropped) return fail(w, r, dropped.error());
  if (EnginesChanged) EnginesChanged();
  audit::SetAuditTarget(ctx, assoc::kOffice, assoc::kOffice);
  audit::AddAuditDetail(ctx, "engine", assoc::kOffice);
  audit::AddAuditDetail(ctx, "before", nlohmann::json(ruleJSON(before)));
  kit::WriteJSON(w, 200, body(*this, r));
}

void FileTypesAdmin::Put(http::ResponseWriter& w, http::Request& r) const {
  if (!writable(*this, w, r, kKindDetail)) return;
  auto kind = kindParam(w, r);
  if (!kind) return;
  const base::Context& ctx = r.Context();
  auto doc = readBody(r);
  if (!doc || !doc->is_object()) return kit::WriteErrorSaid(w, r, 400, "bad_json", "bad_json");

  // Each capability's change: none (member absent), a drop ("null") or a
  // rule to store.
  struct change {
    std::string_view capability;
    std::optional<assoc::Rule> rule;  // none: drop
  };
  std::vector<change> changes;
  for (std::string_view cap : {assoc::kOpen, assoc::kThumbnail}) {
    auto it = doc->find(cap);
    if (it == doc->end()) continue;
    if (it->is_null()) {
      changes.push_back({cap, std::nullopt});
      continue;
    }
    auto rule = ruleOf(*it);
    if (!rule) return badShape(w, r, cap);
    changes.push_back({cap, std::move(rule)});
  }
  if (changes.empty()) return kit::WriteErrorSaid(w, r, 400, "bad_request", "open_or_thumbnail");
  for (const change& c : changes) {
    if (!c.rule) continue;
    if (auto st = Assoc->Check(c.capability, *kind, c.rule->Order, c.rule->Off); !st) return fail(w, r, st.error());
  }

  nlohmann::json before = nlohmann::json::object(), after = nlohmann::json::object();
  for (const change& c : changes) {
    before[c.capability] = ruleJSON(Assoc->Rule(ctx, c.capability, *kind));
    if (c.rule) {
      auto stored = Assoc->Put(ctx, c.capability, *kind, c.rule->Order, c.rule->Off, authorOf(ctx));
      if (!stored) return fail(w, r, stored.error());
      after[c.capability] = ruleJSON(*stored);
    } else {
      if (auto dropped = Assoc->Reset(ctx, c.capability, *kind); !dropped) return fail(w, r, dropped.error());
      after[c.capability] = "default";
    }
  }
  audit::SetAuditTarget(ctx, *kind, "." + *kind);
  audit::AddAuditDetail(ctx, "ext", *kind);
  audit::AddAuditDetail(ctx, "before", std::move(before));
  audit::AddAuditDetail(ctx, "after", std::move(after));
  kit::WriteJSON(w, 200, body(*this, r));
}

void FileTypesAdmin::Reset(http::ResponseWriter& w, http::Request& r) const {
  if (!writable(*this, w, r, kKindDetail)) return;
  auto kind = kindParam(w, r);
  if (!kind) return;
  const base::Context& ctx = r.Context();
  nlohmann::json before = nlohmann::json::object();
  for (std::string_view cap : {assoc::kOpen, assoc::kThumbnail}) {
    before[cap] = ruleJSON(Assoc->Rule(ctx, cap, *kind));
    if (auto dropped = Assoc->Reset(ctx, cap, *kind); !dropped) return fail(w, r, dropped.error());
  }
  audit::SetAuditTarget(ctx, *kind, "." + *kind);
  audit::AddAuditDetail(ctx, "ext", *kind);
  audit::AddAuditDetail(ctx, "before", std::move(before));
  kit::WriteJSON(w, 200, body(*this, r));
}

void Register(routes::HandlerSet& set, std::shared_ptr<const FileTypesAdmin> h) {
  set.Set("FileTypesAdmin.List", [h](http::ResponseWriter& w, http::Request& r) { h->List(w, r); });
  set.Set("FileTypesAdmin.Put", [h](http::ResponseWriter& w, http::Request& r) { h->Put(w, r); });
  set.Set("FileTypesAdmin.Reset", [h](http::ResponseWriter& w, http::Request& r) { h->Reset(w, r); });
  set.Set("FileTypesAdmin.PutEngine", [h](http::ResponseWriter& w, http::Request& r) { h->PutEngine(w, r); });
  set.Set("FileTypesAdmin.ResetEngine", [h](http::ResponseWriter& w, http::Request& r) { h->ResetEngine(w, r); });
}

}  // namespace tavmo::handlers::filetypesadmin
