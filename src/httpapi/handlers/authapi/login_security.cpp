// GET/PATCH /api/admin/login-security, GET .../locks, POST .../unlock and
// GET .../attempts.
#include "httpapi/handlers/authapi/login_security.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <optional>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/clientip/auto.h"
#include "edge/clientip/clientip.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "signin/audit/audit.h"
#include "httpapi/handlers/authapi/auth_common.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/demomask/demomask.h"
#include "httpapi/handlers/kit/tenant_gates.h"

namespace tavmo::handlers::authapi {

namespace {

constexpr std::string_view kOperatorDetail =
    "sign-in security applies to the whole instance and is managed by the platform operator";
constexpr const char* kNumberFields[] = {"account_max_fails", "ip_max_fails", "window_seconds", "lock_base_seconds",
                                         "lock_max_seconds"};
constexpr const char* kAttemptActions[] = {"login.failed", "login.locked", "login.unlocked", "login.allowlist_pass",
                                           "login_security.update"};

void badSetting(http::ResponseWriter& w, std::string_view field, std::string_view message) {
  writeJSON(w, 400, nlohmann::ordered_json{{"error", "invalid_setting"}, {"field", field}, {"message", message}});
}

std::string jsonTime(base::Time t) { return base::FormatRFC3339Nano(t); }

std::string joined(const std::vector<std::string>& v, std::string_view sep) { return base::Join(v, sep); }

// Neither loopback, private nor link-local (IPv4-mapped taken as IPv4).
bool publicAddress(std::string_view text) {
  auto a = clientip::ParseAddr(text);
  if (!a || a->IsLoopback() || a->IsLinkLocalUnicast()) return false;
  const auto& b = a->bytes;
  if (a->v4) return !(b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168));
  return (b[0] & 0xFE) != 0xFC;
}

// A list field: an array of texts (each split) or one text; null clears.
std::optional<std::vector<std::string>> listField(const nlohmann::json& v) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (v.is_string()) return splitList(v.get<std::string>());
  if (!v.is_array()) return std::nullopt;
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    for (auto& e : splitList(item.get<std::string>())) out.push_back(std::move(e));
  }
  return out;
}

int64_t queryInt(const base::Values& q, std::string_view key, int64_t def, int64_t lo, int64_t hi) {
  std::string t = q.Get(key);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v < lo || v > hi) return def;
  return v;
}

std::optional<base::Time> queryTime(const base::Values& q, std::string_view key) {
  auto t = base::ParseRFC3339(q.Get(key));
  if (!t) return std::nullopt;
  return *t;
}

std::string metaText(const nlohmann::json& meta, const char* key) {
  auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string viaOf(const nlohmann::json& meta) {
  if (std::string via = metaText(meta, "via"); !via.empty()) return via;
  return meta.contains("token_id") ? "api" : "panel";
}

}  // namespace

std::vector<std::string> splitList(std::string_view text) { return base::FieldsAny(text, ",; \t\r\n"); }

base::Result<std::shared_ptr<LoginSecurity>> NewLoginSecurity(std::shared_ptr<db::Store> store,
                                                             std::shared_ptr<loginguard::Guard> guard,
                                                             std::string env_trusted_proxies) {
  auto key = crypto::RandomBytes(32);
  if (!key) return base::Fail(base::Wrap(key.error(), "login_security: no randomness for the lock ids"));
  auto l = std::make_shared<LoginSecurity>();
  l->Store = std::move(store);
  l->Guard = std::move(guard);
  l->EnvTrustedProxies = std::move(env_trusted_proxies);
  l->lockKey_ = std::move(*key);
  return l;
}

std::string LoginSecurity::loginLockID(std::string_view scope, std::string_view subject) const {
  std::string msg(scope);
  msg.push_back('\0');
  msg.append(subject);
  return base::HexEncode(crypto::HmacSha256(lockKey_, msg).substr(0, 12));
}

LoginSecurity::read LoginSecurity::settings(const base::Context& ctx) const {
  read out;
  if (Guard) {
    out.cfg = Guard->GetConfig(ctx);
    out.stored = Guard->Stored(ctx);
  } else {
    out.stored = std::make_shared<dbsetting::StoreOf<db::Store>>(Store);
    out.cfg = loginguard::LoadConfig(ctx, out.stored.get());
  }
  return out;
}

