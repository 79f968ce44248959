// The request service over a real catalogue, the storage plug-in manager
// and a release host on loopback that publishes feeds and builds: what a
// request freezes, duplicates, the refusals of every step, expiry (an equal
// time expires, a claimed request waits), rejection, two services racing
// over one catalogue as two servers do, the sweeper, and the bell rows
// administrators alone see.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/pluginreq/pluginreq.h"
#include "apps/runtime/codehost_testkit.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "backends/storageplugin/manager.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/appmanifest/manifest_testkit.h"
#include "content/notify/digests.h"
#include "content/notify/service.h"
#include "lib/crypto/hash.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace tavmo::pluginreq {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A release host: feeds under /<owner>/<repo>/releases/latest/download/
// tavmo-storage.json and files under /f/<name>.
class releaseHost {
 public:
  releaseHost() {
    http::Router r;
    r.Get("/{owner}/{repo}/releases/latest/download/tavmo-storage.json",
          [this](http::ResponseWriter& w, http::Request& req) {
            std::lock_guard lock(mu);
            auto it = feeds.find(req.PathValue("owner") + "/" + req.PathValue("repo"));
            if (it == feeds.end()) {
              w.WriteHeader(404);
              return;
            }
            (void)w.Write(it->second);
          });
    r.Get("/f/{name}", [this](http::ResponseWriter& w, http::Request& req) {
      std::unique_lock lock(mu);
      ++hits[req.PathValue("name")];
      cv.notify_all();
      // "slow" is held until the test opens the gate.
      if (req.PathValue("name") == "slow") cv.wait_for(lock, std::chrono::seconds(120), [this] { return open; });
      auto it = files.find(req.PathValue("name"));
      if (it == files.end()) {
        w.WriteHeader(404);
        return;
      }
      (void)w.Write(it->second);
    });
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = r;
    auto s = http::Server::Listen(o);
    if (!s) {
      error = s.error().message();
      return;
    }
    srv = std::move(*s);
    srv->Start();
  }
  ~releaseHost() {
    openGate();
    if (srv) srv->Close();
  }
  void closeGate() {
    std::lock_guard lock(mu);
    open = false;
  }
  void openGate() {
    {
      std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
  // Waits until name was asked for n times.
  bool waitHits(const std::string& name, int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return hits[name] >= n; });
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(srv->Port()); }
  void feed(const std::string& repo, const json& doc) {
    std::lock_guard lock(mu);
    feeds[repo] = doc.dump();
  }
  void file(const std::string& name, const std::string& bytes) {
    std::lock_guard lock(mu);
    files[name] = bytes;
  }
  int hitsOf(const std::string& name) {
    std::lock_guard lock(mu);
    return hits[name];
  }

  std::unique_ptr<http::Server> srv;
  std::string error;
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::map<std::string, std::string> feeds, files;
  std::map<std::string, int> hits;
};

std::string sha(std::string_view b) { return base::HexEncode(crypto::Sha256(b)); }

class PluginRequestsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    folder = base::MakeTestDir("pluginreq");
    host = std::make_unique<releaseHost>();
    ASSERT_TRUE(host->error.empty()) << host->error;
    host->file("b", build);
    clock = base::Now();
  }
  void TearDown() override {
    svc.reset();
    if (plugins) plugins->Shutdown();
    plugins.reset();
    if (apps) apps->Close(ctx);
    apps.reset();
    if (bell) bell->Wait();
    host.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
    StoreTest::TearDown();
  }

  std::shared_ptr<storageplugin::Manager> manager() {
    storageplugin::Options o;
    o.Store = store;
    o.Storages = store;
    o.Settings = store;
    o.Dir = (folder / "plugins").string();
    o.SecretKey = "plugin-request-test-secret-key-0123456789";
    o.LoopbackSources = true;
    o.CodeHostWeb = host->base();
    auto m = storageplugin::Manager::New(std::move(o));
    EXPECT_TRUE(m) << m.error().message();
    return m ? *m : nullptr;
  }
  std::shared_ptr<runtime::Registry> registry(const runtime::CodeHost* code = nullptr) {
    runtime::RegistryOptions o;
    o.Store = store;
    o.Dir = (folder / "app-plugins").string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    if (code != nullptr) {
      o.GitHubRawBase = code->base() + "/";
      o.LoopbackSources = true;
    }
    auto r = runtime::Registry::New(std::move(o));
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return nullptr;
    std::shared_ptr<runtime::Registry> reg = std::move(*r);
    EXPECT_TRUE(reg->Load(ctx));
    return reg;
  }
  // The service with the storage plug-ins (storage), the apps (app) and
  // the bell (notify) on.
  Service& open(bool storage = true, bool app = false, bool notify = false, const runtime::CodeHost* code = nullptr) {
    if (storage && !plugins) plugins = manager();
    if (app && !apps) apps = registry(code);
    if (notify && !bell) {
      notify::Options no;
      no.Store = store;
      bell = notify::Notifications::New(std::move(no));
    }
    Options o;
    o.Store = store;
    o.Plugins = storage ? plugins : nullptr;
    o.Apps = app ? apps : nullptr;
    o.Notify = notify ? bell : nullptr;
    o.Now = [this] {
      std::lock_guard lock(clockMu);
      return clock;
    };
    o.CodeHostWeb = host->base();
    svc = std::make_unique<Service>(std::move(o));
    return *svc;
  }
  void advance(base::Duration d) {
    std::lock_guard lock(clockMu);
    clock += d;
  }
  std::string platform() { return plugins ? plugins->Platform() : storageplugin::buildPlatform(); }
  json feedOf(const std::string& name, const std::string& version, const std::string& file) {
    json f = {{"version", version},
              {"binaries", {{platform(), {{"url", host->base() + "/f/" + file}, {"sha256", sha(host->files[file])}}}}}};
    if (!name.empty()) f["name"] = name;
    return f;
  }
  CreateInput input(const std::string& body) {
    auto in = ParseCreateInput(body);
    EXPECT_TRUE(in) << in.error().message();
    return in.value_or(CreateInput{});
  }
  int auditRows(std::string_view action) {
    auto rows = store->ListAuditRecent(ctx, 500);
    EXPECT_TRUE(rows);
    int n = 0;
    for (const auto& r : rows.value_or(std::vector<model::AuditEntry>{})) n += r.Action == action;
    return n;
  }
  model::Plugin installedRow(const std::string& name, const std::string& version, const std::string& source) {
    model::Plugin p;
    p.Name = name;
    p.Kind = "binary";
    p.Binary = "plug";
    p.SHA256 = std::string(64, 'a');
    p.Version = version;
    p.Source = source;
    auto r = store->CreatePlugin(ctx, p);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(model::Plugin{});
  }

  fs::path folder;
  std::unique_ptr<releaseHost> host;
  const std::string build = "#!/bin/sh\necho the build\n";
  std::shared_ptr<storageplugin::Manager> plugins;
  std::shared_ptr<runtime::Registry> apps;
  std::shared_ptr<notify::Notifications> bell;
  std::unique_ptr<Service> svc;
  std::mutex clockMu;
  base::Time clock;
  Actor alice{.UserID = std::nullopt, .Name = "Alice", .TokenID = std::nullopt, .TokenLabel = "laptop", .IP = "192.0.2.7"};
};

