#include "backends/storage/registry.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backends/storage/guards.h"
#include "backends/storage/secrets.h"

namespace tavmo::storage {
namespace {

using nlohmann::json;

// A flat object store: keys are paths, folders exist where keys continue.
class Flat : public Driver {
 public:
  std::map<std::string, Object> objects;  // by path
  std::map<std::string, std::vector<Object>> lists;
  base::Error statErr = base::Error("");
  bool failStat = false;
  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const Config&) override { return base::Ok(); }
  base::Result<std::vector<Object>> List(const base::Context&, std::string_view p) override {
    auto it = lists.find(std::string(p));
    if (it == lists.end()) return std::vector<Object>{};
    return it->second;
  }
  std::string Name() const override { return "flat"; }
  base::Result<Reader> Read(const base::Context&, std::string_view) override { return base::Fail(ErrNotFound); }
  base::Result<Object> Stat(const base::Context&, std::string_view p) override {
    if (failStat) return base::Fail(statErr);
    auto it = objects.find(std::string(p));
    if (it == objects.end()) return base::Fail(ErrNotFound);
    return it->second;
  }
};

Object obj(std::string path, std::string_view kind, int64_t size = 0) {
  Object o;
  o.Name = path.substr(path.rfind('/') + 1);
  o.Path = std::move(path);
  o.Kind = std::string(kind);
  o.Size = size;
  return o;
}

class Plain : public Flat, public Watcher {
 public:
  base::Result<std::shared_ptr<EventQueue>> Subscribe(const base::Context&) override {
    return base::Fail(ErrUnsupported);
  }
};

TEST(Registry, RegisterGetUnregister) {
  Register("zz-test", [] { return std::make_shared<Flat>(); });
  EXPECT_DEATH(Register("zz-test", [] { return std::make_shared<Flat>(); }),
               "storage: duplicate driver registration: zz-test");
  auto d = Get("zz-test");
  ASSERT_TRUE(d);
  EXPECT_NE(d->get(), Get("zz-test")->get());  // a fresh instance each time
  auto names = Names();
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  Unregister("zz-test");
  Unregister("zz-test");  // absent: no error
  auto gone = Get("zz-test");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "storage: unknown driver \"zz-test\"");
  Register("zz-test", [] { return std::make_shared<Flat>(); });
  Unregister("zz-test");
}

TEST(Registry, DescriptorChecks) {
  Descriptor d;
  d.Driver = "dup";
  Field a, b;
  a.Key = "host";
  b.Key = "server";
  b.Aliases = {"host"};
  d.Fields = {a, b};
  auto st = CheckDescriptor(d);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "storage: dup: config key \"host\" declared twice (host, server)");
  EXPECT_DEATH(RegisterDescriptor(d), "declared twice");

  Descriptor empty;
  EXPECT_EQ(CheckDescriptor(empty).error().message(), "storage: descriptor with empty driver name");
  Descriptor blankKey;
  blankKey.Driver = "x";
  blankKey.Fields = {Field{}};
  EXPECT_EQ(CheckDescriptor(blankKey).error().message(), "storage: x: descriptor field with empty key");
}

TEST(Registry, DescriptorsListing) {
  Descriptor lone;
  lone.Driver = "zz-nofactory";
  lone.Capabilities.Read = true;
  RegisterDescriptor(lone);
  EXPECT_DEATH(RegisterDescriptor(lone), "storage: duplicate descriptor registration: zz-nofactory");
  Descriptor plain;
  plain.Driver = "zz-plain";
  RegisterDescriptor(plain);
  Register("zz-plain", [] { return std::make_shared<Flat>(); });
  Descriptor watching;
  watching.Driver = "zz-watch";
  RegisterDescriptor(watching);
  Register("zz-watch", [] { return std::make_shared<Plain>(); });

  auto all = Descriptors();
  ASSERT_TRUE(std::is_sorted(all.begin(), all.end(),
                             [](const Descriptor& x, const Descriptor& y) { return x.Driver < y.Driver; }));
  std::map<std::string, Descriptor> by;
  for (auto& d : all) by[d.Driver] = d;
  EXPECT_TRUE(by["zz-nofactory"].Capabilities.Read);
  EXPECT_FALSE(by["zz-nofactory"].WatchAgent);
  ASSERT_EQ(by["zz-nofactory"].ScanFields.size(), 1u);
  EXPECT_EQ(by["zz-nofactory"].ScanFields[0].Key, "scan_exclude");
  EXPECT_TRUE(by["zz-plain"].WatchAgent);
  EXPECT_FALSE(by["zz-watch"].WatchAgent);
  EXPECT_TRUE(by["zz-watch"].Capabilities.Watch);

  nlohmann::ordered_json j = by["zz-plain"];
  EXPECT_EQ(j["watch_agent"], true);
  EXPECT_EQ(j["scan_fields"][0]["placeholder"], ".*\ndownloads/incomplete/**\n*.tmp");
  EXPECT_FALSE(j.contains("lazy_fields"));

  for (const char* n : {"zz-nofactory", "zz-plain", "zz-watch"}) {
    UnregisterDescriptor(n);
    Unregister(n);
  }
  EXPECT_FALSE(DescriptorFor("zz-plain"));
}

