// Protocol sign-in over a real catalogue: passwords, tokens given as
// passwords, SSH keys, the credential cache and its invalidation, the
// login guard's counting and lockout, admission, S3 keys and NFS exports,
// and live sessions cut by revocation and the revalidator.
#include "protocols/protocolauth/protocolauth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "access/perm/loader.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hash.h"
#include "protocols/protocolauth/keys.h"
#include "protocols/protocolauth/live.h"
#include "signin/auth/auth.h"
#include "signin/auth/realm.h"
#include "signin/auth/user.h"
#include "catalogue/identity/identity.h"

namespace tavmo::protocolauth {
namespace {

constexpr const char* kPassword = "correct horse battery";
constexpr const char* kSecretKey = "protocolauth test key of 32 bytes";

// A directory that knows one identifier and password (any password while
// that is empty), counting its calls.
class countingDirectory final : public authsetup::Directory {
 public:
  model::User account;
  std::string identifier;
  std::string password;
  std::atomic<int> calls{0};
  base::Result<model::User> VerifyPassword(const base::Context&, std::string_view id, std::string_view pw) override {
    ++calls;
    if (id == identifier && (pw == password || (password.empty() && !pw.empty()))) return account;
    return base::Fail(auth::ErrUnauthorized);
  }
};

class ProtocolAuthTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    acl = std::make_shared<acl::Resolver>(store, perm::NewLoader(store));
    guard = std::make_shared<loginguard::Guard>();
    alice = MakeUser("alice@example.test", kPassword);
  }

  model::User MakeUser(const std::string& email, const std::string& password, const std::string& role = "user") {
    std::string hash = password.empty() ? "" : crypto::BcryptHash(password, crypto::kBcryptMinCost).value();
    auto u = store->CreateUser(ctx, email, hash, role, "en", "UTC");
    EXPECT_TRUE(u) << u.error().message();
    return u.value_or(model::User{});
  }

  std::shared_ptr<Resolver> New(std::function<void(Resolver::Config&)> edit = nullptr) {
    Resolver::Config c;
    c.Store = store;
    c.ACL = acl;
    c.CacheTTL = base::seconds(300);
    c.Guard = guard;
    c.EmailToken = "local";
    c.Secrets = secretbox::Box::New(kSecretKey).value();
    if (edit) edit(c);
    return Resolver::New(std::move(c));
  }

  model::APIToken MakeToken(const model::User& u, const std::string& secret, const std::string& scopes,
                            const std::string& source = "") {
    model::APIToken t;
    t.UserID = u.ID;
    t.Label = "t";
    t.TokenHash = crypto::Sha256Hex(secret);
    t.Scopes = scopes;
    t.Kind = "user";
    t.Source = source;
    auto made = store->CreateAPIToken(ctx, t);
    EXPECT_TRUE(made) << made.error().message();
    return made.value_or(model::APIToken{});
  }

  void EnableTOTP(const model::User& u) {
    ASSERT_TRUE(store->SetTotpPendingSecret(ctx, u.ID, "JBSWY3DPEHPK3PXP", std::nullopt));
    ASSERT_TRUE(store->ActivateTotp(ctx, u.ID));
  }

  base::Context From(std::string ip) { return WithSource(ctx, kSFTP, ip); }

  std::shared_ptr<acl::Resolver> acl;
  std::shared_ptr<loginguard::Guard> guard;
  model::User alice;
};

// Account lookups over a catalogue store.
struct protocolAuthLookup final : identity::Lookup {
  explicit protocolAuthLookup(db::Store& s) : s_(s) {}
  base::Result<model::User> GetUserByEmail(const base::Context& c, std::string_view e) override {
    return s_.GetUserByEmail(c, e);
  }
  base::Result<model::User> GetUserByUsername(const base::Context& c, std::string_view n) override {
    return s_.GetUserByUsername(c, n);
  }
  db::Store& s_;
};

bool refusedOnly(const base::Result<PrincipalPtr>& r) {
  return !r && base::Is(r.error(), ErrUnauthorized) && base::As<ThrottledError>(r.error()) == nullptr;
}

