// The PAM driver: the outcome classifier and sudo's speech, the settings,
// names and passwd entries, sign-ins through a scripted runner (refusals
// before any child, the slot limit, undecided answers), and, in a mount
// namespace holding test accounts (scripts/pam-namespace.sh), the real
// pamtester, getent, id and sudo.
#include "signin/auth/drivers/pam/pam.h"
#include "signin/auth/drivers/pam/pam_testing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/request.h"
#include "lib/proc/proc.h"

namespace tavmo::auth::pam {
namespace {

TEST(PAMClassify, TheAnswersOfPamtesterAndSudo) {
  struct Case {
    int exit;
    std::string err;
    int cls;
    std::string reason, detail;
  } cases[] = {
      {0, "", 0, "", ""},
      {1, "Password: pamtester: Authentication failure\n", 1, "", "Authentication failure"},
      {1, "pamtester: Cannot retrieve AUTHENTICATION info\n", 2, "pam_error", "Cannot retrieve AUTHENTICATION info"},
      {1, "pamtester: first\nx pamtester: User not known to the underlying authentication module\n", 1, "",
       "User not known to the underlying authentication module"},
      {1, "sudo: a password is required\n", 2, "password_required", "sudo: a password is required"},
      {1, "sudo: sorry, you must have a tty to run sudo\n", 2, "requiretty", "sudo: sorry, you must have a tty to run sudo"},
      {1, "Sorry, user bob is not allowed to execute '/usr/bin/pamtester x' as root on h.\n", 2, "not_allowed",
       "Sorry, user bob is not allowed to execute '/usr/bin/pamtester x' as root on h."},
      {1, "/etc/sudoers.d/tavmo:1:20: syntax error\nbob ALL=(root) NOPASSWD: x *\n                   ^~~~\n", 2, "sudo",
       "/etc/sudoers.d/tavmo:1:20: syntax error"},
      {1, "sudo: /etc/sudoers.d/tavmo:1:20: syntax error\nline\n  ^\nsudo: a password is required\n", 2,
       "password_required", "sudo: a password is required [sudo: /etc/sudoers.d/tavmo:1:20: syntax error]"},
      {1, "something else entirely\n", 2, "exec", "something else entirely"},
      {1, "sudo: unable to resolve host\n", 2, "sudo", "sudo: unable to resolve host"},
      {1, "", 2, "exec", ""},
  };
  for (const auto& c : cases) {
    outcome o = classify(c.exit, "", c.err, std::nullopt);
    EXPECT_EQ(o.Class, c.cls) << c.err;
    EXPECT_EQ(o.Reason, c.reason) << c.err;
    EXPECT_EQ(o.Detail, c.detail) << c.err;
  }
  EXPECT_EQ(classify(0, "", "", base::Error(base::kErrDeadlineExceeded)).Reason, "timeout");
  EXPECT_EQ(classify(0, "", "", base::Error(proc::kErrNotFound)).Reason, "missing");
  EXPECT_EQ(classify(0, "", "", base::Error("exec: permission denied")).Reason, "exec");
}

TEST(PAMSettings, RulesNamesAndEntries) {
  struct Case {
    nlohmann::json s;
    std::string err;
  } cases[] = {
      {{{"timeout_seconds", "3"}}, ""},
      {{{"timeout_seconds", 60}}, ""},
      {{{"timeout_seconds", "2"}}, "pam: timeout_seconds must be a whole number from 3 to 60"},
      {{{"timeout_seconds", "61"}}, "pam: timeout_seconds must be a whole number from 3 to 60"},
      {{{"timeout_seconds", "soon"}}, "pam: timeout_seconds must be a whole number from 3 to 60"},
      {{{"max_concurrent", "0"}}, "pam: max_concurrent must be a whole number from 1 to 64"},
      {{{"max_concurrent", "65"}}, "pam: max_concurrent must be a whole number from 1 to 64"},
      {{{"pamtester_path", "/usr/../bin/pamtester"}}, "pam: pamtester_path must be an absolute path of plain characters"},
      {{{"sudo_path", "sudo"}}, "pam: sudo_path must be an absolute path of plain characters"},
      {{{"sudo_path", "sudo"}, {"use_sudo", false}}, ""},
      {{{"service", "-x"}}, "pam: service must be a PAM service name (letters, digits, dot, dash, underscore)"},
      {{{"service", "my_service.v2"}}, ""},
      {{{"email_token", "a..b"}}, "pam: email_token: "},
  };
  for (const auto& c : cases) {
    Driver d(nullptr);
    auto st = d.load(c.s);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.s.dump() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.s.dump();
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
    }
  }
  Driver d(nullptr);
  ASSERT_TRUE(d.load({{"email_domain", " @Corp.Example "}}));
  EXPECT_EQ(d.osName(" Alice@CORP.example ", ""), "alice");
  EXPECT_FALSE(d.osName("alice@local", ""));
  Driver plain(nullptr);
  ASSERT_TRUE(plain.load(nlohmann::json::object()));
  EXPECT_EQ(plain.osName("alice@local", ""), "alice");
  EXPECT_EQ(plain.osName("  Bob ", ""), "bob");
  EXPECT_EQ(*plain.Settings().authArgv("alice"),
            (std::vector<std::string>{"/usr/bin/sudo", "-n", "/usr/bin/pamtester", "tavmo", "alice", "authenticate",
                                      "acct_mgmt"}));
  EXPECT_FALSE(plain.Settings().authArgv("alice chauthtok"));

