// `tavmo client login` against the server's own TLS listener, whose
// certificate comes from a private ACME authority (scripts/pebble-private.sh)
// that this machine does not trust: the client refuses it, also when the
// environment spells the switch in a way that does not mean true; the flag
// reaches it with a warning and saves the switch for that address only;
// "=false" checks again and, once the certificate is trusted, saves it off.
//
// test-peer: acme
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/cli_run.h"
#include "support/command.h"
#include "support/pebble.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavmo;

constexpr const char* kPassword = "client-tls-password-1";

class ClientTLS : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = testproc::FreshDir("client_tls");
    pebble_.Start(work_ / "peer");
    skip_ = pebble_.Skip;
    if (!skip_.empty()) return;
    http_port_ = pebble_.http_port;
    tls_port_ = pebble_.tls_port;
    std::string peer = (work_ / "peer").string();
    // A name under .localhost: the client's resolver answers it with the
    // loopback address itself, as pebble's DNS does for the authority.
    server_ = std::make_unique<testproc::Process>(
        TAVMO_BIN,
        testproc::Options{{std::string("TAVMO_ADMIN_PASSWORD=") + kPassword, "TAVMO_TLS_MODE=acme",
                           "TAVMO_PUBLIC_URL=https://files.localhost:" + std::to_string(tls_port_),
                           "TAVMO_TLS_LISTEN=127.0.0.1:" + std::to_string(tls_port_),
                           "TAVMO_TLS_HTTP_LISTEN=127.0.0.1:" + std::to_string(http_port_),
                           "TAVMO_TLS_ACME_DIRECTORY=" + pebble_.Directory(),
                           "TAVMO_TLS_ACME_EMAIL=ops@files.localhost", "SSL_CERT_FILE=" + peer + "/ca.pem"},
                          {"serve"},
                          "client_tls",
                          std::nullopt,
                          work_ / "data"});
    if (!server_->WaitReady()) {
      failed_ = "the server did not start: " + server_->Log();
      return;
    }
    // The first handshake for the name has the certificate issued.
    auto warm = testcmd::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "60", "--cacert",
                              peer + "/root.pem", url() + "/healthz"},
                             "", 90s);
    if (warm.out != "200") failed_ = "no certificate was served: " + warm.out + "\n" + server_->Log();
  }
  static void TearDownTestSuite() {
    server_.reset();
    pebble_.Stop();
    fs::remove_all(work_);
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(failed_.empty()) << failed_;
    home_ = testproc::FreshDir("client_tls_home");
  }
  void TearDown() override { fs::remove_all(home_); }

  static std::string url() { return "https://files.localhost:" + std::to_string(tls_port_); }
  fs::path config() const { return home_ / ".tavmo" / "cli.yaml"; }
  testcli::Result login(std::vector<std::string> flags, std::vector<std::string> env = {}) const {
    std::vector<std::string> args{"client", "login", "--url", url(), "--email", "admin@tavmo.invalid"};
    args.insert(args.end(), flags.begin(), flags.end());
    env.push_back("HOME=" + home_.string());
    env.push_back("PATH=/usr/bin:/bin");
    return testcli::Run(TAVMO_BIN, args, env, std::string(kPassword) + "\n");
  }

  static inline fs::path work_;
  static inline testproc::PebblePeer pebble_;
  static inline std::string skip_, failed_;
  static inline int http_port_ = 0, tls_port_ = 0;
  static inline std::unique_ptr<testproc::Process> server_;
  fs::path home_;
};

TEST_F(ClientTLS, AnUntrustedCertificateIsRefusedUnlessTheSwitchSaysOtherwise) {
  const std::string warning =
      "Warning: saved for " + url() +
      ": This is not safe and not recommended. Apply it only if you know what you are doing. The server's "
      "certificate is not checked, so anybody who can get between you and the server can pose as it: read and "
      "change what crosses, and take your session.\n";

  // "yes" is no truth value of the switch: the certificate is checked.
  auto refused = login({}, {"TAVMO_INSECURE_SKIP_TLS_VERIFY=yes"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_TRUE(refused.err.starts_with("tavmo: ")) << refused.err;
  EXPECT_NE(refused.err.find("certificate"), std::string::npos) << refused.err;
  EXPECT_FALSE(fs::exists(config()));

  auto skipped = login({"--insecure-skip-tls-verify"});
  ASSERT_EQ(skipped.code, 0) << skipped.err;
  EXPECT_EQ(skipped.err, warning);
  EXPECT_NE(skipped.out.find("Logged in as admin@tavmo.invalid on " + url()), std::string::npos) << skipped.out;
  std::string saved = testproc::ReadText(config());
  EXPECT_NE(saved.find("insecure_skip_tls_verify: true\n"), std::string::npos) << saved;

  // Saved with the address, the switch holds there without the flag...
  auto again = login({});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.err, warning);
  // ... and "=false" checks the certificate again: refused, nothing saved.
  auto checked = login({"--insecure-skip-tls-verify=false"});
  EXPECT_EQ(checked.code, 1);
  EXPECT_NE(checked.err.find("certificate"), std::string::npos) << checked.err;
  EXPECT_NE(testproc::ReadText(config()).find("insecure_skip_tls_verify: true\n"), std::string::npos);

  // Trusted on this computer, the check passes and the switch is saved off.
  auto trusted = login({"--insecure-skip-tls-verify=false"}, {"SSL_CERT_FILE=" + (work_ / "peer/root.pem").string()});
  ASSERT_EQ(trusted.code, 0) << trusted.err;
  EXPECT_EQ(trusted.err, "");
  EXPECT_EQ(testproc::ReadText(config()).find("insecure_skip_tls_verify"), std::string::npos);
}

}  // namespace
