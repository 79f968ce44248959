#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "signin/auth/drivers/ldap/ldap.h"
#include "signin/auth/drivers/local/local.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/identity/identity.h"
#include "edge/outbound/outbound.h"

namespace tavmo::auth::ldap {

namespace {

base::Logger ldapLog() { return base::DefaultLogger(); }

// A text setting taken exactly as given (no trimming); other types are "".
std::string exactString(const auth::Settings& s, std::string_view key) {
  if (!s.is_object()) return "";
  auto it = s.find(std::string(key));
  if (it == s.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t settingInt(const auth::Settings& s, std::string_view key) {
  if (!s.is_object()) return 0;
  auto it = s.find(std::string(key));
  if (it == s.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  if (it->is_string()) {
    std::string t(base::TrimSpace(it->get<std::string>()));
    if (t.empty()) return 0;
    try {
      size_t used = 0;
      int64_t v = std::stoll(t, &used, 10);
      return used == t.size() ? v : 0;
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// On unless present with a value that prints as non-empty text.
bool importGroupsSetting(const auth::Settings& s) {
  if (!s.is_object()) return true;
  auto it = s.find("sync_groups");
  if (it == s.end() || it->is_null()) return true;
  if (it->is_string() && base::TrimSpace(it->get<std::string>()).empty()) return true;
  return auth::CfgBool(s, "sync_groups");
}

std::vector<std::string> domainList(std::string_view text) {
  std::vector<std::string> out;
  for (auto& piece : base::FieldsAny(base::ToLower(text), ", ;")) {
    std::string_view p = piece;
    if (p.starts_with("@")) p.remove_prefix(1);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

// A number of seconds from 1 to 300; else (absent, zero, out of range,
// not a number) the default.
base::Duration secondsSetting(const auth::Settings& s, std::string_view key, base::Duration fallback) {
  int64_t n = settingInt(s, key);
  if (n < 1 || n > 300) return fallback;
  return std::chrono::seconds(n);
}

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("open {}: {}", path, std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::string personFilter(std::string_view filter, std::string_view name) {
  std::string escaped = ::tavmo::ldap::EscapeFilter(base::ToLower(base::TrimSpace(name)));
  std::string f = base::ReplaceAll(filter, "%[1]s", "%s");
  return base::ReplaceAll(f, "%s", escaped);
}

base::Status Driver::load(const auth::Settings& s) {
  directory_ = auth::CfgString(s, "directory");
  ownerTenant_ = settingInt(s, "owner_tenant");
  emailDomains_ = domainList(auth::CfgString(s, "email_domains"));
  url_ = auth::CfgString(s, "url");
  bindDN_ = auth::CfgString(s, "bind_dn");
  bindPass_ = exactString(s, "bind_password");
  baseDN_ = auth::CfgString(s, "base_dn");
  if (auto f = auth::CfgString(s, "user_filter"); !f.empty()) userFilter_ = f;
  if (auto a = auth::CfgString(s, "email_attr"); !a.empty()) emailAttr_ = a;
  startTLS_ = auth::CfgBool(s, "start_tls");
  caFile_ = auth::CfgString(s, "ca_file");
  caPEM_ = exactString(s, "ca_pem");
  guarded_ = auth::CfgBool(s, "guarded");
  homing_.MultiTenant = auth::CfgBool(s, "multi_tenant");
  homing_.Pin = auth::CfgString(s, "provider");
  firstLogin_ = firstlogin::FirstLoginPolicyFrom(s);
  tellRefusal_ = auth::CfgBoolDefault(s, "show_refusal_reason", false);
  groupAttr_ = auth::CfgString(s, "group_attr");
  if (groupAttr_.empty() && !firstLogin_.AllowedGroups.empty()) groupAttr_ = "memberOf";
  groupFilter_ = auth::CfgString(s, "group_filter");
  groupBaseDN_ = auth::CfgString(s, "group_base_dn");
  syncFilterRaw_ = auth::CfgString(s, "sync_filter");
  syncDisableMissing_ = auth::CfgBool(s, "sync_disable_missing");
  syncGroupFilterRaw_ = auth::CfgString(s, "sync_group_filter");
  importGroupsOn_ = importGroupsSetting(s);
  connectTimeout_ = secondsSetting(s, "connect_timeout", kDefaultConnectTimeout);
  opTimeout_ = secondsSetting(s, "timeout", kDefaultOperationTimeout);
  std::string interval(base::TrimSpace(auth::CfgString(s, "sync_interval")));
  std::string token = auth::CfgString(s, "email_token");

  syncInterval_ = std::chrono::nanoseconds(0);
  if (!interval.empty() && interval != "0") {
    auto d = base::ParseDuration(interval);
    if (!d) {
      return base::Fail(base::Errorf("ldap: sync_interval {}: a duration such as 30m or 6h", base::Quote(interval)));
    }
    if (*d < kMinSyncInterval) {
      return base::Fail(base::Errorf("ldap: sync_interval {} is shorter than {}", base::FormatDuration(*d),
                                     base::FormatDuration(kMinSyncInterval)));
    }
    syncInterval_ = *d;
  }
  auto tok = identity::EmailToken(token);
  if (!tok) return base::Fail(base::Wrap(tok.error(), "ldap: email_token"));
  emailToken_ = *tok;
  if (url_.empty() || baseDN_.empty()) return base::Fail(base::Error("ldap: url and base_dn required"));
  if (guarded_ && !startTLS_ && !base::ToLower(base::TrimSpace(url_)).starts_with("ldaps://")) {
    return base::Fail(base::Error(
        "ldap: a tenant's own directory needs ldaps:// or StartTLS - its bind password crosses a network"));
  }
  if (!caFile_.empty() || !base::TrimSpace(caPEM_).empty()) {
    if (auto t = tlsConfig(false); !t) return base::Fail(base::Wrap(t.error(), "ldap: ca_file"));
  }
  return base::Ok();
}

base::Status Driver::Init(const base::Context& ctx, const auth::Settings& settings) {
  if (!store_) return base::Fail(base::Error("ldap: nil store"));
  return load(settings);
}

base::Result<model::User> Driver::Authenticate(const http::Request&) { return base::Fail(auth::ErrUnauthorized); }

base::Result<::tavmo::ldap::TLSConfig> Driver::tlsConfig(bool) const {
  std::string pem;
  std::string from;
  if (!caFile_.empty()) {
    pem = TRY(readFile(caFile_));
    from = caFile_;
  } else if (base::TrimSpace(caPEM_).empty()) {
    return ::tavmo::ldap::TLSConfig{};
  } else {
    pem = caPEM_;
    from = "the pasted CA";
  }
  if (::tavmo::ldap::CountPEMCertificates(pem) == 0) {
    return base::Fail(base::Errorf("no PEM certificate found in {}", from));
  }
  return ::tavmo::ldap::TLSConfig{pem};
}

base::Result<std::unique_ptr<Conn>> Driver::connect(const base::Context& ctx) const {
  if (dial_) return dial_(ctx);
  auto tls = tlsConfig(false);
  if (!tls) return base::Fail(base::Wrap(tls.error(), "ldap: ca_file"));
  ::tavmo::ldap::DialOptions opts;
  opts.ConnectTimeout = connectTimeout_;
  opts.OperationTimeout = opTimeout_;
  opts.TLS = *tls;
  if (guarded_) opts.Check = [](std::string_view address) { return outbound::Control(address); };
  auto c = ::tavmo::ldap::Dial(ctx, url_, opts);
  if (!c) return base::Fail(base::Wrap(c.error(), "ldap: dial"));
  return c;
}

base::Result<std::unique_ptr<Conn>> Driver::openDirectory(const base::Context& ctx) const {
  std::unique_ptr<Conn> c = TRY(connect(ctx));
  if (startTLS_) {
    auto tls = tlsConfig(true);
    if (!tls) return base::Fail(base::Wrap(tls.error(), "ldap: ca_file"));
    if (auto st = c->StartTLS(ctx, *tls); !st) return base::Fail(base::Wrap(st.error(), "ldap: starttls"));
  }
  if (!bindDN_.empty()) {
    if (auto st = c->Bind(ctx, bindDN_, bindPass_); !st) return base::Fail(base::Wrap(st.error(), "ldap: service bind"));
  }
  return c;
}

std::vector<std::string> Driver::personAttrs(bool withGroups) const {
  std::vector<std::string> a{"dn", emailAttr_};
  if (withGroups && !groupAttr_.empty()) a.push_back(groupAttr_);
  for (const char* p : {"entryUUID", "objectGUID", "userAccountControl", "nsAccountLock", "pwdAccountLockedTime"}) {
    a.emplace_back(p);
  }
  return a;
}

base::Result<std::optional<Entry>> Driver::personSearch(const base::Context& ctx, Conn& c,
                                                        std::string_view name) const {
  std::string filter = personFilter(userFilter_, name);
  ::tavmo::ldap::SearchRequest req{baseDN_, ::tavmo::ldap::Scope::kWholeSubtree, 2, 0, filter, personAttrs()};
  auto found = ::tavmo::ldap::EntriesOf(c.Search(ctx, req));
  if (!found) return base::Fail(base::Wrap(found.error(), "ldap: search"));
  std::vector<Entry> entries = std::move(*found);
  if (entries.size() == 1) return std::optional<Entry>(std::move(entries.front()));
  if (entries.size() >= 2) {
    ldapLog().Warn("ldap: user_filter matched more than one entry; refusing to guess",
                   {{"filter", filter}, {"matches", static_cast<int64_t>(entries.size())}});
  } else {
    ldapLog().Debug("ldap: no directory entry matched", {{"filter", filter}, {"base_dn", baseDN_}});
  }
  return std::optional<Entry>();
}

std::vector<std::string> groupsOf(const Entry& e, std::string_view attr) {
  std::vector<std::string> out;
  if (attr.empty()) return out;
  auto add = [&](std::string v) {
    if (v.empty()) return;
    for (const auto& have : out)
      if (have == v) return;
    out.push_back(std::move(v));
  };
  for (const auto& raw : e.Values(attr)) {
    add(std::string(base::TrimSpace(raw)));
    auto dn = ::tavmo::ldap::ParseDN(raw);
    if (dn && !dn->empty() && !dn->front().empty()) add(std::string(base::TrimSpace(dn->front().front().second)));
  }
  return out;
}

namespace {

// Whether a check of these credentials goes to the directory at all.
bool asks(std::string_view login, std::string_view password) {
  return !password.empty() && !base::TrimSpace(login).empty();
}

}  // namespace

base::Result<model::User> Driver::verifyWith(const base::Context& ctx, std::string_view login,
                                             std::string_view password, bool linkGroups) {
  if (password.empty() || base::TrimSpace(login).empty()) return base::Fail(auth::ErrUnauthorized);
  std::unique_ptr<Conn> c = TRY(openDirectory(ctx));
  base::Defer closeAtEnd{[conn = c.get()] { (void)conn->Close(); }};

  auth::StoreRealms<db::Store> lookups(*store_);
  auth::TenantHoming::DirRealm home = homing_.DirectoryRealm(ctx, lookups);

  std::string typed(base::TrimSpace(login));
  std::string matched = typed;
  std::optional<Entry> person = TRY(personSearch(ctx, *c, typed));
  if (!person) {
    if (auto bare = identity::LoginNameOf(typed, home.Realm, emailToken_)) {
      matched = *bare;
      person = TRY(personSearch(ctx, *c, matched));
    }
  }
  if (!person) return base::Fail(auth::ErrUnauthorized);

  if (auto st = c->Bind(ctx, person->DN, password); !st) {
    if (base::Is(st.error(), ::tavmo::ldap::kErrUnreachable))
      return base::Fail(base::Wrap(st.error(), "ldap: user bind"));
    ldapLog().Debug("ldap: user bind refused", {{"dn", person->DN}, {"err", st.error()}});
    return base::Fail(auth::ErrUnauthorized);
  }
  std::string email = identity::Normalize(person->Value(emailAttr_));
  if (email.find('@') == std::string::npos) email = identity::DeriveEmail(matched, "", home.Realm, emailToken_);
  if (!domainAllowed(email)) {
    ldapLog().Debug("ldap: the address is outside this directory's e-mail domains",
                    {{"directory", Directory()}, {"email", email}});
    return base::Fail(auth::ErrUnauthorized);
  }
  if (std::string why = switchedOff(*person); !why.empty()) {
    ldapLog().Debug("ldap: the directory has switched the person off", {{"dn", person->DN}, {"why", why}});
    return base::Fail(auth::ErrUnauthorized);
  }
  std::vector<std::string> groups = groupsOf(*person, groupAttr_);
  auth::NoteHome(ctx, home.Tenant, home.Pinned);

  auto got = account(ctx, *person, matched, email, groups, true, nullptr);
  if (!got) {
    if (const auto* nm = base::As<notMineReason>(got.error())) {
      ldapLog().Debug("ldap: the account is not this directory's",
                      {{"directory", Directory()}, {"email", email}, {"why", nm->Reason}});
      return base::Fail(auth::ErrUnauthorized);
    }
    return base::Fail(got.error());
  }
  model::User u = std::move(got->account);
  if (!auth::LoginRealmAdmits(ctx, &u)) {
    ldapLog().Warn("ldap: the directory's account is in another tenant than the sign-in's realm; refused",
                   {{"user_id", u.ID}, {"dn", person->DN}});
    return base::Fail(auth::ErrUnauthorized);
  }
  if (!u.Enabled && u.DisabledReason == "directory") {
    TRY(store_->SetUserEnabledByDirectory(ctx, u.ID, true));
    u.Enabled = true;
    u.DisabledReason.clear();
    ldapLog().Info("ldap: the directory let a person back in; their account is on again",
                   {{"email", u.Email}, {"directory", Directory()}});
  }
  firstlogin::ClaimSource(ctx, *store_, &u, "ldap");
  claimDirectory(ctx, u);
  if (!groupAttr_.empty()) {
    // A tenant's own directory never speaks for the platform's groups.
    std::vector<std::string> recorded = groups;
    if (ownerTenant_ != 0 && u.ProviderID.value_or(0) != ownerTenant_) recorded.clear();
    if (auto again = firstlogin::RecordSignInGroups(ctx, *store_, "ldap", &u, recorded, got->made)) u = *again;
  }
  if (linkGroups && linksGroups()) u = syncLinkGroups(ctx, *c, u, *person, matched);
  return u;
}

base::Result<model::User> Driver::VerifyPassword(const base::Context& ctx, std::string_view login,
                                                 std::string_view password) {
  return reached(verifyWith(ctx, login, password, false), asks(login, password));
}

base::Result<auth::LoginResult> Driver::Login(const base::Context& ctx, std::string_view login,
                                              std::string_view password) {
  auto verify = [this](const base::Context& c, std::string_view l, std::string_view p) {
    return reached(verifyWith(c, l, p, true), asks(l, p));
  };
  return auth::local::LoginWith(ctx, *store_, verify, login, password);
}

base::Result<model::User> Driver::reached(base::Result<model::User> r, bool asked) {
  if (!r && base::Is(r.error(), ::tavmo::ldap::kErrUnreachable)) {
    outage::Down(outage::Service::kDirectory, r.error());
    return base::Fail(r.error().AlsoIs(auth::ErrDirectoryUnreachable));
  }
  if (asked) outage::Up(outage::Service::kDirectory);
  return r;
}

base::Status Driver::Logout(const base::Context& ctx, std::string_view token) {
  if (token.empty()) return base::Ok();
  return store_->DeleteSession(ctx, token);
}

base::Result<std::shared_ptr<auth::Driver>> New(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                               const auth::Settings& settings) {
  if (!store) return base::Fail(base::Error("ldap: nil store"));
  auto d = std::make_shared<Driver>(std::move(store));
  TRY(d->Init(ctx, settings));
  return std::shared_ptr<auth::Driver>(d);
}

void Register() {
  static bool once = [] {
    auth::Register("ldap", [] { return std::shared_ptr<auth::Driver>(std::make_shared<Driver>(nullptr)); });
    return true;
  }();
  (void)once;
}

}  // namespace tavmo::auth::ldap
