// The search administration endpoints over a migrated catalogue, with and
// without a real index: the answers' figures and bounds, patches refused
// before anything is stored, rebuilds started once, and the tenant gate.
#include "httpapi/handlers/searchadmin/searchadmin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "content/search/search_testing.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"

namespace tavmo::handlers::searchadmin {
namespace {

const dbsetting::BoolSpec kContent{"search.content", "", true};
const dbsetting::IntSpec kContentMax = dbsetting::Bounded("search.content_max_mb", "", 5, 1, 1024, "MB");
const dbsetting::IntSpec kMemory = dbsetting::Bounded("search.memory_percent", "", 25, 1, 50, "percent");
const dbsetting::BoolSpec kRebuild{"search.auto_rebuild", "", true};
const dbsetting::IntSpec kExtract = dbsetting::Bounded("search.extract_memory_mb", "", 0, 0, 16384, "MB");

using Op = void (SearchAdmin::*)(http::ResponseWriter&, http::Request&) const;

class SearchAdminTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    h = std::make_shared<SearchAdmin>();
    h->Store = store;
    h->Specs = {&kContent, &kContentMax, &kMemory, &kRebuild, &kExtract};
  }
  http::ResponseRecorder Call(Op fn, std::string method, std::string target, std::string body = "",
                              std::optional<tenant::Scope> scope = std::nullopt) {
    http::Request r = http::NewRequest(method, target, body);
    if (scope) r.SetContext(tenant::WithScope(r.Context(), *scope));
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { ((*h).*fn)(w, rq); }, r);
  }
  http::ResponseRecorder Patch(std::string body) {
    return Call(&SearchAdmin::UpdateSettings, "PATCH", "/api/admin/search/settings", std::move(body));
  }
  std::string Stored(std::string_view key) { return store->GetSetting(ctx, key).value_or("<none>"); }
  static nlohmann::json Body(const http::ResponseRecorder& rec) { return nlohmann::json::parse(rec.body); }

  std::shared_ptr<SearchAdmin> h;
};

TEST_F(SearchAdminTest, WithoutAnIndexSettingsAreShownAndChanged) {
  auto stats = Call(&SearchAdmin::Stats, "GET", "/api/admin/search/stats");
  EXPECT_EQ(stats.code, 200);
  EXPECT_EQ(stats.body, "{\"enabled\":false,\"document_count\":0,\"index_size_bytes\":0}\n");
  auto rebuild = Call(&SearchAdmin::Rebuild, "POST", "/api/admin/search/rebuild");
  EXPECT_EQ(rebuild.code, 400);
  EXPECT_EQ(Body(rebuild)["error"], "search index disabled");

  auto rec = Call(&SearchAdmin::Settings, "GET", "/api/admin/search/settings");
  ASSERT_EQ(rec.code, 200);
  EXPECT_EQ(rec.body,
            "{\"content\":true,\"content_max_mb\":5,\"content_max_mb_min\":1,\"content_max_mb_max\":1024,"
            "\"memory_percent\":25,\"memory_percent_min\":1,\"memory_percent_max\":50,\"memory_budget_bytes\":0,"
            "\"memory_given_bytes\":0,\"memory_from\":\"\",\"memory_from_kind\":\"\",\"auto_rebuild\":true,"
            "\"extract_memory_mb\":0,\"extract_memory_mb_min\":0,\"extract_memory_mb_max\":16384,"
            "\"extract_memory_bytes\":0,\"extract_memory_auto\":false,\"index_enabled\":false}\n");

  // Stored values out of bounds or unreadable read as clamped or default.
  ASSERT_TRUE(store->UpsertSetting(ctx, "search.memory_percent", "90"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "search.content_max_mb", "lots"));
  ASSERT_TRUE(store->UpsertSetting(ctx, "search.auto_rebuild", "off"));
  auto j = Body(Call(&SearchAdmin::Settings, "GET", "/api/admin/search/settings"));
  EXPECT_EQ(j["memory_percent"], 50);
  EXPECT_EQ(j["content_max_mb"], 5);
  EXPECT_EQ(j["auto_rebuild"], false);
}