nlohmann::ordered_json LoginSecurity::view(const http::Request& r) const {
  const base::Context& ctx = r.Context();
  read s = settings(ctx);
  std::string allowText = loginguard::AllowlistSpec().ResolveStrict(ctx, s.stored.get()).first;
  std::string proxyText = loginguard::ProxiesSpec().ResolveStrict(ctx, s.stored.get()).first;
  auto seconds = [](base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  nlohmann::ordered_json out;
  out["settings"] = {{"enabled", s.cfg.Enabled},
                     {"account_max_fails", s.cfg.AccountMax},
                     {"ip_max_fails", s.cfg.IPMax},
                     {"window_seconds", seconds(s.cfg.Window)},
                     {"lock_base_seconds", seconds(s.cfg.LockBase)},
                     {"lock_max_seconds", seconds(s.cfg.LockMax)},
                     {"ip_allowlist", splitList(allowText)},
                     {"trusted_proxies", splitList(proxyText)}};
  nlohmann::ordered_json limits = nlohmann::ordered_json::object();
  auto specs = loginguard::NumberSpecs();
  for (size_t i = 0; i < specs.size(); ++i) {
    limits[kNumberFields[i]] = {{"min", specs[i]->Min}, {"max", specs[i]->Max}, {"default", specs[i]->Default}};
  }
  out["limits"] = limits;

  std::string configured(base::TrimSpace(EnvTrustedProxies));
  clientip::SetPtr set;
  std::string source;
  auto stored = clientip::ParseList(proxyText);
  if (!splitList(proxyText).empty() && stored && *stored) {
    set = *stored;
    source = !configured.empty() && loginguard::SameProxyList(configured, proxyText) ? "seeded" : "setting";
  } else if (auto fromEnv = clientip::ParseList(configured); !configured.empty() && fromEnv && *fromEnv) {
    set = *fromEnv;
    source = "env";
  } else {
    set = clientip::DefaultSet();
    source = "auto";
  }
  out["trusted_proxies_effective"] = clientip::Effective(set);
  out["trusted_proxies_source"] = source;
  if (configured.empty()) {
    out["trusted_proxies_configured"] = nullptr;
  } else {
    out["trusted_proxies_configured"] = {{"source", loginguard::ProxyConfigSource()},
                                         {"entries", splitList(configured)},
                                         {"differs", source == "setting"}};
  }
  clientip::Classes classes = clientip::ClassesOf(set);
  nlohmann::json defaults = classes;
  out["trusted_defaults"] = defaults;
  out["trusted_addresses"] = set ? set->Addresses() : std::vector<std::string>{};
  nlohmann::json autoView = clientip::Auto();
  autoView["in_use"] = classes.Auto;
  out["trusted_proxies_auto"] = autoView;
  auto forwarders = clientip::UntrustedForwarders();
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (size_t i = 0; i < forwarders.size() && i < 50; ++i) {
    const auto& f = forwarders[i];
    list.push_back({{"address", f.Address},
                    {"first_seen", jsonTime(f.FirstSeen)},
                    {"last_seen", jsonTime(f.LastSeen)},
                    {"count", f.Count},
                    {"public", publicAddress(f.Address)},
                    {"relay", clientip::IsAutoRelay(f.Address)}});
  }
  out["untrusted_forwarders"] = list;
  out["untrusted_forwarders_total"] = forwarders.size();
  std::string ip = clientip::Of(r);
  out["your_ip"] = ip;
  out["your_ip_allowlisted"] = s.cfg.Allow != nullptr && s.cfg.Allow->ContainsString(ip);
  if (DemoMode) maskViewForDemo(out);
  return out;
}

void maskProxyAutoForDemo(nlohmann::ordered_json& view) {
  const std::string mask(demomask::kMask);
  auto hideAll = [&](nlohmann::ordered_json* list) {
    if (list == nullptr || !list->is_array()) return;
    for (auto& item : *list)
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) item = mask;
  };
  auto member = [](nlohmann::ordered_json& obj, const char* key) -> nlohmann::ordered_json* {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
  };
  if (auto* forwarders = member(view, "untrusted_forwarders"); forwarders && forwarders->is_array()) {
    for (auto& f : *forwarders)
      if (auto* a = member(f, "address"); a && a->is_string()) *a = mask;
  }
  auto* autoView = member(view, "trusted_proxies_auto");
  if (autoView == nullptr) return;
  for (const char* key : {"networks", "excluded_gateways", "excluded_self"}) hideAll(member(*autoView, key));
  if (auto* ifaces = member(*autoView, "interfaces"); ifaces && ifaces->is_array()) {
    for (auto& i : *ifaces) hideAll(member(i, "addresses"));
  }
  if (auto* detail = member(*autoView, "warning_detail"); detail && detail->is_string()) {
    *detail = demomask::maskAddressesInText(detail->get_ref<const std::string&>());
  }
}

