// Secrets older versions stored in the clear are sealed once at start.
#include "catalogue/db/sealed_secrets.h"

#include <gtest/gtest.h>

#include "catalogue/db/sqlstore/access_fixture.h"

namespace tavmo::db::sqlstore {
namespace {

class SealedSecretsTest : public AccessTest {
 protected:
  void SetUp() override {
    AccessTest::SetUp();
    tenant = MakeProvider("t").ID;
    int64_t u = MakeUser("u@x.test");
    // Rows as an older version left them.
    Exec("UPDATE providers SET oidc_client_secret='client-secret' WHERE id=?", tenant);
    Exec("INSERT INTO s3_access_keys (access_key_id, secret_enc, user_id) VALUES ('AK1', 's3-secret', ?)", u);
    Exec("INSERT INTO s3_access_keys (access_key_id, secret_enc, user_id) VALUES ('AK2', ?, ?)",
         TestBox().Seal("already").value(), u);
  }
  std::string Column(std::string_view query) {
    std::string v;
    EXPECT_TRUE(db_.QueryRow(ctx, query).Scan(v));
    return v;
  }
  int64_t tenant = 0;
};

TEST_F(SealedSecretsTest, ClearSecretsAreSealedOnceAndStillOpen) {
  secretbox::Box box = TestBox();
  SealedSecrets r = SealStoredSecrets(ctx, db_, box).value();
  EXPECT_EQ(r.Sealed, 2);
  std::string client = store->GetProvider(ctx, tenant).value().OIDCClientSecret;
  EXPECT_TRUE(secretbox::IsSealed(client));
  EXPECT_EQ(box.Open(client).value(), "client-secret");
  EXPECT_EQ(box.Open(store->GetS3AccessKey(ctx, "AK1").value().SecretEnc).value(), "s3-secret");
  EXPECT_EQ(box.Open(store->GetS3AccessKey(ctx, "AK2").value().SecretEnc).value(), "already");

  // A second start finds nothing to do and changes nothing.
  std::string before = Column("SELECT secret_enc FROM s3_access_keys WHERE access_key_id='AK1'");
  EXPECT_EQ(SealStoredSecrets(ctx, db_, box).value().Sealed, 0);
  EXPECT_EQ(Column("SELECT secret_enc FROM s3_access_keys WHERE access_key_id='AK1'"), before);
}

TEST_F(SealedSecretsTest, TheDatabaseAProgramHoldsIsSealedToo) {
  Database d = OpenSharedDatabase(ctx).value();
  EXPECT_EQ(SealStoredSecrets(ctx, d, TestBox()).value().Sealed, 2);
  EXPECT_TRUE(secretbox::IsSealed(Column("SELECT secret_enc FROM s3_access_keys WHERE access_key_id='AK1'")));
  ASSERT_TRUE(d.Close());
  EXPECT_EQ(SealStoredSecrets(ctx, Database(), TestBox()).error().message(), "db: catalogue database not open");
}

TEST_F(SealedSecretsTest, WithoutAKeyNothingIsWrittenAndTheCallerIsTold) {
  auto r = SealStoredSecrets(ctx, db_, secretbox::Box());
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), secretbox::kErrNoKey));
  EXPECT_EQ(Column("SELECT oidc_client_secret FROM providers WHERE slug='t'"), "client-secret");
  EXPECT_EQ(Column("SELECT secret_enc FROM s3_access_keys WHERE access_key_id='AK1'"), "s3-secret");
}

}  // namespace
}  // namespace tavmo::db::sqlstore
