#include "signin/auth/drivers/windows/windows.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "signin/auth/drivers/local/local.h"

namespace tavmo::auth::windows {

namespace {

base::Logger winLog() { return base::DefaultLogger(); }

constexpr auto kLogonLimit = std::chrono::seconds(20);

bool serviceDomain(std::string_view d) {
  static const char* kDomains[] = {"nt authority", "nt service", "nt virtual machine", "window manager",
                                   "font driver host", "iis apppool", "builtin", "nt task"};
  std::string low = base::ToLower(base::TrimSpace(d));
  for (const char* s : kDomains)
    if (low == s) return true;
  return false;
}

bool controlChar(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F in UTF-8: C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9f)
      return true;
  }
  return false;
}

std::string tokenDomain(std::string_view token) {
  std::string t = base::ToLower(base::TrimSpace(token));
  return t.empty() ? "local" : t;
}

account localAccount(std::string_view user, std::string_view realm, std::string_view token) {
  account a;
  a.Name = a.LogonUser = std::string(user);
  a.LogonDomain = a.Domain = ".";
  a.Email = base::ToLower(identity::DeriveEmail(user, "", realm, tokenDomain(token)));
  return a;
}

account domainAccount(std::string_view user, std::string_view domain) {
  account a;
  a.Name = a.LogonUser = std::string(user);
  a.LogonDomain = a.Domain = std::string(domain);
  a.Email = base::ToLower(std::string(user) + "@" + std::string(domain));
  return a;
}

account principalAccount(std::string_view user, std::string_view domain) {
  account a;
  a.Name = std::string(user);
  a.LogonUser = std::string(user) + "@" + std::string(domain);
  a.Domain = std::string(domain);
  a.Email = base::ToLower(a.LogonUser);
  return a;
}

bool holdsAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

struct refusal {
  uint32_t code;
  const char* reason;
};
constexpr refusal kRefusals[] = {{1327, "account_restriction"}, {1328, "logon_hours"},
                                 {1329, "workstation_restriction"}, {1330, "password_expired"},
                                 {1331, "account_disabled"}, {1385, "network_logon_not_granted"},
                                 {1793, "account_expired"}, {1907, "password_must_change"},
                                 {1909, "account_locked_out"}};

const char* refusalReason(uint32_t code) {
  for (const auto& r : kRefusals)
    if (r.code == code) return r.reason;
  return nullptr;
}

}  // namespace

base::Error NewLogonError(uint32_t code) {
  return base::Errorf("windows: LogonUser failed: Win32 error {}", code).WithPayload(LogonError{code});
}

logonFunc PlatformLogon() { return nullptr; }

std::optional<account> parseAccount(std::string_view login, std::string_view domain, std::string_view realm,
                                    std::string_view token) {
  std::string_view l = base::TrimSpace(login);
  if (l.empty() || l.size() > 256 || controlChar(l)) return std::nullopt;
  if (auto bs = l.find('\\'); bs != std::string_view::npos) {
    std::string_view d = base::TrimSpace(l.substr(0, bs)), u = base::TrimSpace(l.substr(bs + 1));
    if (d.empty() || u.empty() || holdsAny(d, "\\@") || holdsAny(u, "\\@")) return std::nullopt;
    if (d == ".") return localAccount(u, realm, token);
    return domainAccount(u, d);
  }
  if (auto at = l.rfind('@'); at != std::string_view::npos) {
    std::string_view u = base::TrimSpace(l.substr(0, at)), d = base::TrimSpace(l.substr(at + 1));
    if (d.empty() || u.empty() || holdsAny(d, "\\@") || holdsAny(u, "\\@")) return std::nullopt;
    if (identity::LoginNameOf(l, realm, tokenDomain(token))) return localAccount(u, realm, token);
    if (!realm.empty() && base::ToLower(d) == tokenDomain(token)) return std::nullopt;
    if (d.find('.') == std::string_view::npos) return domainAccount(u, d);
    return principalAccount(u, d);
  }
  std::string_view def = base::TrimSpace(domain);
  if (def.empty()) return localAccount(l, realm, token);
  if (def.find('.') == std::string_view::npos) return domainAccount(l, def);
  return principalAccount(l, def);
}

bool sidIsSystem(std::string_view sid) {
  auto parts = base::Split(base::ToUpper(base::TrimSpace(sid)), "-");
  if (parts.size() <= 3 || parts[0] != "S" || parts[1] != "1") return true;
  if (parts[2] == "12" && parts.size() > 4 && parts[3] == "1") return false;
  if (parts[2] == "5" && parts[3] == "21" && parts.size() > 5) {
    const std::string& rid = parts.back();
    if (rid.empty() || rid.size() > 10) return true;
    for (char c : rid)
      if (c < '0' || c > '9') return true;
    return std::stoull(rid) < 1000;
  }
  return true;
}