// A request from an address freezes the hash and size the address serves;
// asking again gives the first request back and writes nothing.
TEST_F(PluginRequestsTest, AddressRequestFreezesAndDuplicates) {
  Service& s = open();
  const std::string body = R"({"kind":"storage","op":"install","name":"s3x","url":")" + host->base() +
                           R"(/f/b","sha256":")" + base::ToUpper(sha(build)) + R"(","reason":"  need S3  "})";
  auto c = s.Create(ctx, alice, input(body));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE(c->Created);
  const model::PluginRequest& r = c->Request;
  EXPECT_GT(r.ID, 0);
  EXPECT_EQ(r.Status, "pending");
  EXPECT_EQ(r.Kind, "storage");
  EXPECT_EQ(r.Op, "install");
  EXPECT_EQ(r.SourceKind, "url");
  EXPECT_EQ(r.SHA256, sha(build));
  EXPECT_EQ(r.Reason, "need S3");
  EXPECT_EQ(r.Requester, "Alice");
  EXPECT_EQ(r.TokenLabel, "laptop");
  EXPECT_EQ(r.PermissionsJSON, "[]");
  EXPECT_EQ(r.SourceKey.size(), 64u);
  // The catalogue keeps times to its own precision.
  EXPECT_LE(std::chrono::abs(r.ExpiresAt - (clock + kDefaultTTL)), 1s);
  json review = json::parse(r.ReviewJSON);
  EXPECT_EQ(review["bytes"], static_cast<int64_t>(build.size()));
  EXPECT_EQ(review["sha256"], sha(build));
  EXPECT_EQ(json::parse(r.SourceJSON)["sha256"], sha(build));  // compared and kept in lower case
  EXPECT_EQ(auditRows("plugin_request.create"), 1);
  EXPECT_EQ(host->hitsOf("b"), 1);

  // The same again, with another reason and no hash: the first request.
  auto again = s.Create(ctx, alice,
                        input(R"({"kind":"Storage","name":"s3x","url":")" + host->base() + R"(/f/b","reason":"other"})"));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->Request.ID, r.ID);
  EXPECT_EQ(auditRows("plugin_request.create"), 1);
  EXPECT_EQ(host->hitsOf("b"), 1);  // nothing fetched for a duplicate
}

// A request from a source freezes the build of this platform and the feed;
// without a name it takes the feed's. An upgrade follows the installed
// plug-in's source and freezes the version without its leading v.
TEST_F(PluginRequestsTest, SourceRequestsAndUpgrades) {
  Service& s = open();
  host->feed("acme/s3", feedOf(" s3feed ", "1.0.0", "b"));
  auto c = s.Create(ctx, alice, input(R"({"kind":"storage","source":"acme/s3","url":"https://ignored/x","reason":"r"})"));
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Request.Name, "s3feed");
  EXPECT_EQ(c->Request.SourceKind, "source");
  EXPECT_EQ(c->Request.Version, "1.0.0");
  EXPECT_EQ(c->Request.SHA256, sha(build));
  EXPECT_EQ(json::parse(c->Request.SourceJSON), json({{"source", "acme/s3"}}));
  json review = json::parse(c->Request.ReviewJSON);
  EXPECT_EQ(review["build"]["binary"]["sha256"], sha(build));
  EXPECT_EQ(review["build"]["platform"], platform());
  EXPECT_EQ(review["version"], "1.0.0");
  EXPECT_EQ(json::parse(c->Request.ManifestJSON)["version"], "1.0.0");

  host->file("b2", "#!/bin/sh\necho two\n");
  host->feed("acme/s3up", feedOf("", "v1.2.0", "b2"));
  model::Plugin row = installedRow("s3up", "1.0.0", "acme/s3up");
  auto up = s.Create(ctx, alice, input(R"({"kind":"storage","op":"upgrade","name":"s3up","reason":"newer"})"));
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Request.Op, "upgrade");
  EXPECT_EQ(up->Request.SourceKind, "from_source");
  EXPECT_EQ(up->Request.SourceJSON, R"({"from_source":true})");
  EXPECT_EQ(up->Request.PluginID, row.ID);
  EXPECT_EQ(up->Request.Version, "1.2.0");
  EXPECT_EQ(up->Request.FromVersion, "1.0.0");
  EXPECT_EQ(json::parse(up->Request.ReviewJSON)["version"], "v1.2.0");
  EXPECT_EQ(up->Request.SHA256, sha(host->files["b2"]));
  // By id it is the same request.
  auto byID = s.Create(ctx, alice,
                       input(R"({"kind":"storage","op":"upgrade","plugin_id":)" + std::to_string(row.ID) + R"(,"reason":"x"})"));
  ASSERT_TRUE(byID) << byID.error().message();
  EXPECT_FALSE(byID->Created);
}

struct refusalRow {
  std::string what;
  std::string body;
  int status;
  std::string code;
  std::string say;
  std::string detail;  // "" : not compared
};