TEST_F(ProtocolAuthTest, PasswordsTokensAndKeys) {
  auto res = New();
  auto ok = res->Password(From("10.0.0.1"), "  Alice@Example.test ", kPassword);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->User()->ID, alice.ID);
  EXPECT_FALSE((*ok)->Token);
  EXPECT_TRUE((*ok)->HasScope("read"));
  base::Context inner = (*ok)->WithContext(ctx);
  ASSERT_NE(auth::UserFrom(inner), nullptr);
  EXPECT_EQ(auth::UserFrom(inner)->ID, alice.ID);

  struct {
    const char* login;
    const char* secret;
  } refusals[] = {{"", kPassword}, {"alice@example.test", ""}, {"alice@example.test", "wrong"}, {"nobody", kPassword}};
  for (const auto& c : refusals) {
    auto r = res->Any(From("10.0.0.1"), c.login, c.secret);
    EXPECT_TRUE(refusedOnly(r)) << c.login << "/" << c.secret;
  }

  // A token stands in for the password, named by its owner's login or none.
  MakeToken(alice, "tok-read", "read");
  auto tok = res->Any(From("10.0.0.1"), "alice@example.test", "tok-read");
  ASSERT_TRUE(tok);
  ASSERT_TRUE((*tok)->Token);
  EXPECT_FALSE((*tok)->HasScope("write"));
  EXPECT_TRUE(res->Token(ctx, "", "tok-read"));
  EXPECT_TRUE(refusedOnly(res->Any(From("10.0.0.1"), "bob", "tok-read")));
  EXPECT_TRUE(refusedOnly(res->Password(From("10.0.0.1"), "alice@example.test", "tok-read")));
  // Confined, watch-agent and MCP OAuth tokens never sign in by password.
  MakeToken(alice, "tok-rooted", "read,root:docs://team");
  MakeToken(alice, "tok-watch", "read", "watch");
  MakeToken(alice, "tok-mcp", "read", "mcp_oauth");
  for (const char* s : {"tok-rooted", "tok-watch", "tok-mcp"}) EXPECT_TRUE(refusedOnly(res->Token(ctx, "", s))) << s;
  auto applied = New([](Resolver::Config& c) { c.Confine = ConfineApply; })->Token(ctx, "", "tok-rooted");
  ASSERT_TRUE(applied);
  ASSERT_TRUE((*applied)->Confine);
  EXPECT_EQ((*applied)->Confine->String(), "docs://team");

  // Two-factor accounts keep their password off the protocols, not their tokens.
  EnableTOTP(alice);
  EXPECT_TRUE(refusedOnly(res->Password(From("10.0.0.2"), "alice@example.test", kPassword)));
  EXPECT_TRUE(res->Any(From("10.0.0.2"), "alice@example.test", "tok-read"));

  // SSH keys: by fingerprint, named by the login when one is given.
  model::SSHPublicKey key;
  key.UserID = alice.ID;
  key.Name = "laptop";
  key.Fingerprint = "fp-1";
  key.PublicKey = "ssh-ed25519 AAAA";
  key = store->CreateSSHPublicKey(ctx, key).value();
  auto byKey = res->PublicKey(ctx, "alice@example.test", " fp-1 ");
  ASSERT_TRUE(byKey);
  ASSERT_TRUE((*byKey)->SSHKey);
  EXPECT_TRUE(refusedOnly(res->PublicKey(ctx, "bob@example.test", "fp-1")));
  ASSERT_TRUE(store->SetSSHPublicKeyDisabled(ctx, key.ID, true));
  EXPECT_TRUE(refusedOnly(res->PublicKey(ctx, "", "fp-1")));
}

TEST_F(ProtocolAuthTest, FailuresCountAndLockLikeTheWebSignIn) {
  auto res = New();
  model::User off = MakeUser("off@example.test", kPassword);
  ASSERT_TRUE(store->SetUserEnabled(ctx, off.ID, false));
  // A right password on a blocked account is refused without counting.
  for (int i = 0; i < 6; i++) EXPECT_TRUE(refusedOnly(res->Any(From("10.1.0.1"), "off@example.test", kPassword)));

  for (int i = 0; i < 4; i++) EXPECT_TRUE(refusedOnly(res->Any(From("10.1.0.2"), "alice@example.test", "bad")));
  auto fifth = res->Any(From("10.1.0.2"), "alice@example.test", "bad");
  ASSERT_FALSE(fifth);
  const ThrottledError* t = base::As<ThrottledError>(fifth.error());
  ASSERT_NE(t, nullptr) << fifth.error().message();
  EXPECT_TRUE(base::Is(fifth.error(), ErrUnauthorized));
  EXPECT_TRUE(std::regex_match(fifth.error().message(),
                               std::regex(R"(protocolauth: too many failed attempts \(account lock, [0-9hms]+ left\))")))
      << fifth.error().message();
  // Locked: even the right password is not looked at.
  auto locked = res->Password(From("10.1.0.3"), "alice@example.test", kPassword);
  ASSERT_FALSE(locked);
  EXPECT_NE(base::As<ThrottledError>(locked.error()), nullptr);
  EXPECT_EQ(guard->Check(ctx, {"alice@example.test", "", "10.1.0.9", "web"}).Blocked, true);
}

