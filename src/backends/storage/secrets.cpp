#include "backends/storage/secrets.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <span>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "backends/storage/registry.h"

namespace tavmo::storage {

namespace {

constexpr std::string_view kCredentialWords[] = {
    "password", "passwd",      "passphrase", "secret",      "secret_key", "secret_access_key", "access_key", "token",
    "api_key",  "apikey",      "private_key", "key_pem",    "account_key", "sas_token",        "credentials"};

// "port" is an address word too: a credential sent to another port of the
// same host reaches another service.
constexpr std::string_view kAddressWords[] = {"host", "hostname", "endpoint", "url",    "uri",
                                              "server", "address", "issuer", "port"};

bool matchesWord(std::string_view key, std::span<const std::string_view> words) {
  for (auto w : words) {
    if (key == w) return true;
    if (key.size() > w.size() + 1 && key.substr(key.size() - w.size()) == w && key[key.size() - w.size() - 1] == '_')
      return true;
  }
  return false;
}

bool isCredentialWord(std::string_view key) {
  return matchesWord(base::ToLower(base::TrimSpace(key)), kCredentialWords);
}

bool isAddressKey(const std::string& lower) {
  if (lower == "redirect_url" || lower == "oidc_redirect_url") return false;
  return matchesWord(lower, kAddressWords);
}

std::optional<nlohmann::json> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// The value's default printed form, trimmed.
std::string printed(const nlohmann::json* v) {
  if (v == nullptr || v->is_null()) return {};
  std::string s;
  if (v->is_string()) {
    s = v->get<std::string>();
  } else if (v->is_number_float()) {
    double d = v->get<double>();
    s = (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15) ? std::to_string(static_cast<int64_t>(d))
                                                                           : v->dump();
  } else {
    s = v->dump();
  }
  return std::string(base::TrimSpace(s));
}

const nlohmann::json* field(const nlohmann::json& cfg, std::string_view key) {
  auto it = cfg.find(key);
  return it == cfg.end() ? nullptr : &*it;
}

bool isTrue(const nlohmann::json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

std::string addressValue(const nlohmann::json& cfg, const std::string& lowerKey) {
  for (const auto& [k, v] : cfg.items()) {
    if (v.is_null() || base::ToLower(k) != lowerKey) continue;
    std::string s = printed(&v);
    s = std::string(base::TrimRight(s, "/"));
    return base::ToLower(s);
  }
  return {};
}

bool addressChanged(const nlohmann::json& next, const nlohmann::json& saved) {
  std::set<std::string> compared;
  for (const nlohmann::json* cfg : {&next, &saved}) {
    for (const auto& [k, _] : cfg->items()) {
      std::string lower = base::ToLower(k);
      if (compared.count(lower) || !isAddressKey(lower)) continue;
      compared.insert(lower);
      if (addressValue(next, lower) != addressValue(saved, lower)) return true;
    }
  }
  return false;
}

// The key of the first protection rule that fires, if any.
std::optional<std::string> weakened(const nlohmann::json& next, const nlohmann::json& saved) {
  for (const char* k : {"insecure_skip_tls_verify", "insecure_skip_host_key"}) {
    if (isTrue(field(next, k)) && !isTrue(field(saved, k))) return k;
  }
  if (isTrue(field(saved, "tls")) && !isTrue(field(next, "tls"))) return "tls";
  if (isTrue(field(saved, "start_tls")) && !isTrue(field(next, "start_tls"))) {
    const nlohmann::json* url = field(next, "url");
    if (url && url->is_string() && base::ToLower(base::TrimSpace(url->get<std::string>())).starts_with("ldap://"))
      return "start_tls";
  }
  for (const char* k : {"ca_pem", "ca_file", "host_key", "known_hosts"}) {
    if (printed(field(next, k)) != printed(field(saved, k))) return k;
  }
  return std::nullopt;
}

}  // namespace

std::string SecretAddressError::Error() const {
  if (CheckOff && (Protection.empty() || Protection == "insecure_skip_tls_verify")) {
    return fmt::format(
        "the certificate check is being turned off: type {} again (a saved credential does not go to a server that "
        "is no longer checked)",
        Field);
  }
  if (CheckOff) {
    return fmt::format(
        "the connection's protection is being weakened ({}): type {} again (a saved credential does not go over a "
        "connection less protected than it was saved for, or one that trusts another server)",
        Protection, Field);
  }
  return fmt::format("the address changed: type {} again (a saved credential is only sent where it was saved)",
                     Field);
}

base::Error SecretAddressError::AsError() const {
  return base::Error(Error()).WithSentinel(ErrSecretAddress).WithPayload(*this);
}

bool IsSecretField(std::string_view driver, std::string_view key) {
  std::string k = base::ToLower(base::TrimSpace(key));
  if (k.empty()) return false;
  if (auto d = DescriptorFor(driver)) {
    for (const auto& f : d->Fields) {
      if (!f.Secret) continue;
      if (base::EqualFold(f.Key, k)) return true;
      for (const auto& a : f.Aliases)
        if (base::EqualFold(a, k)) return true;
    }
  }
  return isCredentialWord(k);
}

std::string MaskSecrets(std::string_view driver, std::string_view configJSON) {
  auto cfg = decode(configJSON);
  if (!cfg) return std::string(configJSON);
  bool changed = false;
  for (auto& [k, v] : cfg->items()) {
    if (!IsSecretField(driver, k) || v.is_null()) continue;
    if (v.is_string() && base::TrimSpace(v.get_ref<const std::string&>()).empty()) continue;
    v = std::string(kMasked);
    changed = true;
  }
  if (!changed) return std::string(configJSON);
  try {
    return cfg->dump();
  } catch (const std::exception&) {
    return std::string(configJSON);
  }
}

base::Status SecretMoved(const std::vector<std::string>& keys, const nlohmann::json& next,
                         const nlohmann::json& saved) {
  if (keys.empty()) return base::Ok();
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  if (addressChanged(next, saved)) return base::Fail(SecretAddressError{sorted.front(), false, ""}.AsError());
  if (auto rule = weakened(next, saved)) {
    return base::Fail(SecretAddressError{sorted.front(), true, *rule}.AsError());
  }
  return base::Ok();
}

base::Result<std::string> KeepSecrets(std::string_view newDriver, std::string_view newJSON,
                                      std::string_view savedDriver, std::string_view savedJSON) {
  auto next = decode(newJSON);
  if (!next) return std::string(newJSON);
  std::vector<std::string> keys;
  for (const auto& [k, v] : next->items()) {
    if (v.is_string() && v.get_ref<const std::string&>() == kMasked && IsSecretField(newDriver, k)) keys.push_back(k);
  }
  if (keys.empty()) return std::string(newJSON);
  std::sort(keys.begin(), keys.end());
  auto saved = decode(savedJSON);
  if (saved) {
    if (newDriver != savedDriver) return base::Fail(SecretAddressError{keys.front(), false, ""}.AsError());
    TRY(SecretMoved(keys, *next, *saved));
  }
  for (const auto& k : keys) {
    const nlohmann::json* old = saved ? field(*saved, k) : nullptr;
    if (old != nullptr && !(old->is_string() && old->get_ref<const std::string&>() == kMasked)) {
      (*next)[k] = *old;
    } else {
      next->erase(k);
    }
  }
  try {
    return next->dump();
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("storage: encode configuration: {}", e.what()));
  }
}

}  // namespace tavmo::storage
