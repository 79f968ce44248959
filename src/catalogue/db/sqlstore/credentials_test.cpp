// API tokens and the protocol credentials: create, find by digest or key,
// touch, switch off, owner-checked deletes and what goes with a token.
#include <gtest/gtest.h>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/access_fixture.h"
#include "catalogue/db/sealed_secrets.h"

namespace tavmo::db::sqlstore {
namespace {

class CredentialsTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    anna = MakeUser("anna@x.test");
    ben = MakeUser("ben@x.test");
  }
  model::APIToken MakeToken(int64_t user, std::string hash, std::string kind = "app") {
    model::APIToken t;
    t.UserID = user;
    t.Label = "cli";
    t.TokenHash = std::move(hash);
    t.Scopes = "read,write";
    t.Kind = std::move(kind);
    t.Source = "settings";
    auto r = store->CreateAPIToken(ctx, t);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(model::APIToken{});
  }
  static model::SSHPublicKey Laptop(int64_t user) {
    model::SSHPublicKey s;
    s.UserID = user;
    s.Name = "laptop";
    s.Fingerprint = "SHA256:abc";
    s.PublicKey = "ssh-ed25519 AAAA";
    return s;
  }
  static bool NoRows(const base::Status& st) { return !st && IsNotFound(st.error()); }
  template <class T>
  static bool NoRows(const base::Result<T>& r) {
    return !r && IsNotFound(r.error());
  }
  int64_t anna = 0, ben = 0;
};

const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST_F(CredentialsTest, APITokenLifecycle) {
  model::APIToken t = MakeToken(anna, kDigest, "  user ");
  EXPECT_GT(t.ID, 0);
  EXPECT_EQ(t.Kind, "user");
  EXPECT_GT(base::UnixSeconds(t.CreatedAt), 0);

  model::APIToken found = store->GetAPITokenByHash(ctx, kDigest).value();
  EXPECT_EQ(found.ID, t.ID);
  EXPECT_EQ(found.UserID, anna);
  EXPECT_EQ(found.Scopes, "read,write");
  EXPECT_EQ(found.Source, "settings");
  EXPECT_FALSE(found.LastUsedAt);
  // Digests are compared exactly: upper-case hex is another digest.
  std::string upper = kDigest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(NoRows(store->GetAPITokenByHash(ctx, upper)));
  EXPECT_TRUE(NoRows(store->GetAPITokenByID(ctx, 9999)));

  ASSERT_TRUE(store->TouchAPIToken(ctx, t.ID));
  EXPECT_TRUE(store->GetAPITokenByID(ctx, t.ID).value().LastUsedAt);

  // Only what is given changes; an empty text is written as empty.
  ASSERT_TRUE(store->UpdateAPITokenMeta(ctx, t.ID, std::nullopt, std::nullopt, std::string("App")));
  found = store->GetAPITokenByID(ctx, t.ID).value();
  EXPECT_EQ(found.Kind, "app");
  EXPECT_EQ(found.Label, "cli");
  ASSERT_TRUE(store->UpdateAPITokenMeta(ctx, t.ID, std::string(""), std::string("anna,bot"), std::nullopt));
  ASSERT_TRUE(store->UpdateAPITokenMeta(ctx, t.ID, std::nullopt, std::nullopt, std::nullopt));
  found = store->GetAPITokenByID(ctx, t.ID).value();
  EXPECT_EQ(found.Label, "");
  EXPECT_EQ(found.Usernames, "anna,bot");
  // "Disabled": the scopes no longer grant anything.
  ASSERT_TRUE(store->UpdateAPITokenScopes(ctx, t.ID, ""));
  EXPECT_EQ(store->GetAPITokenByID(ctx, t.ID).value().Scopes, "");

  // Older rows with odd kinds read as one of the two.
  Exec("UPDATE api_tokens SET kind=' user' WHERE id=?", t.ID);
  EXPECT_EQ(store->GetAPITokenByID(ctx, t.ID).value().Kind, "user");
  Exec("UPDATE api_tokens SET kind='robot' WHERE id=?", t.ID);
  EXPECT_EQ(store->GetAPITokenByID(ctx, t.ID).value().Kind, "app");

  // Expired tokens are still found and listed; callers refuse them.
  model::APIToken old = MakeToken(anna, std::string(64, 'a'));
  Exec("UPDATE api_tokens SET expires_at='2001-01-01 00:00:00', created_at='2001-01-01 00:00:00' WHERE id=?",
       old.ID);
  EXPECT_EQ(store->GetAPITokenByHash(ctx, std::string(64, 'a')).value().ExpiresAt,
            base::FromUnixSeconds(978307200));
  auto mine = store->ListAPITokensByUser(ctx, anna).value();
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0].ID, t.ID);  // newest first
  EXPECT_TRUE(store->ListAPITokensByUser(ctx, ben).value().empty());
  EXPECT_EQ(store->ListAPITokens(ctx).value().size(), 2u);

  // A second token with the same digest fails on uniqueness.
  model::APIToken dup;
  dup.UserID = ben;
  dup.TokenHash = kDigest;
  EXPECT_FALSE(store->CreateAPIToken(ctx, dup));

  ASSERT_TRUE(store->DeleteAPIToken(ctx, t.ID));
  EXPECT_TRUE(NoRows(store->GetAPITokenByHash(ctx, kDigest)));
}