// The file protocols count an account's failures under its own name too:
// a lock earned under the username holds for the e-mail address.
TEST_F(ProtocolAuthTest, EveryNameOfAnAccountCountsAgainstOneLock) {
  ASSERT_TRUE(store->SetUserUsername(ctx, alice.ID, "alice"));
  auto lookup = std::make_shared<protocolAuthLookup>(*store);
  guard->AccountName = [lookup](const base::Context& c, std::string_view typed) -> std::optional<std::string> {
    auto u = identity::ResolveIn(c, *lookup, nullptr, identity::Normalize(typed));
    if (!u) return std::nullopt;
    return u->Email;
  };
  auto res = New();
  for (int i = 0; i < 4; i++) EXPECT_TRUE(refusedOnly(res->Any(From("10.1.2.1"), i % 2 ? "Alice" : "alice", "bad")));
  auto fifth = res->Password(From("10.1.2.2"), "alice@example.test", "bad");
  ASSERT_FALSE(fifth);
  EXPECT_NE(base::As<ThrottledError>(fifth.error()), nullptr) << fifth.error().message();
  auto right = res->Password(From("10.1.2.3"), "alice", kPassword);
  ASSERT_FALSE(right);
  EXPECT_NE(base::As<ThrottledError>(right.error()), nullptr);
}

// Credentials verified a short while ago name their account to the guard
// without a lookup, and still meet its lock: failures under another name of
// the account lock the cached ones out too.
TEST_F(ProtocolAuthTest, CachedCredentialsNameTheirAccountAndMeetItsLock) {
  ASSERT_TRUE(store->SetUserUsername(ctx, alice.ID, "alice"));
  auto lookup = std::make_shared<protocolAuthLookup>(*store);
  auto lookups = std::make_shared<int>(0);
  guard->AccountName = [lookup, lookups](const base::Context& c,
                                         std::string_view typed) -> std::optional<std::string> {
    ++*lookups;
    auto u = identity::ResolveIn(c, *lookup, nullptr, identity::Normalize(typed));
    if (!u) return std::nullopt;
    return u->Email;
  };
  auto res = New();
  ASSERT_TRUE(res->Password(From("10.1.3.1"), "alice", kPassword));
  const int first = *lookups;
  EXPECT_GE(first, 1);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(res->Password(From("10.1.3.1"), "alice", kPassword));
  EXPECT_EQ(*lookups, first) << "a cached sign-in looked its account up for the guard again";
  for (int i = 0; i < 5; i++) (void)res->Any(From("10.1.3.2"), "alice@example.test", "bad");
  auto cached = res->Password(From("10.1.3.3"), "alice", kPassword);
  ASSERT_FALSE(cached);
  EXPECT_NE(base::As<ThrottledError>(cached.error()), nullptr) << cached.error().message();
}