// Every refusal of a creation, in the order the steps check.
TEST_F(PluginRequestsTest, CreateRefusals) {
  Service& s = open(true, true);
  host->feed("acme/long", feedOf(std::string(33, 'a'), "1.0.0", "b"));
  host->feed("acme/noname", feedOf("", "1.0.0", "b"));
  installedRow("taken", "1.0.0", "");
  const std::string url = host->base() + "/f/b";
  const std::string other = std::string(64, 'c');
  const std::vector<refusalRow> rows = {
      {"remove before the reason", R"({"kind":"storage","op":"remove","reason":"  "})", 400, "bad_request", "bad_op", ""},
      {"blank reason", R"({"kind":"storage","url":"x","reason":"   "})", 400, "reason_required", "reason_required", ""},
      {"unknown kind", R"({"kind":"theme","reason":"r"})", 400, "bad_request", "bad_kind", ""},
      {"app without source", R"({"kind":"app","reason":"r","sha256":"ab"})", 400, "bad_request", "app_source_missing", ""},
      {"app upgrade without target", R"({"kind":"app","op":"upgrade","reason":"r"})", 400, "bad_request",
       "upgrade_names_app", ""},
      {"app upgrade of nothing", R"({"kind":"app","op":"upgrade","name":"ghost","reason":"r"})", 404, "not_found", "no_app",
       ""},
      {"storage without source", R"({"kind":"storage","name":"x","reason":"r"})", 400, "bad_request",
       "storage_source_missing", ""},
      {"storage upgrade without target", R"({"kind":"storage","op":"upgrade","reason":"r"})", 400, "bad_request",
       "upgrade_names_plugin", ""},
      {"storage upgrade of nothing", R"({"kind":"storage","op":"upgrade","name":"ghost","reason":"r"})", 404, "not_found",
       "no_storage_plugin", ""},
      {"storage upgrade naming an address", R"({"kind":"storage","op":"upgrade","name":"taken","url":")" + url +
       R"(","reason":"r"})", 400, "bad_request", "storage_upgrade_from_source", ""},
      {"other hash", R"({"kind":"storage","name":"s3x","url":")" + url + R"(","sha256":")" + other + R"(","reason":"r"})",
       400, "sha256_mismatch", "sha256_mismatch",
       "the address serves " + sha(build).substr(0, 12) + "…, not the " + other.substr(0, 12) + "… this request names"},
      {"33 characters from a feed", R"({"kind":"storage","source":"acme/long","reason":"r"})", 400, "bad_request",
       "bad_plugin_name", "name the storage plugin: plugin name must match [a-z0-9][a-z0-9_-]{0,31}"},
      {"no name anywhere", R"({"kind":"storage","source":"acme/noname","reason":"r"})", 400, "bad_request",
       "bad_plugin_name", ""},
      {"dash first", R"({"kind":"storage","name":"-s3","url":")" + url + R"(","reason":"r"})", 400, "bad_request",
       "bad_plugin_name", ""},
      {"upper case", R"({"kind":"storage","name":"S3","url":")" + url + R"(","reason":"r"})", 400, "bad_request",
       "bad_plugin_name", ""},
      {"name taken", R"({"kind":"storage","name":"taken","url":")" + url + R"(","reason":"r"})", 409, "already_installed",
       "already_installed_storage", ""},
  };
  for (const refusalRow& r : rows) {
    auto c = s.Create(ctx, alice, input(r.body));
    ASSERT_FALSE(c) << r.what;
    const Error* e = AsError(c.error());
    ASSERT_NE(e, nullptr) << r.what << ": " << c.error().message();
    EXPECT_EQ(e->Status, r.status) << r.what;
    EXPECT_EQ(e->Code, r.code) << r.what;
    EXPECT_EQ(e->Say, r.say) << r.what;
    if (!r.detail.empty()) {
      EXPECT_EQ(e->Message, r.detail) << r.what;
    }
    EXPECT_NE(e->Sentence("en"), e->Message) << r.what << ": the sentence has a text";
  }
  // Nothing was written by any of them.
  EXPECT_TRUE(s.List(ctx, "all").value().empty());
  EXPECT_EQ(auditRows("plugin_request.create"), 0);

  // A name made of the allowed characters is accepted.
  auto ok = s.Create(ctx, alice, input(R"({"kind":"storage","name":"s3_x-9","url":")" + url + R"(","reason":"r"})"));
  EXPECT_TRUE(ok) << ok.error().message();
}