TEST(Registry, DescriptorMethods) {
  Descriptor d;
  d.Driver = "m";
  Field host, pass, port;
  host.Key = "host";
  host.Required = true;
  host.Aliases = {"server"};
  pass.Key = "password";
  pass.Required = true;
  port.Key = "port";
  port.Required = true;
  port.Default = 22;
  port.Root = true;
  d.Fields = {host, pass, port};
  EXPECT_EQ(d.Keys(), (std::vector<std::string>{"host", "password", "port", "server"}));
  EXPECT_FALSE(d.Field("server"));
  EXPECT_EQ(d.RootField()->Key, "port");
  EXPECT_EQ(d.MissingRequired(json{{"server", "h"}, {"password", " "}}), (std::vector<std::string>{"password"}));
}

TEST(Registry, ConfigValues) {
  json cfg{{"path", "   "}, {"root", "/srv/files"}, {"n", nullptr}, {"num", 3.9}};
  EXPECT_EQ(ConfigString(cfg, "path", {"root"}), "/srv/files");
  EXPECT_EQ(ConfigString(json{{"path", nullptr}, {"root", "/r"}}, "path", {"root"}), "/r");
  EXPECT_EQ(ConfigLookup(cfg, "n"), nullptr);
  EXPECT_EQ(ConfigString(cfg, "num"), "");
  EXPECT_EQ(ConfigInt(json("42 ")), 42);
  EXPECT_EQ(ConfigInt(json(3.9)), 3);
  EXPECT_EQ(ConfigInt(json(7)), 7);
  EXPECT_FALSE(ConfigInt(json(true)));
  EXPECT_FALSE(ConfigInt(json("x1")));
}

