// Escrow recovery against the real executable, with curl and openssl as
// the operator runs them: a challenge sealed to the installation's escrow
// key, opened with the private key off the server and answered; the owner
// is told; a challenge is spent by its first answer, an answer for another
// encrypted folder or a wrong nonce is refused, an account may hold only so
// many open challenges, and an installation without escrow has none of it.
// The password-change notice checks its "via" and the caller's rights.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "support/fm_server.h"

namespace e2e_escrow_test {

namespace fs = std::filesystem;
using tavmo::testproc::FmServer;

struct CurlAnswer {
  int status = 0;
  nlohmann::json body;
  std::string text;
};

std::string Sh(const std::string& cmd) { return tavmo::base::CommandOutput(cmd); }

class EscrowServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::path(std::getenv("TAVMO_TEST_TMP") ? std::getenv("TAVMO_TEST_TMP") : "/tmp") /
                        ("e2e_escrow_keys_" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
    Sh("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '" + (*dir_ / "esc.pem").string() +
       "' 2>/dev/null");
    const std::string spki =
        Sh("openssl pkey -in '" + (*dir_ / "esc.pem").string() + "' -pubout -outform DER 2>/dev/null | base64 -w0");
    ASSERT_FALSE(spki.empty());

    srv_ = new FmServer("e2e_escrow");
    srv_->Write("files/safe/.tavmo-e2e.json", "{\"version\":1}");
    srv_->Write("files/safe/sub/a.txt", "ciphertext\n");
    srv_->Write("files/safe/inner/.tavmo-e2e.json", "{\"version\":1}");
    srv_->Write("files/plain/b.txt", "plain\n");
    srv_->Write("files/lone.tve", "tavmoe2e....");
    srv_->Start({FmServer::AccountRow("owen@esc.test", "owen", "user"),
                 FmServer::AccountRow("vic@esc.test", "vic", "user")},
                {"TAVMO_INSTALLATION_E2E_ESCROW_KEY=" + spki});
    admin_ = new std::string(Cookie(srv_->SignIn("admin")));
    owen_ = new std::string(Cookie(srv_->SignIn("owen@esc.test")));
    for (const char* f : {"Files://", "Files://safe", "Files://safe/sub", "Files://safe/inner", "Files://plain"}) {
      srv_->List("Cookie: " + *admin_ + "\r\n", f);
    }
    // owen owns the encrypted folder.
    srv_->SQL("UPDATE nodes SET owner_id = (SELECT id FROM users WHERE email = 'owen@esc.test') WHERE path IN "
              "('/safe', 'safe')");
  }
  static void TearDownTestSuite() {
    delete owen_;
    delete admin_;
    delete srv_;
    fs::remove_all(*dir_);
    delete dir_;
  }
  static std::string Cookie(const std::string& line) {
    std::string c = line.substr(std::string("Cookie: ").size());
    return c.substr(0, c.find("\r\n"));
  }
  static CurlAnswer Post(const std::string& cookie, const std::string& path, const nlohmann::json& body) {
    std::fstream(*dir_ / "body.json", std::ios::out | std::ios::trunc) << body.dump();
    std::string out = Sh("curl -s -w '\\n%{http_code}' -b '" + cookie +
                         "' -X POST -H 'Content-Type: application/json' --data-binary @'" +
                         (*dir_ / "body.json").string() + "' 'http://127.0.0.1:" + std::to_string(srv_->port()) +
                         "/api/files" + path + "' 2>&1");
    CurlAnswer a;
    size_t nl = out.rfind('\n');
    a.text = nl == std::string::npos ? out : out.substr(0, nl);
    a.status = std::atoi(out.c_str() + (nl == std::string::npos ? 0 : nl + 1));
    a.body = nlohmann::json::parse(a.text, nullptr, false);
    return a;
  }
  // The nonce a challenge seals, opened as the operator opens it.
  static std::string Open(const std::string& challenge) {
    std::ofstream(*dir_ / "ch.b64") << challenge;
    return Sh("base64 -d '" + (*dir_ / "ch.b64").string() + "' | openssl pkeyutl -decrypt -inkey '" +
              (*dir_ / "esc.pem").string() +
              "' -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256 2>/dev/null"
              " | base64 -w0");
  }
  static std::string Bell(const std::string& where) {
    std::string got;
    for (int i = 0; i < 100 && got.empty(); ++i) {
      got = srv_->SQL("SELECT severity || '|' || COALESCE(user_id, 0) || '|' || meta_json FROM notifications WHERE " +
                      where + " ORDER BY id DESC LIMIT 1");
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
  }
  static FmServer* srv_;
  static fs::path* dir_;
  static std::string* admin_;
  static std::string* owen_;
};
FmServer* EscrowServerTest::srv_ = nullptr;
fs::path* EscrowServerTest::dir_ = nullptr;
std::string* EscrowServerTest::admin_ = nullptr;
std::string* EscrowServerTest::owen_ = nullptr;

TEST_F(EscrowServerTest, AChallengeOpenedWithTheEscrowKeyIsAnsweredOnceAndTheOwnerIsTold) {
  auto ch = Post(*admin_, "/e2e/escrow/challenge", {{"path", "Files://safe"}});
  ASSERT_EQ(ch.status, 200) << ch.text;
  ASSERT_TRUE(ch.body.is_object()) << ch.text;
  const std::string id = ch.body["id"];
  EXPECT_EQ(id.size(), 22u);
  EXPECT_EQ(ch.body["kid"].get<std::string>().size(), 16u);
  const std::string nonce = Open(ch.body["challenge"]);
  ASSERT_EQ(nonce.size(), 44u) << "openssl could not open the challenge";
  EXPECT_EQ(ch.text.find(nonce), std::string::npos) << "the nonce went out in the clear";

  // Any path inside the folder answers it.
  auto used = Post(*admin_, "/e2e/escrow/used", {{"path", "Files://safe/sub"}, {"id", id}, {"nonce", nonce}});
  ASSERT_EQ(used.status, 200) << used.text;
  EXPECT_EQ(used.body, (nlohmann::json{{"ok", true}, {"notified", true}}));
  std::string bell = Bell("event = 'e2e.escrow_used'");
  const std::string owen = srv_->SQL("SELECT id FROM users WHERE email = 'owen@esc.test'");
  EXPECT_TRUE(bell.starts_with("warning|" + owen + "|")) << bell;
  auto meta = nlohmann::json::parse(bell.substr(bell.find('|', bell.find('|') + 1) + 1), nullptr, false);
  EXPECT_EQ(meta["folder"], "safe") << bell;
  EXPECT_EQ(meta["escrow_kid"], ch.body["kid"]) << bell;
  EXPECT_EQ(bell.find(nonce), std::string::npos);

  // Spent: a second answer is refused, even the right one.
  auto again = Post(*admin_, "/e2e/escrow/used", {{"path", "Files://safe"}, {"id", id}, {"nonce", nonce}});
  EXPECT_EQ(again.status, 400) << again.text;
  EXPECT_EQ(again.body["error"], "unknown or expired challenge");
}

TEST_F(EscrowServerTest, WrongAnswersAndOtherFoldersAreRefusedAndSpendTheChallenge) {
  auto ask = [&](const std::string& path) {
    auto ch = Post(*admin_, "/e2e/escrow/challenge", {{"path", path}});
    EXPECT_EQ(ch.status, 200) << path << ": " << ch.text;
    return ch.body;
  };
  struct row {
    std::string asked, answered;
    bool right_nonce;
    int status;
    std::string error;
  };
  const row rows[] = {
      {"Files://safe", "Files://safe", false, 403, "challenge response did not match"},
      {"Files://safe", "Files://safe/inner", true, 400, "challenge was issued for another folder"},
      {"Files://safe/inner", "Files://safe/sub", true, 400, "challenge was issued for another folder"},
      {"Files://lone.tve", "Files://lone.tve", true, 200, ""},
  };
  for (const auto& c : rows) {
    auto ch = ask(c.asked);
    std::string nonce = c.right_nonce ? Open(ch["challenge"]) : std::string(44, 'A').replace(43, 1, "=");
    auto used = Post(*admin_, "/e2e/escrow/used", {{"path", c.answered}, {"id", ch["id"]}, {"nonce", nonce}});
    EXPECT_EQ(used.status, c.status) << c.asked << " -> " << c.answered << ": " << used.text;
    if (!c.error.empty()) {
      EXPECT_EQ(used.body["error"], c.error) << used.text;
    }
    // The first answer spends it, whatever it was.
    auto retry = Post(*admin_, "/e2e/escrow/used",
                      {{"path", c.asked}, {"id", ch["id"]}, {"nonce", Open(ch["challenge"])}});
    EXPECT_EQ(retry.status, 400) << retry.text;
  }
  // A file's own event says so; a file without owner tells nobody in particular.
  std::string bell = Bell("event = 'e2e.escrow_used' AND meta_json LIKE '%lone.tve%'");
  EXPECT_TRUE(bell.starts_with("warning|0|")) << bell;
  EXPECT_NE(bell.find("\"kind\":\"file\""), std::string::npos) << bell;

  for (const auto& [path, status, error] :
       std::vector<std::tuple<std::string, int, std::string>>{{"Files://plain", 400, "not an encrypted folder"},
                                                             {"Files://plain/x.tve", 400, "not an encrypted file"},
                                                             {"Files://safe/../plain", 400, "bad path"},
                                                             {"Nowhere://safe", 400, "unknown adapter: Nowhere"}}) {
    auto refused = Post(*admin_, "/e2e/escrow/challenge", {{"path", path}});
    EXPECT_EQ(refused.status, status) << path << ": " << refused.text;
    EXPECT_EQ(refused.body["error"], error) << refused.text;
  }
  auto bad = Post(*admin_, "/e2e/escrow/used", {{"path", 5}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"], "bad json");
}

TEST_F(EscrowServerTest, AnAccountHoldsTwentyOpenChallenges) {
  std::string first;
  for (int i = 0; i < 20; ++i) {
    auto ch = Post(*owen_, "/e2e/escrow/challenge", {{"path", "Files://safe"}});
    ASSERT_EQ(ch.status, 200) << i << ": " << ch.text;
    if (i == 0) first = ch.body["id"];
  }
  auto full = Post(*owen_, "/e2e/escrow/challenge", {{"path", "Files://safe"}});
  EXPECT_EQ(full.status, 429) << full.text;
  // Another account is not held back by it.
  EXPECT_EQ(Post(*admin_, "/e2e/escrow/challenge", {{"path", "Files://safe"}}).status, 200);
  // Answering one (even wrongly) frees its place.
  Post(*owen_, "/e2e/escrow/used", {{"path", "Files://safe"}, {"id", first}, {"nonce", ""}});
  EXPECT_EQ(Post(*owen_, "/e2e/escrow/challenge", {{"path", "Files://safe"}}).status, 200);
}

TEST_F(EscrowServerTest, PasswordChangeNoticeChecksViaAndRights) {
  EXPECT_EQ(Post(*owen_, "/e2e/password-changed", {{"path", "Files://safe/sub"}, {"via", "recovery_key"}}).body,
            (nlohmann::json{{"ok", true}}));
  auto pin = Post(*owen_, "/e2e/password-changed", {{"path", "Files://safe"}, {"via", "pin"}});
  EXPECT_EQ(pin.status, 400);
  EXPECT_EQ(pin.body["error"], "via must be password or recovery_key");
  auto plain = Post(*owen_, "/e2e/password-changed", {{"path", "Files://plain"}, {"via", "password"}});
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body["error"], "not an encrypted folder");
  EXPECT_EQ(Post(*owen_, "/e2e/password-changed", {{"path", "Files://safe"}, {"via", "password"}, {"rekey", "x"}}).status,
            400);
}

TEST(EscrowOffServerTest, WithoutAnEscrowKeyBothEndpointsAreNotFound) {
  FmServer srv("e2e_escrow_off");
  srv.Write("files/safe/.tavmo-e2e.json", "{\"version\":1}");
  srv.Start();
  std::string admin = srv.SignIn("admin");
  srv.List(admin, "Files://safe");
  for (const char* path : {"/api/files/e2e/escrow/challenge", "/api/files/e2e/escrow/used"}) {
    auto a = srv.PostJSON(path, admin, {{"path", "Files://safe"}, {"id", "x"}, {"nonce", ""}});
    EXPECT_EQ(a.status, 404) << path << ": " << a.body;
    EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false)["error"], "escrow is not enabled on this installation");
  }
}

}  // namespace e2e_escrow_test
