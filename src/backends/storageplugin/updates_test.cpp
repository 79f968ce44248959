// The records of update sources: feeds read and refused, versions
// compared, sources turned into feed addresses, feeds judged against a
// plug-in row, recorded states read back after an upgrade.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storageplugin/manager_fixture_test.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace tavmo::storageplugin {
namespace {

using plugtest::messageOf;
const std::string kSha(64, 'a');

TEST(Newer, OfferedAgainstInstalled) {
  struct c {
    std::string offered, installed;
    bool newer;
  };
  const std::vector<c> cases = {
      {"v1.3.0-rc.1", "1.2.0", false}, {"1.2.0", "1.2.0", false},    {"1.2.1", "1.2.0", true},
      {"v1.2.1", "1.2.0", true},       {"1.1.9", "1.2.0", false},    {"1.0.0", "nightly", true},
      {"1.0.0", "v1.0.0", false},      {"nightly", "1.0.0", false},  {"2.0.0", "", true},
      {"1.2.0+build.7", "1.2.0", false}, {"1.2.1+b", "1.2.0+a", true}, {"1.2.0", "1.2.0-rc.2", true},
      {" 1.2.1 ", "1.2.0", true},      {"1.2", "1.1.0", false},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(Newer(t.offered, t.installed), t.newer) << t.offered << " over " << t.installed;
  }
}

TEST(FeedURL, SourcesToAddresses) {
  const std::string web = "https://code.example";
  const std::string rel = "/releases/latest/download/tavmo-storage.json";
  struct c {
    std::string source, want;
  };
  const std::vector<c> cases = {
      {"", ""},
      {"   ", ""},
      {"acme/s3", web + "/acme/s3" + rel},
      {" acme/s3-extra ", web + "/acme/s3-extra" + rel},
      {web + "/acme/s3-extra.git/", web + "/acme/s3-extra" + rel},
      {web + "/acme/s3-extra", web + "/acme/s3-extra" + rel},
      {"https://feeds.example/x/tavmo-storage.json", "https://feeds.example/x/tavmo-storage.json"},
      {"https://feeds.example:8443/f.json?v=1", "https://feeds.example:8443/f.json?v=1"},
  };
  for (const auto& t : cases) {
    auto got = FeedURL(t.source, web);
    ASSERT_TRUE(got) << t.source << ": " << got.error().message();
    EXPECT_EQ(*got, t.want) << t.source;
  }
  const std::string refused =
      "a source is owner/name (a GitHub repository) or the https address of a tavmo-storage.json";
  for (const auto& bad : {"http://x/y", "https://user:pw@feeds.example/f.json", "https:///f.json", "acme",
                          "acme/s3/extra", "ftp://x/y", "acme/s 3"}) {
    auto got = FeedURL(bad, web);
    EXPECT_EQ(messageOf(got), refused) << bad;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrRejected)) << bad;
    }
  }
  // The default host is the public code host.
  EXPECT_EQ(FeedURL("acme/s3").value(), "https://github.com/acme/s3" + rel);
}

