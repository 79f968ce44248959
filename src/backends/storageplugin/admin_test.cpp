// The administration of storage plug-ins against the real catalogue and
// the reference plug-in: listing with the status fields, enabling,
// restarting a plug-in that gave up, removing, and registering remote
// plug-ins with their address rules and sealed tokens.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storageplugin/manager_fixture_test.h"

namespace tavmo::storageplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugtest::messageOf;
using plugtest::WaitUntil;

class AdminTest : public plugtest::PluginManagerTest {
 protected:
  void SetUp() override {
    PluginManagerTest::SetUp();
    // Runs follow one another at once; a missing handshake is seen in 1 s.
    tweak = [](Options& o) {
      o.RestartSleep = [](const base::Context& c, base::Duration) { return !c.Done(); };
      o.HandshakeWait = 1s;
    };
  }
  nlohmann::ordered_json json(const Status& s) { return s; }
};

TEST_F(AdminTest, ListingAndTheStatusFields) {
  manager();
  ASSERT_EQ(m->List(ctx).value().size(), 0u);
  auto b = binaryRow("b-store", false);
  auto a = binaryRow("a-store", false);
  auto all = m->List(ctx);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].Plugin.Name, "a-store");
  EXPECT_EQ((*all)[1].Plugin.Name, "b-store");
  auto j = json((*all)[0]);
  EXPECT_EQ(j["state"], "disabled");
  EXPECT_FALSE(j.contains("capabilities"));
  EXPECT_FALSE(j.contains("label"));
  EXPECT_EQ(j["field_count"], 0);
  EXPECT_EQ(j["in_use"], 0);
  EXPECT_EQ(j["restarts"], 0);
  EXPECT_FALSE(j.contains("token_sealed"));

  // Running, it has described itself; storages of two tenants on its
  // driver count, one on another driver does not.
  ASSERT_TRUE(m->SetEnabled(ctx, a.ID, true));
  ASSERT_TRUE(reaches(a.ID, kStateRunning));
  ASSERT_TRUE(rowSaved(a.ID));
  std::string driver = store->GetPlugin(ctx, a.ID).value().Driver;
  for (const auto& [name, drv] : std::vector<std::pair<std::string, std::string>>{
           {"one", "plugin:" + driver}, {"two", "plugin:" + driver}, {"three", "local"}}) {
    model::Storage st;
    st.Name = name;
    st.Driver = drv;
    st.ConfigJSON = model::RawJSON("{}");
    ASSERT_TRUE(store->CreateStorage(ctx, st));
  }
  auto got = m->Get(ctx, a.ID);
  ASSERT_TRUE(got);
  j = json(*got);
  EXPECT_EQ(j["in_use"], 2);
  EXPECT_EQ(j["capabilities"]["write"], true);
  EXPECT_GT(j["field_count"].get<int>(), 0);
  EXPECT_TRUE(j.contains("label"));
  EXPECT_TRUE(j["load"].contains("max_in_flight"));

  auto byName = m->ByName(ctx, "b-store");
  ASSERT_TRUE(byName && *byName);
  EXPECT_EQ((**byName).Plugin.ID, b.ID);
  auto none = m->ByName(ctx, "not-here");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(m->Get(ctx, 999999));
}

TEST_F(AdminTest, EnableDisableAndRestartAfterGivingUp) {
  auto row = binaryRow("p1");
  // A file where the socket folder goes: every run fails before its
  // start, ten in a row, and the process gives up.
  std::ofstream(dir / "p1" / "run") << "x";
  manager();
  ASSERT_TRUE(m->Load(ctx));
  ASSERT_TRUE(WaitUntil([&] { return base::Contains(status(row.ID).StateError, "failed to start 10 times"); }, 60s))
      << status(row.ID).StateError;
  fs::remove(dir / "p1" / "run");
  // Enabling what is enabled stores nothing and starts nothing new.
  int saves = rows->saves;
  auto on = m->SetEnabled(ctx, row.ID, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->State, kStateFailed);
  EXPECT_EQ(rows->saves.load(), saves);
  auto again = m->Restart(ctx, row.ID);
  ASSERT_TRUE(again);
  ASSERT_TRUE(reaches(row.ID, kStateRunning));
  EXPECT_EQ(status(row.ID).Restarts, 0);

  auto off = m->SetEnabled(ctx, row.ID, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->State, kStateDisabled);
  EXPECT_FALSE(store->GetPlugin(ctx, row.ID).value().Enabled);
  // A disabled plug-in restarted stays disabled.
  EXPECT_EQ(m->Restart(ctx, row.ID).value().State, kStateDisabled);
  saves = rows->saves;
  EXPECT_EQ(m->SetEnabled(ctx, row.ID, false).value().State, kStateDisabled);
  EXPECT_EQ(rows->saves.load(), saves);
  ASSERT_TRUE(m->SetEnabled(ctx, row.ID, true));
  EXPECT_TRUE(store->GetPlugin(ctx, row.ID).value().Enabled);
  EXPECT_TRUE(reaches(row.ID, kStateRunning));
}