void LoginSecurity::maskViewForDemo(nlohmann::ordered_json& view) {
  auto list = [&](nlohmann::ordered_json& obj, const char* key) {
    if (!obj.is_object()) return;
    if (auto it = obj.find(key); it != obj.end()) demomask::maskAddressList(*it);
  };
  if (auto it = view.find("settings"); it != view.end()) {
    list(*it, "ip_allowlist");
    list(*it, "trusted_proxies");
  }
  list(view, "trusted_proxies_effective");
  if (auto it = view.find("trusted_proxies_configured"); it != view.end()) list(*it, "entries");
  list(view, "trusted_addresses");
  maskProxyAutoForDemo(view);
}

void LoginSecurity::Get(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorDetail)) return;
  writeJSON(w, 200, view(r));
}

void LoginSecurity::Patch(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorDetail)) return;
  nlohmann::json body;
  if (!readFormOrRefuse(w, r, body)) return;
  if (!body.is_object()) return writeError(w, 400, "bad json");
  if (kit::RefuseUnchanged(w, body,
                           {kNumberFields[0], kNumberFields[1], kNumberFields[2], kNumberFields[3], kNumberFields[4],
                            "enabled", "ip_allowlist", "trusted_proxies"})) {
    return;
  }
  const base::Context& ctx = r.Context();
  read s = settings(ctx);
  std::vector<std::pair<std::string, std::string>> queued;  // key, text
  std::map<std::string, std::string> fieldOf;
  auto specs = loginguard::NumberSpecs();
  std::optional<int64_t> base, max;
  for (size_t i = 0; i < specs.size(); ++i) {
    auto it = body.find(kNumberFields[i]);
    if (it == body.end() || it->is_null()) continue;
    if (!it->is_number_integer()) return writeError(w, 400, "bad json");
    int64_t v = it->get<int64_t>();
    if (auto st = specs[i]->Validate(v); !st) return badSetting(w, kNumberFields[i], st.error().message());
    queued.emplace_back(specs[i]->Key, std::to_string(v));
    fieldOf[specs[i]->Key] = kNumberFields[i];
    if (i == 3) base = v;
    if (i == 4) max = v;
  }
  if (auto it = body.find("enabled"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return writeError(w, 400, "bad json");
    queued.emplace_back("login.throttle_enabled", it->get<bool>() ? "true" : "false");
    fieldOf["login.throttle_enabled"] = "enabled";
  }
  int64_t lockBase = base.value_or(std::chrono::duration_cast<std::chrono::seconds>(s.cfg.LockBase).count());
  int64_t lockMax = max.value_or(std::chrono::duration_cast<std::chrono::seconds>(s.cfg.LockMax).count());
  if (lockMax < lockBase) {
    return badSetting(w, "lock_max_seconds",
                      fmt::format("the longest lock ({} s) cannot be shorter than the first lock ({} s)", lockMax,
                                  lockBase));
  }
  if (auto it = body.find("ip_allowlist"); it != body.end()) {
    auto entries = listField(*it);
    if (!entries) return badSetting(w, "ip_allowlist", "expected a list of addresses or networks");
    std::string text;
    if (!entries->empty()) {
      auto parsed = loginguard::ParseAllowlist(joined(*entries, " "));
      if (!parsed) return badSetting(w, "ip_allowlist", parsed.error().message());
      text = joined(clientip::Strings(*parsed), ", ");
    }
    queued.emplace_back("login.ip_allowlist", text);
    fieldOf["login.ip_allowlist"] = "ip_allowlist";
  }
  if (auto it = body.find("trusted_proxies"); it != body.end()) {
    auto entries = listField(*it);
    if (!entries) return badSetting(w, "trusted_proxies", "expected a list of addresses or networks");
    std::string text = joined(*entries, ", ");
    if (!text.empty()) {
      if (auto parsed = clientip::ParseList(text); !parsed) {
        return badSetting(w, "trusted_proxies", parsed.error().message());
      }
    }
    queued.emplace_back("login.trusted_proxies", text);
    fieldOf["login.trusted_proxies"] = "trusted_proxies";
  }
  std::vector<std::string> changed;
  for (const auto& [key, text] : queued) {
    auto st = Guard ? Guard->SaveSetting(ctx, key, text) : Store->UpsertSetting(ctx, key, text);
    if (!st) {
      if (!changed.empty()) audit::AddAuditDetail(ctx, "changed_fields", changed);
      return writeError(w, 500, st.error().message());
    }
    audit::AddAuditDetail(ctx, fieldOf[key], text);
    changed.push_back(fieldOf[key]);
  }
  if (!changed.empty()) audit::AddAuditDetail(ctx, "changed_fields", changed);
  writeJSON(w, 200, view(r));
}

