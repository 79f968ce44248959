// The login guard against the real executable: an account locks at its
// fifth wrong password, stays locked for the right one, whichever of its
// names is typed, and across a restart, and one address guessing at many
// accounts locks itself; the operator reads and changes the limits and
// sees the locks through /api/admin/login-security.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::Answer;
using tavmo::testproc::Send;

constexpr const char* kGuardAdminPassword = "the guard test admin password";

tavmo::testproc::Options guardOptions(std::vector<std::string> extra, std::optional<fs::path> data) {
  std::vector<std::string> env{"TAVMO_ADMIN_EMAIL=root@example.test",
                               std::string("TAVMO_ADMIN_PASSWORD=") + kGuardAdminPassword,
                               "TAVMO_SECRET_KEY=guard test key of thirty-two bytes!"};
  env.insert(env.end(), extra.begin(), extra.end());
  tavmo::testproc::Options o;
  o.env = std::move(env);
  o.name = "loginguard";
  o.data_dir = std::move(data);
  return o;
}

Answer guardLogin(int port, const std::string& email, const std::string& password, const std::string& headers = "") {
  nlohmann::json body{{"email", email}, {"password", password}};
  return Send(port, "POST", "/api/auth/login", "Content-Type: application/json\r\n" + headers, body.dump());
}

nlohmann::json guardBody(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

TEST(LoginGuardExecutable, FifthWrongPasswordLocksAndTheLockSurvivesARestart) {
  fs::path data = tavmo::testproc::FreshDir("loginguard_data");
  {
    tavmo::testproc::Process p(TAVMO_BIN, guardOptions({}, data));
    ASSERT_TRUE(p.WaitReady()) << p.Log();
    for (int want : {4, 3, 2, 1}) {
      Answer a = guardLogin(p.port(), "root@example.test", "wrong");
      ASSERT_EQ(a.status, 401) << a.body;
      auto j = guardBody(a);
      EXPECT_EQ(j["error"], "invalid credentials");
      EXPECT_EQ(j["remaining"], want);
      EXPECT_EQ(j["limit"], 5);
      EXPECT_EQ(j["scope"], "account");
    }
    Answer locked = guardLogin(p.port(), "Root@Example.test", "wrong");
    ASSERT_EQ(locked.status, 429) << locked.body;
    EXPECT_TRUE(locked.HasHeader("Retry-After: 60")) << locked.head;
    auto j = guardBody(locked);
    EXPECT_EQ(j["error"], "too many attempts");
    EXPECT_EQ(j["scope"], "account");
    EXPECT_EQ(j["retry_after"], 60);

    Answer right = guardLogin(p.port(), "root@example.test", kGuardAdminPassword);
    EXPECT_EQ(right.status, 429) << "the right password during the lock: " << right.body;
    EXPECT_EQ(right.head.find("Set-Cookie"), std::string::npos);
    // The account's username names the same account, so the same lock.
    for (const char* name : {"admin", " Admin "}) {
      Answer byName = guardLogin(p.port(), name, kGuardAdminPassword);
      EXPECT_EQ(byName.status, 429) << "the right password under the username " << name << ": " << byName.body;
      EXPECT_EQ(guardBody(byName)["scope"], "account");
    }
  }
  {
    tavmo::testproc::Process p(TAVMO_BIN, guardOptions({}, data));
    ASSERT_TRUE(p.WaitReady()) << p.Log();
    Answer right = guardLogin(p.port(), "root@example.test", kGuardAdminPassword);
    EXPECT_EQ(right.status, 429) << "after a restart: " << right.body;
    EXPECT_EQ(guardBody(right)["scope"], "account");
  }
  fs::remove_all(data);
}

// Failures under the account's username and under its e-mail address add
// up to one lock.
TEST(LoginGuardExecutable, TheAccountsNamesShareOneCounter) {
  tavmo::testproc::Process p(TAVMO_BIN, guardOptions({}, std::nullopt));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  const char* typed[] = {"admin", "root@example.test", "ADMIN", "Root@example.test"};
  for (int i = 0; i < 4; ++i) {
    Answer a = guardLogin(p.port(), typed[i], "wrong");
    ASSERT_EQ(a.status, 401) << typed[i] << ": " << a.body;
    EXPECT_EQ(guardBody(a)["remaining"], 4 - i) << typed[i];
  }
  Answer fifth = guardLogin(p.port(), "admin", "wrong");
  ASSERT_EQ(fifth.status, 429) << fifth.body;
  Answer right = guardLogin(p.port(), "root@example.test", kGuardAdminPassword);
  EXPECT_EQ(right.status, 429) << right.body;
}

// Forty guessers at one account at once, each from its own forwarded
// address (so no address limit plays a part), each trying again at once
// when told that attempts are still being judged: the guard counts the
// attempts in flight, so at most the account's limit of five reach the
// password check before the lock. Each judged attempt leaves one audit row.
TEST(LoginGuardExecutable, ParallelGuessesAreJudgedAtMostUpToTheLimit) {
  tavmo::testproc::Process p(TAVMO_BIN, guardOptions({}, std::nullopt));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  constexpr int kGuessers = 40;
  std::atomic<int> waiting{kGuessers}, wrong{0}, locked{0};
  std::vector<std::thread> guessers;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < kGuessers; ++i) {
    guessers.emplace_back([&, i] {
      std::string from = "X-Forwarded-For: 203.0.113." + std::to_string(i + 1) + "\r\n";
      if (--waiting > 0)
        while (waiting.load() > 0) std::this_thread::yield();
      while (std::chrono::steady_clock::now() < until) {
        Answer a = guardLogin(p.port(), "root@example.test", "wrong guess " + std::to_string(i), from);
        if (a.status == 401) ++wrong;
        if (a.status != 429) break;
        // Busy judging others (a wait of a second): again at once; locked: done.
        if (guardBody(a).value("retry_after", 0) > 1) {
          ++locked;
          break;
        }
      }
    });
  }
  for (auto& t : guessers) t.join();
  std::string judged = tavmo::testproc::CatalogueSQL(p.data() / "instance.sqlite",
                                                      "SELECT COUNT(*) FROM audit_log WHERE action='login.failed'");
  EXPECT_LE(std::stoi(judged), 5) << "password checks of wrong guesses against a limit of 5";
  EXPECT_LE(wrong.load(), 4);
  EXPECT_EQ(locked.load() + wrong.load(), kGuessers) << "every guesser ends judged or locked out";
  Answer right = guardLogin(p.port(), "root@example.test", kGuardAdminPassword);
  EXPECT_EQ(right.status, 429) << right.body;
}