TEST(ParseFeed, ReadsAndRefuses) {
  auto f = ParseFeed(R"({"name":"s3","version":" v1.3.0 ","tavmo":">=1.0.0","notes":"  fixes  ",
    "binaries":{"linux/amd64":{"url":"https://x/a","sha256":" )" + base::ToUpper(kSha) + R"( ","signature":"sig"}}})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Version, " v1.3.0 ");
  EXPECT_EQ(f->Notes, "fixes");
  EXPECT_EQ(f->Binaries.at("linux/amd64").SHA256, kSha);
  EXPECT_EQ(f->Binaries.at("linux/amd64").Signature, "sig");

  struct c {
    std::string doc, want;
  };
  const std::vector<c> cases = {
      {"{", "tavmo-storage.json is not valid JSON: syntax error"},
      {"[]", "tavmo-storage.json is not valid JSON: not an object"},
      {R"({"version":3})", "tavmo-storage.json is not valid JSON: version: not a string"},
      {R"({"version":"  "})", "tavmo-storage.json names no version"},
      {R"({"version":"1.0.0","binaries":{"linux/amd64":{"url":"u","sha256":")" + std::string(63, 'a') + R"("}}})",
       "tavmo-storage.json: the linux/amd64 build has no sha256 (64 hex characters)"},
      {R"({"version":"1.0.0","binaries":{"linux/arm64":{"url":"u","sha256":")" + std::string(64, 'g') + R"("}}})",
       "tavmo-storage.json: the linux/arm64 build has no sha256 (64 hex characters)"},
  };
  for (const auto& t : cases) EXPECT_EQ(messageOf(ParseFeed(t.doc)), t.want) << t.doc;

  // Notes past 8192 bytes are cut at a character boundary, then "…".
  std::string notes = "x";
  for (int i = 0; i < 4500; ++i) notes += "ü";  // two bytes each: 9001 bytes
  auto long_ = ParseFeed(nlohmann::json({{"version", "1.0.0"}, {"notes", notes}}).dump());
  ASSERT_TRUE(long_);
  EXPECT_EQ(long_->Notes, notes.substr(0, 8191) + "…");
}

class Judge : public plugtest::PluginManagerTest {};

TEST_F(Judge, FeedsAgainstTheInstalledRow) {
  manager();
  std::string me = m->Platform();
  model::Plugin row;
  row.Name = "s3x";
  row.Driver = "s3-extra";
  row.Version = "1.2.0";
  auto feed = [&](std::string name, std::string version, std::string platform, std::string tavmo = "") {
    Feed f;
    f.Name = std::move(name);
    f.Version = std::move(version);
    f.Tavmo = std::move(tavmo);
    f.Notes = "notes";
    f.Binaries[platform] = FeedBinary{"https://x/b", kSha, ""};
    return f;
  };
  struct c {
    Feed f;
    std::string status, version, error, range;
  };
  m->SetUpdateHooks({[](std::string_view r) {
                       RangeVerdict v;
                       v.Range = std::string(r);
                       v.Host = "1.0.0";
                       if (r == "broken") v.Err = base::Error("bad range");
                       v.Admitted = r != ">=9.0.0";
                       return v;
                     },
                     {}});
  const std::vector<c> cases = {
      {feed("", "1.2.1", me), "available", "1.2.1", "", ""},
      {feed("s3-extra", "v1.3.0", me), "available", "1.3.0", "", ""},
      {feed("s3x", "1.2.0", me), "current", "", "", ""},
      {feed("", "v1.3.0-rc.1", me), "current", "", "", ""},
      {feed("other", "1.3.0", me), "check_failed", "", "tavmo-storage.json describes \"other\", not \"s3x\"", ""},
      {feed("", "1.3.0", "plan9/mips"), "check_failed", "1.3.0",
       "tavmo-storage.json 1.3.0 has no build for " + me, ""},
      {feed("", "1.3.0", me, ">=9.0.0"), "incompatible", "1.3.0", "", ">=9.0.0"},
      {feed("", "1.3.0", me, "broken"), "check_failed", "1.3.0", "tavmo-storage.json: tavmo: bad range", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.f.Name + " " + t.f.Version);
    auto [u, bin] = m->judge(row, t.f);
    EXPECT_EQ(u.Status, t.status);
    EXPECT_EQ(u.Version, t.version);
    EXPECT_EQ(u.Error, t.error);
    EXPECT_EQ(u.Requires, t.range);
    EXPECT_EQ(u.Platform, me);
    EXPECT_EQ(bin.has_value(), t.status == "available");
    if (t.status == "available") {
      EXPECT_EQ(u.SHA256, kSha);
      EXPECT_EQ(u.Notes, "notes");
    }
  }
}