nlohmann::ordered_json LoginSecurity::lockItem(const model::LoginThrottle& t, const loginguard::Config& cfg,
                                               base::Time now) const {
  nlohmann::ordered_json item{{"id", loginLockID(t.Scope, t.Subject)},
                              {"scope", t.Scope},
                              {"subject", t.Subject},
                              {"fails", t.Fails},
                              {"limit", t.Scope == "ip" ? cfg.IPMax : cfg.AccountMax},
                              {"lock_level", t.LockLevel}};
  bool locked = t.LockedUntil && *t.LockedUntil > now;
  item["locked"] = locked;
  if (locked) item["locked_until"] = jsonTime(*t.LockedUntil);
  int64_t retry = 0;
  if (locked) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*t.LockedUntil - now).count();
    retry = std::max<int64_t>(1, (left + 999999999) / 1000000000);
  }
  item["retry_after"] = retry;
  item["window_start"] = jsonTime(t.WindowStart);
  item["last_fail_at"] = jsonTime(t.LastFailAt);
  if (!t.LastIP.empty()) item["last_ip"] = t.LastIP;
  if (!t.LastProtocol.empty()) item["last_protocol"] = t.LastProtocol;
  return item;
}

void LoginSecurity::Locks(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorDetail)) return;
  base::Values q = r.Query();
  std::string scope = q.Get("scope");
  if (!scope.empty() && scope != "account" && scope != "ip") return badSetting(w, "scope", "scope must be account or ip");
  int64_t limit = queryInt(q, "limit", 200, 1, 1000);
  bool lockedOnly = q.Get("locked") == "1" || base::EqualFold(q.Get("locked"), "true");
  const base::Context& ctx = r.Context();
  if (Guard) Guard->Sweep(ctx);
  base::Time now = Guard && Guard->Now ? Guard->Now() : base::Now();
  std::optional<base::Time> beyond;
  if (lockedOnly) beyond = now;
  std::vector<model::LoginThrottle> counters;
  if (Guard) {
    counters = Guard->List(ctx, scope, beyond, limit);
  } else {
    auto listed = Store->ListLoginThrottles(ctx, scope, beyond, limit);
    if (!listed) return writeError(w, 500, listed.error().message());
    counters = std::move(*listed);
  }
  loginguard::Config cfg = settings(ctx).cfg;
  std::optional<demomask::demoNames> names;
  if (DemoMode) names = demomask::loadDemoNames(ctx, Store.get());
  demomask::demoMask mask(names ? &*names : nullptr);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& t : counters) {
    items.push_back(lockItem(t, cfg, now));
    mask.lock(items.back());
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"items", items}, {"now", jsonTime(now)}});
}

void LoginSecurity::Unlock(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorDetail)) return;
  auto text = http::ReadBody(r, 16384);
  nlohmann::json body = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (body.is_discarded()) return writeError(w, 400, "bad json");
  if (!Guard) return writeError(w, 503, "sign-in limit is not running");
  std::string scope, subject;
  if (!body.is_object() || !stringFields(body, {{"scope", &scope}, {"subject", &subject}})) {
    return writeError(w, 400, "bad json");
  }
  bool all = false;
  if (auto it = body.find("all"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return writeError(w, 400, "bad json");
    all = it->get<bool>();
  }
  const base::Context& ctx = r.Context();
  if (all) {
    int64_t n = Guard->UnlockAll(ctx);
    audit::AddAuditDetail(ctx, "all", true);
    audit::AddAuditDetail(ctx, "reason", "admin");
    audit::AddAuditDetail(ctx, "unlocked", n);
    return writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"unlocked", n}});
  }
  std::string counter;
  if (scope == "ip") {
    auto parsed = loginguard::ParseAllowlist(subject);
    if (!parsed) return badSetting(w, "subject", "expected an IP address");
    const clientip::SetPtr& set = *parsed;
    bool one = set != nullptr && set->prefixes().size() == 1 && set->Strings().size() == 1 &&
               set->prefixes()[0].bits == set->prefixes()[0].addr.BitLen();
    if (!one) return badSetting(w, "subject", "expected one IP address");
    // IPv6 addresses are counted by their /64 network.
    counter = loginguard::IPSubject(set->prefixes()[0].addr.String());
  } else if (scope == "account") {
    if (base::TrimSpace(subject).empty()) return badSetting(w, "subject", "name the account identifier to unlock");
    counter = loginguard::SubjectIn("", subject);
  } else {
    return badSetting(w, "scope", "scope must be account or ip");
  }
  auto existed = Guard->Unlock(ctx, scope, counter);
  if (!existed) return writeError(w, 500, existed.error().message());
  audit::SetAuditTarget(ctx, counter, counter);
  audit::AddAuditDetail(ctx, "scope", scope);
  audit::AddAuditDetail(ctx, "subject", counter);
  audit::AddAuditDetail(ctx, "reason", "admin");
  writeJSON(w, 200, nlohmann::ordered_json{{"ok", true}, {"unlocked", *existed ? 1 : 0}});
}

