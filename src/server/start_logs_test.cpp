// The start-up capability lines and the service adapters of the server.
#include "server/start_logs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "httpapi/metrics/metrics.h"
#include "kit/pathkey/pathkey.h"

namespace tavmo::server {
namespace {

TEST(StartLogs, ThumbnailToolsTable) {
  struct Case {
    const char* name;
    ThumbCapabilities caps;
    HEICProbe heic;
    std::string want;  // a piece of the one line
  } cases[] = {
      {"all", {true, true, true, true, false, false, true}, {true, ""}, "msg=\"thumbs: every preview kind available"},
      {"no ffmpeg, no pdf", {true, false, false, false, false, false, true}, {true, ""},
       "unavailable=audio,pdf,video install=\"audio needs ffmpeg; pdf needs ghostscript or poppler-utils "
       "(pdftoppm); video needs ffmpeg\""},
      {"no hevc decoder", {true, true, true, true, false, false, true}, {false, "no decoder for hvc1"},
       "unavailable=heic install=\"heic needs libheif's HEVC decoder"},
      {"no heif", {true, true, true, true, false, false, false}, {false, ""}, "unavailable=heic/avif"},
  };
  for (const auto& c : cases) {
    base::CapturedLog log;
    logThumbCapabilities(log.TextLogger(), c.caps, c.heic);
    ASSERT_EQ(log.Lines().size(), 2u) << c.name;
    EXPECT_NE(log.Lines()[0].find(base::Errorf("video={} audio={} pdf={} svg=false rsvg=false heif={} heic_decodes={}",
                                               c.caps.Video, c.caps.Audio, c.caps.PDF, c.caps.HEIF, c.heic.Decodes)
                                      .message()),
              std::string::npos)
        << c.name << ": " << log.Text();
    EXPECT_NE(log.Lines()[1].find(c.want), std::string::npos) << c.name << ": " << log.Text();
  }
  base::CapturedLog log;
  logThumbCapabilities(log.TextLogger(), {true, true, true, true, false, false, true}, {false, "no decoder for hvc1"});
  EXPECT_NE(log.Text().find("the probe said: no decoder for hvc1"), std::string::npos) << log.Text();
}

// The flags follow the engines found: ffmpeg draws video and audio,
// either PDF renderer PDF, ImageMagick HEIF.
TEST(StartLogs, CapabilitiesFollowTheEnginesFound) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> engines;
    ThumbCapabilities want;
  } cases[] = {
      // SVG: the built-in renderer draws it whatever is installed.
      {"nothing", {}, {true, false, false, false, true, false, false}},
      {"ffmpeg and pdftoppm", {{"ffmpeg", "/x/ffmpeg"}, {"poppler", "/x/pdftoppm"}},
       {true, true, true, true, true, false, false}},
      {"ghostscript, imagemagick, rsvg", {{"ghostscript", "/x/gs"}, {"imagemagick", "/x/magick"}, {"rsvg", "/x/r"}},
       {true, false, false, true, true, true, true}},
  };
  for (const auto& c : cases) {
    enginebin::Set set;
    set.Paths = c.engines;
    ThumbCapabilities got = thumbCapabilitiesOf(set);
    EXPECT_EQ(got.Image, c.want.Image) << c.name;
    EXPECT_EQ(got.Video, c.want.Video) << c.name;
    EXPECT_EQ(got.Audio, c.want.Audio) << c.name;
    EXPECT_EQ(got.PDF, c.want.PDF) << c.name;
    EXPECT_EQ(got.RSVG, c.want.RSVG) << c.name;
    EXPECT_EQ(got.HEIF, c.want.HEIF) << c.name;
    EXPECT_EQ(got.SVG, c.want.SVG) << c.name;
  }
}

TEST(StartLogs, OfficeEngineAndEditorOrigin) {
  struct Case {
    const char* name;
    OfficeBackends b;
    std::vector<std::string> want;
  } cases[] = {
      {"neither", {}, {"no office engine runs here"}},
      {"engine absent", {std::nullopt, OfficeBackends::Engine{"absent", "", ""}}, {"no office engine runs here"}},
      {"both", {"https://docs.example", OfficeBackends::Engine{"running", "office", "1.2"}},
       {"drawn by OnlyOffice", "drawn by an app's office engine"}},
      {"onlyoffice", {"https://docs.example", std::nullopt}, {"drawn by OnlyOffice"}},
  };
  for (const auto& c : cases) {
    base::CapturedLog log;
    logOfficeThumbs(log.TextLogger(), c.b);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.want.size()) << c.name << ": " << log.Text();
    for (size_t i = 0; i < lines.size(); i++) EXPECT_NE(lines[i].find(c.want[i]), std::string::npos) << c.name;
  }
  base::CapturedLog off, frame, none;
  logOfficeEditorOrigin(off.TextLogger(), false, "", "");
  EXPECT_EQ(off.Text(), "");
  logOfficeEditorOrigin(frame.TextLogger(), true, "https://frame.example", "https://ui.example");
  EXPECT_NE(frame.Text().find("on its own origin"), std::string::npos);
  logOfficeEditorOrigin(none.TextLogger(), true, "", "");
  EXPECT_NE(none.Text().find("level=WARN"), std::string::npos) << none.Text();
  EXPECT_NE(none.Text().find("runs in tavmo's own pages"), std::string::npos);
}