TEST_F(ProtocolAuthTest, CredentialCache) {
  model::User dirUser = MakeUser("dir@example.test", "");
  auto dir = std::make_shared<countingDirectory>();
  dir->account = dirUser;
  dir->identifier = "dir@example.test";
  dir->password = "directory password";
  auto res = New([&](Resolver::Config& c) { c.Directory = dir; });

  ASSERT_TRUE(res->Password(ctx, "dir@example.test", "directory password"));
  ASSERT_TRUE(res->Password(ctx, "dir@example.test", "directory password"));
  EXPECT_EQ(dir->calls, 1) << "the second sign-in is served from the cache";
  EXPECT_TRUE(refusedOnly(res->Password(ctx, "dir@example.test", "other")));
  res->Forget();
  ASSERT_TRUE(res->Password(ctx, "dir@example.test", "directory password"));
  EXPECT_EQ(dir->calls, 3);

  // A local password changed anywhere stops the cached one at once.
  ASSERT_TRUE(res->Password(ctx, "alice@example.test", kPassword));
  ASSERT_TRUE(store->UpdateUserPassword(ctx, alice.ID, crypto::BcryptHash("new password", 4).value()));
  EXPECT_TRUE(refusedOnly(res->Password(ctx, "alice@example.test", kPassword)));
  EXPECT_TRUE(res->Password(ctx, "alice@example.test", "new password"));
  // Two-factor sign-in turned on stops it too.
  EnableTOTP(alice);
  EXPECT_TRUE(refusedOnly(res->Password(ctx, "alice@example.test", "new password")));

  // Past 4096 entries the cache starts over; without a lifetime there is none.
  dir->password.clear();
  res->Forget();
  for (int i = 0; i <= 4096; i++) {
    ASSERT_TRUE(res->Password(ctx, "dir@example.test", "pw-" + std::to_string(i)));
  }
  EXPECT_EQ(res->CachedCredentials(), 4097u);
  ASSERT_TRUE(res->Password(ctx, "dir@example.test", "one more"));
  EXPECT_EQ(res->CachedCredentials(), 1u);
  auto off = New([&](Resolver::Config& c) {
    c.Directory = dir;
    c.CacheTTL = base::Duration::zero();
  });
  ASSERT_TRUE(off->Password(ctx, "dir@example.test", "pw-1"));
  EXPECT_EQ(off->CachedCredentials(), 0u);
}

TEST_F(ProtocolAuthTest, AdmissionNeedsTheProtocolPermission) {
  auto res = New();
  model::User bob = MakeUser("bob@example.test", kPassword);
  ASSERT_TRUE(store->SetUserPermissionOverrides(ctx, bob.ID, {{"access.s3", "deny"}}, std::nullopt));
  base::CapturedLog logs;
  base::Logger before = base::DefaultLogger();
  base::SetDefaultLogger(logs.TextLogger());
  auto res2 = New();
  auto p = res2->Password(ctx, "bob@example.test", kPassword).value();
  EXPECT_TRUE(refusedOnly(res2->Admit(ctx, p, kS3)));
  EXPECT_TRUE(res2->Admit(ctx, p, kSFTP));
  EXPECT_NE(logs.Text().find("protocol login refused: account lacks the protocol permission"), std::string::npos);
  base::SetDefaultLogger(before);
  EXPECT_TRUE(refusedOnly(res->Admit(ctx, nullptr, kS3)));
  // Without a permission result every protocol is open.
  auto open = New([](Resolver::Config& c) { c.ACL = std::make_shared<acl::Resolver>(); });
  auto q = open->Password(ctx, "bob@example.test", kPassword).value();
  EXPECT_TRUE(open->Admit(ctx, q, kS3));
}