TEST_F(SearchAdminTest, PatchesAreCheckedWholeBeforeAnythingIsStored) {
  struct Case {
    std::string body;
    int code;
    std::string error, field;
  } refused[] = {
      {R"({"memory_percent":51,"content":false})", 400, "search.memory_percent must be between 1 and 50 percent",
       "memory_percent"},
      {R"({"content":false,"auto_rebuild":false,"content_max_mb":0})", 400,
       "search.content_max_mb must be between 1 and 1024 MB", "content_max_mb"},
      {R"({"content_max_mb":2000,"memory_percent":0})", 400, "search.content_max_mb must be between 1 and 1024 MB",
       "content_max_mb"},
      {R"({"extract_memory_mb":-1,"content":false})", 400, "search.extract_memory_mb must be between 0 and 16384 MB",
       "extract_memory_mb"},
      {R"({"extract_memory_mb":99999999999999999999})", 400, "bad json", ""},
      {"{}", 400, "no fields to update", ""},
      // A member the route does not change is named, not taken for none.
      {R"({"colour":"red"})", 400, "this request cannot change \"colour\"", ""},
      {"not json", 400, "bad json", ""},
      {"[1]", 400, "bad json", ""},
      {R"({"content":"no"})", 400, "bad json", ""},
      {R"({"memory_percent":"30","content":false})", 400, "bad json", ""},
      {R"({"memory_percent":30.5})", 400, "bad json", ""},
  };
  for (const auto& c : refused) {
    auto rec = Patch(c.body);
    EXPECT_EQ(rec.code, c.code) << c.body;
    auto j = Body(rec);
    EXPECT_EQ(j["error"], c.error) << c.body;
    if (!c.field.empty()) {
      EXPECT_EQ(j["field"], c.field) << c.body;
      EXPECT_TRUE(j["message"].get<std::string>().find("Enter a whole number from") == 0) << j["message"];
    }
    if (c.error == "bad json") {
      EXPECT_EQ(j["message"], "Enter a whole number.") << c.body;
    }
    for (const char* key : {"search.content", "search.content_max_mb", "search.memory_percent", "search.auto_rebuild",
                            "search.extract_memory_mb"}) {
      EXPECT_EQ(Stored(key), "<none>") << c.body << " stored " << key;
    }
  }

  auto ok = Patch(R"({"content":false,"extract_memory_mb":0,"memory_percent":50,"auto_rebuild":false})");
  ASSERT_EQ(ok.code, 200) << ok.body;
  auto j = Body(ok);
  EXPECT_EQ(j["content"], false);
  EXPECT_EQ(j["memory_percent"], 50);
  EXPECT_EQ(j["auto_rebuild"], false);
  EXPECT_EQ(Stored("search.content"), "false");
  EXPECT_EQ(Stored("search.extract_memory_mb"), "0");
  EXPECT_EQ(Stored("search.memory_percent"), "50");
  EXPECT_EQ(Stored("search.content_max_mb"), "<none>");
}

TEST_F(SearchAdminTest, EveryOperationIsThePlatformsOwn) {
  tenant::Scope other{.ProviderID = 7, .Slug = "acme", .IsSupertenant = false, .StorageIDs = {}};
  tenant::Scope own{.ProviderID = 1, .Slug = "root", .IsSupertenant = true, .StorageIDs = {}};
  for (auto [fn, method, body] : {std::tuple<Op, const char*, const char*>{&SearchAdmin::Stats, "GET", ""},
                                  {&SearchAdmin::Rebuild, "POST", ""},
                                  {&SearchAdmin::Settings, "GET", ""},
                                  {&SearchAdmin::UpdateSettings, "PATCH", R"({"content":false})"}}) {
    auto rec = Call(fn, method, "/api/admin/search/x", body, other);
    EXPECT_EQ(rec.code, 403) << method;
    auto j = Body(rec);
    EXPECT_EQ(j["error"], "supertenant_only");
    EXPECT_EQ(j["detail"], "the search index is one instance-wide index");
    EXPECT_NE(Call(fn, method, "/api/admin/search/x", body, own).code, 403) << method;
  }
  EXPECT_EQ(Stored("search.content"), "false");  // only the platform's own patch went through
}