  for (auto [entry, want] : std::vector<std::pair<const char*, std::optional<bool>>>{
           {"sys:x:999:999::/:/bin/bash\n", true},
           {"bob:x:1000:1000::/home/bob:/usr/sbin/nologin", true},
           {"bob:x:1000:1000::/home/bob:/bin/false", true},
           {"bob:x:1000:1000::/home/bob:/bin/bash", false},
           {"a:b:c", std::nullopt}}) {
    auto r = isSystemEntry(entry);
    if (!want) {
      EXPECT_FALSE(r) << entry;
    } else {
      ASSERT_TRUE(r) << entry;
      EXPECT_EQ(*r, *want) << entry;
    }
  }
}

// A runner that answers from a script and counts what it ran.
class scriptedRunner final : public runner {
 public:
  base::Result<result> Run(const base::Context& ctx, const std::vector<std::string>& args,
                           std::string_view) override {
    ++runs;
    std::string prog = args.front();
    if (prog == "getent") return result{args.back() == "root" ? 0 : 2, "root:x:0:0::/root:/bin/bash\n", ""};
    if (prog == "id") return result{0, "staff ops\n", ""};
    if (hold) {
      ++waiting;
      while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      --waiting;
    }
    return result{pamExit, "", pamErr};
  }
  std::atomic<int> runs{0}, waiting{0};
  std::atomic<bool> hold{false};
  int pamExit = 0;
  std::string pamErr;
};

class PAMDriver : public db::sqlstore::StoreTest {};

TEST_F(PAMDriver, SignInsThroughAScriptedRunner) {
  auto run = std::make_shared<scriptedRunner>();
  Driver d(store, run);
  ASSERT_TRUE(d.load({{"auto_create", true}, {"max_concurrent", 2}}));
  auto in = d.VerifyPassword(ctx, "Alice", "right");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Email, "alice@local");
  EXPECT_EQ(in->AuthSource, "local");

  int before = run->runs;
  for (auto [login, pw] : std::vector<std::pair<std::string, std::string>>{
           {"alice", "line\nfeed"}, {"alice", ""}, {"  ", "x"}, {std::string(65, 'a'), "x"}, {"1alice", "x"}}) {
    auto r = d.VerifyPassword(ctx, login, pw);
    ASSERT_FALSE(r) << login;
    EXPECT_TRUE(base::Is(r.error(), auth::ErrUnauthorized)) << r.error().message();
  }
  EXPECT_EQ(run->runs, before);
  auto root = d.VerifyPassword(ctx, "root", "x");
  EXPECT_TRUE(base::Is(root.error(), auth::ErrUnauthorized));

