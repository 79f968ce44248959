// `tavmo settings reseed` over a catalogue in a scratch data directory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "cmd/tavmo/root.h"
#include "cmd/tavmo/serve.h"
#include "catalogue/db/database.h"
#include "catalogue/db/store.h"

namespace tavmo::cmd {
namespace {

namespace fs = std::filesystem;

class SettingsReseedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    dir_ = fs::path(tmp ? tmp : fs::temp_directory_path().string()) /
           ("settings_reseed_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("HOME", dir_.c_str(), 1);
    ::setenv("TAVMO_DATA_DIR", (dir_ / "data").c_str(), 1);
    ::unsetenv("TAVMO_CONFIG");
    ::unsetenv("TAVMO_TRUSTED_PROXIES");
  }
  void TearDown() override {
    ::unsetenv("TAVMO_DATA_DIR");
    ::unsetenv("TAVMO_TRUSTED_PROXIES");
    fs::remove_all(dir_);
  }
  struct Outcome {
    int code;
    std::string out, err;
  };
  Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"settings", "reseed"});
    std::ostringstream out, err;
    int code = Execute(args, out, err);
    return {code, out.str(), err.str()};
  }
  // The stored value of key, "<none>" when unset.
  std::string Stored(std::string_view key) {
    auto cfg = loadConfig("");
    if (!cfg) return "error: " + cfg.error().message();
    auto ctx = base::Background();
    auto catalogue = db::Database::Open(ctx, cfg->DB.Driver, cfg->DB.DSN);
    if (!catalogue) return "error: " + catalogue.error().message();
    auto store = catalogue->NewStore();
    if (!store) return "error: " + store.error().message();
    std::string v = (*store)->GetSetting(ctx, key).value_or("<none>");
    (void)(*store)->Close();
    (void)catalogue->Close();
    return v;
  }

  fs::path dir_;
};

TEST_F(SettingsReseedTest, TrustedProxiesGoThroughTheLoginGuard) {
  ::setenv("TAVMO_TRUSTED_PROXIES", "10.0.0.0/8, 192.168.1.1", 1);
  Outcome r = Run({"login.trusted_proxies"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "reseeded login.trusted_proxies\nRestart tavmo for the settings read at start to apply.\n");
  EXPECT_EQ(Stored("login.trusted_proxies"), "10.0.0.0/8, 192.168.1.1");

  // A list the guard cannot parse is refused and leaves the stored one.
  ::setenv("TAVMO_TRUSTED_PROXIES", "not-an-address", 1);
  r = Run({"login.trusted_proxies"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("tavmo: "), std::string::npos) << r.err;
  ::unsetenv("TAVMO_TRUSTED_PROXIES");
  EXPECT_EQ(Stored("login.trusted_proxies"), "10.0.0.0/8, 192.168.1.1");

  // Nothing configured: nothing written.
  r = Run({"login.trusted_proxies"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "nothing to reseed: the environment sets none of these\n");
}

TEST_F(SettingsReseedTest, RefusalsWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"nope", "bogus"}, "tavmo: no such setting: nope, bogus\n"},
      {{}, "tavmo: name a setting, or give --all or --external\n"},
  };
  for (const auto& c : cases) {
    Outcome r = Run(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(SettingsReseedTest, AllListsTheWrittenKeysInOrder) {
  ::setenv("TAVMO_TRUSTED_PROXIES", "172.16.0.0/12", 1);
  Outcome r = Run({"--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("reseeded login.trusted_proxies\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Restart tavmo for the settings read at start to apply.\n"), std::string::npos);
  // Sorted: each "reseeded" line's key is not below the one before.
  std::istringstream lines(r.out);
  std::string line, prev;
  while (std::getline(lines, line)) {
    if (line.rfind("reseeded ", 0) != 0) continue;
    EXPECT_LE(prev, line);
    prev = line;
  }
  EXPECT_EQ(Stored("login.trusted_proxies"), "172.16.0.0/12");
}

}  // namespace
}  // namespace tavmo::cmd