// With a kind turned off its requests are refused with 503 (kind in any
// case), while the other kind still works.
TEST_F(PluginRequestsTest, KindsTurnedOff) {
  Service& s = open(true, false);
  auto app = s.Create(ctx, alice, input(R"({"kind":"App","github_repo":"acme/echo","reason":"r"})"));
  ASSERT_FALSE(app);
  ASSERT_NE(AsError(app.error()), nullptr);
  EXPECT_EQ(AsError(app.error())->Status, 503);
  EXPECT_EQ(AsError(app.error())->Code, "app_plugins_disabled");
  auto st = s.Create(ctx, alice, input(R"({"kind":"storage","name":"s3x","url":")" + host->base() + R"(/f/b","reason":"r"})"));
  EXPECT_TRUE(st) << st.error().message();

  Service& none = open(false, false);
  auto off = none.Create(ctx, alice, input(R"({"kind":"storage","name":"s3x","url":"https://x/b","reason":"r"})"));
  ASSERT_FALSE(off);
  EXPECT_EQ(AsError(off.error())->Code, "plugins_disabled");
  EXPECT_EQ(AsError(off.error())->Status, 503);
}

// Expiry: a request whose time equals now expires at the next read, with
// its own expiry time as the decision and nobody named; a claimed one
// waits; rejecting an expired request is refused with its status.
TEST_F(PluginRequestsTest, ExpiryAndRejection) {
  Service& s = open();
  // Three addresses, three requests (the name is no part of the key).
  auto mk = [&](const std::string& name) {
    host->file(name, build);
    auto c = s.Create(ctx, alice, input(R"({"kind":"storage","name":")" + name + R"(","url":")" + host->base() +
                                          "/f/" + name + R"(","reason":"r"})"));
    EXPECT_TRUE(c) << c.error().message();
    return c.value_or(Service::Created{}).Request;
  };
  model::PluginRequest a = mk("one");
  model::PluginRequest b = mk("two");
  model::PluginRequest keep = mk("three");
  advance(kDefaultTTL - 1s);
  EXPECT_EQ(s.ExpireDue(ctx), 0);
  advance(1s);  // now equals their expiry time
  ASSERT_TRUE(s.claim(b.ID));
  ASSERT_NE(a.ID, b.ID);
  EXPECT_EQ(s.ExpireDue(ctx), 2);
  model::PluginRequest gone = s.Get(ctx, a.ID).value();
  EXPECT_EQ(gone.Status, "expired");
  ASSERT_TRUE(gone.DecidedAt.has_value());
  EXPECT_EQ(*gone.DecidedAt, a.ExpiresAt);
  EXPECT_FALSE(gone.DecidedBy.has_value());
  EXPECT_EQ(gone.Decider, "");
  EXPECT_EQ(s.Get(ctx, b.ID).value().Status, "pending");  // claimed
  EXPECT_EQ(s.Get(ctx, keep.ID).value().Status, "expired");
  EXPECT_EQ(auditRows("plugin_request.expire"), 2);

  // A claimed request cannot be rejected; once released, a due request
  // no read has expired yet can still be decided: the decision claims it
  // before its own read expires the others.
  auto busy = s.Reject(ctx, b.ID, alice, "no");
  ASSERT_FALSE(busy);
  EXPECT_EQ(AsError(busy.error())->Code, "busy");
  s.release(b.ID);
  auto decided = s.Reject(ctx, b.ID, alice, "no");
  ASSERT_TRUE(decided) << decided.error().message();
  EXPECT_EQ(decided->Status, "rejected");
  // An expired one is refused with its status.
  auto late = s.Reject(ctx, a.ID, alice, "no");
  ASSERT_FALSE(late);
  ASSERT_NE(AsError(late.error()), nullptr);
  EXPECT_EQ(AsError(late.error())->Code, "not_pending");
  EXPECT_EQ(AsError(late.error())->Message, "this request is already expired");
  ASSERT_TRUE(AsError(late.error())->Request.has_value());

  auto missing = s.Get(ctx, 999999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(AsError(missing.error())->Code, "not_found");
  EXPECT_EQ(AsError(missing.error())->Say, "no_request");
  EXPECT_EQ(AsError(missing.error())->Status, 404);

  // List filters by exact status.
  EXPECT_EQ(s.List(ctx, "expired").value().size(), 2u);
  EXPECT_EQ(s.List(ctx, "rejected").value().size(), 1u);
  EXPECT_EQ(s.List(ctx, "").value().size(), 3u);
  EXPECT_EQ(s.List(ctx, "all").value().size(), 3u);
  auto bad = s.List(ctx, "Pending");
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsError(bad.error())->Say, "bad_status");
}

TEST_F(PluginRequestsTest, RejectWritesTheDecision) {
  Service& s = open();
  auto c = s.Create(ctx, alice, input(R"({"kind":"storage","name":"s3x","url":")" + host->base() + R"(/f/b","reason":"r"})"));
  ASSERT_TRUE(c);
  auto root = store->CreateUser(ctx, "root@requests.test", "x", "admin", "en", "UTC");
  ASSERT_TRUE(root) << root.error().message();
  Actor admin;
  admin.UserID = root->ID;
  admin.Name = "Root";
  admin.IP = "192.0.2.1";
  std::string note(2001, 'n');
  auto r = s.Reject(ctx, c->Request.ID, admin, "  " + note + "  ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Status, "rejected");
  EXPECT_EQ(r->DecidedBy, root->ID);
  EXPECT_EQ(r->Decider, "Root");
  EXPECT_EQ(r->DecisionNote.size(), 2000u);
  model::PluginRequest stored = s.Get(ctx, c->Request.ID).value();
  EXPECT_EQ(stored.Status, "rejected");
  EXPECT_FALSE(s.isBusy(c->Request.ID));
  auto rows = store->ListAuditRecent(ctx, 50).value();
  bool found = false;
  for (const auto& e : rows) {
    if (e.Action != "plugin_request.reject") continue;
    found = true;
    json m = json::parse(e.Metadata.text);
    EXPECT_EQ(m["note"].get<std::string>().size(), 2000u);
    EXPECT_EQ(m["status"], "rejected");
    EXPECT_EQ(m["target_name"], "s3x");
    EXPECT_EQ(e.TargetType, "plugin_request");
    EXPECT_EQ(e.TargetID, std::to_string(c->Request.ID));
    EXPECT_EQ(e.UserID, root->ID);
    EXPECT_EQ(e.IP, "192.0.2.1");
  }
  EXPECT_TRUE(found);
  // A second rejection finds it decided.
  auto twice = s.Reject(ctx, c->Request.ID, admin, "again");
  ASSERT_FALSE(twice);
  EXPECT_EQ(AsError(twice.error())->Message, "this request is already rejected");
}

// Two servers over one catalogue reject one request at once: the pending
// guard lets one write, the other is told the request closed meanwhile or
// is already rejected; one audit row.
TEST_F(PluginRequestsTest, TwoServersRaceOneWins) {
  Service& first = open();
  auto c = first.Create(ctx, alice, input(R"({"kind":"storage","name":"s3x","url":")" + host->base() + R"(/f/b","reason":"r"})"));
  ASSERT_TRUE(c);
  Options o;
  o.Store = store;
  o.Plugins = plugins;
  Service second(std::move(o));
  for (int round = 0; round < 1; ++round) {
    std::atomic<int> ok{0}, closed{0};
    auto run = [&](Service& s, const char* who) {
      Actor a;
      a.Name = who;
      auto r = s.Reject(ctx, c->Request.ID, a, who);
      if (r) {
        ++ok;
      } else if (const Error* e = AsError(r.error()); e != nullptr && e->Code == "not_pending") {
        ++closed;
      }
    };
    std::thread t1([&] { run(first, "one"); });
    std::thread t2([&] { run(second, "two"); });
    t1.join();
    t2.join();
    EXPECT_EQ(ok.load(), 1);
    EXPECT_EQ(closed.load(), 1);
  }
  EXPECT_EQ(auditRows("plugin_request.reject"), 1);
}

// The sweeper expires a due request at its start, and stops with its
// context.
TEST_F(PluginRequestsTest, SweeperExpiresAtStart) {
  Service& s = open();
  auto c = s.Create(ctx, alice, input(R"({"kind":"storage","name":"s3x","url":")" + host->base() + R"(/f/b","reason":"r"})"));
  ASSERT_TRUE(c);
  advance(kDefaultTTL + 1s);
  auto [sctx, cancel] = base::WithCancel(ctx);
  s.StartSweeper(sctx);
  const auto end = std::chrono::steady_clock::now() + 30s;
  std::string status;
  while (std::chrono::steady_clock::now() < end) {
    status = store->GetPluginRequest(ctx, c->Request.ID).value().Status;
    if (status == "expired") break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(status, "expired");
  cancel();
}

// The announcement: one broadcast row of plugin_requested that the
// administrators' bell shows and a member's does not, with the request's
// facts and the app's labels by language.
TEST_F(PluginRequestsTest, AnnouncementForAdministratorsOnly) {
  Service& s = open(false, false, true);
  model::PluginRequest r;
  r.ID = 41;
  r.Kind = "app";
  r.Op = "install";
  r.Name = "tidy";
  r.Version = "1.0.0";
  r.Requester = "Alice <b>";
  r.Reason = "need it & now";
  r.ManifestJSON = appmanifest::test::ManifestWith({{"label", {{"en", "Tidy Up"}, {"tr", "Toparla"}, {"de", "  "}}}});
  s.announce(ctx, r);
  auto admin = store->ListNotifications(ctx, std::nullopt, false, {}, {}, notify::BellFilter(notify::Bell::Admin), 50, 0);
  ASSERT_TRUE(admin) << admin.error().message();
  ASSERT_EQ(admin->Items.size(), 1u);
  const model::Notification& row = admin->Items[0];
  EXPECT_EQ(row.Event, "plugin_requested");
  EXPECT_EQ(row.Severity, "info");
  EXPECT_FALSE(row.UserID.has_value());
  json meta = json::parse(row.MetaJSON.text);
  EXPECT_EQ(meta["plugin"], "tidy");
  EXPECT_EQ(meta["version"], "1.0.0");
  EXPECT_EQ(meta["requester"], "Alice <b>");
  EXPECT_EQ(meta["reason"], "need it & now");
  EXPECT_EQ(meta["request_id"], 41);
  EXPECT_EQ(meta["plugin_label_en"], "Tidy Up");
  EXPECT_EQ(meta["plugin_label_tr"], "Toparla");
  EXPECT_FALSE(meta.contains("plugin_label_de"));
  // The event is one of the administrators' own.
  EXPECT_TRUE(notify::Admits(notify::Bell::Admin, row.Event));
  EXPECT_FALSE(notify::Admits(notify::Bell::Member, row.Event));

  // A storage request names itself.
  model::PluginRequest st = r;
  st.ID = 42;
  st.Kind = "storage";
  st.Name = "s3x";
  st.ManifestJSON = "";
  s.announce(ctx, st);
  auto both = store->ListNotifications(ctx, std::nullopt, false, {}, {}, notify::BellFilter(notify::Bell::Admin), 50, 0);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->Items.size(), 2u);
  for (const auto& n : both->Items) {
    json m = json::parse(n.MetaJSON.text);
    if (m["request_id"] == 42) {
      EXPECT_EQ(m["plugin_label_en"], "s3x");
    }
  }
}


// ---- approval ----

// One row per changed world between the request and its approval: each
// closes the request as superseded with its reason, installs nothing, and
// leaves one supersede audit row.
TEST_F(PluginRequestsTest, ApprovalSupersedes) {
  Service& s = open(true, true);
  Actor root;
  root.Name = "Root";
  struct world {
    std::string what;
    std::function<model::PluginRequest()> made;  // the request, then the world changes
    std::string why;                             // the reason, or its beginning (ending in "…")
  };
  int64_t installedBefore = 0;
  const std::vector<world> rows = {
      {"address serves other bytes",
       [&] {
         host->file("moving", build);
         auto c = s.Create(ctx, alice, input(R"({"kind":"storage","name":"moving","url":")" + host->base() +
                                               R"(/f/moving","reason":"r"})"));
         EXPECT_TRUE(c) << c.error().message();
         host->file("moving", "#!/bin/sh\necho changed\n");
         return c.value_or(Service::Created{}).Request;
       },
       "the source now serves different bytes: …"},
      {"source moved on",
       [&] {
         host->feed("acme/s3", feedOf("s3x", "1.0.0", "b"));
         auto c = s.Create(ctx, alice, input(R"({"kind":"storage","source":"acme/s3","reason":"r"})"));
         EXPECT_TRUE(c) << c.error().message();
         host->file("b101", "#!/bin/sh\necho 1.0.1\n");
         host->feed("acme/s3", feedOf("s3x", "1.0.1", "b101"));
         return c.value_or(Service::Created{}).Request;
       },
       "the source now publishes 1.0.1 (sha256 " + sha("#!/bin/sh\necho 1.0.1\n").substr(0, 12) +
           "…), not the build this request froze (" + sha(build).substr(0, 12) + "…)"},
      {"storage plug-in removed",
       [&] {
         host->feed("acme/gone", feedOf("", "2.0.0", "b"));
         model::Plugin row = installedRow("gone", "1.0.0", "acme/gone");
         auto c = s.Create(ctx, alice, input(R"({"kind":"storage","op":"upgrade","name":"gone","reason":"r"})"));
         EXPECT_TRUE(c) << c.error().message();
         EXPECT_TRUE(store->DeletePlugin(ctx, row.ID));
         return c.value_or(Service::Created{}).Request;
       },
       "the storage plugin it upgrades is no longer installed"},
      {"storage plug-in upgraded by hand",
       [&] {
         host->feed("acme/hand", feedOf("", "2.0.0", "b"));
         model::Plugin row = installedRow("hand", "1.0.0", "acme/hand");
         auto c = s.Create(ctx, alice, input(R"({"kind":"storage","op":"upgrade","name":"hand","reason":"r"})"));
         EXPECT_TRUE(c) << c.error().message();
         row.Version = "1.5.0";
         EXPECT_TRUE(store->UpdatePlugin(ctx, row));
         return c.value_or(Service::Created{}).Request;
       },
       "the plugin is at 1.5.0 now, not the 1.0.0 this request would replace"},
      {"storage source has nothing newer",
       [&] {
         host->feed("acme/flat", feedOf("", "2.0.0", "b"));
         model::Plugin row = installedRow("flat", "1.0.0", "acme/flat");
         auto c = s.Create(ctx, alice, input(R"({"kind":"storage","op":"upgrade","name":"flat","reason":"r"})"));
         EXPECT_TRUE(c) << c.error().message();
         host->feed("acme/flat", feedOf("", "1.0.0", "b"));
         return c.value_or(Service::Created{}).Request;
       },
       "the source no longer offers the version this request froze: …"},
      {"app it upgrades removed",
       [&] {
         model::PluginRequest r;
         r.Kind = "app";
         r.Op = "upgrade";
         r.Name = "echo";
         r.PluginID = 987654;
         r.SourceKind = "from_source";
         r.SourceJSON = R"({"from_source":true})";
         r.SourceKey = sha("app-upgrade-removed");
         r.Version = "1.1.0";
         r.FromVersion = "1.0.0";
         r.PermissionsJSON = "[]";
         r.Reason = "r";
         r.ExpiresAt = clock + kDefaultTTL;
         auto c = store->CreatePluginRequest(ctx, r);
         EXPECT_TRUE(c) << c.error().message();
         return c.value_or(model::PluginRequest{});
       },
       "the app it upgrades is no longer installed"},
  };
  for (const world& w : rows) {
    model::PluginRequest r = w.made();
    ASSERT_GT(r.ID, 0) << w.what;
    installedBefore = static_cast<int64_t>(store->ListPlugins(ctx).value().size());
    const int supersedes = auditRows("plugin_request.supersede");
    auto got = s.Approve(ctx, r.ID, root, "en");
    ASSERT_FALSE(got) << w.what;
    const Superseded* sup = AsSuperseded(got.error());
    ASSERT_NE(sup, nullptr) << w.what << ": " << got.error().message();
    if (w.why.ends_with("…")) {
      EXPECT_TRUE(sup->Why.starts_with(w.why.substr(0, w.why.size() - std::string("…").size())))
          << w.what << ": " << sup->Why;
    } else {
      EXPECT_EQ(sup->Why, w.why) << w.what;
    }
    EXPECT_EQ(got.error().message(), "superseded: " + sup->Why);
    auto answer = AnswerOf(got.error(), "en");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Status, 409);
    EXPECT_EQ(json::parse(answer->JSON)["error"], "superseded");
    model::PluginRequest after = s.Get(ctx, r.ID).value();
    EXPECT_EQ(after.Status, "superseded") << w.what;
    EXPECT_EQ(after.DecisionNote, sup->Why) << w.what;
    EXPECT_EQ(after.Decider, "Root") << w.what;
    EXPECT_EQ(static_cast<int64_t>(store->ListPlugins(ctx).value().size()), installedBefore) << w.what;
    EXPECT_FALSE(fs::exists(folder / "plugins" / r.Name)) << w.what;
    EXPECT_EQ(auditRows("plugin_request.supersede"), supersedes + 1) << w.what;
    EXPECT_FALSE(s.isBusy(r.ID));
  }
}

