// The storage branch's pieces that need no plug-in manager: the repository
// a source names, the sentence of a link that would move a plug-in, the
// worded storage refusals going out as they are, and an install while
// storage plug-ins are off giving its review back. The whole branch runs
// against the test store in tests/app_store_storage_test.cpp.
#include "httpapi/handlers/appstoreadmin/storage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/appstore/error.h"
#include "content/appstore/state_testkit.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::appstoreadmin {
namespace {

using nlohmann::json;

class StorageLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    appstore::Options o;
    o.Store = std::make_shared<appstore::MemoryState>();
    o.Client = appstore::NewClient(false, "tavmo/test");
    h.Svc = appstore::New(std::move(o));
    who.ID = 7;
    who.Email = "root@storage.test";
    who.Role = "admin";
  }
  http::Request post(const std::string& target) {
    http::Request r = http::NewRequest("POST", target, "{}");
    r.remote_addr = "127.0.0.1:40000";
    r.host = "files.example:8080";
    r.SetContext(auth::WithUser(r.Context(), who));
    return r;
  }
  AppStore h;
  model::User who;
};

TEST_F(StorageLinks, TheRepositoryASourceNames) {
  struct repoCase {
    std::string source, want;
  };
  for (const auto& c : std::vector<repoCase>{
           {" acme/s3x ", "acme/s3x"},
           {"https://github.com/acme/s3x", "acme/s3x"},
           {"HTTPS://GitHub.com/acme/s3x.git/", "acme/s3x"},
           {"https://github.com/acme/s3x/", "acme/s3x"},
           {"https://feeds.example/acme/tavmo-storage.json", ""},
           {"https://github.com/acme", ""},
           {"acme", ""},
           {"acme/s3x/extra", ""},
           {"c:acme/s3x", ""},
           {"", ""},
       }) {
    EXPECT_EQ(h.storageRepoOf(c.source), c.want) << c.source;
  }
}

TEST_F(StorageLinks, TheSentenceOfALinkThatWouldMoveAPlugin) {
  appstore::Intent link;
  link.App = "s3x";
  link.Repo = "acme/s3x";
  const std::string store = "https://store.example";
  EXPECT_EQ(h.storageSourceChanged("en", store, link, "https://other.example", "other/s3x", "1.0.0", "other/s3x"),
            "s3x is installed from other/s3x through https://other.example; this link installs it from acme/s3x "
            "through https://store.example. A store link does not move a plugin to another store or repository: "
            "remove the installed plugin first.");
  EXPECT_EQ(h.storageSourceChanged("en", store, link, "", "other/s3x", "1.0.0", "other/s3x"),
            "s3x is installed from other/s3x; this link installs it from acme/s3x through https://store.example. A "
            "store link does not move a plugin to another store or repository: remove the installed plugin first.");
  EXPECT_EQ(h.storageSourceChanged("en", store, link, "https://other.example", "", "1.0.0", ""),
            "s3x was uploaded or installed from an address; this link installs it from acme/s3x through "
            "https://store.example. Remove the installed plugin first.");
  EXPECT_NE(h.storageSourceChanged("tr", store, link, "", "", "", ""),
            h.storageSourceChanged("en", store, link, "", "", "", ""));
}

// While storage plug-ins are off both branches answer 503 in words, and a
// taken review goes back to the open set for a later try.
TEST_F(StorageLinks, StoragePluginsTurnedOff) {
  appstore::Intent link;
  link.App = "s3x";
  link.Kind = "storage";
  link.Version = "1.0.0";
  link.ExpiresAt = base::Now() + base::hours(1);
  auto held = h.Svc->HoldFor("https://store.example", "tok", link, who.ID, 0);
  ASSERT_TRUE(held) << held.error().message();
  auto taken = h.Svc->Take(held->Handle, who.ID);
  ASSERT_TRUE(taken) << taken.error().message();
  EXPECT_FALSE(h.Svc->Pending(held->Handle, who.ID));

  http::ResponseRecorder rec;
  http::Request r = post("/store-intent/install");
  h.storageInstall(rec, r, *taken);
  EXPECT_EQ(rec.code, 503);
  json body = json::parse(rec.body, nullptr, false);
  EXPECT_EQ(body["error"], "plugins_disabled");
  EXPECT_EQ(body["message"], "Storage plugins are turned off on this server (TAVMO_PLUGINS_DISABLED), so none can be "
                             "installed from a store.");
  EXPECT_EQ(body["detail"], json({{"kind", "storage"}}));
  EXPECT_TRUE(h.Svc->Pending(held->Handle, who.ID));

  http::ResponseRecorder rec2;
  http::Request r2 = post("/store-intent");
  h.storageIntent(rec2, r2, "https://store.example", "tok", link);
  EXPECT_EQ(rec2.code, 503);
  EXPECT_EQ(json::parse(rec2.body, nullptr, false)["error"], "plugins_disabled");
}

// A storage refusal is worded in the caller's language already: it goes
// out as it is, with no catalogue text put over it and no reason added.
TEST_F(StorageLinks, WordedRefusalsGoOutAsTheyAre) {
  appstore::Error e{"intent_pin_mismatch", "Ne dediğini zaten söyledi.",
                    {{"kind", "\"storage\""}, {"mismatches", "[]"}}};
  http::ResponseRecorder rec;
  http::Request r = post("/store-intent");
  storeFail(rec, r, appstore::StoreError(e));
  EXPECT_EQ(rec.code, 409);
  json body = json::parse(rec.body, nullptr, false);
  EXPECT_EQ(body["message"], "Ne dediğini zaten söyledi.");
  EXPECT_EQ(body["detail"], json({{"kind", "storage"}, {"mismatches", json::array()}}));
  // An app's refusal of the same code still gets the catalogue's text.
  appstore::Error app{"intent_pin_mismatch", "app: pins differ", {{"kind", "\"app\""}, {"fields", "[\"version\"]"}}};
  http::ResponseRecorder rec2;
  storeFail(rec2, r, appstore::StoreError(app));
  EXPECT_NE(json::parse(rec2.body, nullptr, false)["message"], "app: pins differ") << rec2.body;
}

}  // namespace
}  // namespace tavmo::handlers::appstoreadmin