TEST(LoginGuardExecutable, OneAddressGuessingAtManyAccountsLocksTheAddress) {
  tavmo::testproc::Process p(TAVMO_BIN, guardOptions({"TAVMO_TRUSTED_PROXIES=none"}, std::nullopt));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  // No proxy is trusted: the forwarded addresses are ignored and every
  // attempt counts for the loopback peer.
  for (int i = 0; i < 9; ++i) {
    Answer a = guardLogin(p.port(), "user" + std::to_string(i) + "@example.test", "guess",
                          "X-Forwarded-For: 198.51.100." + std::to_string(i + 1) + "\r\n");
    ASSERT_EQ(a.status, 401) << i << ": " << a.body;
    if (i == 8) {
      auto j = guardBody(a);
      EXPECT_EQ(j["scope"], "ip");
      EXPECT_EQ(j["remaining"], 1);
    }
  }
  Answer tenth = guardLogin(p.port(), "user9@example.test", "guess", "X-Forwarded-For: 198.51.100.10\r\n");
  ASSERT_EQ(tenth.status, 429) << tenth.body;
  EXPECT_EQ(guardBody(tenth)["scope"], "ip");
  Answer admin = guardLogin(p.port(), "root@example.test", kGuardAdminPassword);
  EXPECT_EQ(admin.status, 429) << "the address is locked for every account";
  EXPECT_EQ(guardBody(admin)["scope"], "ip");
}

TEST(LoginGuardExecutable, TheOperatorSeesTheLocksAndTheLimitsRefuseNonsense) {
  tavmo::testproc::Process p(TAVMO_BIN, guardOptions({}, std::nullopt));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  Answer in = guardLogin(p.port(), "root@example.test", kGuardAdminPassword);
  ASSERT_EQ(in.status, 200) << in.body;
  std::string session = "Cookie: tavmo_session=" + guardBody(in)["token"].get<std::string>() + "\r\n";
  const std::string json = "Content-Type: application/json\r\n";

  Answer zero = Send(p.port(), "PATCH", "/api/admin/login-security", session + json,
                     R"({"account_max_fails":0,"ip_max_fails":20})");
  EXPECT_EQ(zero.status, 400) << zero.body;
  EXPECT_EQ(guardBody(zero), (nlohmann::json{{"error", "invalid_setting"},
                                              {"field", "account_max_fails"},
                                              {"message", "login.account_max_fails must be between 1 and 1000 attempts"}}));
  Answer view = Send(p.port(), "GET", "/api/admin/login-security", session);
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(guardBody(view)["settings"]["ip_max_fails"], 10) << "nothing was written";

  for (int i = 0; i < 5; ++i) guardLogin(p.port(), "nobody@example.test", "wrong");
  Answer locks = Send(p.port(), "GET", "/api/admin/login-security/locks?scope=account&locked=true", session);
  ASSERT_EQ(locks.status, 200) << locks.body;
  auto items = guardBody(locks)["items"];
  ASSERT_EQ(items.size(), 1u) << locks.body;
  EXPECT_EQ(items[0]["subject"], "nobody@example.test");
  EXPECT_EQ(items[0]["locked"], true);
  EXPECT_GE(items[0]["retry_after"].get<int>(), 59);

  Answer range = Send(p.port(), "POST", "/api/admin/login-security/unlock", session + json,
                      R"({"scope":"ip","subject":"127.0.0.0/8"})");
  EXPECT_EQ(range.status, 400) << range.body;
  EXPECT_EQ(guardBody(range)["message"], "expected one IP address");
  Answer lifted = Send(p.port(), "POST", "/api/admin/login-security/unlock", session + json,
                       R"({"scope":"account","subject":"nobody@example.test"})");
  EXPECT_EQ(lifted.status, 200) << lifted.body;
  EXPECT_EQ(guardBody(lifted)["unlocked"], 1);
  Answer events = Send(p.port(), "GET", "/api/admin/login-security/attempts?action=login.unlocked", session);
  ASSERT_EQ(events.status, 200) << events.body;
  ASSERT_GE(guardBody(events)["items"].size(), 1u) << events.body;
  EXPECT_EQ(guardBody(events)["items"][0]["identifier"], "nobody@example.test");
}

}  // namespace
