// The key that signs the unlock cookies of PIN links, when no secret key
// is configured, against the real executable whose random source fails on
// demand (a preloaded library): a key made of nothing (zero bytes) would
// let anybody forge the cookie of any PIN link. The key is made at start;
// a random source that fails later changes nothing, and a forged cookie
// opens nothing.
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

// A cookie for the PIN link token as the server signs one, with key.
std::string unlockCookie(const std::string& token, const std::string& key) {
  std::string hash = tavmo::crypto::Sha256Hex(token);
  std::string exp = std::to_string(tavmo::base::UnixSeconds(tavmo::base::Now() + std::chrono::hours(1)));
  return "Cookie: tvp_" + hash.substr(0, 16) + "=" + exp + "." +
         tavmo::base::HexEncode(tavmo::crypto::HmacSha256(key, hash + "|" + exp)) + "\r\n";
}

// The value the answer sets for a cookie named name, or "".
std::string setCookie(const Answer& a, const std::string& prefix) {
  size_t at = a.head.find("Set-Cookie: " + prefix);
  if (at == std::string::npos) return "";
  size_t start = at + 12;
  return a.head.substr(start, a.head.find_first_of(";\r", start) - start);
}

TEST(ShareUnlockKey, ARandomSourceThatFailsLaterNeverSignsWithAnEmptyKey) {
  FmServer srv("share_unlock_key");
  fs::path off = srv.root() / "random-off";
  srv.Write("files/pinned.txt", "behind a PIN");
  srv.Start({}, {std::string("LD_PRELOAD=") + TAVMO_RANDOM_OFF_LIB, "TAVMO_TEST_RANDOM_OFF=" + off.string()});
  std::string admin = srv.SignIn("admin");
  Answer made = srv.PostJSON("/api/files/share", admin, {{"path", "Files://pinned.txt"}, {"pin", "2468"}});
  ASSERT_EQ(made.status, 200) << made.body;
  std::string token = nlohmann::json::parse(made.body)["token"];
  const std::string link = "/s/" + token + "?nojs=1";
  Answer asked = srv.Get(link);
  EXPECT_EQ(asked.body.find("behind a PIN"), std::string::npos) << asked.head << asked.body.substr(0, 300);

  // From now on the random source fails.
  std::ofstream(off) << "off\n";
  Answer unlocked = srv.Get(link, "X-Tavmo-Pin: 2468\r\n");
  ASSERT_EQ(unlocked.status, 200) << unlocked.head << srv.log();
  EXPECT_EQ(unlocked.body, "behind a PIN");
  std::string given = setCookie(unlocked, "tvp_");
  ASSERT_FALSE(given.empty()) << unlocked.head;

  // The visitor's own cookie opens the link; one signed with a key of zero
  // bytes, or with none, opens nothing.
  Answer again = srv.Get(link, "Cookie: " + given + "\r\n");
  EXPECT_EQ(again.status, 200) << again.head;
  EXPECT_EQ(again.body, "behind a PIN");
  for (const std::string& key : {std::string(32, '\0'), std::string()}) {
    Answer forged = srv.Get(link, unlockCookie(token, key));
    EXPECT_EQ(forged.body.find("behind a PIN"), std::string::npos)
        << "a cookie signed with " << key.size() << " zero bytes opened the link: " << forged.head;
  }
  fs::remove(off);
}

}  // namespace
