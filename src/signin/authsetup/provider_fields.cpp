#include "signin/authsetup/provider_fields.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "signin/authsetup/factory.h"
#include "signin/authsetup/methods_live.h"
#include "base/strings.h"
#include "backends/storage/secrets.h"
#include "catalogue/db/store.h"

namespace tavmo::authsetup {

namespace {

Field F(std::string key, FieldKind kind, bool required = false, std::string def = {}, bool off = false) {
  return Field{std::move(key), std::move(kind), required, std::move(def), off};
}

const std::map<std::string, std::vector<Field>, std::less<>>& fieldTable() {
  static const auto* table = new std::map<std::string, std::vector<Field>, std::less<>>{
      {"oidc",
       {F("issuer", "text", true), F("client_id", "text", true), F("client_secret", "secret"),
        F("redirect_url", "text"), F("scopes", "text"), F("role_claim", "text"), F("admin_group", "text"),
        F("auto_create", "bool", false, "true"), F("allowed_groups", "text"),
        F("trust_email", "bool", false, "false", true), F("timeout", "text", false, "10")}},
      {"ldap",
       {F("url", "text", true),
        F("base_dn", "text", true),
        F("bind_dn", "text"),
        F("bind_password", "secret"),
        F("user_filter", "text"),
        F("email_attr", "text"),
        F("email_domains", "text"),
        F("start_tls", "bool"),
        F("ca_file", "text"),
        F("ca_pem", "multiline"),
        F("protocol_login", "bool", false, "true"),
        F("auto_create", "bool", false, "true"),
        F("allowed_groups", "text"),
        F("group_attr", "text", false, "memberOf"),
        F("group_filter", "text"),
        F("group_base_dn", "text"),
        F("sync_interval", "text"),
        F("sync_filter", "text"),
        F("sync_disable_missing", "bool"),
        F("sync_groups", "bool", false, "true"),
        F("sync_group_filter", "text"),
        F("connect_timeout", "text", false, "5"),
        F("timeout", "text", false, "5"),
        F("show_refusal_reason", "bool", false, "false", true)}},
      {"pam",
       {F("pamtester_path", "text", false, "/usr/bin/pamtester"), F("service", "text", false, "tavmo"),
        F("use_sudo", "bool", false, "true"), F("sudo_path", "text", false, "/usr/bin/sudo"),
        F("timeout_seconds", "text", false, "10"), F("max_concurrent", "text", false, "4"),
        F("protocol_login", "bool", false, "true"), F("email_domain", "text"),
        F("auto_create", "bool", false, "false"), F("allowed_groups", "text"),
        F("show_refusal_reason", "bool", false, "false", true)}},
      {"proxy-header",
       {F("trusted_proxies", "text", true), F("header_user", "text"), F("header_email", "text"),
        F("header_name", "text"), F("header_roles", "text"), F("admin_role", "text"), F("auto_provision", "bool"),
        F("auto_create", "bool", false, "true"), F("allowed_groups", "text")}},
      {"windows",
       {F("auto_create", "bool", false, "false"), F("allowed_groups", "text"), F("domain", "text"),
        F("protocol_login", "bool", false, "true"), F("show_refusal_reason", "bool", false, "false", true)}},
  };
  return *table;
}

template <class J>
void fieldToJSON(J& j, const Field& f) {
  j = J::object();
  j["key"] = f.Key;
  j["kind"] = f.Kind;
  if (f.Required) j["required"] = true;
  if (!f.Default.empty()) j["default"] = f.Default;
  if (f.SecurityOff) j["security_off"] = true;
}

// Shortest digits that read back as d, in plain notation for decimal
// exponents -4..5 and exponent notation otherwise.
std::string formatNumber(double d) {
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool neg = false;
  if (!sci.empty() && sci[0] == '-') {
    neg = true;
    sci.remove_prefix(1);
  }
  auto epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  std::string out = neg ? "-" : "";
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    int a = std::abs(exp);
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    return out;
  }
  size_t intLen = static_cast<size_t>(exp) + 1;
  if (digits.size() <= intLen) {
    out += digits + std::string(intLen - digits.size(), '0');
  } else {
    out += digits.substr(0, intLen) + "." + digits.substr(intLen);
  }
  return out;
}

std::string providerKey(std::string_view kind, std::string_view key) {
  return "auth." + std::string(kind) + "." + std::string(key);
}

}  // namespace

void to_json(nlohmann::json& j, const Field& f) { fieldToJSON(j, f); }
void to_json(nlohmann::ordered_json& j, const Field& f) { fieldToJSON(j, f); }

const std::vector<std::string>& PageKinds() {
  static const std::vector<std::string> kinds{"oidc", "ldap", "proxy-header", "windows", "pam"};
  return kinds;
}

