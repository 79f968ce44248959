#include "httpapi/handlers/demomask/demomask.h"

#include <cctype>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/identity/identity.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/accounts.h"
#include "edge/clientip/addr.h"
#include "httpapi/routes/answer_guards.h"
#include "signin/loginguard/loginguard.h"

namespace tavmo::handlers::demomask {

namespace {

bool maskIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool maskIsSeparator(char c) { return c == ',' || c == ';' || maskIsSpace(c); }

bool maskPort(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && port <= 65535;
}

// "1.2.3.4:80", "[::1]:8080", "[fe80::1%eth0]:443".
bool maskAddressWithPort(std::string_view text) {
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string_view::npos) return false;
    std::string_view host = text.substr(1, close - 1);
    return host.find(':') != std::string_view::npos && clientip::ParseAddr(host).has_value() &&
           maskPort(text.substr(close + 2));
  }
  auto colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  std::string_view host = text.substr(0, colon);
  return host.find('%') == std::string_view::npos && clientip::ParseAddr(host).has_value() &&
         maskPort(text.substr(colon + 1));
}

bool maskable(std::string_view text) { return isAddressText(text) || isNetworkText(text); }

// One token with its address or network replaced, or unchanged.
std::string maskToken(std::string_view token) {
  std::string_view bare = base::Trim(token, "()<>\"'`");
  std::string_view candidates[] = {bare, base::TrimRight(bare, ".:")};
  for (std::string_view c : candidates) {
    if (c.empty() || !maskable(c)) continue;
    std::string out(token);
    out.replace(out.find(c), c.size(), kMask);
    return out;
  }
  return std::string(token);
}

template <class Json>
void maskListInPlace(Json& list) {
  if (!list.is_array()) return;
  for (auto& item : list) {
    if (item.is_string() && maskable(item.template get<std::string>())) item = std::string(kMask);
  }
}

std::string maskAfterRealm(std::string subject) {
  auto slash = subject.find('/');
  if (slash != std::string::npos && slash > 0) subject = subject.substr(slash + 1);
  return subject;
}

}  // namespace

bool isAddressText(std::string_view text) {
  text = base::TrimSpace(text);
  if (text.empty()) return false;
  if (clientip::ParseAddr(base::Trim(text, "[]"))) return true;
  return maskAddressWithPort(text);
}

bool isNetworkText(std::string_view text) {
  text = base::TrimSpace(text);
  return !text.empty() && clientip::ParsePrefix(text).has_value();
}

std::vector<std::string> maskAddressList(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& item : list) out.push_back(maskable(item) ? std::string(kMask) : item);
  return out;
}

void maskAddressList(nlohmann::ordered_json& list) { maskListInPlace(list); }

std::string maskAddressesInText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (maskIsSeparator(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    size_t end = i;
    while (end < text.size() && !maskIsSeparator(text[end])) ++end;
    out += maskToken(text.substr(i, end - i));
    i = end;
  }
  return out;
}

nlohmann::json maskAddressesInValue(const nlohmann::json& value) {
  if (value.is_string()) return maskAddressesInText(value.get_ref<const std::string&>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& item : value) out.push_back(maskAddressesInValue(item));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = maskAddressesInValue(it.value());
    return out;
  }
  return value;
}

void demoNames::add(std::string_view name) {
  std::string n = identity::Normalize(name);
  if (!n.empty()) names_.insert(std::move(n));
}

bool demoNames::known(std::string_view name) const {
  return names_.contains(maskAfterRealm(loginguard::SubjectIn("", name)));
}

demoNames loadDemoNames(const base::Context& ctx, db::UsersStore* store) {
  demoNames out;
  if (store == nullptr) return out;
  auto users = store->ListUsers(ctx);
  if (!users) return out;
  for (const auto& u : *users) {
    out.add(u.Email);
    out.add(u.Username);
  }
  return out;
}

void demoMask::loginName(std::string& name) const {
  if (!names_ || name.empty() || name == kMask || names_->known(name)) return;
  name = std::string(kMask);
}

void demoMask::auditRow(model::AuditEntry& entry) const {
  if (!names_) return;
  if (!entry.IP.empty()) entry.IP = std::string(kMask);
  entry.TargetID = maskAddressesInText(entry.TargetID);
  if (entry.Metadata.empty()) {
    if (entry.TargetType == "login") loginName(entry.TargetID);
    return;
  }
  nlohmann::json meta = maskAddressesInValue(nlohmann::json::parse(entry.Metadata.text, nullptr, false));
  if (entry.TargetType == "login") {
    loginName(entry.TargetID);
    if (meta.is_object()) {
      for (const char* key : {"identifier", "subject", "target_name"}) {
        auto it = meta.find(key);
        if (it == meta.end() || !it->is_string()) continue;
        std::string v = it->get<std::string>();
        loginName(v);
        *it = v;
      }
    }
  }
  // Text that was not JSON keeps no metadata rather than its addresses.
  entry.Metadata.text = meta.is_discarded() ? std::string() : meta.dump();
}

void demoMask::auditRows(std::vector<db::AuditEntryWithUser>& rows) const {
  if (!names_) return;
  for (auto& row : rows) {
    auditRow(row.Entry);
    row.TargetName = maskAddressesInText(row.TargetName);
    if (row.Entry.TargetType == "login") loginName(row.TargetName);
  }
}

void demoMask::lock(nlohmann::ordered_json& item) const {
  if (!names_ || !item.is_object()) return;
  auto subject = item.find("subject");
  if (subject != item.end() && subject->is_string()) {
    std::string s = subject->get<std::string>();
    // An IPv6 client is counted by its /64 network: hidden like an address.
    if (maskable(s)) s = std::string(kMask);
    if (item.value("scope", "") == "account") loginName(s);
    *subject = s;
  }
  auto ip = item.find("last_ip");
  if (ip != item.end() && ip->is_string() && !ip->get_ref<const std::string&>().empty()) *ip = std::string(kMask);
}

void maskSettingsForDemo(nlohmann::json& settings) {
  if (!settings.is_object()) return;
  for (const char* key : {"login.ip_allowlist", "login.trusted_proxies"}) {
    auto it = settings.find(key);
    if (it != settings.end() && it->is_string()) *it = maskAddressesInText(it->get_ref<const std::string&>());
  }
}

nlohmann::ordered_json DemoRefusal() {
  return nlohmann::ordered_json{{"error", routes::kDemoRefusalError}, {"demo", "read-only"}};
}

}  // namespace tavmo::handlers::demomask