TEST(Registry, ValidateLazyConfig) {
  struct Case {
    json cfg;
    std::string want;  // empty: passes
  } cases[] = {
      {json::object(), ""},
      {json{{"lazy_max_watches", 0}}, "lazy_max_watches must be between 1 and 1000000"},
      {json{{"lazy_watch_ttl", 15.5}}, "lazy_watch_ttl must be a whole number"},
      {json{{"lazy_watch_ttl", 15.0}}, ""},
      {json{{"lazy_watch_ttl", "012"}}, "lazy_watch_ttl must be a whole number"},
      {json{{"lazy_watch_ttl", "+5"}}, "lazy_watch_ttl must be a whole number"},
      {json{{"lazy_watch_ttl", " 30 "}}, ""},
      {json{{"lazy_watch_ttl", 10081}}, "lazy_watch_ttl must be between 1 and 10080"},
      {json{{"lazy_fill", "never"}}, "lazy_fill must be one of background, on_open"},
      {json{{"lazy_fill", 1}}, "lazy_fill must be one of background, on_open"},
      {json{{"lazy_fill", "on_open"}, {"lazy_max_watches", nullptr}}, ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateLazyConfig(c.cfg);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.cfg.dump() << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.cfg.dump();
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  auto lazy = LazyFields();
  ASSERT_EQ(lazy.size(), 3u);
  EXPECT_EQ(lazy[1].I18nKey, "storages.fields.lazyMaxWatches");
  EXPECT_EQ(lazy[2].HelpI18nKey, "storages.fieldHelp.lazyWatchTTL");
  EXPECT_EQ(*lazy[2].Default, 60);
}

TEST(Registry, ValidateNonRootPath) {
  Descriptor d;
  d.Driver = "zz-rooted";
  Field p;
  p.Key = "path";
  p.Root = true;
  p.Aliases = {"root"};
  d.Fields = {p};
  RegisterDescriptor(d);
  struct Case {
    std::string driver;
    json cfg;
    bool ok;
  } cases[] = {
      {"zz-rooted", json{{"path", "/"}}, false},
      {"zz-rooted", json{{"path", " / "}}, false},
      {"zz-rooted", json{{"path", "/data"}}, true},
      {"zz-rooted", json{{"root", "/data"}}, true},
      {"zz-undescribed", json{{"other", "/x"}}, false},
      {"zz-undescribed", json{{"remote_path", "/x"}}, true},
      {"s3", json{{"prefix", "p"}}, true},
      {"s3", json{{"root", "p"}}, false},
      {"sftp", json{{"root", ""}, {"remote_path", "/srv"}}, true},
      {"local", json{{"path", 5}, {"root", "/"}}, false},
  };
  for (const auto& c : cases) {
    auto st = ValidateNonRootPath(c.driver, c.cfg);
    EXPECT_EQ(bool(st), c.ok) << c.driver << " " << c.cfg.dump();
    if (!st) {
      EXPECT_TRUE(base::Is(st.error(), ErrRootPathForbidden));
    }
  }
  UnregisterDescriptor("zz-rooted");
}

TEST(Guards, KindGuards) {
  base::Context ctx;
  Flat f;
  f.objects["dir"] = obj("dir", KindDir);
  f.objects["file"] = obj("file", KindFile);
  f.objects["broken"] = obj("broken", KindSymlink);
  auto st = EnsureFileTarget(ctx, &f, "dir");
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrKindMismatch));
  EXPECT_TRUE(st.error().message().ends_with("\"dir\" already exists as a folder"));
  EXPECT_TRUE(EnsureFileTarget(ctx, &f, "file"));
  EXPECT_TRUE(EnsureFileTarget(ctx, &f, "none"));
  EXPECT_TRUE(EnsureFileTarget(ctx, nullptr, "dir"));
  auto ds = EnsureDirTarget(ctx, &f, "broken");
  ASSERT_FALSE(ds);
  EXPECT_TRUE(ds.error().message().ends_with("\"broken\" already exists as a file"));
  EXPECT_TRUE(EnsureDirTarget(ctx, &f, "dir"));

  f.failStat = true;
  f.statErr = base::Error("flat: timeout");
  EXPECT_TRUE(EnsureFileTarget(ctx, &f, "dir"));  // doubt allows
  f.statErr = base::Error("flat: permission denied");
  EXPECT_TRUE(Exists(ctx, f, "anything"));  // doubt is not absence
  f.failStat = false;
  EXPECT_FALSE(Exists(ctx, f, "none"));
}

TEST(Guards, Landed) {
  base::Context ctx;
  Flat f;
  Object ten = obj("a", KindFile, 10);
  ten.Etag = "e1";
  f.objects["a"] = ten;
  f.objects["d"] = obj("d", KindDir, 4096);
  auto before = base::Now();
  auto l = Landed(ctx, &f, "a", 99);
  EXPECT_EQ(l.Size, 10);
  EXPECT_EQ(l.Etag, "e1");
  EXPECT_GE(l.Mtime, before);
  auto d = Landed(ctx, &f, "d", 7);
  EXPECT_EQ(d.Size, 7);
  EXPECT_EQ(d.Etag, "");
  EXPECT_EQ(Landed(ctx, nullptr, "a", 3).Size, 3);
}