std::optional<nlohmann::ordered_json> loginAttemptOf(const model::AuditEntry& row) {
  nlohmann::json meta = nlohmann::json::object();
  if (!row.Metadata.text.empty()) {
    meta = nlohmann::json::parse(row.Metadata.text, nullptr, false);
    if (!meta.is_object()) meta = nlohmann::json::object();
  }
  std::string identifier = metaText(meta, "identifier"), ip = row.IP, via;
  std::vector<std::string> changed;
  std::string scope = metaText(meta, "scope");
  if (row.Action == "login_security.update") {
    via = viaOf(meta);
    identifier.clear();
    ip.clear();
    if (auto it = meta.find("changed_fields"); it != meta.end() && it->is_array()) {
      for (const auto& f : *it)
        if (f.is_string()) changed.push_back(f.get<std::string>());
    }
  } else if (row.Action == "login.unlocked" && metaText(meta, "reason") == "admin") {
    via = viaOf(meta);
    identifier.clear();
    ip.clear();
    (scope == "ip" ? ip : identifier) = metaText(meta, "subject");
  }
  nlohmann::ordered_json item{{"id", row.ID}, {"action", row.Action}};
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) item[k] = v;
  };
  put("identifier", identifier);
  put("ip", ip);
  put("protocol", metaText(meta, "protocol"));
  put("reason", metaText(meta, "reason"));
  put("scope", scope);
  put("via", via);
  if (!changed.empty()) item["changed_fields"] = changed;
  item["at"] = jsonTime(row.CreatedAt);
  if (!meta.empty()) item["metadata"] = meta;
  return item;
}

void LoginSecurity::Attempts(http::ResponseWriter& w, http::Request& r) const {
  if (!kit::RequireSupertenant(w, r, kOperatorDetail)) return;
  base::Values q = r.Query();
  std::string action = q.Get("action");
  if (!action.empty() && std::find(std::begin(kAttemptActions), std::end(kAttemptActions), action) ==
                             std::end(kAttemptActions)) {
    return badSetting(w, "action",
                      "action must be one of " + joined({std::begin(kAttemptActions), std::end(kAttemptActions)}, ", "));
  }
  int64_t limit = queryInt(q, "limit", 50, 1, 500);
  int64_t offset = queryInt(q, "offset", 0, 0, INT64_MAX);
  auto page = Store->ListAuditFiltered(r.Context(), std::nullopt, action.empty() ? "login.,login_security." : action,
                                       queryTime(q, "from"), queryTime(q, "to"), limit, offset, std::nullopt);
  if (!page) return writeError(w, 500, page.error().message());
  std::optional<demomask::demoNames> names;
  if (DemoMode) names = demomask::loadDemoNames(r.Context(), Store.get());
  demomask::demoMask mask(names ? &*names : nullptr);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (auto& row : page->Items) {
    mask.auditRow(row.Entry);
    if (auto item = loginAttemptOf(row.Entry)) items.push_back(std::move(*item));
  }
  writeJSON(w, 200, nlohmann::ordered_json{{"items", items}, {"total", page->Total}});
}

void RegisterLoginSecurity(routes::HandlerSet& set, std::shared_ptr<const LoginSecurity> l) {
  using Op = void (LoginSecurity::*)(http::ResponseWriter&, http::Request&) const;
  auto bind = [&](std::string action, Op op) {
    set.Set(std::move(action), [l, op](http::ResponseWriter& w, http::Request& r) { ((*l).*op)(w, r); });
  };
  bind("LoginSecurity.Get", &LoginSecurity::Get);
  bind("LoginSecurity.Patch", &LoginSecurity::Patch);
  bind("LoginSecurity.Locks", &LoginSecurity::Locks);
  bind("LoginSecurity.Unlock", &LoginSecurity::Unlock);
  bind("LoginSecurity.Attempts", &LoginSecurity::Attempts);
}

}  // namespace tavmo::handlers::authapi
