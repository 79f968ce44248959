#include "signin/auth/drivers/proxyheader/proxyheader.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/http/request.h"
#include "signin/adopt/adopt.h"

namespace tavmo::auth::proxyheader {

namespace {

// A text setting, trimmed; any other form, or blank, gives def.
std::string textOr(const auth::Settings& s, std::string_view key, std::string_view def) {
  if (!s.is_object()) return std::string(def);
  auto it = s.find(std::string(key));
  if (it == s.end() || !it->is_string()) return std::string(def);
  std::string v(base::TrimSpace(it->get<std::string>()));
  return v.empty() ? std::string(def) : v;
}

// The peer's address: the host part of "host:port", or the whole text.
std::optional<clientip::Addr> peerOf(std::string_view remote) {
  std::string_view host = base::TrimSpace(remote);
  if (host.starts_with("[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  return clientip::ParseAddr(base::TrimSpace(host));
}

bool inRanges(const clientip::Addr& a, const std::vector<clientip::Prefix>& ranges) {
  return std::any_of(ranges.begin(), ranges.end(), [&](const clientip::Prefix& p) { return p.Contains(a); });
}

std::string peerText(std::string_view remote) {
  auto a = peerOf(remote);
  return a ? a->String() : std::string(base::TrimSpace(remote));
}

}  // namespace

std::vector<std::string> stringSlice(const auth::Settings& s, std::string_view key) {
  std::vector<std::string> out;
  if (!s.is_object()) return out;
  auto it = s.find(std::string(key));
  if (it == s.end()) return out;
  if (it->is_string()) {
    for (const auto& part : base::Split(it->get<std::string>(), ",")) {
      std::string t(base::TrimSpace(part));
      if (!t.empty()) out.push_back(std::move(t));
    }
  } else if (it->is_array()) {
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  }
  return out;
}

bool sameGroups(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  return std::set<std::string>(a.begin(), a.end()) == std::set<std::string>(b.begin(), b.end());
}

bool sourceTrusted(const http::Request& r, const std::vector<clientip::Prefix>& ranges) {
  auto a = peerOf(r.remote_addr);
  return a && inRanges(*a, ranges);
}

base::Status Driver::load(const auth::Settings& s) {
  config next;
  next.headerUser = textOr(s, "header_user", next.headerUser);
  next.headerEmail = textOr(s, "header_email", next.headerEmail);
  next.headerName = textOr(s, "header_name", next.headerName);
  next.headerRoles = textOr(s, "header_roles", next.headerRoles);
  next.adminRole = textOr(s, "admin_role", next.adminRole);
  next.firstLogin = firstlogin::FirstLoginPolicyFrom(s);
  if (s.is_object()) {
    if (auto it = s.find("multi_tenant"); it != s.end() && it->is_boolean()) next.homing.MultiTenant = it->get<bool>();
  }
  next.homing.Pin = textOr(s, "provider", "");
  std::vector<std::string> entries = stringSlice(s, "trusted_proxies");
  if (entries.empty()) {
    return base::Fail(base::Error(
        "proxyheader: trusted_proxies is required (CIDR list); refusing to start with unrestricted header trust"));
  }
  for (const auto& raw : entries) {
    std::string e(base::TrimSpace(raw));
    if (e.empty()) continue;
    if (e.find('/') == std::string::npos) {
      auto a = clientip::ParseAddr(e);
      if (!a) return base::Fail(base::Errorf("proxyheader: invalid trusted_proxy entry {}", base::Quote(e)));
      e = a->String() + (a->v4 ? "/32" : "/128");
    }
    auto p = clientip::ParsePrefix(e);
    if (!p) {
      return base::Fail(base::Errorf("proxyheader: parse CIDR {}: invalid CIDR address: {}", base::Quote(e), e));
    }
    next.trustedProxies.push_back(*p);
  }
  if (next.trustedProxies.empty()) return base::Fail(base::Error("proxyheader: trusted_proxies parsed to empty set"));
  std::unique_lock lock(mu_);
  cfg_ = std::move(next);
  return base::Ok();
}

base::Status Driver::Init(const base::Context&, const auth::Settings& s) {
  if (!store_) return base::Fail(base::Error("proxyheader: nil store"));
  return load(s);
}

base::Result<model::User> Driver::Authenticate(const http::Request& r) {
  config c;
  {
    std::shared_lock lock(mu_);
    c = cfg_;
  }
  if (!store_ || !sourceTrusted(r, c.trustedProxies)) return base::Fail(auth::ErrUnauthorized);
  std::string user(base::TrimSpace(r.header.Get(c.headerUser)));
  if (user.empty()) return base::Fail(auth::ErrUnauthorized);
  std::string email = base::ToLower(base::TrimSpace(r.header.Get(c.headerEmail)));
  if (email.empty()) {
    email = base::ToLower(user);
    if (email.find('@') == std::string::npos) email += "@" + std::string(kMadeUpDomain);
  }
  std::vector<std::string> roleValues = r.header.Values(c.headerRoles);
  bool rolesSent = !roleValues.empty();
  std::vector<std::string> roles = auth::SplitList(base::Join(roleValues, ","));
  std::string role = "user";
  for (const auto& g : roles)
    if (base::EqualFold(g, c.adminRole)) role = "admin";

  base::Context ctx = auth::WithRequestLoginHost(r.Context(), r);
  model::User u;
  bool made = false;
  if (auto found = store_->GetUserByEmail(ctx, email)) {
    // The headers name an address; an account with a way in of its own,
    // or an administrator, is not signed in to by naming its address.
    if (auto st = adopt::ClaimByAddress(ctx, *store_, "proxyheader", *found, email); !st)
      return base::Fail(auth::SSORefused("account_exists", base::Error(auth::ErrUnauthorized)));
    u = std::move(*found);
  } else {
    firstlogin::FirstLoginRequest req;
    req.Driver = "proxyheader";
    req.Identifier = user;
    req.Email = email;
    req.Role = role;
    req.Groups = roles;
    req.Policy = c.firstLogin;
    req.Homing = c.homing;
    auto created = firstlogin::ProvisionFirstLogin(ctx, *store_, req);
    if (!created) {
      if (base::Is(created.error(), auth::ErrFirstLoginRefused)) return base::Fail(auth::RefusalToTell(created.error()));
      return base::Fail(base::Wrap(created.error(), "proxyheader: provision user"));
    }
    u = std::move(*created);
    made = true;
  }
  if (rolesSent) {
    auto recorded = store_->ListUserSSOGroups(ctx, u.ID);
    if (made || !recorded || !sameGroups(*recorded, roles)) {
      if (auto again = firstlogin::RecordSignInGroups(ctx, *store_, "proxyheader", &u, roles, made)) {
        u = std::move(*again);
      }
    }
  }
  firstlogin::ClaimSource(ctx, *store_, &u, "proxy");
  // The stamp is kept to the second: a stream of requests writes it once
  // a second, not once a request.
  auto second = [](base::Time t) { return std::chrono::floor<std::chrono::seconds>(t); };
  if (!u.LastLoginAt || second(*u.LastLoginAt) != second(base::Now())) (void)store_->TouchLastLogin(ctx, u.ID);
  return u;
}

std::vector<auth::ProbeCheck> Driver::Probe(const base::Context&, const auth::Settings& s, const http::Request& r) {
  std::vector<auth::ProbeCheck> out;
  if (stringSlice(s, "trusted_proxies").empty()) {
    out.push_back({"required", "fail", {{"fields", "trusted_proxies"}}, ""});
    return out;
  }
  out.push_back({"required", "ok", {}, ""});
  out.push_back(firstlogin::FirstLoginCheck(s, textOr(s, "header_roles", "X-Auth-Roles")));
  Driver probe(nullptr);
  if (auto st = probe.load(s); !st) {
    out.push_back({"trusted_proxies", "fail", {{"detail", st.error().message()}}, ""});
    return out;
  }
  out.push_back({"trusted_proxies", "ok", {}, ""});
  if (base::TrimSpace(r.remote_addr).empty()) return out;
  std::string peer = peerText(r.remote_addr);
  if (!sourceTrusted(r, probe.cfg_.trustedProxies)) {
    out.push_back({"via_proxy", "unchecked", {{"peer", peer}}, ""});
    return out;
  }
  out.push_back({"via_proxy", "ok", {{"peer", peer}}, ""});
  std::string header = probe.cfg_.headerUser;
  std::string user(base::TrimSpace(r.header.Get(header)));
  if (user.empty()) {
    out.push_back({"header", "fail", {{"header", header}}, ""});
  } else {
    out.push_back({"header", "ok", {{"header", header}, {"user", user}}, ""});
  }
  return out;
}

base::Result<std::shared_ptr<auth::Driver>> New(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                               const auth::Settings& settings) {
  if (!store) return base::Fail(base::Error("proxyheader: nil store"));
  auto d = std::make_shared<Driver>(std::move(store));
  TRY(d->load(settings));
  return std::shared_ptr<auth::Driver>(d);
}

void Register() {
  static bool once = [] {
    auth::Register("proxy-header", [] { return std::shared_ptr<auth::Driver>(std::make_shared<Driver>(nullptr)); });
    return true;
  }();
  (void)once;
}

}  // namespace tavmo::auth::proxyheader