// An approval installs the frozen build; a failed download keeps the
// request pending with the failure, and the next approval succeeds.
TEST_F(PluginRequestsTest, ApprovalInstallsAndRetries) {
  Service& s = open();
  host->feed("acme/s3", feedOf("s3x", "1.0.0", "b"));
  auto c = s.Create(ctx, alice, input(R"({"kind":"storage","source":"acme/s3","reason":"r"})"));
  ASSERT_TRUE(c) << c.error().message();
  const int64_t id = c->Request.ID;
  Actor root;
  root.Name = "Root";
  root.IP = "192.0.2.9";

  // The build is gone for a while: the attempt fails and is recorded.
  {
    std::lock_guard lock(host->mu);
    host->files.erase("b");
  }
  auto failed = s.Approve(ctx, id, root, "en");
  ASSERT_FALSE(failed);
  EXPECT_EQ(AsSuperseded(failed.error()), nullptr) << failed.error().message();
  model::PluginRequest pending = s.Get(ctx, id).value();
  EXPECT_EQ(pending.Status, "pending");
  json attempt = json::parse(pending.ResultJSON);
  ASSERT_TRUE(attempt.is_object()) << pending.ResultJSON;
  EXPECT_EQ(attempt.begin().key(), "at");
  EXPECT_TRUE(attempt.contains("error"));
  EXPECT_EQ(attempt["error"], failed.error().message());
  EXPECT_TRUE(store->ListPlugins(ctx).value().empty());

  // Back: approved, installed from the source, pinned to the frozen hash.
  host->file("b", build);
  auto ok = s.Approve(ctx, id, root, "en");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Request.Status, "approved");
  EXPECT_EQ(ok->Request.Decider, "Root");
  json result = json::parse(ok->Result);
  EXPECT_EQ(result["name"], "s3x");
  auto row = store->GetPluginByName(ctx, "s3x");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->SHA256, sha(build));
  EXPECT_EQ(row->Source, "acme/s3");
  EXPECT_EQ(s.Get(ctx, id).value().Status, "approved");
  EXPECT_EQ(auditRows("plugin_request.approve"), 1);
  // Decided: a second approval is refused.
  auto twice = s.Approve(ctx, id, root, "en");
  ASSERT_FALSE(twice);
  EXPECT_EQ(AsError(twice.error())->Code, "not_pending");
}