TEST(Guards, StillFreeAndStillAsSeen) {
  base::Context ctx;
  Flat f;
  // A backend that does not tell case apart finds the source under the
  // destination's name.
  f.objects["report.TXT"] = obj("Report.txt", KindFile, 5);
  EXPECT_TRUE(StillFree(ctx, f, "report.TXT", "Report.txt"));
  f.objects["report.TXT"] = obj("other.txt", KindFile, 5);
  auto taken = StillFree(ctx, f, "report.TXT", "Report.txt");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(IsDestinationTaken(taken.error()));
  EXPECT_TRUE(base::Is(taken.error(), ErrExist));
  EXPECT_TRUE(StillFree(ctx, f, "free", ""));

  Object seen = obj("x", KindFile, 5);
  seen.Etag = "a";
  seen.Mtime = base::FromUnixSeconds(100);
  Object now = seen;
  f.objects["x"] = now;
  EXPECT_TRUE(StillAsSeen(ctx, f, "x", seen));
  f.objects["x"].Etag = "b";
  EXPECT_TRUE(base::Is(StillAsSeen(ctx, f, "x", seen).error(), ErrChangedMeanwhile));
  f.objects["x"] = now;
  Object noTime = seen;
  noTime.Mtime = base::Time{};
  EXPECT_TRUE(StillAsSeen(ctx, f, "x", noTime));
  f.objects["x"].Mtime = base::FromUnixSeconds(101);
  EXPECT_FALSE(StillAsSeen(ctx, f, "x", seen));
  f.objects["d"] = obj("d", KindDir, 1);
  EXPECT_TRUE(StillAsSeen(ctx, f, "d", obj("d", KindDir, 99)));
  EXPECT_TRUE(base::Is(StillAsSeen(ctx, f, "gone", seen).error(), ErrChangedMeanwhile));
  f.failStat = true;
  f.statErr = base::Error("flat: offline");
  EXPECT_EQ(StillAsSeen(ctx, f, "x", seen).error().message(), "flat: offline");
}

TEST(Guards, ScanKindCollisions) {
  base::Context ctx;
  Flat f;
  f.lists[""] = {obj("a", KindDir)};
  f.lists["a"] = {obj("a/x", KindFile), obj("a/x", KindDir), obj("a/l", KindDir)};
  f.lists["a"][2].Metadata["link_target"] = "/srv/loop";
  f.lists["a/l"] = {obj("a/l/m", KindDir)};
  f.lists["a/l"][0].Metadata["link_target"] = "/srv/loop";  // the same target again: not walked
  f.lists["a/l/m"] = {obj("a/l/m/q", KindFile), obj("a/l/m/q", KindSymlink), obj("a/l/m/q", KindDir)};
  auto got = ScanKindCollisions(ctx, &f, "");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Path, "a/x");
  EXPECT_EQ((*got)[0].Dir, "a");

  // 70 nested folders: depth 64 and below are not visited.
  Flat deep;
  std::string p;
  for (int i = 0; i < 70; ++i) {
    std::string child = p.empty() ? "d" : p + "/d";
    deep.lists[p] = {obj(child, KindDir), obj(child + "f", KindFile)};
    deep.lists[p][1].Name = "d";  // a file of the same name at every depth
    p = child;
  }
  auto deepGot = ScanKindCollisions(ctx, &deep, "");
  ASSERT_TRUE(deepGot);
  EXPECT_EQ(deepGot->size(), 64u);

  auto [cctx, cancel] = base::WithCancel(ctx);
  cancel();
  std::vector<Collision> partial;
  auto stopped = ScanKindCollisions(cctx, &f, "", &partial);
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(base::Is(stopped.error(), base::kErrCanceled));
  EXPECT_TRUE(ScanKindCollisions(ctx, nullptr, "")->empty());
}

TEST(Secrets, MaskAndWordRules) {
  EXPECT_EQ(MaskSecrets("sftp", R"({"host":"h","password":"pw","private_key":""})"),
            R"({"host":"h","password":"***","private_key":""})");
  EXPECT_EQ(MaskSecrets("x", "not json"), "not json");
  EXPECT_EQ(MaskSecrets("x", R"({"host":"h"})"), R"({"host":"h"})");
  EXPECT_EQ(MaskSecrets("x", R"({"api_key":7,"token":null})"), R"({"api_key":"***","token":null})");
  EXPECT_TRUE(IsSecretField("anything", "db_password"));
  EXPECT_TRUE(IsSecretField("anything", " Secret_Access_Key "));
  EXPECT_FALSE(IsSecretField("anything", "passwordless"));
  EXPECT_FALSE(IsSecretField("anything", ""));

  Descriptor d;
  d.Driver = "zz-secret";
  Field f;
  f.Key = "conn";
  f.Secret = true;
  f.Aliases = {"dsn"};
  d.Fields = {f};
  RegisterDescriptor(d);
  EXPECT_TRUE(IsSecretField("zz-secret", "CONN"));
  EXPECT_TRUE(IsSecretField("zz-secret", "Dsn"));
  EXPECT_FALSE(IsSecretField("other", "dsn"));
  UnregisterDescriptor("zz-secret");
}