TEST_F(ProtocolAuthTest, AccessKeysAreMintedNarrowedAndLookedUp) {
  auto res = New();
  IssueRequest req;
  req.User = &alice;
  req.Label = "  backup ";
  req.Bucket = "media";
  req.Prefix = " /photos/2024/ ";
  auto k = res->Issue(ctx, req);
  ASSERT_TRUE(k) << k.error().message();
  EXPECT_TRUE(std::regex_match(k->Key.AccessKeyID, std::regex("TVM[A-Z2-7]{17}")));
  EXPECT_TRUE(std::regex_match(std::string(k->Secret.view()), std::regex("[A-Za-z0-9+/]{40}")));
  EXPECT_EQ(k->Key.Label, "backup");
  EXPECT_EQ(k->Key.Prefix, "photos/2024");
  EXPECT_NE(k->Key.SecretEnc.find("enc:v1:"), std::string::npos);

  auto found = res->AccessKey(ctx, k->Key.AccessKeyID);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Secret.view(), k->Secret.view());
  ASSERT_TRUE(found->Principal->Confine);
  EXPECT_EQ(found->Principal->Confine->String(), "media://photos/2024");
  EXPECT_TRUE(found->Principal->AccessKey);

  IssueRequest bare;
  bare.User = &alice;
  bare.Prefix = "a";
  auto noBucket = res->Issue(ctx, bare);
  ASSERT_FALSE(noBucket);
  EXPECT_TRUE(base::Is(noBucket.error(), ErrWidensScope));
  EXPECT_EQ(noBucket.error().message(), std::string(ErrWidensScope.message()) + ": a prefix needs a bucket");
  auto keyless = New([](Resolver::Config& c) { c.Secrets.reset(); });
  bare.Prefix.clear();
  EXPECT_TRUE(base::Is(keyless->Issue(ctx, bare).error(), ErrNoSecretKey));
  auto keylessLookup = keyless->AccessKey(ctx, k->Key.AccessKeyID);
  ASSERT_FALSE(keylessLookup);
  EXPECT_TRUE(base::Is(keylessLookup.error(), ErrUnauthorized));

  // Through a confined, expiring token: its root and expiry are the ceiling.
  model::APIToken rooted = MakeToken(alice, "tok-root", "read,root:docs://team");
  // Whole seconds, as the catalogue keeps times.
  base::Time now = base::FromUnixSeconds(base::UnixSeconds(base::Now()));
  base::Time tomorrow = now + base::hours(24);
  rooted.ExpiresAt = tomorrow;
  IssueRequest viaToken;
  viaToken.User = &alice;
  viaToken.Token = &rooted;
  viaToken.ExpiresAt = now + base::hours(24 * 365);
  auto inherited = res->Issue(ctx, viaToken);
  ASSERT_TRUE(inherited) << inherited.error().message();
  EXPECT_EQ(inherited->Key.Bucket, "docs");
  EXPECT_EQ(inherited->Key.Prefix, "team");
  EXPECT_EQ(inherited->Key.ExpiresAt, tomorrow);
  viaToken.ExpiresAt = now + base::hours(1);
  EXPECT_EQ(res->Issue(ctx, viaToken)->Key.ExpiresAt, viaToken.ExpiresAt);
  for (auto [bucket, prefix] : {std::pair{"docs", "team/sub"}, std::pair{"docs", "other"}, std::pair{"media", ""}}) {
    viaToken.Bucket = bucket;
    viaToken.Prefix = prefix;
    auto r = res->Issue(ctx, viaToken);
    EXPECT_EQ(!r, std::string(prefix) != "team/sub") << bucket << "://" << prefix;
    if (!r) {
      EXPECT_TRUE(base::Is(r.error(), ErrWidensScope));
    }
  }

  // Disabled, expired, and keys whose token went are refused.
  auto lookup = [&](const model::S3AccessKey& key) { return res->AccessKey(ctx, key.AccessKeyID).has_value(); };
  EXPECT_TRUE(lookup(inherited->Key));
  ASSERT_TRUE(store->DeleteAPIToken(ctx, rooted.ID));
  EXPECT_FALSE(lookup(inherited->Key));
  ASSERT_TRUE(store->SetS3AccessKeyDisabled(ctx, k->Key.ID, true));
  EXPECT_FALSE(lookup(k->Key));
  req.ExpiresAt = base::Now() - base::seconds(1);
  auto expired = res->Issue(ctx, req);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(lookup(expired->Key));
  EXPECT_FALSE(res->AccessKey(ctx, "  "));
}