// Two approvals at once: the first holds the request while its download
// runs, the second is refused as busy, and the request is installed once.
TEST_F(PluginRequestsTest, TwoApprovalsAtOnce) {
  Service& s = open();
  host->file("slow", build);
  auto c = s.Create(ctx, alice, input(R"({"kind":"storage","name":"slow","url":")" + host->base() +
                                        R"(/f/slow","reason":"r"})"));
  ASSERT_TRUE(c) << c.error().message();
  host->closeGate();
  Actor root;
  root.Name = "Root";
  base::Result<Service::Decided> first = base::Fail("not run");
  std::thread t([&] { first = s.Approve(ctx, c->Request.ID, root, "en"); });
  // The first approval is downloading (the creation's hash was the first ask).
  ASSERT_TRUE(host->waitHits("slow", 2));
  auto second = s.Approve(ctx, c->Request.ID, root, "en");
  host->openGate();
  t.join();
  ASSERT_FALSE(second);
  ASSERT_NE(AsError(second.error()), nullptr) << second.error().message();
  EXPECT_EQ(AsError(second.error())->Code, "busy");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Request.Status, "approved");
  EXPECT_EQ(store->ListPlugins(ctx).value().size(), 1u);
  EXPECT_EQ(auditRows("plugin_request.approve"), 1);
}

