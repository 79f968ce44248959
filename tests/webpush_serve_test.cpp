// The server's Web Push key: made by the push loop's first pass, sealed in
// the catalogue, the same row used after a restart, and no key at all
// while push is switched off or the secret key is missing.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kKeyRow =
    "SELECT length(public_key) || '|' || substr(private_key, 1, 7) || '|' || public_key FROM push_vapid_keys";

// A server with push on over the data folder.
tavmo::testproc::Options pushOn(const fs::path& data) {
  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=root@example.test", "TAVMO_SECRET_KEY=web push test key of thirty-two bytes"};
  o.name = "webpush";
  o.data_dir = data;
  return o;
}

// The key row once the server made one within 10 s, or "".
std::string keyRow(const fs::path& data) {
  std::string row;
  for (int i = 0; i < 100 && row.empty(); ++i) {
    row = tavmo::testproc::CatalogueSQL(data / "instance.sqlite", kKeyRow);
    if (row.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return row;
}

TEST(WebPushServe, TheKeyIsMadeOnceSealedAndKeptAcrossRestarts) {
  fs::path data = tavmo::testproc::FreshDir("webpush_serve_data");
  std::string first;
  {
    tavmo::testproc::Process p(TAVMO_BIN, pushOn(data));
    ASSERT_TRUE(p.WaitReady()) << p.Log();
    first = keyRow(data);
    ASSERT_TRUE(first.starts_with("87|enc:v1:|")) << first << "\n" << p.Log();
    EXPECT_NE(p.Log().find("a Web Push key was made for this instance"), std::string::npos) << p.Log();
  }
  tavmo::testproc::Process p(TAVMO_BIN, pushOn(data));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  std::this_thread::sleep_for(std::chrono::seconds(2));  // past the first pass
  EXPECT_EQ(keyRow(data), first);
  EXPECT_EQ(tavmo::testproc::CatalogueSQL(data / "instance.sqlite", "SELECT count(*) FROM push_vapid_keys"), "1");
  EXPECT_EQ(p.Log().find("a Web Push key was made for this instance"), std::string::npos) << p.Log();
  fs::remove_all(data);
}

TEST(WebPushServe, NoKeyWhilePushIsOffOrThereIsNoSecretKey) {
  struct Case {
    std::vector<std::string> env;
  } cases[] = {
      {{"TAVMO_ADMIN_EMAIL=root@example.test", "TAVMO_SECRET_KEY=web push test key of thirty-two bytes",
        "TAVMO_PUSH_ENABLED=0"}},
      {{"TAVMO_ADMIN_EMAIL=root@example.test"}},
  };
  for (auto& c : cases) {
    tavmo::testproc::Options o;
    o.env = c.env;
    o.name = "webpush_off";
    tavmo::testproc::Process p(TAVMO_BIN, std::move(o));
    ASSERT_TRUE(p.WaitReady()) << p.Log();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(tavmo::testproc::CatalogueSQL(p.data() / "instance.sqlite", "SELECT count(*) FROM push_vapid_keys"), "0");
  }
}

}  // namespace
