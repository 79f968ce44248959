// Storage plug-ins that follow an update source, through the test tool
// that runs the server's manager on a stopped server's data folder
// (tests/tools/plugtool.cpp) and through the real executable, against the
// project's test app store in its release-host role: sources recorded and
// refused, checks that find an update, nothing newer, a pre-release, no
// build for this platform, another plug-in's feed and an oversized feed;
// upgrades refused for a build cut short, a bad signature and a pin that
// is not the published build, then done with the right pin; an install
// from a source; and the server's daily check, two minutes after its
// start, that records its time and rings the administrator's bell.
//
// test-peer: store
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/admin_exe.h"
#include "support/cli_run.h"
#include "support/reference_plugin.h"
#include "support/store_suite.h"
#include "support/within.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

const std::string kS3FeedPath = "/acme/s3-extra/releases/latest/download/tavmo-storage.json";

class StoragePluginFeeds : public testproc::StoreSuite<testproc::AdminExe> {
 protected:
  StoragePluginFeeds() : StoreSuite("plugin_feeds", "root@feeds.test", {}) {}
  json publishedKeys() const override {
    return json::array({{{"id", "a1"}, {"use", "artifact"}, {"status", "active"}}});
  }
  void SetUp() override {
    StoreSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    data = work / "data";
    trusted = hexOf("a1");
    // The catalogue of a first start.
    Start(env());
    if (HasFatalFailure()) return;
    halt();
  }
  void halt() {
    proc->Signal(SIGTERM);
    ASSERT_TRUE(proc->Exited(60s)) << proc->Log();
  }
  std::vector<std::string> env() const {
    return {"TAVMO_SECRET_KEY=plugin-feeds-test-secret-0123456789", "TAVMO_PLUGIN_LOOPBACK_SOURCES=1",
            "TAVMO_APP_GITHUB_WEB_BASE=" + O, "SSL_CERT_FILE=" + peer_->bundle(),
            "TAVMO_PLUGIN_TRUSTED_KEYS=" + trusted};
  }
  testcli::Result plugtool(std::vector<std::string> args) {
    std::vector<std::string> e = {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string(), "HOME=" + work.string()};
    for (const auto& v : env()) e.push_back(v);
    return testcli::Run(PLUGTOOL, args, e, "", 180s);
  }
  // The peer's signature of name at version over bytes, in a file.
  std::string sign(const std::string& name, const std::string& version, const std::string& bytes) {
    json s = peer_->Control("POST", "/_peer/sign-build",
                            {{"key", "a1"},
                             {"name", name},
                             {"version", version},
                             {"platform", storageplugin::buildPlatform()},
                             {"sha256", crypto::Sha256Hex(bytes)}});
    return s.is_object() ? s.value("signature", "") : "";
  }
  // Publishes the release version of the reference plug-in at path and
  // answers its build entry; sig "" signs it as name at version.
  json build(const std::string& path, const std::string& version, const std::string& name = "dirplug",
             std::string sig = "", json faults = json::object()) {
    std::string bytes = testproc::ReferencePluginAt(version);
    json spec = faults;
    spec["base64"] = base::Base64Encode(bytes);
    std::string sha = peer_->Release(path, spec);
    if (sig.empty()) sig = sign(name, version, bytes);
    return {{"url", O + path}, {"sha256", sha}, {"signature", sig}};
  }
  void feed(const json& doc, const std::string& path = kS3FeedPath, json spec = json::object()) {
    spec["json"] = doc;
    ASSERT_FALSE(peer_->Release(path, spec).empty());
  }
  // Installs the reference plug-in at version 0.1.0 as dirplug; its id.
  int64_t installFirst() {
    std::string bytes = testproc::ReferencePluginAt("0.1.0");
    fs::path exe = work / "dirplug";
    std::ofstream(exe, std::ios::binary | std::ios::trunc) << bytes;
    fs::path sig = work / "dirplug.sig";
    std::ofstream(sig, std::ios::trunc) << sign("dirplug", "0.1.0", bytes) << "\n";
    auto in = plugtool({"install", data.string(), "dirplug", exe.string(), "--sig", sig.string(), "--version", "0.1.0"});
    EXPECT_EQ(in.code, 0) << in.err;
    json s = json::parse(in.out, nullptr, false);
    EXPECT_EQ(s.value("state", ""), "running") << in.out << in.err;
    EXPECT_EQ(s.value("version", ""), "0.1.0") << in.out;
    return s.value("id", int64_t{0});
  }
  // The row's update record; an empty object before any check.
  json updateRecord() {
    json j = json::parse(sql("SELECT update_json FROM plugins WHERE name='dirplug'"), nullptr, false);
    return j.is_object() ? j : json::object();
  }
  std::vector<std::string> peerPaths() {
    std::vector<std::string> out;
    for (const auto& r : peer_->Requests()) out.push_back(r.value("path", ""));
    return out;
  }
  bool asked(const std::string& path) {
    auto p = peerPaths();
    return std::find(p.begin(), p.end(), path) != p.end();
  }

