#include "catalogue/model/json.h"

#include <gtest/gtest.h>

namespace tavmo::model {
namespace {

base::Time At(int64_t unix_seconds, int64_t nanos = 0) {
  return base::FromUnixNanos(unix_seconds * 1'000'000'000 + nanos);
}

// 2023-11-14T22:13:20Z
constexpr int64_t kT = 1'700'000'000;

TEST(RecordJSON, StorageGolden) {
  Storage s;
  s.ID = 3;
  s.UID = "st-1";
  s.Name = "photos";
  s.Driver = "local";
  s.MountPath = "/srv/photos";
  s.ConfigJSON = R"({"root": "/srv/photos", "n": 2})";
  s.SyncMode = "poll";
  s.SyncIntervalS = 900;
  s.LastSyncAt = At(kT, 500'000'000);
  s.Enabled = true;
  s.CreatedAt = At(kT);
  s.ReplicaOfID = 9;
  s.SortOrder = 2;
  EXPECT_EQ(Encode(s),
            R"({"id":3,"uid":"st-1","name":"photos","driver":"local","mount_path":"/srv/photos",)"
            R"("config":{"root":"/srv/photos","n":2},"sync_mode":"poll","sync_interval_s":900,)"
            R"("last_sync_at":"2023-11-14T22:13:20.5Z","enabled":true,"read_only":false,"rbac_enabled":false,)"
            R"("created_at":"2023-11-14T22:13:20Z","replica_of_id":9,"sort_order":2})");

  // No sort order is written as null; an empty configuration as null too.
  Storage bare;
  bare.Name = "b";
  bare.CreatedAt = At(kT);
  EXPECT_EQ(Encode(bare),
            R"({"id":0,"name":"b","driver":"","mount_path":"","config":null,"sync_mode":"",)"
            R"("sync_interval_s":0,"enabled":false,"read_only":false,"rbac_enabled":false,)"
            R"("created_at":"2023-11-14T22:13:20Z","sort_order":null})");

  auto back = Decode<Storage>(Encode(s), "storage");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->ConfigJSON, R"({"root":"/srv/photos","n":2})");
  EXPECT_EQ(back->LastSyncAt, s.LastSyncAt);
  EXPECT_EQ(back->SortOrder, std::optional<int64_t>(2));
  EXPECT_EQ(Encode(*back), Encode(s));
}

TEST(RecordJSON, NodeGolden) {
  Node n;
  n.ID = 11;
  n.StorageID = 3;
  n.ParentID = 10;
  n.Name = "a.txt";
  n.Path = "/docs/a.txt";
  n.PathHash = "0123456789abcdef0123456789abcdef";
  n.Type = "file";
  n.Size = 12;
  n.Mime = "text/plain";
  n.DBMtime = At(kT);
  n.SyncState = "synced";
  n.SeenAt = At(kT);
  n.CreatedAt = At(kT);
  n.UpdatedAt = At(kT);
  n.OwnerID = 5;
  Thumbnail th;
  th.NodeID = 11;
  th.State = "ready";
  th.Width = 64;
  n.Thumb = th;
  n.Meta = {{"star", "1"}};
  EXPECT_EQ(Encode(n),
            R"({"id":11,"storage_id":3,"parent_id":10,"name":"a.txt","path":"/docs/a.txt",)"
            R"("path_hash":"0123456789abcdef0123456789abcdef","type":"file","size":12,"mime":"text/plain",)"
            R"("db_mtime":"2023-11-14T22:13:20Z","sync_state":"synced","seen_at":"2023-11-14T22:13:20Z",)"
            R"("created_at":"2023-11-14T22:13:20Z","updated_at":"2023-11-14T22:13:20Z","owner_id":5,)"
            R"("thumb":{"node_id":11,"state":"ready","width":64},"meta":{"star":"1"}})");

  // An unavailable reason brings "unavailable" and its time along.
  n.UnavailableReason = "offline";
  n.Unavailable = true;
  n.UnavailableAt = At(kT);
  std::string j = Encode(n);
  EXPECT_NE(j.find(R"("unavailable_reason":"offline","unavailable_at":"2023-11-14T22:13:20Z","unavailable":true)"),
            std::string::npos)
      << j;
}

TEST(RecordJSON, UserNeverShowsSecrets) {
  User u;
  u.ID = 1;
  u.Email = "anna@example.com";
  u.Username = "anna";
  u.DisplayName = "Anna";
  u.PasswordHash = "$2b$10$abcdefghijklmnopqrstuuabcdefghijklmnopqrstuvwxyz01234";
  u.Role = "admin";
  u.TOTPSecret = "JBSWY3DPEHPK3PXP";
  u.TOTPPendingSecret = "PENDING";
  u.TOTPEnabled = true;
  u.TOTPRecoveryCodes = {"r1", "r2"};
  u.Locale = "en";
  u.Timezone = "UTC";
  u.CreatedAt = At(kT);
  u.UpdatedAt = At(kT);
  u.OIDCSubject = "sub";
  u.OIDCIssuer = "https://idp";
  u.SSOLinked = true;
  u.QuotaBytes = 100;
  u.UsageBytes = 40;
  u.Enabled = true;
  u.AuthSource = "local";
  u.DirectoryID = "dir-7";
  EXPECT_EQ(Encode(u),
            R"({"id":1,"email":"anna@example.com","username":"anna","display_name":"Anna","role":"admin",)"
            R"("totp_enabled":true,"locale":"en","timezone":"UTC","created_at":"2023-11-14T22:13:20Z",)"
            R"("updated_at":"2023-11-14T22:13:20Z","sso_linked":true,"quota_bytes":100,"used_bytes":40,)"
            R"("enabled":true,"auth_source":"local"})");

  // Never-fields are not read back either.
  auto u2 = Decode<User>(
      R"({"id":2,"password_hash":"x","totp_secret":"y","oidc_subject":"z","directory_id":"d","used_bytes":5})", "user");
  ASSERT_TRUE(u2) << u2.error().message();
  EXPECT_EQ(u2->ID, 2);
  EXPECT_EQ(u2->UsageBytes, 5);
  EXPECT_TRUE(u2->PasswordHash.empty());
  EXPECT_TRUE(u2->TOTPSecret.empty());
  EXPECT_TRUE(u2->OIDCSubject.empty());
  EXPECT_TRUE(u2->DirectoryID.empty());
}

TEST(RecordJSON, UserTextWithoutTreeMatchesTheTree) {
  User plain;
  User full;
  full.ID = 42;
  full.Email = "b\"o@example.com";
  full.Username = "bo";
  full.DisplayName = "B\xc3\xb6 \x01\n";
  full.PasswordHash = "hash";
  full.Role = "user";
  full.Locale = "de";
  full.AvatarURL = "/a.png";
  full.CreatedAt = At(kT);
  full.UpdatedAt = At(kT + 1);
  full.LastLoginAt = At(kT + 2, 5);
  full.ProviderID = 3;
  full.SSOLinked = true;
  full.QuotaBytes = 1;
  full.UsageBytes = -1;
  full.DisabledReason = "why";
  full.AuthSource = "ldap";
  full.AuthDirectory = "corp";
  full.AdminByGroup = true;
  for (const User* u : {&plain, &full}) {
    nlohmann::ordered_json tree;
    to_json(tree, *u);
    std::string text;
    ASSERT_TRUE(AppendJSON(text, *u));
    EXPECT_EQ(text, tree.dump());
  }
  full.DisplayName = "\xc0\xaf";
  std::string text;
  EXPECT_FALSE(AppendJSON(text, full));
}

TEST(RecordJSON, ShareGolden) {
  Share s;
  s.ID = 4;
  s.NodeID = 11;
  s.Token = "tok";
  s.PinHash = "$2b$...";
  s.HasPin = true;
  s.PinEnc = "sealed";
  s.MaxDownloads = 3;
  s.DownloadCount = 1;
  s.CreatedAt = At(kT);
  s.TenantID = 8;
  s.Kind = "download";
  s.StateJSON = "{}";
  s.PinFails = 2;
  s.LockedUntil = At(kT);
  s.State = s.StateAt(At(kT));
  EXPECT_EQ(Encode(s),
            R"({"id":4,"node_id":11,"token":"tok","has_pin":true,"pin_recoverable":false,"max_downloads":3,)"
            R"("download_count":1,"visit_count":0,"created_at":"2023-11-14T22:13:20Z","kind":"download",)"
            R"("upload_count":0,"state":"active"})");
}

TEST(RecordJSON, APITokenGolden) {
  APIToken t;
  t.ID = 6;
  t.UserID = 1;
  t.Label = "ci";
  t.TokenHash = "deadbeef";
  t.Scopes = "read,files:rw";
  t.Usernames = "";
  t.Kind = "app";
  t.Permissions = {{"files", "rw"}, {"admin", "none"}};
  t.ExpiresAt = At(kT);
  t.CreatedAt = At(kT);
  EXPECT_EQ(Encode(t),
            R"({"id":6,"user_id":1,"label":"ci","scopes":"read,files:rw","usernames":"","kind":"app",)"
            R"("permissions":{"admin":"none","files":"rw"},"expires_at":"2023-11-14T22:13:20Z",)"
            R"("created_at":"2023-11-14T22:13:20Z"})");
}

TEST(RecordJSON, SyncRunGolden) {
  SyncRun r;
  r.ID = 2;
  r.StorageID = 3;
  r.StartedAt = At(kT);
  r.FinishedAt = At(kT + 60, 1'000);
  r.CursorAfter = "c2";
  r.SeenCount = 10;
  r.Added = 1;
  r.Status = "ok";
  EXPECT_EQ(Encode(r),
            R"({"id":2,"storage_id":3,"started_at":"2023-11-14T22:13:20Z",)"
            R"("finished_at":"2023-11-14T22:14:20.000001Z","cursor_after":"c2","seen_count":10,"added":1,)"
            R"("updated":0,"deleted":0,"status":"ok"})");
  auto back = Decode<SyncRun>(Encode(r), "sync run");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->FinishedAt, r.FinishedAt);
}

TEST(RecordJSON, NullVersusEmptyLists) {
  // Lists and maps without omit-empty: null when never filled, [] or {} when
  // filled with nothing.
  PermissionRule rule;
  std::string j = Encode(rule);
  EXPECT_NE(j.find(R"("permissions":null)"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("targets":null,"effects":null,"settings":{},"conditions":{})"), std::string::npos) << j;
  rule.Permissions.emplace();
  rule.Targets.emplace();
  rule.Effects.emplace();
  j = Encode(rule);
  EXPECT_NE(j.find(R"("permissions":[])"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("targets":[],"effects":{})"), std::string::npos) << j;

  auto back = Decode<PermissionRule>(R"({"permissions":[],"targets":null})", "rule");
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->Permissions.has_value());
  EXPECT_TRUE(back->Permissions->empty());
  EXPECT_FALSE(back->Targets.has_value());

  Group g;
  EXPECT_NE(Encode(g).find(R"("role_id":null)"), std::string::npos);
}

TEST(RecordJSON, DecodeErrorsNameTheRecord) {
  auto bad = Decode<Storage>(R"({"id":"three"})", "storage");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("model: decode storage: ")) << bad.error().message();
  EXPECT_FALSE(Decode<Storage>("{", "storage"));
  EXPECT_FALSE(Decode<SyncRun>(R"({"started_at":"yesterday"})", "sync run"));
}

TEST(RecordJSON, HiddenAppPluginFieldsAndFullTemplate) {
  AppPlugin p;
  p.ID = 1;
  p.Name = "sign";
  p.ManifestJSON = R"({"secret":1})";
  p.WasmPath = "/var/lib/x.wasm";
  p.Signature = "sig";
  p.PermissionsJSON = R"(["net"])";
  std::string j = Encode(p);
  for (const char* hidden : {"manifest", "wasm", "signature", "permissions", "net", "secret"}) {
    EXPECT_EQ(j.find(hidden), std::string::npos) << hidden << " in " << j;
  }
  Template t;
  t.ID = 1;
  t.TenantID = 2;
  t.Key = "welcome";
  t.Subject = "Hi";
  t.Body = "<p>Hi</p>";
  t.TextBody = "Hi";
  t.Revision = 3;
  t.UpdatedBy = 4;
  t.UpdatedAt = At(kT);
  t.LastError = "boom";
  t.LastErrorAt = At(kT);
  EXPECT_EQ(Encode(t),
            R"({"id":1,"tenant_id":2,"key":"welcome","subject":"Hi","body":"<p>Hi</p>","text_body":"Hi",)"
            R"("revision":3,"updated_by":4,"updated_at":"2023-11-14T22:13:20Z","last_error":"boom",)"
            R"("last_error_at":"2023-11-14T22:13:20Z"})");
}

}  // namespace
}  // namespace tavmo::model