base::Status Driver::load(const auth::Settings& s) {
  std::string d = auth::CfgString(s, "domain");
  bool ok = d.size() <= 255;
  for (char c : d) ok = ok && (std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' || c == '-' || c == '_');
  if (!ok) {
    return base::Fail(base::Errorf(
        "windows: domain {} is not a domain name (letters, digits, dots, dashes and underscores)", base::Quote(d)));
  }
  std::string token = auth::CfgString(s, "email_token");
  if (!token.empty()) {
    auto t = identity::EmailToken(token);
    if (!t) return base::Fail(base::Wrap(t.error(), "windows: email_token"));
    token = *t;
  }
  domain_ = d;
  emailToken_ = token;
  firstLogin_.AutoCreate = auth::CfgBoolDefault(s, "auto_create", false);
  firstLogin_.AllowedGroups = auth::SplitList(auth::CfgString(s, "allowed_groups"));
  tellRefusal_ = auth::CfgBoolDefault(s, "show_refusal_reason", false);
  homing_.MultiTenant = auth::CfgBool(s, "multi_tenant");
  homing_.Pin = auth::CfgString(s, "provider");
  return base::Ok();
}

base::Status Driver::Init(const base::Context&, const auth::Settings& s) {
  if (!store_) return base::Fail(base::Error("windows: nil store"));
  TRY(load(s));
  if (!logon_) logon_ = PlatformLogon();
  if (!logon_) return base::Fail(ErrWindowsOnly);
  return base::Ok();
}

base::Result<model::User> Driver::Authenticate(const http::Request&) { return base::Fail(auth::ErrUnauthorized); }

base::Result<bool> Driver::IsSystemAccount(const base::Context&, std::string_view name) {
  return base::TrimSpace(name).ends_with("$");
}

std::string Driver::checkName(const base::Context& ctx, const account& a) {
  if (serviceDomain(a.Domain) || base::TrimSpace(a.Name).ends_with("$")) return "forbidden_account";
  return identity::CheckOSLogin(ctx, a.Name, this).Refusal;
}

base::Result<Logon> Driver::signIn(const base::Context& ctx, const account& a, std::string_view password) const {
  struct slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<Logon>> got;
  };
  auto box = std::make_shared<slot>();
  std::thread([box, logon = logon_, user = a.LogonUser, domain = a.LogonDomain, pw = std::string(password)] {
    auto r = logon(user, domain, pw);
    std::lock_guard lock(box->mu);
    box->got = std::move(r);
    box->cv.notify_all();
  }).detach();
  auto until = std::chrono::steady_clock::now() + kLogonLimit;
  std::unique_lock lock(box->mu);
  for (;;) {
    if (box->got) return std::move(*box->got);
    if (ctx.Done()) {
      auto st = ctx.Err();
      return base::Fail(st ? base::Error(base::kErrCanceled) : st.error());
    }
    if (std::chrono::steady_clock::now() >= until) {
      return base::Fail(base::Error("windows: the sign-in call did not answer in time"));
    }
    box->cv.wait_for(lock, std::chrono::milliseconds(50));
  }
}

base::Error Driver::answer(const base::Context& ctx, std::string_view login, const base::Error& err) const {
  std::string id(login);
  if (const auto* le = base::As<LogonError>(err)) {
    if (le->Code == 87 || le->Code == 1326) {
      winLog().Debug("windows: sign-in refused: wrong password or unknown account", {{"identifier", id}});
      return base::Error(auth::ErrUnauthorized);
    }
    if (const char* reason = refusalReason(le->Code)) {
      winLog().Warn("windows: sign-in refused by the operating system",
                    {{"identifier", id}, {"reason", std::string(reason)}, {"host", auth::LoginHostFrom(ctx)}});
      return base::Error(auth::ErrUnauthorized);
    }
    winLog().Warn("windows: the sign-in could not be judged",
                  {{"identifier", id}, {"win32_error", static_cast<int64_t>(le->Code)}});
    return base::Errorf("windows: could not judge the sign-in (Win32 error {})", le->Code);
  }
  winLog().Warn("windows: the sign-in could not be judged", {{"identifier", id}, {"err", err}});
  return base::Wrap(err, "windows: could not judge the sign-in");
}