TEST(StartLogs, PushSubjectAndPolicy) {
  EXPECT_EQ(pushSubject(" mailto:ops@x.test ", "https://files.x.test"), "mailto:ops@x.test");
  EXPECT_EQ(pushSubject("", "https://files.x.test:8443/base"), "https://files.x.test:8443");
  EXPECT_EQ(pushSubject("", "http://files.x.test:8080"), "mailto:tavmo@files.x.test");
  EXPECT_EQ(pushSubject("", ""), "mailto:tavmo@localhost");
  auto any = pushPolicy("*");
  EXPECT_TRUE(any.AnyHost);
  EXPECT_EQ(any.Hosts.size(), 6u);
  auto more = pushPolicy(" Push.Example.test;other.test,  ");
  EXPECT_FALSE(more.AnyHost);
  EXPECT_TRUE(more.Check("https://a.push.example.test/x"));
  EXPECT_TRUE(more.Check("https://fcm.googleapis.com/x"));
  EXPECT_FALSE(more.Check("http://push.example.test/x"));
  ASSERT_EQ(more.Hosts.size(), 8u);
  EXPECT_EQ(more.Hosts[6], "push.example.test");
  EXPECT_EQ(more.Hosts[7], "other.test");
  config::Config cfg;
  cfg.Notify.Push.Enabled = false;
  base::CapturedLog log;
  EXPECT_FALSE(pushConfig(cfg, log.TextLogger()));
  cfg.Notify.Push.Enabled = true;
  cfg.PublicURL = "https://files.x.test";
  auto on = pushConfig(cfg, log.TextLogger());
  ASSERT_TRUE(on);
  EXPECT_EQ(on->Subject, "https://files.x.test");
}

// The value of a series without labels in the exposition text.
double startLogsSample(const std::string& text, const std::string& series) {
  size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  return std::stod(text.substr(at + series.size() + 2));
}

TEST(StartLogs, QuotaMetricsCountBothDirections) {
  std::string before = metrics::Gather();
  quotaMetrics m;
  m.QuotaUsageDelta(1, 1000);
  m.QuotaUsageDelta(1, -400);
  m.QuotaUsageDelta(2, 0);
  std::string after = metrics::Gather();
  EXPECT_EQ(startLogsSample(after, "tavmo_quota_usage_bytes") - startLogsSample(before, "tavmo_quota_usage_bytes"), 600);
  EXPECT_EQ(startLogsSample(after, "tavmo_quota_accounted_bytes_total{direction=\"added\"}") -
                std::max(0.0, startLogsSample(before, "tavmo_quota_accounted_bytes_total{direction=\"added\"}")),
            1000);
  EXPECT_EQ(startLogsSample(after, "tavmo_quota_accounted_bytes_total{direction=\"released\"}") -
                std::max(0.0, startLogsSample(before, "tavmo_quota_accounted_bytes_total{direction=\"released\"}")),
            400);
}

class StartLogsStoreTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    dir_ = base::MakeTestDir("start_logs");
    area_ = std::make_shared<staging::Area>(dir_ / "uploads");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    StoreTest::TearDown();
  }
  // A staged upload in state for a new file node; the node's id.
  int64_t stagedNode(const std::string& id, const std::string& state) {
    model::Storage s;
    s.Name = "docs-" + id;
    s.Driver = "local";
    s.MountPath = "/docs-" + id;
    s.SyncMode = "poll";
    s.ConfigJSON = R"({"path":"/tmp/none"})";
    auto st = store->CreateStorage(ctx, s).value();
    auto user = store->CreateUser(ctx, id + "@x.test", "", "user", "en", "").value();
    model::Node n;
    n.StorageID = st.ID;
    n.Path = n.StorageKey = n.Name = id + ".bin";
    n.PathHash = pathkey::Hash(st.ID, n.Path);
    n.Type = "file";
    n.Size = 4;
    n.Mime = "application/octet-stream";
    auto node = store->CreateNode(ctx, n).value();
    EXPECT_TRUE(area_->Create(id, 4, 4, ""));
    model::StagedUpload up;
    up.ID = id;
    up.StorageID = st.ID;
    up.StorageKey = n.Path;
    up.UserID = user.ID;
    up.TotalSize = 4;
    EXPECT_TRUE(store->CreateStagedUpload(ctx, up));
    EXPECT_TRUE(store->AttachStagedUploadTarget(ctx, id, node.ID, 1));
    EXPECT_TRUE(store->UpdateStagedUploadState(ctx, id, state, ""));
    return node.ID;
  }

  std::filesystem::path dir_;
  std::shared_ptr<staging::Area> area_;
};