TEST_F(ProtocolAuthTest, ExportsByPathAndNetwork) {
  model::Storage media;
  media.Name = "media";
  media.Driver = "local";
  media.MountPath = "/media";
  media.SyncMode = "poll";
  media.ConfigJSON = R"({"path":"/srv/media"})";
  media.Enabled = true;
  ASSERT_TRUE(store->CreateStorage(ctx, media));
  auto res = New([](Resolver::Config& c) {
    c.Secrets.reset();
    c.FolderExists = [](const base::Context&, const model::Storage& st, std::string_view folder) -> base::Result<bool> {
      if (folder == "broken") return base::Fail("the storage did not answer");
      return st.Name == "media" && (folder == "films" || folder == "films/old");
    };
  });
  IssueExportRequest req;
  req.User = &alice;
  req.Label = "nas";
  req.Storage = "media";
  req.Prefix = "/films/";
  req.AllowCIDRs = " 10.0.0.0/8, ,192.168.1.5 ";
  auto e = res->IssueExport(ctx, req);
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_TRUE(std::regex_match(e->Path, std::regex("/x/[0-9a-f]{64}")));
  std::string secret = e->Path.substr(3);
  EXPECT_EQ(e->Export.TokenHash, HashExportSecret(secret));
  EXPECT_EQ(e->Export.AllowCIDRs, "10.0.0.0/8, ,192.168.1.5");

  struct {
    std::string path;
    std::string ip;
    bool ok;
  } cases[] = {
      {e->Path, "10.1.2.3", true},         {"/x/" + secret + "/", "192.168.1.5", true},
      {secret, "::ffff:10.9.9.9", true},   {e->Path, "192.168.1.6", false},
      {e->Path, "", false},                {e->Path + "/more", "10.1.2.3", false},
      {"/x/", "10.1.2.3", false},
  };
  for (const auto& c : cases) {
    auto got = res->Export(ctx, c.path, c.ip);
    EXPECT_EQ(got.has_value(), c.ok) << c.path << " from " << c.ip;
    if (got) {
      EXPECT_EQ(got->Export.ID, e->Export.ID);
      EXPECT_EQ(got->Principal->Confine->String(), "media://films");
    }
  }

  req.AllowCIDRs = "10.0.0.300";
  auto bad = res->IssueExport(ctx, req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "protocolauth: \"10.0.0.300\" is not an address or a CIDR");
  req.AllowCIDRs.clear();

  // Exports that could never be used are refused with their reason.
  struct {
    std::string storage, prefix;
    std::optional<base::Time> expires;
    std::string why;
  } unusable[] = {
      {"nowhere", "", std::nullopt, "protocolauth: no storage is named \"nowhere\""},
      {"media", "missing", std::nullopt, "protocolauth: the storage \"media\" has no folder \"missing\""},
      {"media", "../..", std::nullopt, "protocolauth: the prefix \"../..\" holds an empty, \".\" or \"..\" segment"},
      {"media", "films/../..", std::nullopt,
       "protocolauth: the prefix \"films/../..\" holds an empty, \".\" or \"..\" segment"},
      {"media", "films//old", std::nullopt,
       "protocolauth: the prefix \"films//old\" holds an empty, \".\" or \"..\" segment"},
      {"media", "films", base::Now() - base::seconds(60), "protocolauth: the expiry lies in the past"},
  };
  for (const auto& c : unusable) {
    req.Storage = c.storage;
    req.Prefix = c.prefix;
    req.ExpiresAt = c.expires;
    auto got = res->IssueExport(ctx, req);
    ASSERT_FALSE(got) << c.why;
    EXPECT_TRUE(base::Is(got.error(), ErrUnusableExport)) << c.why;
    EXPECT_EQ(got.error().message(), c.why);
  }
  req.ExpiresAt.reset();
  req.Prefix = "broken";
  auto unchecked = res->IssueExport(ctx, req);
  ASSERT_FALSE(unchecked);
  EXPECT_FALSE(base::Is(unchecked.error(), ErrUnusableExport)) << "a storage that fails is not a missing folder";
  req.Prefix = "/films/old/";
  EXPECT_TRUE(res->IssueExport(ctx, req)) << "a folder that is there";
  auto noCheck = New([](Resolver::Config& c) { c.Secrets.reset(); });
  EXPECT_TRUE(base::Is(noCheck->IssueExport(ctx, req).error(), ErrUnusableExport));

  req.Prefix = "/films/";
  req.Storage.clear();
  EXPECT_TRUE(base::Is(res->IssueExport(ctx, req).error(), ErrWidensScope));
  req.Prefix.clear();
  auto open = res->IssueExport(ctx, req);
  ASSERT_TRUE(open);
  EXPECT_TRUE(res->Export(ctx, open->Path, "203.0.113.7"));
  EXPECT_FALSE(res->Export(ctx, open->Path, "203.0.113.7")->Principal->Confine);
}

