#include <gtest/gtest.h>

#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"

namespace tavmo::model {
namespace {

const base::Time kNow = base::FromUnixSeconds(1'700'000'000);

TEST(FileRecords, ContentFingerprint) {
  Node n;
  n.Size = 12;
  EXPECT_EQ(n.ContentFingerprint(), "12:0");
  n.BackendMtime = base::FromUnixMillis(1500);
  EXPECT_EQ(n.ContentFingerprint(), "12:1500");
  n.Etag = "\"abc\"";
  EXPECT_EQ(n.ContentFingerprint(), "\"abc\"");
}

TEST(FileRecords, TransferLanded) {
  Node n;
  n.Size = 10;
  n.DBMtime = kNow;
  EXPECT_TRUE(TransferLanded(&n, 10, kNow - base::seconds(2)));
  EXPECT_FALSE(TransferLanded(&n, 10, kNow - base::seconds(2) - base::nanoseconds(1)));
  EXPECT_FALSE(TransferLanded(&n, 11, kNow));
  EXPECT_FALSE(TransferLanded(&n, 10, base::kZeroTime));
  EXPECT_FALSE(TransferLanded(nullptr, 10, kNow));
  n.BackendMtime = kNow + base::seconds(10);  // the backend time wins over the catalogue's
  EXPECT_FALSE(TransferLanded(&n, 10, kNow));
}

TEST(FileRecords, SyncModes) {
  struct Case {
    std::string mode, driver, error;
  } cases[] = {
      {"", "s3", ""},
      {"poll", "s3", ""},
      {"lazy", "local", ""},
      {"POLL", "local", R"(invalid sync_mode "POLL" (valid: poll, fsnotify, ondemand, lazy))"},
      {"lazy", "s3",
       R"(sync_mode "lazy" is only available on local storages; a "s3" storage can use "poll" or "ondemand")"},
      {"push", "local",
       R"(sync_mode "push" is not implemented: nothing in tavmo receives backend pushes, so the storage would )"
       R"(silently poll instead. Use "ondemand" and trigger POST /api/admin/storages/{id}/sync from whatever )"
       R"(writes to the backend, or "poll")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.driver);
    auto st = ValidateSyncModeFor(c.mode, c.driver);
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
  }
  EXPECT_FALSE(SyncModeImplemented("push"));
  EXPECT_TRUE(SyncModeImplemented("fsnotify"));
}

TEST(FileRecords, CatalogueFolderCatalogued) {
  CatalogueFolder f;
  f.State = "watched";
  EXPECT_FALSE(f.Catalogued());
  f.ReconciledAt = kNow;
  EXPECT_TRUE(f.Catalogued());
  f.State = "uncatalogued";
  EXPECT_FALSE(f.Catalogued());
}

TEST(AccountRecords, UserAnswers) {
  User u;
  u.DisplayName = "   ";
  u.Username = "anna";
  u.Email = "a@example.com";
  EXPECT_EQ(u.Label(), "anna");
  EXPECT_EQ(PersonLabel("", " ", ""), "");
  EXPECT_TRUE(u.HasPermission("files.delete", {"*"}));
  EXPECT_FALSE(u.HasPermission("files.delete", {}));
  EXPECT_TRUE(u.HasPermission("files.delete", {"files.read", "files.delete"}));
  u.Enabled = false;
  u.DisabledReason = "directory";
  EXPECT_TRUE(u.DisabledByDirectory());
  u.AuthSource = "ldap";
  EXPECT_EQ(u.DirectoryOwner(), "ldap");
  u.AuthDirectory = "corp";
  EXPECT_EQ(u.DirectoryOwner(), "corp");
}

TEST(AccountRecords, WatchStorage) {
  struct Case {
    std::string source, scopes;
    std::optional<int64_t> want;
  } cases[] = {
      {"watch", "read,watch:12", 12},
      {"watch", " read , watch:012 ", 12},
      {"watch", "watch:12,watch:13", std::nullopt},
      {"watch", "watch:0", std::nullopt},
      {"watch", "watch:", std::nullopt},
      {"watch", "watch:1a", std::nullopt},
      {"watch", "watch:1234567890123456789", std::nullopt},
      {"watch", "read", std::nullopt},
      {"cli", "watch:12", std::nullopt},
  };
  for (const auto& c : cases) {
    APIToken t;
    t.Source = c.source;
    t.Scopes = c.scopes;
    EXPECT_EQ(t.WatchStorage(), c.want) << c.source << " " << c.scopes;
  }
}

TEST(AccountRecords, TokenUsernamesScopesAndKind) {
  APIToken t;
  t.Kind = "app";
  t.Label = " ci ";
  EXPECT_EQ(t.DefaultUsername(), "ci");
  EXPECT_EQ(t.ResolveUsername(""), std::optional<std::string>("ci"));
  EXPECT_EQ(t.ResolveUsername("ci"), std::optional<std::string>("ci"));
  EXPECT_EQ(t.ResolveUsername("bob"), std::nullopt);

  t.Usernames = "a , b";
  EXPECT_EQ(t.UsernameList(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.DefaultUsername(), "a");
  EXPECT_EQ(t.ResolveUsername(" b "), std::optional<std::string>("b"));

  t.Scopes = "Read, write";
  EXPECT_FALSE(t.HasScope("read"));
  EXPECT_TRUE(t.HasScope("write"));
  t.Scopes = "  ";
  EXPECT_FALSE(t.HasScope(""));

  for (const char* kind : {"", "User", "app", "robot"}) {
    t.Kind = kind;
    EXPECT_TRUE(t.IsApp()) << kind;
  }
  t.Kind = " user ";
  EXPECT_FALSE(t.IsApp());
}

class FakeLevels : public TokenLevels {
 public:
  std::string LevelIn(std::string_view scopes, std::string_view key) const override {
    return std::string(key) + "@" + std::string(scopes);
  }
  std::map<std::string, std::string> LevelsIn(std::string_view scopes) const override {
    return {{"files", std::string(scopes)}};
  }
};

TEST(AccountRecords, TokenLevelsComeFromTheInjectedCatalogue) {
  FakeLevels levels;
  APIToken t;
  t.Scopes = "files:rw";
  EXPECT_EQ(t.PermLevel(levels, "files"), "files@files:rw");
  EXPECT_EQ(t.WithPermissions(levels).Permissions, (std::map<std::string, std::string>{{"files", "files:rw"}}));
}

TEST(AccountRecords, CredentialsAndThrottles) {
  S3AccessKey k;
  EXPECT_TRUE(k.Usable(kNow));
  k.ExpiresAt = kNow;
  EXPECT_FALSE(k.Usable(kNow));
  k.ExpiresAt = kNow + base::seconds(1);
  EXPECT_TRUE(k.Usable(kNow));
  k.DisabledAt = kNow;
  EXPECT_FALSE(k.Usable(kNow));

  SSHPublicKey ssh;
  EXPECT_TRUE(ssh.Usable());
  LoginThrottle lt;
  EXPECT_FALSE(lt.Locked(kNow));
  lt.LockedUntil = kNow;
  EXPECT_FALSE(lt.Locked(kNow));
  lt.LockedUntil = kNow + base::seconds(1);
  EXPECT_TRUE(lt.Locked(kNow));

  Provider p;
  p.Realm = "corp";
  EXPECT_EQ(p.LoginRealm(), "corp");
  p.IsSupertenant = true;
  EXPECT_EQ(p.LoginRealm(), "");

  Group g;
  g.DirectoryID = "cn=x";
  EXPECT_TRUE(g.Synced());
  g.DirectoryState = "removed";
  EXPECT_FALSE(g.Synced());
}

TEST(AccountRecords, LocalizedText) {
  struct Case {
    std::map<std::string, std::string> texts;
    std::string tag, want;
  } cases[] = {
      {{{"pt", "Olá"}}, "pt_BR", "Olá"},
      {{{"pt-br", "Oi"}, {"pt", "Olá"}}, "pt_BR", "Oi"},
      {{{"pt-br", "  "}, {"pt", "Olá"}}, "pt-BR", "Olá"},
      {{{"de", "Hallo"}}, "pt_BR", "Hello"},
      {{{"pt", "Olá"}}, "  ", "Hello"},
      {{}, "pt", "Hello"},
  };
  for (const auto& c : cases) EXPECT_EQ(LocalizedText("Hello", c.texts, c.tag), c.want) << c.tag;
  PermissionRule r;
  r.Name = "Editors";
  r.Names = {{"de", " Redaktion "}};
  EXPECT_EQ(r.NameFor("de-AT"), "Redaktion");
  EXPECT_EQ(r.DescriptionFor("de"), "");
}

TEST(SharingRecords, StateAt) {
  auto share = [](auto edit) {
    Share s;
    edit(s);
    return s;
  };
  struct Case {
    const char* name;
    Share s;
    const char* state;
    bool expired;
  } cases[] = {
      {"plain", share([](Share&) {}), "active", false},
      {"expiry equals now", share([](Share& s) { s.ExpiresAt = kNow; }), "active", false},
      {"past expiry", share([](Share& s) { s.ExpiresAt = kNow - base::nanoseconds(1); }), "expired", true},
      {"downloads used up", share([](Share& s) {
         s.MaxDownloads = 3;
         s.DownloadCount = 3;
         s.ExpiresAt = kNow + base::hours(1);
       }),
       "exhausted", true},
      {"revoked and used up", share([](Share& s) {
         s.MaxDownloads = 3;
         s.DownloadCount = 3;
         s.RevokedAt = kNow;
       }),
       "revoked", true},
      {"revoked only", share([](Share& s) { s.RevokedAt = kNow; }), "revoked", false},
      {"uploads used up", share([](Share& s) {
         s.Kind = "drop";
         s.MaxUploads = 2;
         s.UploadCount = 2;
       }),
       "exhausted", true},
      {"app page capped by visits", share([](Share& s) {
         s.PluginID = 4;
         s.PageID = "p";
         s.MaxDownloads = 10;
         s.DownloadCount = 50;
         s.VisitCount = 9;
       }),
       "active", false},
      {"app page visits used up", share([](Share& s) {
         s.PluginID = 4;
         s.PageID = "p";
         s.MaxDownloads = 10;
         s.VisitCount = 10;
       }),
       "exhausted", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.s.StateAt(kNow), c.state) << c.name;
    EXPECT_EQ(c.s.IsExpired(kNow), c.expired) << c.name;
  }
}

TEST(SharingRecords, DoorsAndPins) {
  Share drop;
  drop.Kind = "drop";
  Share link;
  link.Kind = "download";
  EXPECT_TRUE(drop.Opens(DropDoor));
  EXPECT_FALSE(drop.Opens(ShareDoor));
  EXPECT_TRUE(link.Opens(ShareDoor));
  EXPECT_FALSE(link.Opens(DropDoor));
  EXPECT_FALSE(link.Opens(0));
  link.LockedUntil = kNow;
  EXPECT_FALSE(link.PinLocked(kNow));
  EXPECT_TRUE(link.PinLocked(kNow - base::seconds(1)));
}

TEST(SharingRecords, NotificationTargets) {
  EXPECT_FALSE(TargetFromMeta(""));
  EXPECT_FALSE(TargetFromMeta("not json"));
  EXPECT_FALSE(TargetFromMeta(R"({"a":1})"));
  EXPECT_FALSE(TargetFromMeta(R"({"target":{"kind":"none","path":"/x"}})"));
  EXPECT_FALSE(TargetFromMeta(R"({"target":{"kind":""}})"));
  Notification n;
  n.MetaJSON = R"({"target":{"kind":"file","storage":"photos","path":"/a.jpg"}})";
  n.HydrateTarget();
  ASSERT_TRUE(n.Target);
  EXPECT_EQ(n.Target->Kind, "file");
  EXPECT_EQ(n.Target->Storage, "photos");
  EXPECT_EQ(n.Target->Path, "/a.jpg");
}

TEST(SharingRecords, MutedEventsUrgentOverridesAndWebhooks) {
  NotificationSettings s;
  s.MutedEventsRaw = R"(["", "  share.created ", "x"])";
  EXPECT_EQ(s.MutedList(), (std::vector<std::string>{"share.created", "x"}));
  EXPECT_TRUE(s.IsMuted("share.created"));
  s.MutedEventsRaw = R"({"a":1})";
  EXPECT_TRUE(s.MutedList().empty());
  s.MutedEventsRaw = R"([1, 2])";
  EXPECT_TRUE(s.MutedList().empty());

  EXPECT_EQ(s.UrgentOverrides(), std::nullopt);
  s.UrgentOverridesRaw = R"({" quota ": true, " ": false})";
  EXPECT_EQ(s.UrgentOverrides(), (std::map<std::string, bool>{{"quota", true}}));
  s.UrgentOverridesRaw = "[]";
  EXPECT_EQ(s.UrgentOverrides(), std::nullopt);

  WebhookTarget w;
  w.Events = ",, ";
  EXPECT_TRUE(w.EventList().empty());
  EXPECT_TRUE(w.MatchesEvent("anything"));
  w.Events = "a, b";
  EXPECT_TRUE(w.MatchesEvent("b"));
  EXPECT_FALSE(w.MatchesEvent("c"));
}

TEST(SharingRecords, DigestQuiet) {
  DigestFilter f;
  f.After = 10;
  f.Quiet = {"share.created"};
  Notification n;
  n.Event = "share.created";
  n.ID = 10;
  EXPECT_FALSE(f.IsQuiet(n));
  n.ID = 11;
  EXPECT_TRUE(f.IsQuiet(n));
  n.Event = "other";
  EXPECT_FALSE(f.IsQuiet(n));
}

TEST(AppRecords, LocksAndCopies) {
  AppPluginLock l;
  EXPECT_TRUE(l.Live(kNow));
  l.Until = kNow;
  EXPECT_FALSE(l.Live(kNow));
  l.Until = kNow + base::seconds(1);
  EXPECT_TRUE(l.Live(kNow));
  ReplicaInitialCopy c;
  c.Copied = 5;
  c.Present = 2;
  c.Excluded = 1;
  c.Failed = 1;
  EXPECT_EQ(c.Done(), 9);
}

}  // namespace
}  // namespace tavmo::model
