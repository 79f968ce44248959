#include <cctype>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "lib/crypto/random.h"
#include "lib/crypto/secret.h"
#include "signin/audit/audit.h"
#include "signin/auth/drivers/local/local.h"
#include "signin/auth/drivers/pam/pam.h"

namespace tavmo::auth::pam {

namespace {

base::Logger pamLog() { return base::DefaultLogger(); }

bool plainPath(std::string_view p) {
  if (!p.starts_with("/") || p.find("..") != std::string_view::npos || p.size() < 2) return false;
  for (char c : p) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '+' && c != '/' && c != '-')
      return false;
  }
  return true;
}

bool serviceName(std::string_view s) {
  if (s.empty() || s.size() > 64 || std::isalnum(static_cast<unsigned char>(s[0])) == 0) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0 && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// A whole number setting within [lo, hi]; absent or empty gives def.
std::optional<int64_t> boundedInt(const auth::Settings& s, std::string_view key, int64_t def, int64_t lo, int64_t hi) {
  std::string t = auth::CfgString(s, key);
  if (t.empty()) {
    auto it = s.is_object() ? s.find(std::string(key)) : s.end();
    if (s.is_object() && it != s.end() && it->is_number_integer()) {
      int64_t v = it->get<int64_t>();
      if (v < lo || v > hi) return std::nullopt;
      return v;
    }
    return def;
  }
  try {
    size_t used = 0;
    long long v = std::stoll(t, &used, 10);
    if (used != t.size() || v < lo || v > hi) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

// "auth: the sign-in provider could not decide: pam: <what>", comparing
// equal to auth::ErrProviderUndecided.
base::Error undecided(std::string_view what) {
  return base::Error(fmt::format("{}: pam: {}", auth::ErrProviderUndecided.message(), what))
      .WithSentinel(auth::ErrProviderUndecided);
}

}  // namespace

bool plainLogin(std::string_view name) {
  if (name.empty() || name.size() > 64 || name[0] < 'a' || name[0] > 'z') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string randHex(size_t n) {
  auto bytes = crypto::RandomBytes(n);
  if (!bytes) return std::string(2 * n, '0');
  return base::HexEncode(*bytes);
}

base::Result<std::vector<std::string>> settings::authArgv(std::string_view name) const {
  if (!plainLogin(name)) return base::Fail(base::Errorf("pam: {} is not a plain login name", base::Quote(name)));
  std::vector<std::string> args;
  if (useSudo) {
    args.push_back(sudo);
    args.emplace_back("-n");
  }
  args.push_back(pamtester);
  args.push_back(service);
  args.emplace_back(name);
  args.emplace_back("authenticate");
  args.emplace_back("acct_mgmt");
  return args;
}

base::Result<bool> isSystemEntry(std::string_view entry) {
  std::string_view line = entry.substr(0, entry.find_first_of("\r\n"));
  auto fields = base::Split(base::TrimSpace(line), ":");
  if (fields.size() < 7) return base::Fail(base::Error("unreadable passwd entry"));
  int64_t uid = 0;
  try {
    size_t used = 0;
    uid = std::stoll(fields[2], &used, 10);
    if (used != fields[2].size()) return base::Fail(base::Error("unreadable passwd entry"));
  } catch (...) {
    return base::Fail(base::Error("unreadable passwd entry"));
  }
  if (uid < 1000) return true;
  std::string shell(base::TrimSpace(fields[6]));
  std::string last = shell.substr(shell.rfind('/') == std::string::npos ? 0 : shell.rfind('/') + 1);
  return last == "nologin" || last == "false";
}

base::Result<bool> systemChecker::IsSystemAccount(const base::Context& ctx, std::string_view name) {
  auto fail = [this](base::Error e) -> base::Result<bool> {
    err = e;
    return base::Fail(e);
  };
  if (!plainLogin(name)) return fail(base::Error("not a plain login name"));
  auto r = d_->run_->Run(ctx, {d_->getent_, "passwd", std::string(name)}, "");
  if (!r) return fail(r.error());
  if (r->ExitCode == 0) {
    auto sys = isSystemEntry(r->Stdout);
    if (!sys) return fail(sys.error());
    return *sys;
  }
  if (r->ExitCode == 2) return false;
  return fail(base::Errorf("getent exited {}", r->ExitCode));
}

Driver::Driver(std::shared_ptr<db::Store> store, std::shared_ptr<runner> run)
    : store_(std::move(store)), run_(run ? std::move(run) : ExecRunner()) {}

base::Status Driver::load(const auth::Settings& s) {
  settings next;
  auto timeout = boundedInt(s, "timeout_seconds", 10, 3, 60);
  if (!timeout) return base::Fail(base::Error("pam: timeout_seconds must be a whole number from 3 to 60"));
  next.timeout = std::chrono::seconds(*timeout);
  auto conc = boundedInt(s, "max_concurrent", 4, 1, 64);
  if (!conc) return base::Fail(base::Error("pam: max_concurrent must be a whole number from 1 to 64"));
  next.maxConc = static_cast<int>(*conc);
  if (auto p = auth::CfgString(s, "pamtester_path"); !p.empty()) next.pamtester = p;
  if (!plainPath(next.pamtester)) {
    return base::Fail(base::Error("pam: pamtester_path must be an absolute path of plain characters"));
  }
  next.useSudo = auth::CfgBoolDefault(s, "use_sudo", true);
  if (auto p = auth::CfgString(s, "sudo_path"); !p.empty()) next.sudo = p;
  if (next.useSudo && !plainPath(next.sudo)) {
    return base::Fail(base::Error("pam: sudo_path must be an absolute path of plain characters"));
  }
  if (auto p = auth::CfgString(s, "service"); !p.empty()) next.service = p;
  if (!serviceName(next.service)) {
    return base::Fail(base::Error("pam: service must be a PAM service name (letters, digits, dot, dash, underscore)"));
  }
  auto tok = identity::EmailToken(auth::CfgString(s, "email_token"));
  if (!tok) return base::Fail(base::Wrap(tok.error(), "pam: email_token"));
  set_ = next;
  firstLogin_.AutoCreate = auth::CfgBoolDefault(s, "auto_create", false);
  firstLogin_.AllowedGroups = auth::SplitList(auth::CfgString(s, "allowed_groups"));
  tellRefusal_ = auth::CfgBoolDefault(s, "show_refusal_reason", false);
  homing_.MultiTenant = auth::CfgBool(s, "multi_tenant");
  homing_.Pin = auth::CfgString(s, "provider");
  emailToken_ = *tok;
  std::string_view domain = base::TrimSpace(auth::CfgString(s, "email_domain"));
  if (domain.starts_with("@")) domain.remove_prefix(1);
  emailDomain_ = base::ToLower(base::TrimSpace(domain));
  slots_ = std::make_shared<std::atomic<int>>(set_.maxConc);
  return base::Ok();
}

base::Status Driver::Init(const base::Context& ctx, const auth::Settings& s) {
  if (!store_) return base::Fail(base::Error("pam: nil store"));
  TRY(load(s));
  for (const auto& c : setupChecks(ctx)) {
    if (c.Status != "fail") continue;
    auto param = [&](const char* k) { return c.Params.contains(k) ? c.Params.at(k) : std::string(); };
    pamLog().Error(
        "pam: the operating-system sign-in is switched on but its setup no longer works; it stays out of the running "
        "set until it does",
        {{"step", c.ID}, {"reason", param("reason")}, {"detail", param("detail")}});
    model::AuditEntry row;
    row.Action = "auth.provider_unavailable";
    row.TargetType = "login";
    row.TargetID = "pam";
    row.Metadata = audit::MetadataText({{"provider", "pam"}, {"step", c.ID}, {"reason", param("reason")}});
    row.CreatedAt = base::Now();
    if (auto st = store_->InsertAuditEntry(ctx, row); !st) {
      pamLog().Warn("pam: could not write the audit row of a broken setup", {{"err", st.error()}});
    }
    return base::Fail(base::Errorf("pam: setup check {} failed ({}): {}", base::Quote(c.ID), param("reason"),
                                   param("hint")));
  }
  return base::Ok();
}

base::Result<model::User> Driver::Authenticate(const http::Request&) { return base::Fail(auth::ErrUnauthorized); }

std::optional<std::string> Driver::osName(std::string_view login, std::string_view realm) const {
  std::string l = base::ToLower(base::TrimSpace(login));
  auto at = l.rfind('@');
  if (at == std::string::npos) {
    if (l.empty()) return std::nullopt;
    return l;
  }
  if (!emailDomain_.empty()) {
    if (l.substr(at + 1) != emailDomain_ || at == 0) return std::nullopt;
    return l.substr(0, at);
  }
  return identity::LoginNameOf(l, realm, emailToken_);
}

std::string Driver::derivedEmail(std::string_view name, std::string_view realm) const {
  return identity::DeriveEmail(name, emailDomain_, realm, emailToken_);
}

base::Result<std::vector<std::string>> Driver::groupsOf(const base::Context& ctx, std::string_view name) const {
  if (!plainLogin(name)) return base::Fail(base::Error("not a plain login name"));
  auto r = TRY(run_->Run(ctx, {idTool_, "-Gn", "--", std::string(name)}, ""));
  if (r.ExitCode != 0) return base::Fail(base::Errorf("id exited {}", r.ExitCode));
  return base::FieldsAny(r.Stdout, " \t\r\n");
}

base::Result<model::User> Driver::VerifyPassword(const base::Context& ctx, std::string_view login,
                                                 std::string_view password) {
  if (!slots_) return base::Fail(undecided("not initialised"));
  if (password.empty() || base::TrimSpace(login).empty() ||
      password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Fail(auth::ErrUnauthorized);
  }
  auth::StoreRealms<db::Store> lookups(*store_);
  auth::TenantHoming::DirRealm home = homing_.DirectoryRealm(ctx, lookups);
  auto name = osName(login, home.Realm);
  if (!name) return base::Fail(auth::ErrUnauthorized);
  if (!plainLogin(*name)) {
    firstlogin::RefuseFirstLogin(ctx, store_.get(), "pam", login, "invalid_name");
    return base::Fail(auth::ErrUnauthorized);
  }
  // A slot without waiting.
  int free = slots_->load();
  do {
    if (free <= 0) {
      pamLog().Warn("pam: too many sign-ins at once; this one was turned away with a try-again answer",
                    {{"limit", static_cast<int64_t>(set_.maxConc)}});
      return base::Fail(auth::ErrProviderBusy);
    }
  } while (!slots_->compare_exchange_weak(free, free - 1));
  base::Defer giveBack{[s = slots_] { s->fetch_add(1); }};
  auto [dctx, cancel] = base::WithTimeout(ctx, set_.timeout);
  base::Defer endDeadline{[cancel] { cancel(); }};

  std::string osUser = TRY(systemAccepts(dctx, login, *name, password));
  auto groups = groupsOf(dctx, osUser);
  if (!groups) {
    pamLog().Warn("pam: the password was right but the account's groups could not be read",
                  {{"user", osUser}, {"err", groups.error()}});
    return base::Fail(undecided("groups"));
  }
  bool made = false;
  model::User u = TRY(accountOf(dctx, osUser, home, *groups, made));
  if (auto again = firstlogin::RecordSignInGroups(dctx, *store_, "pam", &u, *groups, made)) return *again;
  return u;
}

base::Result<std::string> Driver::systemAccepts(const base::Context& dctx, std::string_view login,
                                                const std::string& name, std::string_view password) const {
  systemChecker checker(this);
  identity::OSLoginCheck checked = identity::CheckOSLogin(dctx, name, &checker);
  if (!checked.Refusal.empty()) {
    if (checker.err) {
      pamLog().Warn("pam: could not tell whether the account is a system account; refused", {{"err", *checker.err}});
      return base::Fail(undecided("getent"));
    }
    firstlogin::RefuseFirstLogin(dctx, store_.get(), "pam", login, checked.Refusal);
    return base::Fail(auth::ErrUnauthorized);
  }
  auto argv = set_.authArgv(checked.Name);
  if (!argv) {
    firstlogin::RefuseFirstLogin(dctx, store_.get(), "pam", login, "invalid_name");
    return base::Fail(auth::ErrUnauthorized);
  }
  std::string input = std::string(password) + "\n";
  auto ran = run_->Run(dctx, *argv, input);
  crypto::Cleanse(input);
  outcome o = ran ? classify(ran->ExitCode, ran->Stdout, ran->Stderr, std::nullopt)
                  : [&] {
                      const result* kept = base::As<result>(ran.error());
                      return classify(kept ? kept->ExitCode : 0, kept ? kept->Stdout : "", kept ? kept->Stderr : "",
                                      ran.error());
                    }();
  if (o.Class == 1) {
    pamLog().Debug("pam: refused", {{"user", checked.Name}, {"pam", o.Detail}});
    return base::Fail(auth::ErrUnauthorized);
  }
  if (o.Class == 2) {
    pamLog().Warn("pam: could not decide a sign-in; the setup needs attention (Admin → Identity providers → pam → Test now)",
                  {{"user", checked.Name}, {"reason", o.Reason}, {"detail", o.Detail}});
    return base::Fail(undecided(o.Reason));
  }
  return checked.Name;
}

base::Result<model::User> Driver::accountOf(const base::Context& dctx, const std::string& name,
                                            const auth::TenantHoming::DirRealm& home,
                                            const std::vector<std::string>& groups, bool& made) const {
  std::string email = derivedEmail(name, home.Realm);
  if (auto found = store_->GetUserByEmail(dctx, email)) {
    model::User u = std::move(*found);
    auth::NoteHome(dctx, home.Tenant, home.Pinned);
    if (!auth::LoginRealmAdmits(dctx, &u)) {
      pamLog().Warn("pam: the account is in another tenant than the sign-in's realm; refused", {{"user_id", u.ID}});
      return base::Fail(auth::ErrUnauthorized);
    }
    return u;
  }
  firstlogin::FirstLoginRequest req;
  req.Driver = "pam";
  req.Identifier = name;
  req.Email = email;
  req.Role = "user";
  req.Groups = groups;
  req.Policy = firstLogin_;
  req.Homing = homing_;
  auto created = firstlogin::ProvisionFirstLogin(dctx, *store_, req);
  if (!created) {
    if (base::Is(created.error(), auth::ErrFirstLoginRefused)) {
      return base::Fail(tellRefusal_ ? auth::RefusalToTell(created.error()) : base::Error(auth::ErrUnauthorized));
    }
    return base::Fail(created.error());
  }
  pamLog().Info("pam: provisioned an operating-system account", {{"email", email}});
  auth::NoteHome(dctx, home.Tenant, home.Pinned);
  made = true;
  return std::move(*created);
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

base::Result<std::shared_ptr<auth::Driver>> New(const base::Context& ctx, std::shared_ptr<db::Store> store,
                                               const auth::Settings& settings) {
  if (!store) return base::Fail(base::Error("pam: nil store"));
  auto d = std::make_shared<Driver>(std::move(store));
  TRY(d->Init(ctx, settings));
  return std::shared_ptr<auth::Driver>(d);
}

void Register() {
  static bool once = [] {
    auth::Register("pam", [] { return std::shared_ptr<auth::Driver>(std::make_shared<Driver>(nullptr)); });
    return true;
  }();
  (void)once;
}

}  // namespace tavmo::auth::pam