base::Result<model::User> Driver::VerifyPassword(const base::Context& ctx, std::string_view login,
                                                 std::string_view password) {
  if (password.empty() || base::TrimSpace(login).empty()) return base::Fail(auth::ErrUnauthorized);
  if (!logon_) return base::Fail(ErrWindowsOnly);
  auth::StoreRealms<db::Store> lookups(*store_);
  auth::TenantHoming::DirRealm home = homing_.DirectoryRealm(ctx, lookups);
  auto a = parseAccount(login, domain_, home.Realm, emailToken_);
  if (!a) return base::Fail(auth::ErrUnauthorized);
  if (std::string why = checkName(ctx, *a); !why.empty()) {
    firstlogin::RefuseFirstLogin(ctx, store_.get(), "windows", login, why);
    return base::Fail(auth::ErrUnauthorized);
  }
  auto l = signIn(ctx, *a, password);
  if (!l) return base::Fail(answer(ctx, login, l.error()));
  if (sidIsSystem(l->SID)) {
    auto refused = firstlogin::RefuseFirstLogin(ctx, store_.get(), "windows", login, "forbidden_account");
    return base::Fail(tellRefusal_ ? auth::RefusalToTell(refused) : base::Error(auth::ErrUnauthorized));
  }
  bool made = false;
  model::User u;
  if (auto found = store_->GetUserByEmail(ctx, a->Email)) {
    u = std::move(*found);
    auth::NoteHome(ctx, home.Tenant, home.Pinned);
    if (!auth::LoginRealmAdmits(ctx, &u)) {
      winLog().Warn("windows: the account is in another tenant than the sign-in's realm; refused", {{"user_id", u.ID}});
      return base::Fail(auth::ErrUnauthorized);
    }
  } else {
    firstlogin::FirstLoginRequest req;
    req.Driver = "windows";
    req.Identifier = std::string(login);
    req.Email = a->Email;
    req.Role = "user";
    req.Groups = l->Groups;
    req.Policy = firstLogin_;
    req.Homing = homing_;
    auto created = firstlogin::ProvisionFirstLogin(ctx, *store_, req);
    if (!created) {
      if (base::Is(created.error(), auth::ErrFirstLoginRefused)) {
        return base::Fail(tellRefusal_ ? auth::RefusalToTell(created.error()) : base::Error(auth::ErrUnauthorized));
      }
      return base::Fail(created.error());
    }
    winLog().Info("windows: provisioned an account", {{"email", a->Email}});
    auth::NoteHome(ctx, home.Tenant, home.Pinned);
    u = std::move(*created);
    made = true;
  }
  if (auto again = firstlogin::RecordSignInGroups(ctx, *store_, "windows", &u, l->Groups, made)) return *again;
  return u;
}

base::Result<auth::LoginResult> Driver::Login(const base::Context& ctx, std::string_view login,
                                              std::string_view password) {
  auto verify = [this](const base::Context& c, std::string_view l, std::string_view p) {
    return VerifyPassword(c, l, p);
  };
  return auth::local::LoginWith(ctx, *store_, verify, login, password);
}

base::Status Driver::Logout(const base::Context& ctx, std::string_view token) {
  if (token.empty()) return base::Ok();
  return store_->DeleteSession(ctx, token);
}

std::vector<auth::ProbeCheck> Driver::Probe(const base::Context& ctx, const auth::Settings& s, const http::Request&) {
  Driver d(nullptr, logon_ ? logon_ : PlatformLogon());
  if (auto st = d.load(s); !st) return {auth::ProbeCheck{"config", "fail", {{"detail", st.error().message()}}, ""}};
  if (!d.logon_) return {auth::ProbeCheck{"unsupported_os", "fail", {}, ""}};
  std::vector<auth::ProbeCheck> out{auth::ProbeCheck{"platform", "ok", {}, ""}};
  auth::Settings policy = auth::Settings::object();
  policy["auto_create"] = d.firstLogin_.AutoCreate;
  if (s.is_object() && s.contains("allowed_groups")) policy["allowed_groups"] = s["allowed_groups"];
  out.push_back(firstlogin::FirstLoginCheck(policy, "token"));
  auto fail = [&](std::string id, std::map<std::string, std::string> params) {
    out.push_back(auth::ProbeCheck{std::move(id), "fail", std::move(params), ""});
    return out;
  };
  auto tested = auth::TestAccountFrom(ctx);
  if (!tested) return fail("test_account", {{"reason", "missing"}});
  if (tested->Password.empty()) return fail("test_account", {{"reason", "no_password"}});
  auto a = parseAccount(tested->Username, d.domain_, "", d.emailToken_);
  if (!a) return fail("test_account", {{"reason", "invalid_name"}});
  out.push_back(auth::ProbeCheck{"test_account", "ok", {}, ""});
  if (std::string why = d.checkName(ctx, *a); !why.empty()) return fail("account", {{"reason", why}});
  auto l = d.signIn(ctx, *a, tested->Password);
  if (!l) {
    std::string reason = "other", code;
    if (const auto* le = base::As<LogonError>(l.error())) {
      code = std::to_string(le->Code);
      if (le->Code == 87 || le->Code == 1326) {
        reason = "credentials";
      } else if (const char* r = refusalReason(le->Code)) {
        reason = r;
      }
    }
    return fail("logon", {{"reason", reason}, {"code", code}});
  }
  if (sidIsSystem(l->SID)) return fail("account", {{"reason", "forbidden_account"}});
  out.push_back(auth::ProbeCheck{"logon", "ok", {{"account", a->Name}}, ""});
  out.push_back(auth::ProbeCheck{"account", "ok", {}, ""});
  auth::NoteTestAccountEmail(ctx, a->Email);
  return out;
}

base::Result<std::shared_ptr<auth::Driver>> New(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                               const auth::Settings& settings) {
  if (!store) return base::Fail(base::Error("windows: nil store"));
  auto d = std::make_shared<Driver>(std::move(store));
  TRY(d->Init(ctx, settings));
  return std::shared_ptr<auth::Driver>(d);
}

void Register() {
  static bool once = [] {
    auth::Register("windows", [] { return std::shared_ptr<auth::Driver>(std::make_shared<Driver>(nullptr)); });
    return true;
  }();
  (void)once;
}

}  // namespace tavmo::auth::windows