TEST_F(PluginRequestsTest, ApprovalRefusals) {
  Service& s = open();
  auto c = s.Create(ctx, alice, input(R"({"kind":"storage","name":"s3x","url":")" + host->base() + R"(/f/b","reason":"r"})"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(s.claim(c->Request.ID));
  auto busy = s.Approve(ctx, c->Request.ID, Actor{}, "en");
  ASSERT_FALSE(busy);
  EXPECT_EQ(AsError(busy.error())->Code, "busy");
  EXPECT_EQ(AsError(busy.error())->Status, 409);
  s.release(c->Request.ID);

  // Damaged records.
  auto seed = [&](std::string kind, std::string op, std::string sourceKind, std::optional<int64_t> pid) {
    model::PluginRequest r;
    r.Kind = std::move(kind);
    r.Op = std::move(op);
    r.Name = "x";
    r.PluginID = pid;
    r.SourceKind = std::move(sourceKind);
    r.SourceKey = sha(r.Kind + r.Op + r.SourceKind);
    r.Reason = "r";
    r.ExpiresAt = clock + kDefaultTTL;
    return store->CreatePluginRequest(ctx, r).value();
  };
  struct row {
    model::PluginRequest r;
    int status;
    std::string code, say, detail;
  };
  const std::vector<row> rows = {
      {seed("theme", "install", "url", std::nullopt), 500, "bad_request", "request_broken", "unknown kind \"theme\""},
      {seed("storage", "upgrade", "from_source", std::nullopt), 500, "bad_request", "request_broken",
       "an upgrade request names no plugin"},
      {seed("storage", "install", "carrier", std::nullopt), 500, "bad_request", "request_broken",
       "unknown source \"carrier\""},
      {seed("app", "install", "github", std::nullopt), 503, "app_plugins_disabled", "app_plugins_disabled", ""},
  };
  for (const row& r : rows) {
    auto got = s.Approve(ctx, r.r.ID, Actor{}, "en");
    ASSERT_FALSE(got) << r.detail;
    const Error* e = AsError(got.error());
    ASSERT_NE(e, nullptr) << got.error().message();
    EXPECT_EQ(e->Status, r.status) << r.detail;
    EXPECT_EQ(e->Code, r.code) << r.detail;
    EXPECT_EQ(e->Say, r.say) << r.detail;
    if (!r.detail.empty()) {
      EXPECT_EQ(e->Message, r.detail);
    }
  }

  // An unreadable permission list grants nothing.
  model::PluginRequest p;
  p.PermissionsJSON = R"(["files.read","net.fetch"])";
  EXPECT_EQ(Service::permissionsOf(p), (std::vector<std::string>{"files.read", "net.fetch"}));
  for (const char* bad : {"", "not json", "{}", R"(["files.read",3])"}) {
    p.PermissionsJSON = bad;
    EXPECT_TRUE(Service::permissionsOf(p).empty()) << bad;
  }
}

// ---- store requests ----

StoreEntry storeEntryOf(std::string app, std::string version, std::string kind = "app") {
  StoreEntry e;
  e.Store = "https://Store.Test";
  e.App = std::move(app);
  e.Kind = std::move(kind);
  e.Version = std::move(version);
  e.Label = {{"en", "Tidy"}};
  e.Publisher = "Acme";
  e.Permissions = {"files.read"};
  e.ManifestSHA256 = std::string(64, 'm');
  e.WasmSHA256 = std::string(64, 'w');
  return e;
}

TEST_F(PluginRequestsTest, StoreRequests) {
  Service& s = open(true, true);
  auto user = store->CreateUser(ctx, "ann@requests.test", "x", "user", "en", "UTC");
  ASSERT_TRUE(user) << user.error().message();
  Actor ann;
  ann.UserID = user->ID;
  ann.Name = "Ann";

  auto first = s.CreateStore(ctx, "  for the team  ", ann, storeEntryOf("tidy", "1.2.0"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->Created);
  const model::PluginRequest& r = first->Request;
  EXPECT_EQ(r.SourceKind, "store");
  EXPECT_EQ(r.Op, "install");
  EXPECT_EQ(r.SHA256, std::string(64, 'w'));
  EXPECT_EQ(r.PermissionsJSON, R"(["files.read"])");
  EXPECT_EQ(r.Reason, "for the team");
  json review = json::parse(r.ReviewJSON);
  EXPECT_EQ(review["manifest"]["label"]["en"], "Tidy");
  EXPECT_EQ(review["permissions_declared"], json::array({"files.read"}));
  EXPECT_FALSE(review.contains("summary"));
  auto src = Service::StoreSourceOf(&r);
  EXPECT_TRUE(src.OK);
  EXPECT_EQ(src.Store, "https://Store.Test");
  EXPECT_EQ(src.App, "tidy");
  EXPECT_EQ(src.Version, "1.2.0");
  // The store's address in other letter case is the same request.
  StoreEntry lower = storeEntryOf("tidy", "1.2.0");
  lower.Store = "https://store.test";
  auto again = s.CreateStore(ctx, "again", ann, lower);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Created);
  EXPECT_EQ(again->Request.ID, r.ID);

  // The ordinary approval refuses it.
  auto refused = s.Approve(ctx, r.ID, Actor{}, "en");
  ASSERT_FALSE(refused);
  EXPECT_EQ(AsError(refused.error())->Code, "store_request");
  EXPECT_EQ(AsError(refused.error())->Status, 409);

  // Installed storage plug-ins: the same version is refused, another one
  // is an upgrade; a platform without a build freezes the manifest's hash.
  installedRow("s3store", "1.0.0", "");
  auto same = s.CreateStore(ctx, "r", ann, storeEntryOf("s3store", "1.0.0", "storage"));
  ASSERT_FALSE(same);
  EXPECT_EQ(AsError(same.error())->Status, 409);
  EXPECT_EQ(AsError(same.error())->Sentence("en"), "s3store 1.0.0 is installed already.");
  StoreEntry newer = storeEntryOf("s3store", "1.1.0", "storage");
  newer.Builds = {{"plan9/mips", std::string(64, 'p')}};
  auto up = s.CreateStore(ctx, "r", ann, newer);
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(up->Request.Op, "upgrade");
  EXPECT_EQ(up->Request.FromVersion, "1.0.0");
  EXPECT_TRUE(up->Request.PluginID.has_value());
  EXPECT_EQ(up->Request.SHA256, std::string(64, 'm'));
  newer.Version = "1.2.0";
  newer.Builds = {{plugins->Platform(), std::string(64, 'b')}};
  auto built = s.CreateStore(ctx, "r", ann, newer);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->Request.SHA256, std::string(64, 'b'));

  // Refusals before anything is looked up.
  struct row {
    std::string reason;
    StoreEntry e;
    std::string say;
  };
  StoreEntry noVersion = storeEntryOf("tidy", "  ");
  const std::vector<row> rows = {{"  ", storeEntryOf("a", "1"), "reason_required"},
                                 {"r", noVersion, "store_request_fields"}};
  for (const row& rr : rows) {
    auto got = s.CreateStore(ctx, rr.reason, ann, rr.e);
    ASSERT_FALSE(got) << rr.say;
    EXPECT_EQ(AsError(got.error())->Say, rr.say);
  }

  // The limit: Ann has 3 pending; 7 more pass, the eleventh is refused;
  // nobody's requests are not limited.
  for (int i = 0; i < 7; ++i) {
    auto more = s.CreateStore(ctx, "r", ann, storeEntryOf("app" + std::to_string(i), "1.0.0"));
    ASSERT_TRUE(more) << i << ": " << more.error().message();
  }
  auto eleventh = s.CreateStore(ctx, "r", ann, storeEntryOf("one-too-many", "1.0.0"));
  ASSERT_FALSE(eleventh);
  EXPECT_EQ(AsError(eleventh.error())->Status, 429);
  EXPECT_EQ(AsError(eleventh.error())->Message,
            "you have 10 requests waiting for an administrator; wait for a decision before asking for more");
  for (int i = 0; i < 12; ++i) {
    auto anon = s.CreateStore(ctx, "r", Actor{}, storeEntryOf("anon" + std::to_string(i), "1.0.0"));
    ASSERT_TRUE(anon) << i;
  }
  EXPECT_EQ(s.Mine(ctx, user->ID).value().size(), 10u);

  // Completing: once, then nothing changes; an expired one stays expired.
  Actor admin;
  admin.Name = "Root";
  auto done = s.CompleteStore(ctx, r.ID, admin, {{"name", "tidy"}});
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_TRUE(done->Changed);
  EXPECT_EQ(done->Request->Status, "approved");
  EXPECT_EQ(json::parse(done->Request->ResultJSON)["name"], "tidy");
  auto rows2 = store->ListAuditRecent(ctx, 200).value();
  bool via = false;
  for (const auto& e : rows2) via |= e.Action == "plugin_request.approve" && json::parse(e.Metadata.text).value("via", "") == "store_install";
  EXPECT_TRUE(via);
  auto twice = s.CompleteStore(ctx, r.ID, admin, {});
  ASSERT_TRUE(twice) << twice.error().message();
  EXPECT_FALSE(twice->Changed);
  // Expired by a sweep while the store's install ran.
  advance(kDefaultTTL + 1s);
  EXPECT_GT(s.ExpireDue(ctx), 0);
  auto late = s.CompleteStore(ctx, up->Request.ID, admin, {});
  ASSERT_TRUE(late) << late.error().message();
  EXPECT_FALSE(late->Changed);
  EXPECT_EQ(store->GetPluginRequest(ctx, up->Request.ID).value().Status, "expired");
  auto none = s.CompleteStore(ctx, 99999999, admin, {});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Changed);
  EXPECT_FALSE(none->Request.has_value());

  // A request made from a repository is no store request.
  auto plain = s.Create(ctx, alice, input(R"({"kind":"storage","name":"s3x","url":")" + host->base() + R"(/f/b","reason":"r"})"));
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_FALSE(Service::StoreSourceOf(&plain->Request).OK);
  EXPECT_FALSE(Service::StoreSourceOf(nullptr).OK);
  auto notStore = s.CompleteStore(ctx, plain->Request.ID, admin, {});
  ASSERT_FALSE(notStore);
  EXPECT_EQ(AsError(notStore.error())->Say, "not_store_request");
}


