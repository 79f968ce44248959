// End-to-end encrypted folders against the real executable: moves and
// copies across an encrypted folder's edge are refused by the file
// manager and by the file-operation queue before anything starts, with the
// guard's sentence (and the caller's language in "message"); and the
// installation's escrow key is pinned at the first start, a later start
// that names another key, none, or one without adoption refusing to start
// before its listener opens.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

class E2EGuardServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("e2e_guard");
    srv_->Write("files/docs/report.pdf", "%PDF-1.7 plain\n");
    srv_->Write("files/safe/.tavmo-e2e.json", "{\"version\":1}");
    srv_->Write("files/safe/a.txt", "ciphertext\n");
    fs::create_directories(srv_->root() / "files/safe/sub");
    srv_->Start();
    admin_ = new std::string(srv_->SignIn("admin"));
    // Listing the folders catalogues what they hold, the key file too.
    for (const char* f : {"Files://", "Files://docs", "Files://safe", "Files://safe/sub"}) srv_->List(*admin_, f);
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete srv_;
  }
  static Answer Move(const std::string& dest, const std::string& item) {
    return srv_->PostJSON("/api/files/manager?action=move", *admin_,
                          {{"path", "Files://" + dest}, {"items", {{{"path", "Files://" + item}}}}});
  }
  static FmServer* srv_;
  static std::string* admin_;
};
FmServer* E2EGuardServerTest::srv_ = nullptr;
std::string* E2EGuardServerTest::admin_ = nullptr;

TEST_F(E2EGuardServerTest, MovesAndQueuedOperationsStopAtTheEdge) {
  const std::string into =
      "docs/report.pdf: cannot move or copy a file into an encrypted folder: the server has no key";
  auto refused = Move("safe", "docs/report.pdf");
  ASSERT_EQ(refused.status, 409) << refused.body;
  auto j = nlohmann::json::parse(refused.body);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with(into)) << refused.body;
  EXPECT_TRUE(j["message"].get<std::string>().starts_with(into)) << refused.body;
  EXPECT_TRUE(fs::exists(srv_->root() / "files/docs/report.pdf"));
  EXPECT_FALSE(fs::exists(srv_->root() / "files/safe/report.pdf"));

  auto out = Move("docs", "safe/a.txt");
  ASSERT_EQ(out.status, 409) << out.body;
  EXPECT_TRUE(nlohmann::json::parse(out.body)["error"].get<std::string>().starts_with(
      "safe/a.txt: cannot move or copy an encrypted file out of its folder"))
      << out.body;

  // The queue refuses before the operation exists.
  const std::string files = srv_->SQL("SELECT id FROM storages WHERE name = 'Files'");
  ASSERT_FALSE(files.empty());
  for (const char* kind : {"move", "copy"}) {
    auto queued = srv_->PostJSON("/api/files/ops", *admin_,
                                 {{"kind", kind}, {"storage_id", std::stoll(files)}, {"dest_storage_id", 0},
                                  {"sources", {"safe/a.txt"}}, {"dest", "docs"}});
    ASSERT_EQ(queued.status, 409) << kind << ": " << queued.body;
    EXPECT_TRUE(nlohmann::json::parse(queued.body)["error"].get<std::string>().starts_with(
        "safe/a.txt: cannot move or copy an encrypted file out of its folder"))
        << queued.body;
  }
  EXPECT_EQ(srv_->SQL("SELECT count(*) FROM pending_ops"), "0");
  EXPECT_TRUE(fs::exists(srv_->root() / "files/safe/a.txt"));

  // Within the encrypted folder a move goes ahead.
  auto within = Move("safe/sub", "safe/a.txt");
  ASSERT_EQ(within.status, 200) << within.body;
  EXPECT_TRUE(fs::exists(srv_->root() / "files/safe/sub/a.txt"));
  // The encrypted folder itself may move whole to a plain place.
  auto whole = Move("docs", "safe");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_TRUE(fs::exists(srv_->root() / "files/docs/safe/.tavmo-e2e.json"));

  // In the account's language, from the message catalogue.
  auto spoke = tavmo::testproc::Send(srv_->port(), "PATCH", "/api/auth/profile",
                                     *admin_ + "Content-Type: application/json\r\n", R"({"locale":"tr"})");
  ASSERT_EQ(spoke.status, 200) << spoke.body;
  auto tr = Move("docs/safe", "docs/report.pdf");
  ASSERT_EQ(tr.status, 409) << tr.body;
  auto jt = nlohmann::json::parse(tr.body);
  EXPECT_TRUE(jt["error"].get<std::string>().starts_with(into)) << tr.body;
  EXPECT_TRUE(jt["message"].get<std::string>().starts_with("docs/report.pdf: bir dosya şifreli bir klasöre")) << tr.body;
}

// ---- the pin --------------------------------------------------------------------------

std::string PublicKey(const std::string& algo) {
  return tavmo::base::CommandOutput("openssl genpkey " + algo +
                                    " 2>/dev/null | openssl pkey -pubout -outform DER 2>/dev/null | base64 -w0");
}

class EscrowPinServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    data_ = fs::path(tmp ? tmp : "/tmp") / ("escrow_pin_" + std::to_string(::getpid()));
    fs::remove_all(data_);
    fs::create_directories(data_ / "files");
  }
  void TearDown() override { fs::remove_all(data_); }

  // A start with env on data_: ready (then stopped) or refused.
  struct Outcome {
    bool started = false;
    int exit = -1;
    std::string log;
  };
  Outcome Run(const std::vector<std::string>& extra) {
    std::vector<std::string> env = {"TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + (data_ / "files").string() + "\"}",
                                    "TAVMO_ADMIN_PASSWORD=escrow-pin-password-1"};
    env.insert(env.end(), extra.begin(), extra.end());
    tavmo::testproc::Process p(TAVMO_BIN, tavmo::testproc::Options{env, {"serve"}, "escrow_pin", std::nullopt, data_ / "data"});
    Outcome o;
    if (!p.WaitReady()) {
      EXPECT_TRUE(p.Exited(std::chrono::seconds(30))) << p.Log();
      o.exit = p.ExitCode();
      o.log = p.Log();
      return o;
    }
    o.started = true;
    p.Signal(SIGTERM);
    EXPECT_TRUE(p.Exited(std::chrono::seconds(60))) << p.Log();
    o.log = p.Log();
    return o;
  }
  std::string Pinned() {
    return tavmo::testproc::CatalogueSQL(data_ / "data/instance.sqlite",
                                         "SELECT value FROM settings WHERE setting_key = 'installation.pinned'");
  }
  fs::path data_;
};

TEST_F(EscrowPinServerTest, TheFirstStartPinsTheKeyAndAnotherStartMustNameIt) {
  const std::string key = PublicKey("-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  ASSERT_FALSE(key.empty());
  auto first = Run({"TAVMO_INSTALLATION_E2E_ESCROW_KEY=" + key});
  ASSERT_TRUE(first.started) << first.log;
  auto rec = nlohmann::json::parse(Pinned(), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << Pinned();
  EXPECT_EQ(rec["e2e_escrow_kid"].get<std::string>().size(), 16u);
  EXPECT_EQ(rec["e2e_escrow_spki"], key);
  EXPECT_EQ(rec["e2e_escrow_alg"], "RSA-OAEP-256");
  EXPECT_EQ(rec["pinned_by"], "first-boot");
  EXPECT_TRUE(rec["pinned_at"].get<std::string>().ends_with("Z"));
  struct stat sb {};
  ASSERT_EQ(::stat((data_ / "data/installation.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // The same key starts again; none is refused before anything listens.
  EXPECT_TRUE(Run({"TAVMO_INSTALLATION_E2E_ESCROW_KEY=" + key}).started);
  auto none = Run({});
  EXPECT_FALSE(none.started);
  EXPECT_NE(none.exit, 0);
  EXPECT_NE(none.log.find("TAVMO_INSTALLATION_E2E_ESCROW_KEY changed after installation - refusing to start."),
            std::string::npos)
      << none.log;
  EXPECT_NE(none.log.find("escrow DISABLED (no key)"), std::string::npos) << none.log;
  EXPECT_EQ(none.log.find("tavmo listening"), std::string::npos) << none.log;
}

TEST_F(EscrowPinServerTest, EscrowTurnedOnLaterNeedsTheAdoptionSwitch) {
  ASSERT_TRUE(Run({}).started);
  const std::string key = PublicKey("-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
  auto asked = Run({"TAVMO_INSTALLATION_E2E_ESCROW_KEY=" + key});
  EXPECT_FALSE(asked.started);
  EXPECT_NE(asked.exit, 0);
  EXPECT_NE(asked.log.find("An installation that already exists CAN adopt escrow"), std::string::npos) << asked.log;
  auto adopted = Run({"TAVMO_INSTALLATION_E2E_ESCROW_KEY=" + key, "TAVMO_INSTALLATION_E2E_ESCROW_ADOPT= TRUE "});
  ASSERT_TRUE(adopted.started) << adopted.log;
  auto rec = nlohmann::json::parse(Pinned(), nullptr, false);
  ASSERT_TRUE(rec.is_object()) << Pinned();
  EXPECT_EQ(rec["e2e_escrow_adopted_by"], "env:TAVMO_INSTALLATION_E2E_ESCROW_ADOPT");
  EXPECT_EQ(rec["e2e_escrow_spki"], key);
  EXPECT_TRUE(Run({"TAVMO_INSTALLATION_E2E_ESCROW_KEY=" + key}).started);

  // Keys that are no usable escrow key stop the start with their reason.
  struct {
    std::string algo, says;
  } bad[] = {{"-algorithm RSA -pkeyopt rsa_keygen_bits:2047", "e2e: escrow public key is 2047 bits, minimum is 2048"},
             {"-algorithm EC -pkeyopt ec_paramgen_curve:P-256", "must be RSA"}};
  for (const auto& b : bad) {
    auto got = Run({"TAVMO_INSTALLATION_E2E_ESCROW_KEY=" + PublicKey(b.algo)});
    EXPECT_FALSE(got.started) << b.says;
    EXPECT_NE(got.exit, 0);
    EXPECT_NE(got.log.find(b.says), std::string::npos) << got.log;
  }
}

}  // namespace