TEST_F(SearchAdminTest, WithAnIndexRebuildsStartOnceAndMemoryAppliesAtOnce) {
  search::searchtest::ScratchDir dir("searchadmin");
  auto index = search::Open((dir.path / "index").string(), dir.path.string());
  ASSERT_TRUE(index) << index.error().message();
  h->Index = *index;
  model::Storage st = MakeStorage("docs");
  for (int i = 0; i < 3; ++i) MakeNode(st.ID, "/p/f" + std::to_string(i) + ".txt");

  // The first rebuild's lister waits until the second request was answered.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  h->Lister = [store = store, released](const base::Context& c, int64_t after, int64_t limit) {
    released.wait();
    return store->AllNodesForIndex(c, after, limit);
  };
  auto first = Call(&SearchAdmin::Rebuild, "POST", "/api/admin/search/rebuild?content=TRUE");
  EXPECT_EQ(first.code, 202) << first.body;
  EXPECT_EQ(Body(first)["note"], "rebuild started in background (content extraction re-enqueued)");
  auto second = Call(&SearchAdmin::Rebuild, "POST", "/api/admin/search/rebuild");
  EXPECT_EQ(second.code, 409);
  EXPECT_EQ(Body(second)["error"], "rebuild already in progress");
  EXPECT_EQ(Body(Call(&SearchAdmin::Stats, "GET", "/api/admin/search/stats"))["rebuilding"], true);
  release.set_value();
  for (int i = 0; i < 500 && (*index)->Rebuilding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE((*index)->Rebuilding());

  auto stats = Body(Call(&SearchAdmin::Stats, "GET", "/api/admin/search/stats"));
  EXPECT_EQ(stats["enabled"], true);
  EXPECT_EQ(stats["file_count"], 3);
  EXPECT_GE(stats["document_count"].get<uint64_t>(), 3u);
  EXPECT_GT(stats["index_size_bytes"].get<int64_t>(), 0);
  EXPECT_TRUE(stats["last_rebuild_finished_at"].is_string()) << stats;
  EXPECT_EQ(stats["last_rebuild_error"], "");

  auto plain = Call(&SearchAdmin::Rebuild, "POST", "/api/admin/search/rebuild?content=yes");
  EXPECT_EQ(plain.code, 202);
  EXPECT_EQ(Body(plain)["note"], "rebuild started in background");
  for (int i = 0; i < 500 && (*index)->Rebuilding(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  auto j = Body(Patch(R"({"memory_percent":10})"));
  EXPECT_EQ((*index)->AppliedMemoryBudget().Percent, 10);
  EXPECT_EQ(j["index_enabled"], true);
  EXPECT_EQ(j["memory_budget_bytes"], (*index)->AppliedMemoryBudget().Bytes);
  if (j["memory_given_bytes"].get<uint64_t>() > 0) {
    EXPECT_TRUE(j["memory_from_kind"] == "host" || j["memory_from_kind"] == "container") << j;
  }
  EXPECT_EQ(j["extract_memory_auto"], true);
  EXPECT_GE(j["extract_memory_bytes"].get<uint64_t>(), 256u << 20);
  j = Body(Patch(R"({"extract_memory_mb":100})"));
  EXPECT_EQ(j["extract_memory_auto"], false);
  EXPECT_EQ(j["extract_memory_bytes"], 100u << 20);
  ASSERT_TRUE((*index)->Close());
  EXPECT_EQ(Body(Call(&SearchAdmin::Rebuild, "POST", "/api/admin/search/rebuild"))["error"], "search: index disabled");
}

TEST_F(SearchAdminTest, TheSameOperationsUnderAnotherDoor) {
  http::Router door;
  door.Route("/api/ai/admin/search", [&](http::Router& r) { MountSearchAdmin(r, h); });
  auto serve = [&](std::string method, std::string target, std::string body = "") {
    http::Request r = http::NewRequest(method, target, body);
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { door.ServeHTTP(w, rq); }, r);
  };
  EXPECT_EQ(serve("GET", "/api/ai/admin/search/stats").body,
            "{\"enabled\":false,\"document_count\":0,\"index_size_bytes\":0}\n");
  EXPECT_EQ(serve("POST", "/api/ai/admin/search/rebuild").code, 400);
  EXPECT_EQ(serve("PATCH", "/api/ai/admin/search/settings", R"({"auto_rebuild":false})").code, 200);
  EXPECT_EQ(Body(serve("GET", "/api/ai/admin/search/settings"))["auto_rebuild"], false);
  EXPECT_EQ(Stored("search.auto_rebuild"), "false");
}

}  // namespace
}  // namespace tavmo::handlers::searchadmin