TEST_F(ProtocolAuthTest, LiveSessionsAreCutByRevocationAndTheRevalidator) {
  base::CapturedLog logs;
  base::Logger before = base::DefaultLogger();
  base::SetDefaultLogger(logs.TextLogger());
  auto res = New();
  EXPECT_EQ(res->Enter(nullptr, "sftp", "x", "y", nullptr), nullptr);

  model::SSHPublicKey key;
  key.UserID = alice.ID;
  key.Fingerprint = "fp-live";
  key.PublicKey = "ssh-ed25519 AAAA";
  key = store->CreateSSHPublicKey(ctx, key).value();
  MakeToken(alice, "tok-live", "read,write");

  std::atomic<int> closed{0};
  auto closer = [&] { ++closed; };
  auto byPassword = res->Enter(res->Password(ctx, "alice@example.test", kPassword).value(), "sftp", "10.0.0.1:1",
                               "alice", closer);
  auto byKey = res->Enter(res->PublicKey(ctx, "", "fp-live").value(), "sftp", "10.0.0.2:1", "alice", closer);
  auto byToken = res->Enter(res->Token(ctx, "", "tok-live").value(), "ftps", "10.0.0.3:1", "alice", closer);
  ASSERT_TRUE(byPassword && byKey && byToken);
  EXPECT_EQ(res->Live().size(), 3u);

  EXPECT_EQ(res->Kick(static_cast<CredKind>(9), alice.ID), 0);
  EXPECT_EQ(res->Kick(CredAccessKey, key.ID), 0);
  EXPECT_EQ(res->Kick(CredSSHKey, key.ID), 1);
  EXPECT_EQ(res->Kick(CredSSHKey, key.ID), 1);
  EXPECT_TRUE(byKey->Revoked());
  byKey->Leave();
  byKey->Leave();
  EXPECT_EQ(res->Live().size(), 2u);

  // Two-factor sign-in turned on ends password sessions only; an edited
  // token ends the sessions signed in through it.
  EXPECT_EQ(res->Sweep(ctx), 0);
  EnableTOTP(alice);
  auto tok = store->GetAPITokenByHash(ctx, crypto::Sha256Hex("tok-live")).value();
  ASSERT_TRUE(store->UpdateAPITokenScopes(ctx, tok.ID, "read"));
  EXPECT_EQ(res->Sweep(ctx), 2);
  EXPECT_TRUE(byPassword->Revoked());
  EXPECT_TRUE(byToken->Revoked());

  // A password change ends the password sessions of the account.
  model::User bob = MakeUser("bob@example.test", kPassword);
  auto bobs = res->Enter(res->Password(ctx, "bob@example.test", kPassword).value(), "nfs", "n", "bob", nullptr);
  EXPECT_EQ(res->Sweep(ctx), 0);
  ASSERT_TRUE(store->UpdateUserPassword(ctx, bob.ID, crypto::BcryptHash("changed", 4).value()));
  EXPECT_EQ(res->Sweep(ctx), 1);
  EXPECT_TRUE(bobs->Revoked());

  // Kicking the account forgets its cached password as well.
  auto again = res->Enter(res->Password(ctx, "bob@example.test", "changed").value(), "nfs", "n", "bob", nullptr);
  EXPECT_GT(res->CachedCredentials(), 0u);
  EXPECT_EQ(res->Kick(CredUser, bob.ID), 2);
  EXPECT_EQ(res->CachedCredentials(), 0u);
  EXPECT_TRUE(again->Revoked());

  for (auto* s : {byPassword.get(), byToken.get(), bobs.get(), again.get()}) s->Leave();
  EXPECT_TRUE(res->Live().empty());
  res.reset();  // waits for the closers
  EXPECT_EQ(closed, 3);
  base::SetDefaultLogger(before);
  size_t revoked = 0;
  for (const auto& line : logs.Lines()) revoked += line.find("protocolauth: live session revoked") != std::string::npos;
  EXPECT_EQ(revoked, 5u);
}

TEST_F(ProtocolAuthTest, SignInRealmsInMultiTenantMode) {
  model::Provider acme;
  acme.Slug = acme.Name = acme.Realm = "acme";
  acme.Enabled = true;
  acme = store->CreateProvider(ctx, acme).value();
  model::User carol = MakeUser("carol@acme.test", kPassword);
  ASSERT_TRUE(store->SetUserProvider(ctx, carol.ID, acme.ID, ""));
  ASSERT_TRUE(store->SetUserUsername(ctx, carol.ID, "carol"));
  auto res = New([](Resolver::Config& c) { c.MultiTenant = true; });

  auto in = res->Password(From("10.2.0.1"), "acme/carol", kPassword);
  ASSERT_TRUE(in) << in.error().message();
  ASSERT_TRUE((*in)->Scope);
  EXPECT_EQ((*in)->Scope->Slug, "acme");
  // The bare name outside the realm is another key and another tenant.
  EXPECT_TRUE(refusedOnly(res->Password(From("10.2.0.1"), "carol", kPassword)));
  // A realm no tenant has counts as a failed attempt.
  for (int i = 0; i < 4; i++) EXPECT_TRUE(refusedOnly(res->Password(From("10.2.0.2"), "nope/carol", kPassword)));
  auto locked = res->Password(From("10.2.0.2"), "nope/carol", kPassword);
  ASSERT_FALSE(locked);
  EXPECT_NE(base::As<ThrottledError>(locked.error()), nullptr);
}

}  // namespace
}  // namespace tavmo::protocolauth
