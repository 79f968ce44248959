// test-peer: releasefeed
// The update loop of the running server against the project's release
// feed: the first check two minutes after start with its state file and one
// notice to the administrators, no second notice after a restart, a
// manifest signed by another key, a plain http:// address and checking
// switched off. The servers run side by side, so the whole takes about one
// restart's worth of checks.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/release_feed.h"
#include "support/tavmo_proc.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testproc::ReleaseFeed;

nlohmann::json feedRelease(const std::string& v, bool auto_ok) {
  return {{"version", v}, {"date", "2026-12-01"}, {"auto_ok", auto_ok}, {"migrations", false}};
}

// The state file, or null while there is none (or it is being replaced).
nlohmann::json stateOf(const fs::path& data) {
  std::string text = testproc::ReadText(data / "update-state.json");
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

// Waits up to limit for pred over the state file; answers the last state.
template <class Pred>
nlohmann::json waitState(const fs::path& data, std::chrono::seconds limit, Pred pred) {
  auto until = std::chrono::steady_clock::now() + limit;
  nlohmann::json s;
  do {
    s = stateOf(data);
    if (!s.is_null() && pred(s)) return s;
    std::this_thread::sleep_for(500ms);
  } while (std::chrono::steady_clock::now() < until);
  return s;
}

std::string notices(const fs::path& data) {
  return testproc::CatalogueSQL(data / "instance.sqlite",
                                "SELECT COUNT(*) FROM notifications WHERE event = 'update_available'");
}

TEST(UpdateServe, ChecksAfterStartKeepsItsStateAndRefusesWhatItCannotTrust) {
  ReleaseFeed feed("update_serve");
  if (!feed.skip().empty()) GTEST_SKIP() << feed.skip();
  ReleaseFeed quiet("update_serve_quiet");
  if (!quiet.skip().empty()) GTEST_SKIP() << quiet.skip();
  std::string key = feed.NewKey("release");
  ASSERT_FALSE(key.empty()) << "openssl made no ed25519 key";
  ASSERT_FALSE(feed.NewKey("other").empty());
  const nlohmann::json releases = {{"channel", "stable"}, {"releases", {feedRelease("0.1.1", true), feedRelease("0.2.0", false)}}};
  feed.Publish(releases, "release");
  feed.Publish(releases, "other", "forged.json");

  const fs::path work = testproc::FreshDir("update_serve");
  auto env = [&](const std::string& url, std::vector<std::string> more = {}) {
    std::vector<std::string> e = {"TAVMO_UPDATE_MANIFEST_URL=" + url, "TAVMO_UPDATE_PUBLIC_KEY=" + key,
                                  "TAVMO_UPDATE_INTERVAL=1h", "SSL_CERT_FILE=" + feed.ca()};
    e.insert(e.end(), more.begin(), more.end());
    return e;
  };
  testproc::Options good{.env = env(feed.base() + "/stable.json"), .name = "update_good", .data_dir = work / "good"};
  // A server that saw 0.1.1 before the feed's key changed hands.
  fs::create_directories(work / "forged");
  std::ofstream(work / "forged" / "update-state.json")
      << R"({"last_check":"2026-12-01T00:00:00Z","latest_seen":"0.1.1","last_applied_at":"0001-01-01T00:00:00Z"})";
  testproc::Options forged{.env = env(feed.base() + "/forged.json"), .name = "update_forged", .data_dir = work / "forged"};
  // The quiet feed must hear nothing: not the plain address, not the server
  // that does not check.
  testproc::Options plain{.env = env("http://127.0.0.1:" + quiet.port() + "/stable.json"), .name = "update_plain",
                          .data_dir = work / "plain"};
  testproc::Options off{.env = env(quiet.base() + "/stable.json", {"TAVMO_UPDATE_CHECK=false"}), .name = "update_off",
                        .data_dir = work / "off"};

  auto a = std::make_unique<testproc::Process>(TAVMO_BIN, good);
  testproc::Process b(TAVMO_BIN, forged), c(TAVMO_BIN, plain), d(TAVMO_BIN, off);
  ASSERT_TRUE(a->WaitReady()) << a->Log();
  ASSERT_TRUE(b.WaitReady()) << b.Log();
  ASSERT_TRUE(c.WaitReady()) << c.Log();
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  const auto started = std::chrono::steady_clock::now();
  // Nothing is checked at start: the first check waits its two minutes.
  EXPECT_FALSE(fs::exists(work / "good" / "update-state.json"));
  // Said once the loops start, which may be a moment after the doors open.
  EXPECT_TRUE(a->WaitForLog("updates: checking enabled")) << a->Log();
  EXPECT_TRUE(d.WaitForLog("updates: checking disabled")) << d.Log();

  // The first check, two minutes after start.
  auto s = waitState(work / "good", 300s, [](const nlohmann::json& j) { return j.contains("latest_seen"); });
  ASSERT_EQ(s.value("latest_seen", ""), "0.2.0") << s.dump();
  EXPECT_EQ(s.value("notified_for", ""), "0.2.0");
  EXPECT_FALSE(s.contains("last_error")) << s.dump();
  EXPECT_TRUE(s.contains("last_check"));
  struct stat sb {};
  ASSERT_EQ(::stat((work / "good" / "update-state.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_EQ(notices(work / "good"), "1");
  EXPECT_EQ(testproc::CatalogueSQL(work / "good" / "instance.sqlite",
                                   "SELECT json_extract(meta_json, '$.version') || ' ' || "
                                   "json_extract(meta_json, '$.current') || ' ' || severity FROM notifications "
                                   "WHERE event = 'update_available'"),
            "0.2.0 0.1.0 info");

  // A restart: the next check finds the same release and tells no one.
  std::string first_check = s["last_check"];
  a->Signal(SIGTERM);
  ASSERT_TRUE(a->Exited(60s));
  a = std::make_unique<testproc::Process>(TAVMO_BIN, good);
  ASSERT_TRUE(a->WaitReady()) << a->Log();

  // The forged manifest is refused and what was seen stays.
  auto f = waitState(work / "forged", 300s, [](const nlohmann::json& j) { return j.contains("last_error"); });
  EXPECT_EQ(f.value("last_error", ""), "update manifest: signature does not verify") << f.dump();
  EXPECT_EQ(f.value("latest_seen", ""), "0.1.1");
  EXPECT_EQ(notices(work / "forged"), "0");

  // The plain address is refused before anything is sent.
  auto p = waitState(work / "plain", 300s, [](const nlohmann::json& j) { return j.contains("last_error"); });
  EXPECT_EQ(p.value("last_error", ""), "update manifest http://127.0.0.1:" + quiet.port() +
                                           "/stable.json: only https:// addresses are fetched for updates")
      << p.dump();

  // Checking off: three minutes without a state file or a request.
  while (std::chrono::steady_clock::now() - started < 180s) std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(work / "off" / "update-state.json"));
  EXPECT_TRUE(quiet.Requests().empty()) << testproc::ReadText(quiet.dir() / "log");

  auto again = waitState(work / "good", 300s,
                         [&](const nlohmann::json& j) { return j.value("last_check", "") != first_check; });
  EXPECT_NE(again.value("last_check", ""), first_check) << again.dump();
  EXPECT_EQ(again.value("latest_seen", ""), "0.2.0");
  EXPECT_EQ(notices(work / "good"), "1");
  a.reset();
  fs::remove_all(work);
}

}  // namespace
}  // namespace tavmo