  run->pamErr = "pamtester: Authentication failure\n";
  run->pamExit = 1;
  EXPECT_TRUE(base::Is(d.VerifyPassword(ctx, "alice", "wrong").error(), auth::ErrUnauthorized));
  run->pamErr = "sudo: a password is required\n";
  auto undecided = d.VerifyPassword(ctx, "alice", "x");
  ASSERT_FALSE(undecided);
  EXPECT_TRUE(base::Is(undecided.error(), auth::ErrProviderUndecided));
  EXPECT_EQ(undecided.error().message(), "auth: the sign-in provider could not decide: pam: password_required");

  run->pamExit = 0;
  run->hold = true;
  std::thread a([&] { (void)d.VerifyPassword(ctx, "alice", "x"); });
  std::thread b([&] { (void)d.VerifyPassword(ctx, "alice", "x"); });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (run->waiting < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto busy = d.VerifyPassword(ctx, "alice", "x");
  run->hold = false;
  a.join();
  b.join();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(base::Is(busy.error(), auth::ErrProviderBusy));

  Driver unloaded(store, run);
  EXPECT_TRUE(base::Is(unloaded.VerifyPassword(ctx, "alice", "x").error(), auth::ErrProviderUndecided));
}

// The real programs, inside scripts/pam-namespace.sh.
bool insideNamespace() { return testing::InsideNamespace(); }

TEST(PAMHost, RunsTheRealProgramsInANamespace) {
  if (insideNamespace()) GTEST_SKIP() << "this is the namespace run";
  auto run = testing::RunInNamespace(TAVMO_SOURCE_DIR, "PAMInside.*");
  if (run.skipped) GTEST_SKIP() << run.out;
  EXPECT_TRUE(run.ok) << run.out;
}

class PAMInside : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    if (!insideNamespace()) GTEST_SKIP() << "runs inside scripts/pam-namespace.sh (PAMHost starts it)";
    StoreTest::SetUp();
  }
};

TEST_F(PAMInside, RealSignInsChecksAndTheOpenService) {
  nlohmann::json s{{"use_sudo", false}, {"auto_create", true}, {"allowed_groups", "staff"}};
  Driver d(store);
  auto st = d.Init(ctx, s);
  ASSERT_TRUE(st) << st.error().message();
  auto in = d.VerifyPassword(ctx, "alice", "alice-os-password");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Email, "alice@local");
  EXPECT_TRUE(base::Is(d.VerifyPassword(ctx, "alice", "wrong").error(), auth::ErrUnauthorized));
  for (const char* sys : {"daemon2", "nologin", "root"}) {
    auto r = d.VerifyPassword(ctx, sys, "whatever-password");
    ASSERT_FALSE(r) << sys;
    EXPECT_TRUE(base::Is(r.error(), auth::ErrUnauthorized)) << sys << ": " << r.error().message();
  }
  auto groups = d.groupsOf(ctx, "alice");
  ASSERT_TRUE(groups);
  EXPECT_NE(std::find(groups->begin(), groups->end(), "staff"), groups->end());

  http::Request req;
  auto ids = [&](const base::Context& c, nlohmann::json settings) {
    std::vector<std::string> out;
    for (const auto& k : d.Probe(c, settings, req))
      out.push_back(k.ID + ":" + k.Status + (k.Params.contains("reason") ? ":" + k.Params.at("reason") : ""));
    return out;
  };
  auto tested = auth::WithTestAccount(ctx, auth::TestAccount{"alice", "alice-os-password", ""});
  EXPECT_EQ(ids(tested, s), (std::vector<std::string>{"config:ok", "first_login_groups:ok", "platform:ok",
                                                      "pamtester:ok", "pam_service:ok", "unknown_user:ok",
                                                      "test_account:ok"}));
  EXPECT_EQ(auth::TestAccountFrom(tested)->Email, "alice@local");
  auto root = auth::WithTestAccount(ctx, auth::TestAccount{"root", "x", ""});
  EXPECT_EQ(ids(root, s).back(), "test_account:fail:forbidden_account");
  nlohmann::json open = s;
  open["service"] = "tavmo-open";
  EXPECT_EQ(ids(tested, open).back(), "unknown_user:fail:accepts_anyone");
  Driver openDriver(store);
  EXPECT_FALSE(openDriver.Init(ctx, open));
  nlohmann::json missing = s;
  missing["service"] = "no-such-service";
  EXPECT_EQ(ids(tested, missing).back(), "pam_service:fail:missing");
  ASSERT_TRUE(d.GrantTestAccount(ctx, *store, s, "alice"));
  EXPECT_EQ(store->GetUserByEmail(ctx, "alice@local")->Role, "admin");
}