  // Waits for cond, checking every second.
  template <class F>
  static bool slowly(std::chrono::seconds limit, F cond) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      std::this_thread::sleep_for(1s);
    }
    return true;
  }

  std::string trusted;
  fs::path data;
};

TEST_F(StoragePluginFeeds, SourcesChecksAndUpgrades) {
  const int64_t id = installFirst();
  ASSERT_GT(id, 0);
  const std::string sid = std::to_string(id);
  const std::string me = storageplugin::buildPlatform();

  // 1. A source is recorded as given and read from the release address.
  auto src = plugtool({"source", data.string(), sid, O + "/acme/s3-extra.git/"});
  ASSERT_EQ(src.code, 0) << src.err;
  EXPECT_EQ(sql("SELECT source FROM plugins WHERE id=" + sid), O + "/acme/s3-extra.git/");
  auto http = plugtool({"source", data.string(), sid, "http://x/y"});
  EXPECT_EQ(http.code, 1);
  EXPECT_NE(http.err.find("plugtool: a source is owner/name (a GitHub repository) or the https address of a "
                          "tavmo-storage.json\n"),
            std::string::npos)
      << http.err;
  EXPECT_EQ(sql("SELECT source FROM plugins WHERE id=" + sid), O + "/acme/s3-extra.git/");

  // 2. A newer release with a build for this platform.
  json good = build("/acme/s3-extra/releases/download/v0.2.0/dirplug", "0.2.0");
  feed({{"name", "dirplug"}, {"version", "0.2.0"}, {"notes", "faster listings"}, {"binaries", {{me, good}}}});
  auto check = plugtool({"check-updates", data.string()});
  ASSERT_EQ(check.code, 0) << check.err;
  EXPECT_EQ(check.out, "{\"checked\":1,\"available\":[\"dirplug\"],\"failed\":[]}\n");
  EXPECT_TRUE(asked(kS3FeedPath));
  json rec = updateRecord();
  EXPECT_EQ(rec.value("status", ""), "available") << rec;
  EXPECT_EQ(rec.value("version", ""), "0.2.0");
  EXPECT_EQ(rec.value("announced", ""), "available@0.2.0");
  EXPECT_EQ(rec.value("sha256", ""), good["sha256"]);
  EXPECT_EQ(rec.value("platform", ""), me);

  // 3. What a check finds in other feeds.
  struct found {
    json feed;
    std::string status, error;
    size_t size = 0;
  };
  const std::vector<found> cases = {
      {{{"version", "v1.3.0-rc.1"}, {"binaries", {{me, good}}}}, "current", ""},
      {{{"version", "0.2.0"}, {"binaries", {{"plan9/mips", good}}}},
       "check_failed",
       "tavmo-storage.json 0.2.0 has no build for " + me},
      {{{"name", "other"}, {"version", "0.2.0"}, {"binaries", {{me, good}}}},
       "check_failed",
       "tavmo-storage.json describes \"other\", not \"dirplug\""},
      {{{"version", "0.2.0"}}, "check_failed", "tavmo-storage.json: download: larger than 1024 KiB", 1048577},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.feed.dump());
    json spec = json::object();
    if (c.size) spec["size"] = c.size;
    feed(c.feed, kS3FeedPath, spec);
    auto r = plugtool({"check-updates", data.string()});
    ASSERT_EQ(r.code, 0) << r.err;
    rec = updateRecord();
    EXPECT_EQ(rec.value("status", ""), c.status) << rec;
    EXPECT_EQ(rec.value("error", ""), c.error) << rec;
    // The announcement is remembered whatever the later checks find.
    EXPECT_EQ(rec.value("announced", ""), "available@0.2.0");
  }

  // 4. Upgrades from the source. A build cut short and one whose signature
  // names another version are refused, and 0.1.0 keeps running.
  json cut = build("/acme/s3-extra/releases/download/v0.2.0/cut", "0.2.0", "dirplug", "", {{"cut", 1000}});
  json wrongSig = good;
  wrongSig["signature"] = sign("dirplug", "0.3.0", testproc::ReferencePluginAt("0.2.0"));
  struct refused {
    json build;
    std::string err;
  };
  const std::vector<refused> refusals = {
      {cut, "download"},
      {wrongSig, "signature"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.err);
    feed({{"version", "0.2.0"}, {"binaries", {{me, c.build}}}});
    auto r = plugtool({"upgrade-source", data.string(), sid});
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    json s = json::parse(r.out, nullptr, false);
    EXPECT_EQ(s.value("version", ""), "0.1.0") << r.out;
    EXPECT_EQ(s.value("state", ""), "running") << r.out;
    EXPECT_EQ(sql("SELECT version FROM plugins WHERE id=" + sid), "0.1.0");
  }

  feed({{"version", "0.2.0"}, {"binaries", {{me, good}}}});
  ASSERT_EQ(plugtool({"check-updates", data.string()}).code, 0);
  EXPECT_EQ(updateRecord().value("status", ""), "available");
  const std::string sha = good["sha256"];
  const std::string wrong(64, 'b');
  auto pinned = plugtool({"upgrade-source", data.string(), sid, wrong});
  EXPECT_EQ(pinned.code, 1);
  EXPECT_NE(pinned.err.find("plugtool: the source now publishes a different build than the one that was approved "
                            "(dirplug 0.2.0 is " +
                            sha.substr(0, 12) + "…, the approval named " + wrong.substr(0, 12) + "…)\n"),
            std::string::npos)
      << pinned.err;

  auto up = plugtool({"upgrade-source", data.string(), sid, base::ToUpper(sha)});
  ASSERT_EQ(up.code, 0) << up.err;
  json s = json::parse(up.out, nullptr, false);
  EXPECT_EQ(s.value("state", ""), "running") << up.out;
  EXPECT_EQ(s.value("version", ""), "0.2.0") << up.out;
  EXPECT_EQ(s.value("sha256", ""), sha);
  EXPECT_NE(up.err.find("plugins: upgraded from its source"), std::string::npos) << up.err;
  EXPECT_NE(up.err.find("from=0.1.0"), std::string::npos) << up.err;
  EXPECT_NE(up.err.find("to=0.2.0"), std::string::npos) << up.err;
  // The recorded offer is reached: the status shows nothing offered.
  auto got = plugtool({"get", data.string(), sid});
  ASSERT_EQ(got.code, 0) << got.err;
  json update = json::parse(got.out, nullptr, false)["update"];
  EXPECT_EQ(update.value("status", ""), "current") << got.out;
  EXPECT_FALSE(update.contains("version")) << got.out;
  auto again = plugtool({"upgrade-source", data.string(), sid});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("dirplug is up to date: its source has nothing newer than 0.2.0"), std::string::npos)
      << again.err;
}