const std::vector<Field>& FieldsOf(std::string_view kind) {
  static const std::vector<Field> none;
  const auto& t = fieldTable();
  auto it = t.find(kind);
  return it == t.end() ? none : it->second;
}

const Field* FieldOf(std::string_view kind, std::string_view key) {
  for (const auto& f : FieldsOf(kind))
    if (f.Key == key) return &f;
  return nullptr;
}

bool truthy(std::string_view s) {
  std::string v = base::ToLower(base::TrimSpace(s));
  return v == "1" || v == "on" || v == "yes" || v == "true";
}

std::string stringify(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return "";
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& e : v) parts.push_back(stringify(e));
      return base::Join(parts, ", ");
    }
    case nlohmann::json::value_t::number_integer:
      return formatNumber(static_cast<double>(v.get<int64_t>()));
    case nlohmann::json::value_t::number_unsigned:
      return formatNumber(static_cast<double>(v.get<uint64_t>()));
    case nlohmann::json::value_t::number_float:
      return formatNumber(v.get<double>());
    default:
      return v.dump();
  }
}

base::Result<std::map<std::string, Stored>> LoadStored(const base::Context& ctx, db::SettingsStore& store) {
  auto all = TRY(store.ListSettings(ctx));
  std::map<std::string, Stored> out;
  for (const auto& k : PageKinds()) out[k].Name = k;
  for (const auto& [key, value] : all) {
    if (key.size() <= 4 || !key.starts_with("auth.")) continue;
    std::string_view rest = std::string_view(key).substr(5);
    auto dot = rest.rfind('.');
    if (dot == std::string_view::npos || dot == 0) continue;
    std::string provider = Canonical(rest.substr(0, dot));
    std::string field(rest.substr(dot + 1));
    auto it = out.find(provider);
    if (it == out.end()) continue;
    Stored& s = it->second;
    s.Exists = true;
    if (field == "enabled") {
      s.Enabled = truthy(value);
    } else if (field == "legacy_unapplied") {
      s.Legacy = truthy(value);
    } else if (FieldOf(s.Name, field) != nullptr) {
      s.Values[field] = value;
    }
  }
  return out;
}

base::Result<MergeResult> Merge(const Stored& cur, std::optional<bool> enabled, const nlohmann::json& patch,
                                const secretbox::Box* box) {
  MergeResult res;
  res.Next = Stored{cur.Name, cur.Enabled, cur.Legacy, cur.Values, true};
  std::map<std::string, std::string>& vals = res.Next.Values;
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      const Field* f = FieldOf(cur.Name, key);
      if (f == nullptr || value.is_null()) continue;
      std::string text = stringify(value);
      auto it = cur.Values.find(key);
      const std::string* had = it == cur.Values.end() ? nullptr : &it->second;
      if (f->Kind == "bool") {
        std::string next = truthy(text) ? "true" : "false";
        if (had != nullptr && *had == next) continue;
        vals[key] = next;
        res.Changed.push_back(key);
      } else if (f->Kind == "secret") {
        if (text.empty() || text == "***") continue;
        if (box == nullptr || !box->Enabled()) return base::Fail(ErrSecretKeyRequired);
        vals[key] = TRY(box->Seal(text));
        res.Changed.push_back(key);
      } else {
        std::string next(base::TrimSpace(text));
        if ((had != nullptr ? *had : std::string()) == next) continue;
        vals[key] = next;
        res.Changed.push_back(key);
      }
    }
  }
  if (enabled) res.Next.Enabled = *enabled;
  TRY(secretMoved(cur, vals));
  std::sort(res.Changed.begin(), res.Changed.end());
  return res;
}

base::Status Save(const base::Context& ctx, db::SettingsStore& store, const Stored& s) {
  std::string kind = Canonical(s.Name);
  for (const auto& [k, v] : s.Values) TRY(store.UpsertSetting(ctx, providerKey(kind, k), v));
  TRY(store.UpsertSetting(ctx, providerKey(kind, "legacy_unapplied"), "false"));
  TRY(store.UpsertSetting(ctx, providerKey(kind, "enabled"), s.Enabled ? "true" : "false"));
  return base::Ok();
}