// An upgrade of a disabled plug-in puts the build in place, keeps no
// backup and starts nothing.
TEST_F(AdminTest, UpgradeOfADisabledPlugin) {
  auto row = binaryRow("quiet", false);
  manager();
  std::string next = plugtest::ReadText(plugtest::DirplugPath()) + "\n# next build\n";
  base::StringReader r(next);
  auto [s, st] = m->Upgrade(ctx, row.ID, "ignored", r, "");
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->State, kStateDisabled);
  EXPECT_EQ(plugtest::ReadText(dir / "quiet" / "dirplug"), next);
  EXPECT_EQ(store->GetPlugin(ctx, row.ID).value().SHA256, plugtest::fileDigest(dir / "quiet" / "dirplug"));
  EXPECT_FALSE(fs::exists(dir / "quiet" / "dirplug.previous"));
  EXPECT_FALSE(fs::exists(dir / "quiet" / "run"));
}

TEST_F(AdminTest, RemovingTouchesOnlyThePluginsOwnFolder) {
  auto bin = binaryRow("gone");
  manager();
  ASSERT_TRUE(m->Load(ctx));
  ASSERT_TRUE(reaches(bin.ID, kStateRunning));
  int pid = childPid("gone");
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(m->Remove(ctx, bin.ID));
  EXPECT_FALSE(fs::exists(dir / "gone"));
  EXPECT_FALSE(store->GetPlugin(ctx, bin.ID));
  EXPECT_TRUE(WaitUntil([&] { return plugtest::processGone(pid); }));
  EXPECT_EQ(m->List(ctx).value().size(), 0u);

  // A remote row: its row only, a folder that happens to bear its name stays.
  auto rem = remoteRow("far", "http://10.255.255.1:9", "t");
  fs::create_directories(dir / "far");
  ASSERT_TRUE(m->Remove(ctx, rem.ID));
  EXPECT_TRUE(fs::exists(dir / "far"));
  EXPECT_FALSE(store->GetPlugin(ctx, rem.ID));

  // A link named like the plug-in goes as a link; what it points to stays.
  auto linked = binaryRow("linked", false);
  fs::path outside = folder / "outside";
  fs::create_directories(outside);
  std::ofstream(outside / "keep") << "k";
  fs::remove_all(dir / "linked");
  fs::create_directory_symlink(outside, dir / "linked");
  ASSERT_TRUE(m->Remove(ctx, linked.ID));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "linked")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_FALSE(m->Remove(ctx, linked.ID));
}

TEST_F(AdminTest, RegisteringRemotePlugins) {
  manager();
  const std::string token = "remote-token-0123456789";
  struct remoteCase {
    std::string name, address, token, want;
  };
  const std::vector<remoteCase> cases = {
      {"r1", "http://10.0.0.5:9000", token, "ok"},
      {"r2", "https://8.8.8.8", token, "ok"},
      {"r1", "ftp://nothing", token, "plugin \"r1\" already exists"},
      {"r3", "http://8.8.8.8", token, "8.8.8.8: remote plugins outside the private network must use https://"},
      {"r4", "http://10.0.0.6", "  ", "a remote plugin needs the bearer token it expects"},
      {"Bad", "http://10.0.0.6", token, "plugin name must match [a-z0-9][a-z0-9_-]{0,31}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.address);
    auto s = m->InstallRemote(ctx, c.name, c.address, crypto::Secret(c.token));
    EXPECT_EQ(messageOf(s), c.want);
    if (!s) continue;
    auto row = store->GetPlugin(ctx, s->Plugin.ID).value();
    EXPECT_EQ(row.Kind, "remote");
    EXPECT_EQ(row.Address, c.address);
    EXPECT_TRUE(row.TokenSealed.starts_with("enc:v1:"));
    EXPECT_FALSE(base::Contains(row.TokenSealed, token));
    std::string j = json(*s).dump();
    EXPECT_FALSE(base::Contains(j, token));
    EXPECT_FALSE(base::Contains(j, row.TokenSealed));
  }
  auto rows0 = store->ListPlugins(ctx).value().size();
  m->Shutdown();
  m.reset();
  tweak = [](Options& o) { o.SecretKey.clear(); };
  manager();
  EXPECT_EQ(messageOf(m->InstallRemote(ctx, "r5", "http://10.0.0.7:9000", crypto::Secret(token))),
            "TAVMO_SECRET_KEY is not set: the remote plugin's token cannot be stored (tavmo does not store secrets in "
            "plaintext)");
  EXPECT_EQ(store->ListPlugins(ctx).value().size(), rows0);
  EXPECT_FALSE(base::Contains(log.Text(), token));
}

}  // namespace
}  // namespace tavmo::storageplugin