TEST(Secrets, KeepSecrets) {
  const std::string saved =
      R"({"bucket":"b","endpoint":"https://s3.example.test","secret_key":"S","tls":true,"insecure_skip_tls_verify":false})";
  struct Case {
    std::string name, next, want, err;
  } cases[] = {
      {"unchanged endpoint keeps the secret",
       R"({"bucket":"b","endpoint":"https://S3.example.test/","secret_key":"***","tls":true})",
       R"({"bucket":"b","endpoint":"https://S3.example.test/","secret_key":"S","tls":true})", ""},
      {"endpoint changed",
       R"({"bucket":"b","endpoint":"https://evil.test","secret_key":"***","tls":true})", "",
       "the address changed: type secret_key again (a saved credential is only sent where it was saved)"},
      {"port changed", R"({"bucket":"b","endpoint":"https://s3.example.test","port":8443,"secret_key":"***","tls":true})",
       "", "the address changed: type secret_key again (a saved credential is only sent where it was saved)"},
      {"certificate check off",
       R"({"bucket":"b","endpoint":"https://s3.example.test","secret_key":"***","tls":true,"insecure_skip_tls_verify":true})",
       "",
       "the certificate check is being turned off: type secret_key again (a saved credential does not go to a "
       "server that is no longer checked)"},
      {"tls off", R"({"bucket":"b","endpoint":"https://s3.example.test","secret_key":"***","tls":false})", "",
       "the connection's protection is being weakened (tls): type secret_key again (a saved credential does not go "
       "over a connection less protected than it was saved for, or one that trusts another server)"},
      {"secret typed again", R"({"endpoint":"https://evil.test","secret_key":"new"})",
       R"({"endpoint":"https://evil.test","secret_key":"new"})", ""},
  };
  for (const auto& c : cases) {
    auto got = KeepSecrets("s3", c.next, "s3", saved);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(json::parse(*got), json::parse(c.want)) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.err) << c.name;
      EXPECT_TRUE(base::Is(got.error(), ErrSecretAddress));
      ASSERT_NE(base::As<SecretAddressError>(got.error()), nullptr);
      EXPECT_EQ(base::As<SecretAddressError>(got.error())->Field, "secret_key");
    }
  }

  // The saved configuration lacks the credential: the mask is dropped.
  auto dropped = KeepSecrets("s3", R"({"endpoint":"e","password":"***"})", "s3", R"({"endpoint":"e"})");
  EXPECT_EQ(*dropped, R"({"endpoint":"e"})");
  // Another driver at the same host and port.
  auto moved = KeepSecrets("ftp", R"({"host":"h","port":21,"password":"***"})", "sftp",
                           R"({"host":"h","port":21,"password":"p"})");
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().message().starts_with("the address changed: type password again"));
  EXPECT_EQ(*KeepSecrets("s3", "garbage", "s3", saved), "garbage");
}

TEST(Secrets, SecretMovedRules) {
  auto allowed = [](json next, json saved) { return bool(SecretMoved({"client_secret"}, next, saved)); };
  EXPECT_TRUE(allowed(json{{"issuer", "https://id"}, {"redirect_url", "https://new/cb"}},
                      json{{"issuer", "https://id"}, {"redirect_url", "https://old/cb"}}));
  EXPECT_TRUE(allowed(json{{"url", "ldaps://dir"}, {"start_tls", false}}, json{{"url", "ldaps://dir"}, {"start_tls", true}}));
  EXPECT_FALSE(allowed(json{{"url", "ldap://dir"}, {"start_tls", false}}, json{{"url", "ldap://dir"}, {"start_tls", true}}));
  EXPECT_FALSE(allowed(json{{"host", "h"}, {"known_hosts", "k2"}}, json{{"host", "h"}, {"known_hosts", "k1"}}));
  EXPECT_FALSE(allowed(json{{"host", "h"}, {"insecure_skip_host_key", true}}, json{{"host", "h"}}));
  EXPECT_TRUE(SecretMoved({}, json{{"host", "a"}}, json{{"host", "b"}}));
}

}  // namespace
}  // namespace tavmo::storage
