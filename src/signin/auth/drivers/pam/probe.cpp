#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/store.h"
#include "edge/srvtext/srvtext.h"
#include "signin/audit/audit.h"
#include "signin/auth/drivers/pam/pam.h"

namespace tavmo::auth::pam {

namespace {

base::Logger probeLog() { return base::DefaultLogger(); }

auth::ProbeCheck passed(std::string id, std::map<std::string, std::string> params = {}) {
  return auth::ProbeCheck{std::move(id), "ok", std::move(params), ""};
}

outcome runClassified(runner& run, const base::Context& ctx, const std::vector<std::string>& args,
                      std::string_view input) {
  auto r = run.Run(ctx, args, input);
  if (r) return classify(r->ExitCode, r->Stdout, r->Stderr, std::nullopt);
  const result* kept = base::As<result>(r.error());
  return classify(kept ? kept->ExitCode : 0, kept ? kept->Stdout : "", kept ? kept->Stderr : "", r.error());
}

}  // namespace

std::string runAs() {
  struct passwd pw{};
  struct passwd* found = nullptr;
  char buf[4096];
  if (getpwuid_r(::geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found != nullptr && plainLogin(found->pw_name)) {
    return found->pw_name;
  }
  return "tavmo";
}

std::string Driver::hint(const base::Context& ctx, std::string_view name) const {
  srvtext::Vars vars{{"pamtester", set_.pamtester},
                     {"sudo", set_.sudo},
                     {"service", set_.service},
                     {"pamfile", (std::filesystem::path("/etc/pam.d") / set_.service).string()},
                     {"runas", runAs()}};
  std::string key = std::string("server.auth_provider.") + "pam_hint_" + std::string(name);
  return srvtext::Text(auth::ProbeLangFrom(ctx), key, vars);
}

auth::ProbeCheck Driver::fail(const base::Context& ctx, std::string id, std::string reason, std::string_view hint_name,
                              std::string detail, std::map<std::string, std::string> more) const {
  auth::ProbeCheck c{std::move(id), "fail", std::move(more), ""};
  c.Params["reason"] = std::move(reason);
  c.Params["hint"] = hint(ctx, hint_name);
  if (!detail.empty()) c.Params["detail"] = std::move(detail);
  return c;
}

std::vector<auth::ProbeCheck> Driver::setupChecks(const base::Context& ctx) const {
  std::vector<auth::ProbeCheck> out;
#ifndef __linux__
  out.push_back(fail(ctx, "platform", "unsupported", "platform", ""));
  return out;
#endif
  out.push_back(passed("platform"));
  struct stat st{};
  if (::stat(set_.pamtester.c_str(), &st) != 0) {
    out.push_back(fail(ctx, "pamtester", "missing", "pamtester_missing", std::strerror(errno), {{"path", set_.pamtester}}));
    return out;
  }
  if (S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) {
    out.push_back(fail(ctx, "pamtester", "not_executable", "pamtester_not_executable", "", {{"path", set_.pamtester}}));
    return out;
  }
  out.push_back(passed("pamtester", {{"path", set_.pamtester}}));
  std::string pamfile = (std::filesystem::path("/etc/pam.d") / set_.service).string();
  if (::stat(pamfile.c_str(), &st) != 0) {
    out.push_back(fail(ctx, "pam_service", "missing", "pam_service_missing", std::strerror(errno), {{"file", pamfile}}));
    return out;
  }
  out.push_back(passed("pam_service", {{"file", pamfile}}));
  std::string probeUser = "tavmo-probe-" + randHex(4);
  if (set_.useSudo) {
    if (::stat(set_.sudo.c_str(), &st) != 0) {
      out.push_back(fail(ctx, "sudo", "missing", "sudo_missing", std::strerror(errno), {{"path", set_.sudo}}));
      return out;
    }
    auto [sctx, cancel] = base::WithTimeout(ctx, set_.timeout);
    outcome o = runClassified(*run_, sctx,
                              {set_.sudo, "-n", "-l", set_.pamtester, set_.service, probeUser, "authenticate", "acct_mgmt"},
                              "");
    cancel();
    if (o.Class != 0) {
      std::string reason = (o.Reason == "timeout" || o.Reason == "requiretty" || o.Reason == "not_allowed" ||
                            o.Reason == "password_required")
                               ? o.Reason
                               : "not_allowed";
      std::string hintName = reason == "timeout" ? "pam_broken" : "sudo_" + reason;
      out.push_back(fail(ctx, "sudo", reason, hintName, o.Detail));
      return out;
    }
    out.push_back(passed("sudo"));
  }
  auto argv = set_.authArgv(probeUser);
  if (!argv) {
    out.push_back(fail(ctx, "unknown_user", "exec", "pam_broken", argv.error().message()));
    return out;
  }
  auto [uctx, cancel] = base::WithTimeout(ctx, set_.timeout);
  outcome o = runClassified(*run_, uctx, *argv, randHex(12) + "\n");
  cancel();
  if (o.Class == 1) {
    out.push_back(passed("unknown_user"));
  } else if (o.Class == 0) {
    out.push_back(fail(ctx, "unknown_user", "accepts_anyone", "accepts_anyone", ""));
  } else {
    std::string hintName = o.Reason == "missing"                                          ? "pamtester_missing"
                           : (o.Reason == "requiretty" || o.Reason == "not_allowed" ||
                              o.Reason == "password_required")                            ? "sudo_" + o.Reason
                                                                                          : "pam_broken";
    out.push_back(fail(ctx, "unknown_user", o.Reason, hintName, o.Detail));
  }
  return out;
}

auth::ProbeCheck Driver::testAccountCheck(const base::Context& ctx) const {
  auto account = auth::TestAccountFrom(ctx);
  if (!account || account->Password.empty()) return fail(ctx, "test_account", "missing", "test_account_missing", "");
  if (account->Password.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    return fail(ctx, "test_account", "wrong_password", "test_account_wrong", "");
  }
  auto name = osName(account->Username, "");
  if (!name || !plainLogin(*name)) return fail(ctx, "test_account", "invalid_name", "test_account_invalid", "");
  auto [tctx, cancel] = base::WithTimeout(ctx, set_.timeout);
  base::Defer endDeadline{[cancel] { cancel(); }};
  systemChecker checker(this);
  identity::OSLoginCheck checked = identity::CheckOSLogin(tctx, *name, &checker);
  if (!checked.Refusal.empty()) {
    if (checker.err) return fail(ctx, "test_account", "getent", "getent_failed", checker.err->message());
    if (checked.Refusal == "forbidden_account") {
      return fail(ctx, "test_account", "forbidden_account", "test_account_forbidden", "");
    }
    return fail(ctx, "test_account", "invalid_name", "test_account_invalid", "");
  }
  auto argv = set_.authArgv(checked.Name);
  if (!argv) return fail(ctx, "test_account", "invalid_name", "test_account_invalid", "");
  std::string input = account->Password + "\n";
  outcome o = runClassified(*run_, tctx, *argv, input);
  if (o.Class == 1) {
    return fail(ctx, "test_account", "wrong_password", "test_account_wrong", o.Detail, {{"account", checked.Name}});
  }
  if (o.Class == 2) {
    std::string hintName =
        (o.Reason == "requiretty" || o.Reason == "not_allowed" || o.Reason == "password_required") ? "sudo_" + o.Reason
                                                                                                  : "pam_broken";
    return fail(ctx, "test_account", o.Reason, hintName, o.Detail);
  }
  // The administration reads the address of the tested account back.
  auth::NoteTestAccountEmail(ctx, derivedEmail(checked.Name, ""));
  return passed("test_account", {{"account", checked.Name}});
}

std::vector<auth::ProbeCheck> Driver::Probe(const base::Context& ctx, const auth::Settings& s, const http::Request&) {
  Driver d(nullptr, run_);
  d.getent_ = getent_;
  d.idTool_ = idTool_;
  if (auto st = d.load(s); !st) {
    return {auth::ProbeCheck{"config", "fail", {{"reason", "invalid"}, {"detail", st.error().message()}}, ""}};
  }
  std::vector<auth::ProbeCheck> out{passed("config")};
  auth::Settings policy = auth::Settings::object();
  policy["auto_create"] = d.firstLogin_.AutoCreate;
  if (s.is_object() && s.contains("allowed_groups")) policy["allowed_groups"] = s["allowed_groups"];
  out.push_back(firstlogin::FirstLoginCheck(policy, "id -Gn"));
  auto setup = d.setupChecks(ctx);
  bool anyPassed = false, anyFailed = false;
  for (const auto& c : setup) {
    anyPassed = anyPassed || c.Status == "ok";
    anyFailed = anyFailed || c.Status == "fail";
    out.push_back(c);
  }
  if (anyPassed && !anyFailed) out.push_back(d.testAccountCheck(ctx));
  return out;
}

base::Status Driver::GrantTestAccount(const base::Context& ctx, db::Store& store, const auth::Settings& s,
                                      std::string_view account) {
  Driver d(nullptr, run_);
  TRY(d.load(s));
  std::string name = base::ToLower(base::TrimSpace(account));
  std::string email = d.derivedEmail(name, "");
  bool created = false;
  model::User u;
  if (auto found = store.GetUserByEmail(ctx, email)) {
    u = std::move(*found);
    if (u.Role != "admin") {
      if (auto st = store.UpdateUserRole(ctx, u.ID, "admin"); !st) {
        return base::Fail(base::Wrap(st.error(), "pam: raise the account to administrator"));
      }
      u.Role = "admin";
    }
  } else {
    auto made = store.CreateUser(ctx, email, "", "admin", "en", "");
    if (!made) return base::Fail(base::Wrap(made.error(), "pam: create the administrator account"));
    u = std::move(*made);
    created = true;
  }
  if (auto super = store.GetSupertenant(ctx); super && *super) {
    if (!u.ProviderID || *u.ProviderID != (*super)->ID) {
      if (auto st = store.SetUserProvider(ctx, u.ID, (*super)->ID, u.OIDCSubject); !st) {
        return base::Fail(base::Wrap(st.error(), "pam: home the administrator in the platform tenant"));
      }
    }
  }
  model::AuditEntry row;
  row.Action = "auth.os_admin_granted";
  row.TargetType = "user";
  row.TargetID = std::to_string(u.ID);
  row.Metadata = audit::MetadataText({{"provider", "pam"}, {"account", name}, {"created", created}});
  row.CreatedAt = base::Now();
  if (auto st = store.InsertAuditEntry(ctx, row); !st) {
    probeLog().Warn("pam: could not write the audit row of the administrator grant", {{"err", st.error()}});
  }
  return base::Ok();
}

}  // namespace tavmo::auth::pam
