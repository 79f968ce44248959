// Route visits and the link shortener through the registry, with the
// "shortener" test guest answering by the visited path and the target's
// name, over a real app data store.
#include <atomic>
#include <charconv>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "apps/runtime/runtime.h"
#include "apps/runtime/runtime_testkit.h"
#include "backends/appdata/appdata.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;

TEST(RouteChecks, RouteAnswers) {
  pluginwire::RoutePage titled;
  titled.Title = {{"en", "Hi"}};
  struct OutCase {
    std::string what;
    pluginwire::RouteOutput out;
    std::string want;
  };
  auto page = [](pluginwire::RoutePage p) {
    pluginwire::RouteOutput o;
    o.Page = std::move(p);
    return o;
  };
  pluginwire::RoutePage longText = titled;
  longText.Body = {{"en", "ok"}, {"tr", std::string(4097, 'x')}};
  pluginwire::RoutePage longLabel = titled;
  longLabel.LinkLabel = {{"en", std::string(4097, 'x')}};
  pluginwire::RoutePage fullText = titled;
  fullText.Body = {{"en", std::string(4096, 'x')}};
  pluginwire::RoutePage badLink = titled;
  badLink.Link = "https://a:b@example.org";
  pluginwire::RoutePage emptyTitle;
  emptyTitle.Title = {{"en", ""}};
  const OutCase outs[] = {
      {"a redirect", {"https://example.org/x", std::nullopt, false}, ""},
      {"a miss", {"", std::nullopt, true}, ""},
      {"a page", page(titled), ""},
      {"4 KiB of text", page(fullText), ""},
      {"nothing", {}, "a route answers exactly one of redirect, page and miss"},
      {"redirect and miss", {"https://example.org/x", std::nullopt, true},
       "a route answers exactly one of redirect, page and miss"},
      {"redirect and page", {"https://example.org/x", titled, false},
       "a route answers exactly one of redirect, page and miss"},
      {"a private redirect", {"http://u:p@10.0.0.1/", std::nullopt, false}, "redirect carries a user name or password"},
      {"a relative redirect", {"/x", std::nullopt, false}, "redirect is not an absolute http(s) address"},
      {"an untitled page", page(pluginwire::RoutePage{}), "a page needs a title"},
      {"an empty title", page(emptyTitle), "a page needs a title"},
      {"a page's bad link", page(badLink), "page link carries a user name or password"},
      {"a long text", page(longText), "a page's text is at most 4 KiB"},
      {"a long link label", page(longLabel), "a page's text is at most 4 KiB"},
  };
  for (const OutCase& c : outs) {
    auto st = CheckRouteOutput(c.out);
    EXPECT_EQ(st ? "" : st.error().message(), c.want) << c.what;
  }
}

class RouteTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    root = base::MakeTestDir("routes");
    dir = root / "app-plugins";
    auto store = appdata::OpenSQLite((root / "app-plugins" / "data").string(), 0);
    ASSERT_TRUE(store);
    data = std::shared_ptr<appdata::Store>(std::move(*store));
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    if (data) (void)data->Close();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }
  static nlohmann::json shortenerManifest(const std::string& name, bool shortener = true) {
    nlohmann::json m = {{"manifest_version", 1},
                        {"name", name},
                        {"version", "1.0.0"},
                        {"label", {{"en", name}}},
                        {"permissions", {"public_routes", "data", "link_shortener"}},
                        {"routes", {{{"id", "go"}, {"label", {{"en", "Short links"}}}, {"default_prefix", "go"}}}}};
    if (shortener) m["link_shortener"] = {{"route", "go"}};
    return m;
  }
  // Installs the guest as name, gives its route a base on the own host
  // and completes its setup; the app's id.
  int64_t install(const std::string& name, const std::string& prefix = "go", bool shortener = true) {
    nlohmann::json m = shortenerManifest(name, shortener);
    model::AppPlugin p;
    p.Name = name;
    p.Version = "1.0.0";
    p.ManifestJSON = m.dump();
    p.PermissionsJSON = R"(["public_routes","data","link_shortener"])";
    p.Enabled = true;
    p.Source = "upload";
    fs::create_directories(dir / name);
    std::ofstream(dir / name / kManifestFile, std::ios::binary) << p.ManifestJSON;
    const std::string guest = name == "shortener" ? name : "shortener_" + name;
    fs::copy_file(testkit::Guest(guest), dir / name / "plugin.wasm", fs::copy_options::overwrite_existing);
    p.WasmPath = "plugin.wasm";
    p.SHA256 = FileSHA256((dir / name / "plugin.wasm").string()).value();
    auto made = store->CreateAppPlugin(ctx, p);
    EXPECT_TRUE(made) << made.error().message();
    return made ? made->ID : 0;
  }
  void open() {
    RegistryOptions o;
    o.Store = store;
    o.Dir = dir.string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.AppData = data;
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
    SetupHosts h;
    h.IsTavmoHost = [](const base::Context&, std::string_view) { return false; };
    h.Reserved = [](std::string_view seg) { return seg == "api"; };
    h.OwnOrigin = [](const base::Context&, int64_t) { return std::string("http://127.0.0.1:8080/"); };
    h.TenantExists = [](const base::Context&, int64_t) { return false; };
    reg->SetRouteHosts(h);
    ASSERT_TRUE(reg->Load(ctx));
  }
  void setUp(int64_t id, const std::string& prefix) {
    ASSERT_TRUE(reg->AddRouteBase(ctx, id, "go", "", prefix, 0, false)) << prefix;
    auto done = reg->CompleteSetup(ctx, id, 1);
    ASSERT_TRUE(done) << done.error().message();
  }
  base::Result<pluginwire::RouteOutput> visit(const std::string& app, const std::string& path,
                                              const std::string& route = "go") {
    pluginwire::RouteInput in;
    in.Path = path;
    in.Method = "GET";
    in.Countable = true;
    return reg->Route(ctx, app, route, 0, in);
  }
  static std::string failure(const base::Error& e) {
    if (base::Is(e, kErrRouteNotAnswered)) return "not answered";
    const CallError* c = AsCallError(e);
    return c ? c->Code + " " + c->Export + ": " + c->Message : "other: " + e.message();
  }

  base::Context ctx = base::Background();
  fs::path root, dir;
  std::shared_ptr<appdata::Store> data;
  std::unique_ptr<Registry> reg;
};

TEST_F(RouteTest, VisitsAreAnsweredCheckedOrNotAnswered) {
  int64_t id = install("shortener");
  open();
  // Waiting for its setup, the app answers nothing.
  EXPECT_EQ(failure(visit("shortener", "abc").error()), "not answered");
  setUp(id, "go");
  auto got = visit("shortener", "abc");
  ASSERT_TRUE(got) << failure(got.error());
  EXPECT_EQ(got->Redirect, "https://example.org/abc");
  struct Case {
    std::string path, want;
  } cases[] = {
      {"miss", "miss"},
      {"page", "page Hello"},
      {"both", "plugin_error route: a route answers exactly one of redirect, page and miss"},
      {"nothing", "plugin_error route: a route answers exactly one of redirect, page and miss"},
      {"creds", "plugin_error route: redirect carries a user name or password"},
      {"ftp", "plugin_error route: redirect is not an absolute http(s) address"},
      {"space", "plugin_error route: redirect holds white space"},
      {"untitled", "plugin_error route: a page needs a title"},
      {"badlink", "plugin_error route: page link is not an absolute http(s) address"},
      {"long", "plugin_error route: a page's text is at most 4 KiB"},
      {"garbled", "plugin_error route: route returned malformed JSON"},
  };
  for (const Case& c : cases) {
    auto r = visit("shortener", c.path);
    std::string text = !r ? failure(r.error()) : r->Miss ? "miss" : r->Page ? "page " + r->Page->Title["en"] : r->Redirect;
    EXPECT_EQ(text, c.want) << c.path;
  }
  // The refusals are in the app's log.
  auto app = *reg->ByName("shortener");
  bool logged = false;
  for (const auto& l : app->Logs()->After(0).Lines) logged = logged || l.Msg == "route: redirect holds white space";
  EXPECT_TRUE(logged);
  EXPECT_EQ(failure(visit("shortener", "abc", "other").error()), "not answered") << "a route it does not declare";
  // Its calls are told the route's bases.
  auto routes = reg->CallRoutes(ctx, *app, nullptr);
  ASSERT_TRUE(routes);
  ASSERT_EQ(routes->size(), 1u);
  ASSERT_EQ(routes->at("go").size(), 1u);
  EXPECT_EQ(routes->at("go")[0].URL, "http://127.0.0.1:8080/go");
  EXPECT_EQ(failure(visit("nobody", "abc").error()), "not answered");
  // Switched off, it answers nothing.
  ASSERT_TRUE(reg->SetEnabled(ctx, id, false));
  EXPECT_EQ(failure(visit("shortener", "abc").error()), "not answered");
}