base::Result<DriverSettings> DriverConfig(const Stored& s, const secretbox::Box* box, const Options& opts) {
  DriverSettings out;
  nlohmann::json& cfg = *out.Config;
  auto stored = [&](std::string_view key) -> std::string {
    auto it = s.Values.find(std::string(key));
    return it == s.Values.end() ? std::string() : it->second;
  };
  for (const auto& f : FieldsOf(s.Name)) {
    if (s.Name == "proxy-header" && f.Key == "auto_provision") continue;
    std::string v = stored(f.Key);
    if (s.Name == "proxy-header" && f.Key == "auto_create" && v.empty()) v = stored("auto_provision");
    if (v.empty()) v = f.Default;
    if (f.Kind == "bool") {
      cfg[f.Key] = truthy(v);
    } else if (f.Kind == "secret") {
      if (v.empty()) continue;
      secretbox::Box disabled;
      auto opened = (box != nullptr ? *box : disabled).Open(v);
      if (!opened) return base::Fail(base::Wrapf(opened.error(), "{} cannot be opened", f.Key));
      cfg[f.Key] = std::string(opened->view());
    } else if (!v.empty()) {
      cfg[f.Key] = v;
    }
  }
  if (s.Name == "pam" || s.Name == "ldap" || s.Name == "windows") {
    cfg["multi_tenant"] = opts.MultiTenant;
    if (!opts.LoginEmailToken.empty()) cfg["email_token"] = opts.LoginEmailToken;
    out.Directory = cfg.value("protocol_login", false);
  } else if (s.Name == "oidc") {
    if (!cfg.contains("redirect_url") && !opts.PublicURL.empty()) {
      cfg["redirect_url"] = std::string(base::TrimSuffix(opts.PublicURL, "/")) + "/api/auth/oidc/callback";
    }
    if (cfg.contains("scopes")) cfg["scopes"] = ExtraScopes(cfg["scopes"].get<std::string>());
  } else if (s.Name == "proxy-header") {
    cfg["multi_tenant"] = opts.MultiTenant;
  }
  return out;
}

base::Result<DriverSettings> DraftConfig(const Stored& s, const nlohmann::json& unsaved, const secretbox::Box* box,
                                         const Options& opts) {
  Stored work;
  work.Name = s.Name;
  work.Values = s.Values;
  if (unsaved.is_object()) {
    for (const auto& [key, value] : unsaved.items()) {
      const Field* f = FieldOf(s.Name, key);
      if (f == nullptr || value.is_null()) continue;
      std::string text = stringify(value);
      if (f->Kind == "secret" && (text.empty() || text == "***")) continue;
      work.Values[key] = text;
    }
  }
  TRY(secretMoved(s, work.Values));
  return DriverConfig(work, box, opts);
}

nlohmann::json ruleMap(std::string_view kind, const std::map<std::string, std::string>& values) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [k, v] : values) {
    const Field* f = FieldOf(kind, k);
    if (f != nullptr && f->Kind == "bool") {
      out[k] = truthy(v);
    } else {
      out[k] = v;
    }
  }
  return out;
}

base::Status secretMoved(const Stored& cur, const std::map<std::string, std::string>& next) {
  std::vector<std::string> unchanged;
  for (const auto& f : FieldsOf(cur.Name)) {
    if (f.Kind != "secret") continue;
    auto c = cur.Values.find(f.Key);
    auto n = next.find(f.Key);
    if (c == cur.Values.end() || c->second.empty() || n == next.end() || n->second != c->second) continue;
    unchanged.push_back(f.Key);
  }
  if (unchanged.empty()) return base::Ok();
  std::sort(unchanged.begin(), unchanged.end());
  return storage::SecretMoved(unchanged, ruleMap(cur.Name, next), ruleMap(cur.Name, cur.Values));
}

base::Status UpgradeLegacy(const base::Context& ctx, db::SettingsStore& store, const secretbox::Box* box,
                           const base::Logger& log) {
  if (auto mark = store.GetSetting(ctx, kSchemaSetting); mark && *mark == "2") return base::Ok();
  auto all = TRY(LoadStored(ctx, store));
  for (const auto& kind : PageKinds()) {
    const Stored& s = all[kind];
    if (!s.Exists) continue;
    for (const auto& f : FieldsOf(kind)) {
      if (f.Kind != "secret") continue;
      auto it = s.Values.find(f.Key);
      if (it == s.Values.end() || it->second.empty() || secretbox::IsSealed(it->second)) continue;
      if (box != nullptr && box->Enabled()) {
        std::string sealed = TRY(box->Seal(it->second));
        TRY(store.UpsertSetting(ctx, providerKey(kind, f.Key), sealed));
      } else {
        TRY(store.UpsertSetting(ctx, providerKey(kind, f.Key), ""));
        log.Warn(
            "auth: a secret saved on the identity providers page before v0.43.0 was cleared: it cannot be stored "
            "sealed without TAVMO_SECRET_KEY, and it was never used",
            {{"provider", kind}, {"field", f.Key}});
      }
    }
    TRY(store.UpsertSetting(ctx, providerKey(kind, "enabled"), "false"));
    TRY(store.UpsertSetting(ctx, providerKey(kind, "legacy_unapplied"), "true"));
    log.Warn(
        "auth: identity provider settings saved before v0.43.0 were never applied; imported switched OFF - review "
        "them on Admin → Identity providers and enable them there",
        {{"provider", kind}});
  }
  return store.UpsertSetting(ctx, kSchemaSetting, "2");
}

}  // namespace tavmo::authsetup