// sudo as an unprivileged account (tavmosvc of the namespace): without a
// rule the setup check fails; the rule the hint gives lets the password
// test through and nothing else.
TEST_F(PAMInside, SudoTakesOnlyTheNarrowRuleOfTheHint) {
  auto wrapper = testing::SudoAsService();
  auto rules = testing::SudoRules;
  rules("");
  nlohmann::json s{{"use_sudo", true}, {"sudo_path", wrapper.string()}, {"auto_create", true}};
  Driver none(store);
  auto refused = none.Init(ctx, s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("\"sudo\" failed (password_required)"), std::string::npos)
      << refused.error().message();

  http::Request req;
  std::string hint;
  for (const auto& c : none.Probe(ctx, s, req))
    if (c.ID == "sudo" && c.Params.contains("hint")) hint = c.Params.at("hint");
  auto from = hint.find("the line `");
  ASSERT_NE(from, std::string::npos) << hint;
  std::string line = hint.substr(from + 10, hint.find('`', from + 10) - from - 10);
  ASSERT_TRUE(line.starts_with(runAs() + " ALL=(root) NOPASSWD: /usr/bin/pamtester ")) << line;
  rules("tavmosvc" + line.substr(runAs().size()) + "\n");

  Driver narrow(store);
  auto st = narrow.Init(ctx, s);
  ASSERT_TRUE(st) << st.error().message();
  auto in = narrow.VerifyPassword(ctx, "alice", "alice-os-password");
  EXPECT_TRUE(in) << in.error().message();
  EXPECT_TRUE(base::Is(narrow.VerifyPassword(ctx, "alice", "wrong").error(), auth::ErrUnauthorized));
  std::vector<std::vector<std::string>> others{
      {"/usr/bin/pamtester", "tavmo", "alice", "chauthtok"},
      {"/usr/bin/pamtester", "tavmo-open", "alice", "authenticate", "acct_mgmt"},
      {"/usr/bin/pamtester", "tavmo", "alice", "root", "authenticate", "acct_mgmt"},
      {"/usr/bin/pamtester", "tavmo", "Alice;id", "authenticate", "acct_mgmt"},
      {"/bin/sh", "-c", "id"},
  };
  for (auto argv : others) {
    argv.insert(argv.begin(), {wrapper.string(), "-n"});
    auto r = ExecRunner()->Run(ctx, argv, "alice-os-password\n");
    ASSERT_TRUE(r) << r.error().message();
    outcome o = classify(r->ExitCode, r->Stdout, r->Stderr, std::nullopt);
    EXPECT_EQ(o.Class, 2) << argv[3] << " " << argv[4] << ": " << r->Stderr;
    EXPECT_EQ(o.Reason, "password_required") << argv[3] << " " << argv[4] << ": " << r->Stderr;
  }
  rules("");
}

}  // namespace
}  // namespace tavmo::auth::pam
