// Update checks against the test code host: the release list read into
// newer tags, a check over an app installed from a repository (a version
// that adds a permission needs approval and is announced once, one this
// host cannot take is offered as incompatible), reading the newer version
// for an upgrade, and the record settled by an upgrade.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/codehost_testkit.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/appmanifest/ranges.h"
#include "content/notify/service.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

TEST(AppUpdateRecords, ReleaseListsGiveNewerReleaseTagsNewestFirst) {
  const std::string longBody(10000, 'n');
  json list = json::array({
      {{"tag_name", "1.3.0-rc.1"}, {"prerelease", true}},
      {{"tag_name", "2.0.0"}, {"draft", true}},
      {{"tag_name", "1.2.5"}, {"body", "  fixes  "}},
      {{"tag_name", "v1.4.0"}, {"body", longBody}},
      {{"tag_name", "latest"}},
      {{"tag_name", "1.1.0"}},
      {{"tag_name", "1.2.0"}},
  });
  auto tags = NewerReleases(list.dump(), semver::Parse("1.2.0").value());
  ASSERT_TRUE(tags) << tags.error().message();
  ASSERT_EQ(tags->size(), 2u);
  EXPECT_EQ((*tags)[0].first, "v1.4.0");
  EXPECT_EQ((*tags)[0].second, std::string(8192, 'n') + "…");
  EXPECT_EQ((*tags)[1], (std::pair<std::string, std::string>{"1.2.5", "fixes"}));
  EXPECT_FALSE(NewerReleases("{\"message\":\"Not Found\"}", semver::Version{}));
}

TEST(AppUpdateRecords, AnUpgradeSettlesTheOfferedVersion) {
  struct Case {
    std::string stored, installed;
    bool settled;
  };
  const std::string offered = R"({"checked_at":"2026-12-01T10:00:00Z","status":"available","version":"1.1.0",)"
                              R"("ref":"v1.1.0","announced":"available@1.1.0"})";
  const std::vector<Case> cases = {
      {offered, "1.1.0", true},
      {offered, "1.2.0", true},
      {offered, "1.0.5", false},
      {offered, "not-a-version", false},
      {R"({"status":"current"})", "1.1.0", false},
  };
  for (const Case& c : cases) {
    model::AppPlugin row;
    row.UpdateJSON = c.stored;
    SettleUpdate(row, c.installed);
    if (!c.settled) {
      EXPECT_EQ(row.UpdateJSON, c.stored) << c.installed;
      continue;
    }
    EXPECT_EQ(json::parse(row.UpdateJSON), json::parse(R"({"checked_at":"2026-12-01T10:00:00Z","status":"current",)"
                                                       R"("announced":"available@1.1.0"})"))
        << c.installed;
  }
  // A damaged record reads as what decodes.
  EXPECT_EQ(UpdateInfoOf("{not json").Status, "");
}

class AppUpdatesTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("updates");
    wasm = sourcesSlurp(testkit::Guest("echo"));
    ASSERT_FALSE(wasm.empty());
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    appmanifest::SetHostVersion("dev");
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }
  void open(const CodeHost& host) {
    RegistryOptions o;
    o.Store = store;
    o.Dir = (root / "app-plugins").string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.LoopbackSources = true;
    o.GitHubRawBase = host.base();
    o.GitHubAPIBase = host.base();
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
    ASSERT_TRUE(reg->Load(ctx));
    reg->SetNotifications(notices);
  }
  void publish(const CodeHost& host, const std::string& tag, json more = json::object()) const {
    json m = {{"manifest_version", 1}, {"name", "echo"},          {"version", tag.substr(1)},
              {"label", {{"en", "Echo"}}}, {"permissions", {"settings"}},
              {"wasm", {{"url", "plugin.wasm"}, {"sha256", crypto::Sha256Hex(wasm)}}}};
    m.merge_patch(more);
    const fs::path at = host.dir() / "repos/acme/echo" / tag;
    sourcesPut(at / "tavmo-app.json", m.dump());
    sourcesPut(at / "plugin.wasm", wasm);
  }
  json record(int64_t id) { return json::parse(store->GetAppPlugin(ctx, id).value().UpdateJSON); }

  fs::path root;
  std::string wasm;
  std::unique_ptr<Registry> reg;
  std::shared_ptr<testkit::KeptNotices> notices = std::make_shared<testkit::KeptNotices>();
};