TEST_F(CredentialsTest, OwnerCheckedDeletesLeaveOtherAccountsCredentials) {
  model::APIToken t = MakeToken(anna, kDigest);
  ASSERT_TRUE(store->DeleteAPITokenForUser(ctx, t.ID, ben));
  EXPECT_TRUE(store->GetAPITokenByID(ctx, t.ID));
  ASSERT_TRUE(store->DeleteAPITokenForUser(ctx, t.ID, anna));
  EXPECT_TRUE(NoRows(store->GetAPITokenByID(ctx, t.ID)));

  secretbox::Box box = TestBox();
  model::S3AccessKey k;
  k.AccessKeyID = "AKIDANNA";
  k.SecretEnc = box.Seal("s3-secret").value();
  k.UserID = anna;
  model::S3AccessKey key = store->CreateS3AccessKey(ctx, k).value();
  model::SSHPublicKey ssh = store->CreateSSHPublicKey(ctx, Laptop(anna)).value();
  model::NFSExport e;
  e.UserID = anna;
  e.TokenHash = std::string(64, 'e');
  model::NFSExport nfs = store->CreateNFSExport(ctx, e).value();

  ASSERT_TRUE(store->DeleteS3AccessKey(ctx, key.ID, ben));
  ASSERT_TRUE(store->DeleteSSHPublicKey(ctx, ssh.ID, ben));
  ASSERT_TRUE(store->DeleteNFSExport(ctx, nfs.ID, ben));
  EXPECT_TRUE(store->GetS3AccessKeyByID(ctx, key.ID));
  EXPECT_TRUE(store->GetSSHPublicKeyByID(ctx, ssh.ID));
  EXPECT_TRUE(store->GetNFSExportByID(ctx, nfs.ID));
  ASSERT_TRUE(store->DeleteS3AccessKey(ctx, key.ID, anna));
  ASSERT_TRUE(store->DeleteSSHPublicKey(ctx, ssh.ID, anna));
  ASSERT_TRUE(store->DeleteNFSExport(ctx, nfs.ID, anna));
  EXPECT_TRUE(NoRows(store->GetS3AccessKeyByID(ctx, key.ID)));
  EXPECT_TRUE(NoRows(store->GetSSHPublicKeyByID(ctx, ssh.ID)));
  EXPECT_TRUE(NoRows(store->GetNFSExportByID(ctx, nfs.ID)));
}