// Visits count through the buffer: what every successful visit counted is
// in the store after a flush, in the tenant scope of the visited address.
// A visit cut at the route's second (a loaded machine) may have counted
// before it was cut, so the count is exact when none was.
TEST_F(RouteTest, ParallelVisitsCount) {
  int64_t id = install("shortener");
  open();
  setUp(id, "go");
  std::atomic<int> counted{0}, cut{0}, other{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        auto r = visit("shortener", "count");
        const CallError* e = r ? nullptr : AsCallError(r.error());
        if (r && r->Redirect == "https://example.org/counted") {
          counted++;
        } else if (e && e->Code == kTimeout) {
          cut++;
        } else if (!e || e->Code != "busy") {
          other++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GT(counted.load(), 0);
  reg->Counters().Flush(ctx);
  auto hits = data->Get(ctx, "shortener", "t:0", "hits");
  ASSERT_TRUE(hits);
  int64_t n = -1;
  std::from_chars(hits->E.Value.data(), hits->E.Value.data() + hits->E.Value.size(), n);
  EXPECT_GE(n, counted.load()) << hits->E.Value;
  EXPECT_LE(n, counted.load() + cut.load()) << hits->E.Value << " with " << cut.load() << " visits cut";
}

TEST_F(RouteTest, TheShortenerAndItsAddresses) {
  int64_t b = install("bravo");
  int64_t a = install("alpha");
  open();
  EXPECT_FALSE(reg->Shortener()) << "none runs before its setup";
  setUp(b, "go");
  ASSERT_TRUE(reg->Shortener());
  EXPECT_EQ((*reg->Shortener())->Row.Name, "bravo");
  setUp(a, "al");
  EXPECT_EQ((*reg->Shortener())->Row.Name, "alpha") << "the first by name";
  ASSERT_TRUE(reg->SetEnabled(ctx, a, false));
  EXPECT_EQ((*reg->Shortener())->Row.Name, "bravo");
  EXPECT_EQ(reg->ShortenerRequires(), "");

  model::User user;
  user.ID = 1;
  user.Email = "a@example.org";
  auto ask = [&](const std::string& name, bool existing = false) {
    pluginwire::ShortenInput in;
    in.Target.Kind = "share";
    in.Target.URL = "http://127.0.0.1:8080/s/tok";
    in.Target.Name = name;
    in.Existing = existing;
    return reg->Shorten(ctx, &user, "en", "192.0.2.7", in);
  };
  auto made = ask("docs/a.txt");
  ASSERT_TRUE(made) << failure(made.error());
  EXPECT_EQ(made->URL, "http://127.0.0.1:8080/go/s1") << "on its base /go";
  auto none = ask("none", true);
  ASSERT_TRUE(none) << failure(none.error());
  EXPECT_EQ(none->URL, "");
  EXPECT_EQ(pluginwire::TextGet(none->Error, "en"), "This link has no short address.");
  EXPECT_EQ(failure(ask("beside").error()), "plugin_error shorten: the short address lies on none of the app's addresses");
  EXPECT_EQ(failure(ask("bare").error()), "plugin_error shorten: the short address lies on none of the app's addresses");
  EXPECT_EQ(failure(ask("script").error()),
            "plugin_error shorten: the short address is not an absolute http(s) address");
  EXPECT_EQ(failure(ask("garbled").error()), "plugin_error shorten: shorten returned malformed JSON");
  ASSERT_TRUE(reg->SetEnabled(ctx, b, false));
  EXPECT_EQ(failure(ask("docs/a.txt").error()), "not answered") << "no shortener runs";
}

TEST_F(RouteTest, LiveLinks) {
  open();
  auto storage = MakeStorage("s");
  auto node = MakeNode(storage.ID, "/a.txt");
  auto creator = store->CreateUser(ctx, "maker@example.org", "x", "user", "en", "UTC").value();
  ASSERT_TRUE(store->SetUserEnabled(ctx, creator.ID, true));
  auto share = [&](const std::string& token, auto&& change) {
    model::Share sh;
    sh.NodeID = node.ID;
    sh.Token = token;
    change(sh);
    auto made = store->CreateShare(ctx, sh);
    EXPECT_TRUE(made) << token << ": " << made.error().message();
    return made ? made->ID : 0;
  };
  const auto same = [](model::Share&) {};
  share("livetok", same);
  ASSERT_TRUE(store->RevokeShare(ctx, share("revoked", same)));
  share("expired", [](model::Share& sh) { sh.ExpiresAt = base::Now() - std::chrono::minutes(1); });
  share("apppage", [](model::Share& sh) { sh.PluginID = 1; sh.PageID = "main"; });
  share("bymaker", [&](model::Share& sh) { sh.CreatedBy = creator.ID; });
  struct Case {
    std::string token;
    bool live;
  } cases[] = {
      {"livetok", true},  {"  LiveTok\n", true}, {"revoked", false}, {"expired", false},
      {"apppage", false}, {"bymaker", true},      {"nothing", false}, {"", false},
      {"   ", false},     {std::string(257, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(reg->LinkLive(ctx, c.token, 0), c.live) << c.token.substr(0, 20);
  // A share whose creator was switched off is not live.
  ASSERT_TRUE(store->SetUserEnabled(ctx, creator.ID, false));
  share("bymaker2", [&](model::Share& sh) { sh.CreatedBy = creator.ID; });
  EXPECT_FALSE(reg->LinkLive(ctx, "bymaker2", 0));
}

// Erasing an app's data takes its records, and the erase facts count them.
TEST_F(RouteTest, ErasingCountsAndDropsTheAppsData) {
  int64_t id = install("shortener");
  open();
  setUp(id, "go");
  ASSERT_TRUE(data->Put(ctx, "shortener", "app", "ab", "xyz", {}));
  ASSERT_TRUE(data->Put(ctx, "shortener", "t:0", "c", "", {}));
  EXPECT_EQ(reg->DataUsage(ctx, "shortener"), (appdata::UsageFigures{2, 6}));
  auto [driver, local] = reg->DataInfo();
  EXPECT_EQ(driver, "sqlite");
  EXPECT_TRUE(local);
  auto facts = reg->EraseFacts(ctx, id, "en");
  ASSERT_TRUE(facts) << facts.error().message();
  EXPECT_EQ(facts->Counts.DataKeys, 2);
  EXPECT_EQ(facts->Counts.DataBytes, 6);
  // A visit's count waits in the buffer; the erasure drops it with the data.
  ASSERT_TRUE(visit("shortener", "count"));
  auto reconfigured = reg->Reconfigure(ctx, id, "shortener", 1);
  ASSERT_TRUE(reconfigured) << reconfigured.error().message();
  reg->Counters().Flush(ctx);
  EXPECT_EQ(reg->DataUsage(ctx, "shortener"), (appdata::UsageFigures{0, 0}));
  EXPECT_FALSE(data->Get(ctx, "shortener", "t:0", "hits")->Found);
}

}  // namespace
}  // namespace tavmo::runtime