TEST_F(StoragePluginFeeds, InstallsFromASource) {
  const std::string me = storageplugin::buildPlatform();
  // A name outside the rule asks the source nothing.
  auto bad = plugtool({"install-source", data.string(), "-x", "acme/s3"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "plugtool: plugin name must match [a-z0-9][a-z0-9_-]{0,31}\n");
  EXPECT_TRUE(peer_->Requests().empty());

  const std::string path = "/acme/extra/releases/latest/download/tavmo-storage.json";
  json b = build("/acme/extra/releases/download/v2.0.0/dirplug", "2.0.0", "extra");
  feed({{"version", "v2.0.0"}, {"tavmo", ">=0.0.1"}, {"binaries", {{me, b}}}}, path);
  auto wrong = plugtool({"install-source", data.string(), "extra", "acme/extra", std::string(64, 'c')});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_NE(wrong.err.find("the source now publishes a different build"), std::string::npos) << wrong.err;
  EXPECT_EQ(sql("SELECT count(*) FROM plugins"), "0");

  auto in = plugtool({"install-source", data.string(), "extra", " acme/extra "});
  ASSERT_EQ(in.code, 0) << in.err;
  json s = json::parse(in.out, nullptr, false);
  EXPECT_EQ(s.value("state", ""), "running") << in.out;
  EXPECT_EQ(s.value("version", ""), "2.0.0");
  EXPECT_EQ(s.value("source", ""), "acme/extra");
  EXPECT_TRUE(asked(path));
  // The catalogue keeps what the status said, for the server's next start.
  EXPECT_EQ(sql("SELECT version || ' ' || source FROM plugins WHERE name = 'extra'"), "2.0.0 acme/extra");

  // A range this host is outside of is refused before any download.
  feed({{"version", "3.0.0"}, {"tavmo", ">=999.0.0"}, {"binaries", {{me, b}}}}, path);
  auto far = plugtool({"install-source", data.string(), "extra2", "acme/extra"});
  EXPECT_EQ(far.code, 1);
  EXPECT_NE(far.err.find("tavmo-storage.json 3.0.0 works with tavmo >=999.0.0; this is "), std::string::npos)
      << far.err;
}

// The server's own check: off, it says so and asks nothing; on, the first
// check comes two minutes after the start of a catalogue that never
// checked, records its time and tells the administrator.
TEST_F(StoragePluginFeeds, TheDailyCheckOfTheServer) {
  const int64_t id = installFirst();
  ASSERT_GT(id, 0);
  const std::string me = storageplugin::buildPlatform();
  ASSERT_EQ(plugtool({"source", data.string(), std::to_string(id), "acme/s3-extra"}).code, 0);
  feed({{"version", "0.2.0"}, {"notes", "<script>x</script>"},
        {"binaries", {{me, build("/acme/s3-extra/releases/download/v0.2.0/dirplug", "0.2.0")}}}});

  std::vector<std::string> off = env();
  off.push_back("TAVMO_APP_PLUGIN_UPDATE_CHECK=0");
  Start(off);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(testproc::Within(30s, [&] {
    return proc->Log().find("plugins: the daily update check is off") != std::string::npos;
  })) << proc->Log();
  halt();
  EXPECT_FALSE(asked(kS3FeedPath));

  auto started = std::chrono::steady_clock::now();
  Start(env());
  ASSERT_FALSE(HasFatalFailure());
  // The first check waits two minutes: a minute in, nothing was asked.
  std::this_thread::sleep_until(started + 60s);
  EXPECT_FALSE(asked(kS3FeedPath));
  ASSERT_TRUE(slowly(300s, [&] { return updateRecord().value("status", "") == "available"; }))
      << proc->Log();
  EXPECT_GE(std::chrono::steady_clock::now() - started, 110s);
  EXPECT_TRUE(asked(kS3FeedPath));
  std::string at = sql("SELECT value FROM settings WHERE setting_key='plugins.updates_checked_at'");
  EXPECT_TRUE(base::ParseRFC3339(at)) << at;

  // One entry, its texts from the catalogue.
  json entries;
  ASSERT_TRUE(slowly(30s, [&] {
    entries = json::array();
    for (const auto& e : call("GET", "/api/notifications").body.value("items", json::array())) {
      if (e.value("event", "") == "plugin_update_available") entries.push_back(e);
    }
    return !entries.empty();
  })) << proc->Log();
  ASSERT_EQ(entries.size(), 1u) << entries;
  EXPECT_EQ(entries[0].value("title", ""), "dirplug 0.2.0 is available") << entries;
}

}  // namespace
}  // namespace tavmo