// ---- apps, from the test code host ----

// An app asked for from a repository: the review is frozen (version,
// module and manifest hashes, the permissions, no interface languages),
// the bell names the app by its labels, approval installs it with exactly
// the frozen permissions; asking for it again names the installed version;
// an app upgraded since a request supersedes it, and a manifest that
// changed at an address supersedes its request with nothing installed.
TEST_F(PluginRequestsTest, AppsFromTheCodeHost) {
  using runtime::CodeHost;
  START_CODEHOST(code, "");
  const std::string wasm = runtime::sourcesSlurp(runtime::testkit::Guest("echo"));
  ASSERT_FALSE(wasm.empty());
  auto manifestOf = [&](const std::string& name, const std::string& description) {
    return json({{"manifest_version", 1},
                 {"name", name},
                 {"version", "1.0.0"},
                 {"label", {{"en", "Echo"}, {"tr", "Yank\u0131"}}},
                 {"description", {{"en", description}}},
                 {"permissions", {"settings"}},
                 {"wasm", {{"url", "plugin.wasm"}, {"sha256", sha(wasm)}}}})
        .dump();
  };
  const std::string manifest = manifestOf("echo", "one");
  runtime::sourcesPut(code.dir() / "repos/acme/echo/v1.0.0/tavmo-app.json", manifest);
  runtime::sourcesPut(code.dir() / "repos/acme/echo/v1.0.0/plugin.wasm", wasm);
  Service& s = open(false, true, true, &code);

  auto c = s.Create(ctx, alice, input(R"({"kind":"app","github_repo":"acme/echo.git","ref":"v1.0.0","reason":"echo it"})"));
  ASSERT_TRUE(c) << c.error().message();
  const model::PluginRequest& r = c->Request;
  EXPECT_EQ(r.Name, "echo");
  EXPECT_EQ(r.Version, "1.0.0");
  EXPECT_EQ(r.SourceKind, "github");
  EXPECT_EQ(json::parse(r.SourceJSON), json({{"github_repo", "acme/echo"}, {"ref", "v1.0.0"}}));
  EXPECT_EQ(r.SHA256, sha(wasm));
  EXPECT_EQ(r.ManifestSHA256, sha(manifest));
  EXPECT_EQ(r.ManifestJSON, manifest);
  EXPECT_EQ(r.PermissionsJSON, R"(["settings"])");
  json review = json::parse(r.ReviewJSON);
  EXPECT_EQ(review["permissions"][0]["id"], "settings");
  EXPECT_FALSE(review["manifest"].contains("ui_locales"));
  auto bells = store->ListNotifications(ctx, std::nullopt, false, {}, {}, notify::BellFilter(notify::Bell::Admin), 50, 0);
  ASSERT_TRUE(bells);
  ASSERT_EQ(bells->Items.size(), 1u);
  json meta = json::parse(bells->Items[0].MetaJSON.text);
  EXPECT_EQ(meta["plugin_label_en"], "Echo");
  EXPECT_EQ(meta["plugin_label_tr"], "Yank\u0131");
  EXPECT_EQ(meta["reason"], "echo it");

  Actor root;
  root.Name = "Root";
  auto ok = s.Approve(ctx, r.ID, root, "en");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Request.Status, "approved");
  auto row = store->GetAppPluginByName(ctx, "echo");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->SHA256, sha(wasm));
  EXPECT_EQ(json::parse(row->PermissionsJSON), json::array({"settings"}));
  EXPECT_EQ(json::parse(ok->Result)["name"], "echo");

  // Asked for again: it is installed, at its version.
  auto again = s.Create(ctx, alice, input(R"({"kind":"app","github_repo":"acme/echo","ref":"v1.0.0","reason":"r"})"));
  ASSERT_FALSE(again);
  ASSERT_NE(AsError(again.error()), nullptr) << again.error().message();
  EXPECT_EQ(AsError(again.error())->Status, 409);
  EXPECT_EQ(AsError(again.error())->Say, "already_installed_upgrade");
  EXPECT_EQ(AsError(again.error())->Sentence("en"),
            "echo is already installed (version 1.0.0): ask for an upgrade instead.");

  // An upgrade request from before a hand upgrade.
  model::PluginRequest up;
  up.Kind = "app";
  up.Op = "upgrade";
  up.Name = "echo";
  up.PluginID = row->ID;
  up.SourceKind = "from_source";
  up.SourceJSON = R"({"from_source":true})";
  up.SourceKey = sha("echo-upgrade");
  up.Version = "1.1.0";
  up.FromVersion = "0.9.0";
  up.PermissionsJSON = "[]";
  up.Reason = "r";
  up.ExpiresAt = clock + kDefaultTTL;
  model::PluginRequest stale = store->CreatePluginRequest(ctx, up).value();
  auto byHand = s.Approve(ctx, stale.ID, root, "en");
  ASSERT_FALSE(byHand);
  ASSERT_NE(AsSuperseded(byHand.error()), nullptr) << byHand.error().message();
  EXPECT_EQ(AsSuperseded(byHand.error())->Why, "the app is at 1.0.0 now, not the 0.9.0 this request would replace");

  // From addresses: the manifest changes before the approval.
  const std::string other = manifestOf("echo3", "three");
  runtime::sourcesPut(code.dir() / "files/echo3/tavmo-app.json", other);
  runtime::sourcesPut(code.dir() / "files/echo3/plugin.wasm", wasm);
  auto byURL = s.Create(ctx, alice,
                        input(R"({"kind":"app","manifest_url":")" + code.base() + R"(/files/echo3/tavmo-app.json","url":")" +
                              code.base() + R"(/files/echo3/plugin.wasm","sha256":")" + sha(wasm) + R"(","reason":"r"})"));
  ASSERT_TRUE(byURL) << byURL.error().message();
  EXPECT_EQ(byURL->Request.SourceKind, "url");
  const std::string changed = manifestOf("echo3", "three, changed");
  runtime::sourcesPut(code.dir() / "files/echo3/tavmo-app.json", changed);
  auto moved = s.Approve(ctx, byURL->Request.ID, root, "en");
  ASSERT_FALSE(moved);
  ASSERT_NE(AsSuperseded(moved.error()), nullptr) << moved.error().message();
  EXPECT_EQ(AsSuperseded(moved.error())->Why, "the source now serves a different manifest (sha256 " +
                                                  sha(changed).substr(0, 12) + "…, the request froze " +
                                                  sha(other).substr(0, 12) + "…)");
  EXPECT_EQ(store->ListAppPlugins(ctx).value().size(), 1u);
  EXPECT_FALSE(fs::exists(folder / "app-plugins" / "echo3"));
}

}  // namespace
}  // namespace tavmo::pluginreq