TEST(UpdateInfoOf, AnOfferTheInstalledVersionReachedReadsCurrent) {
  model::Plugin row;
  row.Version = "1.3.0";
  row.UpdateJSON = R"({"checked_at":"2026-12-30T10:00:00Z","status":"available","version":"1.3.0","notes":"n",
    "sha256":")" + kSha + R"(","platform":"linux/amd64","error":"e","announced":"available@1.3.0"})";
  auto u = UpdateInfoOf(row);
  ASSERT_TRUE(u);
  nlohmann::ordered_json j = *u;
  EXPECT_EQ(j.dump(), R"({"checked_at":"2026-12-30T10:00:00Z","status":"current","platform":"linux/amd64",)"
                      R"("error":"e","announced":"available@1.3.0"})");
  row.Version = "1.2.0";
  EXPECT_EQ(UpdateInfoOf(row)->Status, "available");
  EXPECT_EQ(UpdateInfoOf(row)->Version, "1.3.0");
  for (const auto& blank : {"", "  ", "{", "[1]"}) {
    row.UpdateJSON = blank;
    EXPECT_FALSE(UpdateInfoOf(row)) << blank;
  }
}

// A code host on loopback: /acme/<repo>/releases/latest/download/
// tavmo-storage.json answers feeds[repo]; the repository "frozen" holds
// its answer until the test ends.
class CheckTest : public plugtest::PluginManagerTest {
 protected:
  void SetUp() override {
    PluginManagerTest::SetUp();
    http::Router r;
    r.Get("/acme/{repo}/releases/latest/download/tavmo-storage.json", [this](http::ResponseWriter& w, http::Request& req) {
      std::string repo = req.PathValue("repo");
      std::unique_lock lock(mu);
      ++hits[repo];
      if (repo == "frozen") {
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        return;
      }
      auto it = feeds.find(repo);
      if (it == feeds.end()) {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write(it->second);
    });
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = r;
    auto s = http::Server::Listen(o);
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    srv->Start();
    tweak = [this](Options& o) {
      o.LoopbackSources = true;
      o.Settings = store;
      o.CodeHostWeb = "http://127.0.0.1:" + std::to_string(srv->Port());
      o.FeedTimeout = std::chrono::seconds(2);
    };
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
    if (srv) srv->Close();
    PluginManagerTest::TearDown();
  }
  std::string feed(const std::string& version) {
    return nlohmann::json({{"version", version},
                           {"notes", "<b>fixes</b>"},
                           {"binaries", {{m->Platform(), {{"url", "https://x.example/b"}, {"sha256", kSha}}}}}})
        .dump();
  }
  int64_t withSource(const std::string& name, const std::string& source) {
    model::Plugin row = binaryRow(name, false);
    row.Version = "1.0.0";
    row.Source = source;
    EXPECT_TRUE(store->UpdatePlugin(ctx, row));
    return row.ID;
  }

  std::unique_ptr<http::Server> srv;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::map<std::string, std::string> feeds;
  std::map<std::string, int> hits;
};

// One check over every plug-in with a source: a frozen feed fails its own
// plug-in and not the next one, an offer is announced once however many
// checks see it, the time of the check is recorded, and plug-ins without
// a source are not asked.
TEST_F(CheckTest, EveryPluginWithASourceOnce) {
  manager();
  std::vector<std::string> told;
  m->SetUpdateHooks({{}, [&](const base::Context&, std::string_view name, std::string_view version,
                             std::string_view notes) {
                       told.push_back(std::string(name) + "@" + std::string(version) + " " + std::string(notes));
                     }});
  int64_t frozen = withSource("frozen", "acme/frozen");
  int64_t good = withSource("good", "acme/good");
  binaryRow("plain", false);
  {
    std::lock_guard lock(mu);
    feeds["good"] = feed("v1.1.0");
  }
  auto r = m->CheckUpdates(ctx);
  ASSERT_TRUE(r) << r.error().message();
  nlohmann::ordered_json j = *r;
  EXPECT_EQ(j["checked"], 2);
  EXPECT_EQ(j["available"], nlohmann::json::array({"good"}));
  EXPECT_EQ(j["failed"], nlohmann::json::array({"frozen"}));
  EXPECT_EQ(told, std::vector<std::string>{"good@1.1.0 <b>fixes</b>"});
  EXPECT_EQ(store->GetSetting(ctx, "plugins.updates_checked_at").value(), j["checked_at"].get<std::string>());
  EXPECT_EQ(m->LastUpdateCheck(ctx), r->CheckedAt);

  auto stored = UpdateInfoOf(store->GetPlugin(ctx, good).value());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, "available");
  EXPECT_EQ(stored->Announced, "available@1.1.0");
  auto failed = m->Get(ctx, frozen).value();
  ASSERT_TRUE(failed.Update);
  EXPECT_EQ((*failed.Update)["status"], "check_failed");
  EXPECT_TRUE((*failed.Update)["error"].get<std::string>().starts_with("tavmo-storage.json: download: "))
      << *failed.Update;