TEST_F(AppUpdatesTest, ACheckOffersTheNewestVersionThisHostCanTake) {
  START_CODEHOST(host, "");
  publish(host, "v1.0.0");
  publish(host, "v1.1.0", {{"permissions", {"settings", "http:api.example.org"}}});
  publish(host, "v2.0.0", {{"tavmo", ">=9.0.0"}});
  sourcesPut(host.dir() / "repos/acme/echo/releases.json",
             json::array({{{"tag_name", "v2.0.0"}, {"body", "big"}},
                          {{"tag_name", "v1.1.0"}, {"body", "calls the api"}},
                          {{"tag_name", "v1.0.0"}}})
                 .dump());
  open(host);
  auto in = reg->FetchGitHub(ctx, "acme/echo", "v1.0.0", "", false);
  ASSERT_TRUE(in) << in.error().message();
  in->Granted = {"settings"};
  auto st = reg->Install(ctx, *in);
  ASSERT_TRUE(st) << st.error().message();
  const int64_t id = st->ID;

  // On a release build 2.0.0 is beyond this host; 1.1.0 fits and adds a
  // permission.
  appmanifest::SetHostVersion("1.0.0");
  auto rep = reg->CheckUpdates(ctx);
  ASSERT_TRUE(rep) << rep.error().message();
  EXPECT_EQ(rep->Checked, 1);
  EXPECT_EQ(rep->NeedsApproval, std::vector<std::string>{"echo"});
  EXPECT_TRUE(rep->Available.empty());
  EXPECT_TRUE(rep->Updated.empty());
  json r = record(id);
  EXPECT_EQ(r["status"], "needs_approval") << r;
  EXPECT_EQ(r["version"], "1.1.0");
  EXPECT_EQ(r["ref"], "v1.1.0");
  EXPECT_EQ(r["notes"], "calls the api");
  EXPECT_EQ(r["added"], json::array({"http:api.example.org"}));
  EXPECT_EQ(r["announced"], "needs_approval@1.1.0");
  ASSERT_EQ(notices->Sent.size(), 1u);
  EXPECT_EQ(notices->Sent[0].Event, "app_update_needs_approval");
  EXPECT_EQ(notices->Sent[0].Severity, "warning");
  EXPECT_EQ(notices->Sent[0].Meta["version"], "1.1.0");
  EXPECT_EQ(notices->Sent[0].Meta["from"], "1.0.0");
  EXPECT_EQ(notices->Sent[0].Meta["added"], "http:api.example.org");
  EXPECT_FALSE(base::IsZero(reg->LastUpdateCheck(ctx)));
  // The administration's view of the app carries the source kind and the
  // record of the check.
  {
    auto app = reg->ByID(id);
    ASSERT_TRUE(app);
    auto view = ToJSON(reg->StatusOf(**app));
    EXPECT_EQ(view["update_source"], "github");
    ASSERT_TRUE(view.contains("update")) << view.dump();
    EXPECT_EQ(view["update"]["status"], "needs_approval");
    EXPECT_EQ(view["update"]["version"], "1.1.0");
  }

  // The same offer again is not announced again.
  ASSERT_TRUE(reg->CheckUpdates(ctx));
  EXPECT_EQ(notices->Sent.size(), 1u);

  // The newer version read for the upgrade is the fitting tag.
  auto next = reg->FetchUpdate(ctx, id);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->SourceURL, "https://github.com/acme/echo@v1.1.0");
  EXPECT_EQ(next->Notes, "calls the api");

  // Only 2.0.0 newer: incompatible, and reading it is refused.
  sourcesPut(host.dir() / "repos/acme/echo/releases.json", json::array({{{"tag_name", "v2.0.0"}}}).dump());
  ASSERT_TRUE(reg->CheckUpdates(ctx));
  r = record(id);
  EXPECT_EQ(r["status"], "incompatible") << r;
  EXPECT_EQ(r["version"], "2.0.0");
  EXPECT_EQ(r["requires"], ">=9.0.0");
  EXPECT_EQ(r["announced"], "needs_approval@1.1.0");
  auto refused = reg->FetchUpdate(ctx, id);
  ASSERT_FALSE(refused);
  const InstallError* e = AsInstallError(refused.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "incompatible");
  EXPECT_EQ(e->Requires, ">=9.0.0");
  EXPECT_EQ(e->Message, "echo 2.0.0 works with tavmo >=9.0.0; this is tavmo " + appmanifest::TavmoVersion());

  // A development build takes 2.0.0.
  appmanifest::SetHostVersion("dev");
  ASSERT_TRUE(reg->CheckUpdates(ctx));
  EXPECT_EQ(record(id)["status"], "available");
  ASSERT_EQ(notices->Sent.size(), 2u);
  EXPECT_EQ(notices->Sent[1].Event, "app_update_available");

  // A source that fails gives check_failed with its refusal; the check goes on.
  sourcesPut(host.dir() / "repos/acme/echo/releases.json", "{\"message\":\"rate limited\"}");
  rep = reg->CheckUpdates(ctx);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Failed, std::vector<std::string>{"echo"});
  r = record(id);
  EXPECT_EQ(r["status"], "check_failed");
  EXPECT_EQ(r["refusal"]["error"], "fetch_failed");
  EXPECT_EQ(r["refusal"]["reason"], "http_status");
}

TEST_F(AppUpdatesTest, AnUploadedAppHasNoSourceToCheck) {
  START_CODEHOST(host, "");
  open(host);
  InstallInput in;
  in.Manifest = json({{"manifest_version", 1}, {"name", "echo"}, {"version", "1.0.0"}, {"label", {{"en", "Echo"}}},
                      {"permissions", {"settings"}}})
                    .dump();
  in.Wasm = std::make_shared<base::StringReader>(wasm);
  in.Source = "upload";
  in.Granted = {"settings"};
  auto st = reg->Install(ctx, in);
  ASSERT_TRUE(st) << st.error().message();
  auto rep = reg->CheckUpdates(ctx);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Checked, 0);
  auto none = reg->FetchUpdate(ctx, st->ID);
  ASSERT_FALSE(none);
  EXPECT_EQ(AsInstallError(none.error())->Message,
            "echo was not installed from a repository or an address, so it has no source to read a newer version from");
  EXPECT_EQ(AsInstallError(reg->FetchUpdate(ctx, 999999).error())->Code, "not_found");
  EXPECT_TRUE(host.Paths().empty());
}

}  // namespace
}  // namespace tavmo::runtime
