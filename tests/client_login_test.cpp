// `tavmo client login` as a user runs it against a running server: the
// password piped in or typed at a terminal (tmux) with echo off, the
// session saved privately for that server, a refusal that leaves the saved
// session alone, the two-factor demand and its code, and the JSON result.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/command.h"
#include "support/tavmo_proc.h"
#include "support/tmux_pane.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmo::testproc::Process;

constexpr const char* kLoginAdmin = "admin@tavmo.invalid";

// The first-run password the server wrote to its data folder.
std::string firstRunPassword(const fs::path& data) {
  std::ifstream in(data / ".first-run.txt");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("Password: ")) return line.substr(10);
  }
  return "";
}

std::string loginSlurp(const fs::path& p) { return tavmo::testproc::ReadText(p); }

class ClientLogin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<Process>(
        TAVMO_BIN, tavmo::testproc::Options{{"TAVMO_SECRET_KEY=client-login-test-secret-key-0123456789"},
                                            {"serve"},
                                            "client_login"});
    ASSERT_TRUE(server_->WaitReady()) << server_->Log();
    password_ = firstRunPassword(server_->data());
    ASSERT_FALSE(password_.empty());
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    home_ = tavmo::testproc::FreshDir("client_login_home_" +
                                      std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void TearDown() override { fs::remove_all(home_); }

  static std::string url() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  fs::path config() const { return home_ / ".tavmo" / "cli.yaml"; }
  std::vector<std::string> env() const { return {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"}; }
  tavmo::testcli::Result tavmo(const std::vector<std::string>& args, const std::string& input = "") const {
    return tavmo::testcli::Run(TAVMO_BIN, args, env(), input);
  }

  static inline std::unique_ptr<Process> server_;
  static inline std::string password_;
  fs::path home_;
};

TEST_F(ClientLogin, APipedSignInSavesAPrivateSessionForThatServer) {
  auto r = tavmo({"client", "login", "--url", url()}, std::string(kLoginAdmin) + "\n" + password_ + "\n");
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "Logged in as " + std::string(kLoginAdmin) + " on " + url() + "\nToken saved to " + config().string() +
                       " (0600)\n");
  EXPECT_EQ(r.err, "Email: ");  // no password prompt when the input is no terminal
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string saved = loginSlurp(config());
  EXPECT_NE(saved.find("url: \"" + url() + "\"\n"), std::string::npos) << saved;
  size_t at = saved.find("token: \"");
  ASSERT_NE(at, std::string::npos) << saved;
  std::string token = saved.substr(at + 8, saved.find('"', at + 8) - at - 8);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(saved.find(password_), std::string::npos);
  // The saved token is a working session of that account.
  auto me = tavmo::testproc::Send(server_->port(), "GET", "/api/auth/me", "Authorization: Bearer " + token + "\r\n");
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(me.body.find(kLoginAdmin), std::string::npos);

  // The same server written with its host in capitals and a trailing "/"
  // signs in again over the saved file; --json says where it went.
  std::string spelled = "http://127.0.0.1:" + std::to_string(server_->port()) + "/";
  auto j = tavmo({"client", "--json", "login", "--url", spelled, "--email", kLoginAdmin}, password_ + "\r\n");
  ASSERT_EQ(j.code, 0) << j.err;
  EXPECT_EQ(j.out,
            nlohmann::ordered_json({{"ok", true}, {"url", url()}, {"config", config().string()}}).dump() + "\n");
  EXPECT_EQ(j.err, "");
}

TEST_F(ClientLogin, ARefusalIsOneLineAndLeavesTheSessionAlone) {
  ASSERT_EQ(tavmo({"client", "login", "--url", url(), "--email", kLoginAdmin}, password_ + "\n").code, 0);
  std::string before = loginSlurp(config());
  auto wrong = tavmo({"client", "login", "--url", url(), "--email", kLoginAdmin}, "not-the-password\n");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, "");
  ASSERT_TRUE(wrong.err.starts_with("tavmo: HTTP 401: ")) << wrong.err;
  EXPECT_EQ(wrong.err.find('\n'), wrong.err.size() - 1) << wrong.err;
  EXPECT_EQ(loginSlurp(config()), before);

  // A realm named on the command line may be what is wrong.
  auto realm = tavmo({"client", "login", "--url", url(), "--email", kLoginAdmin, "--realm", "acme"}, "nope\n");
  EXPECT_EQ(realm.code, 1);
  EXPECT_NE(realm.err.find(" - the email, the password or the realm \"acme\" is wrong (the server does not say "
                           "which)\n"),
            std::string::npos)
      << realm.err;
  EXPECT_EQ(loginSlurp(config()), before);

  // Nothing to sign in with, and no server to sign in at.
  for (auto [input, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "tavmo: read email: EOF\n"},
           {"\n", "tavmo: empty email\n"},
           {std::string(kLoginAdmin) + "\n", "tavmo: read password: EOF\n"},
           {std::string(kLoginAdmin) + "\n\n", "tavmo: empty password\n"},
       }) {
    auto r = tavmo({"client", "login", "--url", url()}, input);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, "Email: " + want) << input;
  }
  auto nowhere = tavmo::testcli::Run(TAVMO_BIN, {"client", "login"},
                                     {"HOME=" + (home_ / "elsewhere").string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_EQ(nowhere.err, "tavmo: login needs a server URL - pass --url or set TAVMO_URL\n");
  auto closed = tavmo({"client", "login", "--url", "http://127.0.0.1:1", "--email", kLoginAdmin}, "pw\n");
  EXPECT_EQ(closed.code, 1);
  EXPECT_TRUE(closed.err.starts_with("tavmo: ")) << closed.err;
  EXPECT_NE(closed.err.find("Connection refused"), std::string::npos) << closed.err;
  EXPECT_EQ(loginSlurp(config()), before);
}

TEST_F(ClientLogin, TwoStepSignInAsksForTheCodeAndTakesIt) {
  // An account of its own, with two-step sign-in turned on through the API.
  auto admin = nlohmann::json::parse(
      tavmo::testproc::Send(server_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", kLoginAdmin}, {"password", password_}}.dump())
          .body);
  std::string bearer = "Authorization: Bearer " + admin.value("token", "") + "\r\n";
  auto made = tavmo::testproc::Send(server_->port(), "POST", "/api/admin/users",
                                    bearer + "Content-Type: application/json\r\n",
                                    nlohmann::json{{"email", "two@tavmo.invalid"},
                                                   {"username", "two"},
                                                   {"password", "Second-account-pw-1"},
                                                   {"role", "user"}}
                                        .dump());
  ASSERT_TRUE(made.status == 200 || made.status == 201) << made.status << " " << made.body;
  auto two = nlohmann::json::parse(
      tavmo::testproc::Send(server_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", "two@tavmo.invalid"}, {"password", "Second-account-pw-1"}}.dump())
          .body);
  std::string two_bearer = "Authorization: Bearer " + two.value("token", "") + "\r\n";
  auto enrol = tavmo::testproc::Send(server_->port(), "POST", "/api/auth/totp/enroll",
                                     two_bearer + "Content-Type: application/json\r\n", "{}");
  ASSERT_EQ(enrol.status, 200) << enrol.body;
  std::string secret = nlohmann::json::parse(enrol.body).value("secret", "");
  ASSERT_FALSE(secret.empty());
  const std::string totp = (fs::path(__FILE__).parent_path() / "support" / "totp.py").string();
  auto code = [&] {
    auto r = tavmo::testcli::Run("/usr/bin/env", {"python3", totp, secret}, {"PATH=/usr/bin:/bin"});
    return std::string(r.out.substr(0, r.out.find('\n')));
  };
  std::string first = code();
  ASSERT_EQ(first.size(), 6u) << first;
  auto verified = tavmo::testproc::Send(server_->port(), "POST", "/api/auth/totp/verify",
                                        two_bearer + "Content-Type: application/json\r\n",
                                        nlohmann::json{{"code", first}}.dump());
  ASSERT_EQ(verified.status, 200) << verified.body;

  auto asked = tavmo({"client", "login", "--url", url(), "--email", "two@tavmo.invalid"}, "Second-account-pw-1\n");
  EXPECT_EQ(asked.code, 1);
  EXPECT_EQ(asked.err,
            "tavmo: HTTP 401: Two-factor code required. (this account has two-factor auth - pass --totp <code>)\n");
  EXPECT_FALSE(fs::exists(config()));
  // A realm saved for nobody changes nothing: the two-factor demand gets
  // no realm hint either.
  auto hinted = tavmo({"client", "login", "--url", url(), "--email", "two@tavmo.invalid", "--realm", "acme"},
                      "Second-account-pw-1\n");
  EXPECT_EQ(hinted.err.find("realm"), std::string::npos) << hinted.err;

  auto signed_in = tavmo({"client", "login", "--url", url(), "--email", "two@tavmo.invalid", "--totp", code()},
                         "Second-account-pw-1\n");
  ASSERT_EQ(signed_in.code, 0) << signed_in.err;
  EXPECT_EQ(signed_in.out, "Logged in as two@tavmo.invalid on " + url() + "\nToken saved to " + config().string() +
                               " (0600)\n");
}

using tavmo::testtty::Pane;

TEST_F(ClientLogin, TypedAtATerminalThePasswordIsNeverShown) {
  if (!tavmo::testcmd::Have("tmux")) GTEST_SKIP() << "tmux is not installed";
  // The pane's shell outlives the Ctrl-C that ends the command.
  std::string run = "trap true INT; env -i HOME=" + home_.string() + " PATH=/usr/bin:/bin TERM=xterm " + TAVMO_BIN +
                    " client login --url " + url() +
                    "; echo EXIT=$?; stty -a | tr ' ' '\\n' | grep -x -- '-*echo'; echo DONE";
  // Starts the command in a fresh pane and types the e-mail at its prompt;
  // false (with the screen said) when a prompt never came.
  auto started = [&](Pane& pane) {
    if (!pane.Start(run + "; sleep 600") || !pane.WaitFor("Email: ")) return false;
    pane.Type(kLoginAdmin);
    pane.Key("Enter");
    return pane.WaitFor("Password: ");
  };
  {
    Pane pane(home_);
    ASSERT_TRUE(started(pane)) << pane.Screen();
    pane.Type(password_);
    pane.Key("Enter");
    ASSERT_TRUE(pane.WaitFor("DONE")) << pane.Screen();
    std::string screen = pane.Screen();
    EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Email: " + std::string(kLoginAdmin) + "\n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Password: \n"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Logged in as " + std::string(kLoginAdmin)), std::string::npos) << screen;
    EXPECT_EQ(screen.find(password_), std::string::npos) << screen;
    EXPECT_NE(screen.find("\necho\n"), std::string::npos) << screen;  // echo is back on
  }
  EXPECT_TRUE(fs::exists(config()));

  // Ctrl-C at the password prompt ends the command and gives the terminal
  // its echo back.
  Pane pane(home_);
  ASSERT_TRUE(started(pane)) << pane.Screen();
  pane.Type("half");
  pane.Key("C-c");
  ASSERT_TRUE(pane.WaitFor("DONE")) << pane.Screen();
  std::string screen = pane.Screen();
  EXPECT_NE(screen.find("EXIT=130"), std::string::npos) << screen;
  EXPECT_NE(screen.find("\necho\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("half"), std::string::npos) << screen;
}

}  // namespace