TEST_F(StartLogsStoreTest, PurgedNodesReleaseTheirStagedUploadUnlessCommitting) {
  int64_t running = stagedNode("stagedcommitting1", "committing");
  int64_t failed = stagedNode("stagedfailed1", "failed");
  base::CapturedLog log;
  releaseStagingFor(ctx, log.TextLogger(), store.get(), area_.get(), running);
  EXPECT_TRUE(store->GetStagedUpload(ctx, "stagedcommitting1"));
  EXPECT_TRUE(area_->Manifest("stagedcommitting1"));
  EXPECT_NE(log.Text().find("staged upload kept"), std::string::npos) << log.Text();

  releaseStagingFor(ctx, log.TextLogger(), store.get(), area_.get(), failed);
  EXPECT_FALSE(store->GetStagedUpload(ctx, "stagedfailed1"));
  EXPECT_FALSE(area_->Manifest("stagedfailed1"));
  EXPECT_NE(log.Text().find("staged upload released with its purged node"), std::string::npos) << log.Text();

  // No staging area, or no upload: nothing happens.
  base::CapturedLog quiet;
  releaseStagingFor(ctx, quiet.TextLogger(), store.get(), nullptr, running);
  releaseStagingFor(ctx, quiet.TextLogger(), store.get(), area_.get(), running + 1000);
  EXPECT_EQ(quiet.Text(), "");
  EXPECT_TRUE(store->GetStagedUpload(ctx, "stagedcommitting1"));
}

TEST_F(StartLogsStoreTest, SupertenantAccountsAuditedOnMultiTenantDirectoryInstalls) {
  auto super = store->GetSupertenant(ctx);
  ASSERT_TRUE(super && *super) << "the catalogue has the platform's own tenant";
  for (std::string e : {"a@x.test", "b@x.test"}) {
    auto u = store->CreateUser(ctx, e, "", "user", "en", "").value();
    ASSERT_TRUE(store->SetUserProvider(ctx, u.ID, (*super)->ID, ""));
  }
  auto admin = store->CreateUser(ctx, "root@x.test", "", "admin", "en", "").value();
  ASSERT_TRUE(store->SetUserProvider(ctx, admin.ID, (*super)->ID, ""));
  struct Case {
    bool multi;
    std::vector<std::string> drivers;
    bool warned;
  } cases[] = {
      {true, {"local", " LDAP "}, true},
      {true, {"Proxy_Header"}, true},
      {true, {"proxyheader", "header_proxy", "local"}, false},
      {false, {"ldap"}, false},
  };
  for (const auto& c : cases) {
    base::CapturedLog log;
    auditSupertenantAccounts(ctx, log.TextLogger(), store.get(), c.multi, c.drivers);
    EXPECT_EQ(!log.Text().empty(), c.warned) << log.Text();
    if (c.warned) {
      EXPECT_NE(log.Text().find("count=2"), std::string::npos) << log.Text();
      EXPECT_NE(log.Text().find("a@x.test, b@x.test"), std::string::npos) << log.Text();
    }
  }
}

TEST_F(StartLogsStoreTest, QuotaGaugeStartsAtTheSumOfEveryAccountsUsage) {
  for (auto [email, bytes] : {std::pair{"u1@x.test", 1500}, std::pair{"u2@x.test", 2500}}) {
    auto u = store->CreateUser(ctx, email, "", "user", "en", "").value();
    ASSERT_TRUE(store->IncrementUserUsage(ctx, u.ID, bytes));
  }
  metrics::Get().QuotaUsageBytes.Set({}, 7);
  setQuotaUsageGauge(ctx, store.get());
  EXPECT_EQ(startLogsSample(metrics::Gather(), "tavmo_quota_usage_bytes"), 4000);
}

}  // namespace
}  // namespace tavmo::server