TEST_F(CredentialsTest, ProtocolCredentialsAreFoundTouchedAndSwitchedOff) {
  secretbox::Box box = TestBox();
  model::APIToken t = MakeToken(anna, kDigest);
  model::S3AccessKey k;
  k.AccessKeyID = "AKIDANNA";
  k.UserID = anna;
  k.Label = "backup";
  k.Bucket = "docs";
  k.Prefix = "backups/";
  k.SecretEnc = "plain";
  EXPECT_TRUE(base::Is(store->CreateS3AccessKey(ctx, k).error(), kErrUnsealedSecret));
  k.SecretEnc = box.Seal("s3-secret").value();
  k.APITokenID = t.ID;
  k.ExpiresAt = base::FromUnixSeconds(2000000000);
  model::S3AccessKey key = store->CreateS3AccessKey(ctx, k).value();
  EXPECT_EQ(key.Bucket, "docs");
  EXPECT_EQ(key.APITokenID, t.ID);
  EXPECT_EQ(key.ExpiresAt, k.ExpiresAt);
  EXPECT_FALSE(key.DisabledAt);
  EXPECT_EQ(box.Open(store->GetS3AccessKey(ctx, "AKIDANNA").value().SecretEnc).value(), "s3-secret");
  EXPECT_TRUE(NoRows(store->GetS3AccessKey(ctx, "akidanna")));
  model::S3AccessKey own = k;
  own.AccessKeyID = "AKIDOWN";
  own.APITokenID.reset();
  ASSERT_TRUE(store->CreateS3AccessKey(ctx, own));
  EXPECT_FALSE(store->CreateS3AccessKey(ctx, own));  // access key id taken

  model::SSHPublicKey ssh = store->CreateSSHPublicKey(ctx, Laptop(anna)).value();
  EXPECT_EQ(store->GetSSHPublicKey(ctx, "SHA256:abc").value().ID, ssh.ID);
  EXPECT_TRUE(NoRows(store->GetSSHPublicKey(ctx, "sha256:abc")));

  model::NFSExport e;
  e.UserID = anna;
  e.APITokenID = t.ID;
  e.Label = "media";
  e.TokenHash = std::string(64, 'e');
  e.StorageName = "docs";
  e.Prefix = "/media";
  e.ReadOnly = true;
  e.AllowCIDRs = "10.0.0.0/8";
  model::NFSExport nfs = store->CreateNFSExport(ctx, e).value();
  EXPECT_TRUE(nfs.ReadOnly);
  EXPECT_EQ(nfs.AllowCIDRs, "10.0.0.0/8");
  EXPECT_EQ(store->GetNFSExport(ctx, std::string(64, 'e')).value().ID, nfs.ID);
  EXPECT_TRUE(NoRows(store->GetNFSExport(ctx, std::string(64, 'E'))));

  // Touch and switch off and on; disabled credentials are still found.
  ASSERT_TRUE(store->TouchS3AccessKey(ctx, key.ID));
  ASSERT_TRUE(store->TouchSSHPublicKey(ctx, ssh.ID));
  ASSERT_TRUE(store->TouchNFSExport(ctx, nfs.ID));
  ASSERT_TRUE(store->SetS3AccessKeyDisabled(ctx, key.ID, true));
  ASSERT_TRUE(store->SetSSHPublicKeyDisabled(ctx, ssh.ID, true));
  ASSERT_TRUE(store->SetNFSExportDisabled(ctx, nfs.ID, true));
  model::SSHPublicKey off = store->GetSSHPublicKey(ctx, "SHA256:abc").value();
  EXPECT_TRUE(off.DisabledAt);
  EXPECT_TRUE(off.LastUsedAt);
  EXPECT_TRUE(store->GetS3AccessKeyByID(ctx, key.ID).value().DisabledAt);
  EXPECT_TRUE(store->GetNFSExportByID(ctx, nfs.ID).value().LastUsedAt);
  ASSERT_TRUE(store->SetSSHPublicKeyDisabled(ctx, ssh.ID, false));
  EXPECT_FALSE(store->GetSSHPublicKeyByID(ctx, ssh.ID).value().DisabledAt);

  EXPECT_EQ(store->ListS3AccessKeys(ctx, anna).value().size(), 2u);
  EXPECT_TRUE(store->ListS3AccessKeys(ctx, ben).value().empty());
  EXPECT_EQ(store->ListSSHPublicKeys(ctx, anna).value().size(), 1u);
  EXPECT_EQ(store->ListNFSExports(ctx, anna).value().size(), 1u);

  // Deleting the token takes the key and export minted from it and leaves
  // the key minted from the account.
  ASSERT_TRUE(store->DeleteAPIToken(ctx, t.ID));
  auto left = store->ListS3AccessKeys(ctx, anna).value();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].AccessKeyID, "AKIDOWN");
  EXPECT_TRUE(store->ListNFSExports(ctx, anna).value().empty());
  EXPECT_EQ(store->ListSSHPublicKeys(ctx, anna).value().size(), 1u);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