  // The same offer again: nothing new is told; a newer one is.
  ASSERT_TRUE(m->CheckUpdates(ctx));
  EXPECT_EQ(told.size(), 1u);
  {
    std::lock_guard lock(mu);
    feeds["good"] = feed("1.2.0");
  }
  ASSERT_TRUE(m->CheckUpdates(ctx));
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[1], "good@1.2.0 <b>fixes</b>");
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(hits["good"], 3);
    EXPECT_EQ(hits.count("plain"), 0u);
  }

  // A new source forgets the state; a remote plug-in takes none.
  auto [s, st] = m->SetSource(ctx, good, " acme/good2 ");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(s->Plugin.Source, "acme/good2");
  EXPECT_FALSE(s->Update);
  EXPECT_EQ(store->GetPlugin(ctx, good).value().UpdateJSON, "");
  auto [bad, badSt] = m->SetSource(ctx, good, "http://x/y");
  EXPECT_EQ(messageOf(badSt), "a source is owner/name (a GitHub repository) or the https address of a tavmo-storage.json");
  EXPECT_TRUE(bad);
  int64_t remote = remoteRow("far", "https://far.example", "t").ID;
  auto [rs, rst] = m->SetSource(ctx, remote, "acme/far");
  EXPECT_EQ(messageOf(rst), "a remote plugin is upgraded where it runs; it has no source");
  EXPECT_TRUE(m->SetSource(ctx, remote, "").second);
  EXPECT_EQ(messageOf(m->SetSource(ctx, 999999, "acme/x").second), messageOf(m->Get(ctx, 999999)));

  // Resolving an update names why there is none.
  EXPECT_EQ(messageOf(m->ResolveUpdate(ctx, remote)), "a remote plugin is upgraded where it runs");
  EXPECT_EQ(messageOf(m->ResolveUpdate(ctx, withSource("nosource", ""))), "this plugin names no source");
  {
    std::lock_guard lock(mu);
    feeds["same"] = feed("1.0.0");
  }
  EXPECT_EQ(messageOf(m->ResolveUpdate(ctx, withSource("same", "acme/same"))),
            "same is up to date: its source has nothing newer than 1.0.0");
}

// The daily check: off is said in the log and starts nothing; on, it waits
// (two minutes at least) and ends with the manager.
TEST_F(CheckTest, TheDailyCheckOnAndOff) {
  manager();
  m->StartUpdater(ctx, false);
  EXPECT_FALSE(m->BackgroundUpdates());
  EXPECT_NE(log.Text().find("plugins: the daily update check is off"), std::string::npos) << log.Text();
  m->StartUpdater(ctx, true);
  EXPECT_TRUE(m->BackgroundUpdates());
  m->Shutdown();
  std::lock_guard lock(mu);
  EXPECT_TRUE(hits.empty());
}

}  // namespace
}  // namespace tavmo::storageplugin
