#include "content/onlyoffice/rowsource.h"

#include <gtest/gtest.h>

#include <thread>

#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::onlyoffice {
namespace {

class DocserverRowTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto b = secretbox::Box::New("a sealing key of the installation, long enough");
    ASSERT_TRUE(b);
    box = *b;
  }
  void upsert(bool enabled, std::string url, std::string secret, std::string options) {
    std::string sealed;
    if (!secret.empty()) sealed = *box.Seal(secret);
    auto st = store->UpsertExternalService(ctx, "onlyoffice", enabled, url, sealed, options, std::nullopt, "unknown");
    ASSERT_TRUE(st) << st.error().message();
  }
  secretbox::Box box;
};

TEST_F(DocserverRowTest, TheRowIsTheLiveSourceReadOnceASecond) {
  auto svc = Service::New(store, {}, "https://configured.example", "configured-secret", "https://files.example", {});
  auto resolver = std::make_shared<external::Resolver>(store);
  auto rows = RowSource::New(resolver, box);
  rows->AttachTo(*svc);
  // No row yet: editing is off, whatever the configuration said.
  EXPECT_FALSE(svc->Enabled());

  upsert(true, "https://ds.example/", "row-secret",
         R"({"callback_url":"http://tavmo:8080/","internal_url":"http://10.1.1.1/","editor_lang":"tr"})");
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_TRUE(svc->Enabled());
  auto live = svc->settings(ctx);
  EXPECT_EQ(live.URL, "https://ds.example");
  EXPECT_EQ(live.Secret, "row-secret");
  Target t = svc->LiveTarget(ctx);
  EXPECT_EQ(t.InternalURL, "http://10.1.1.1");
  EXPECT_EQ(t.CallbackURL, "http://tavmo:8080");
  EXPECT_EQ(svc->LiveEditorLang(ctx), "tr");

  // A disabled row gives neither address nor secret; the change shows
  // once the second has passed, not before.
  upsert(false, "https://ds.example/", "row-secret", "{}");
  EXPECT_TRUE(svc->Enabled());
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_FALSE(svc->Enabled());
  EXPECT_EQ(svc->settings(ctx).Secret, "");

  // A change the administration announces shows at once.
  upsert(true, "https://ds2.example", "row-secret", "{}");
  resolver->Invalidate();
  EXPECT_EQ(svc->settings(ctx).URL, "https://ds2.example");

  // An address without a secret leaves editing off too; so does a secret
  // sealed under another key.
  upsert(true, "https://ds.example", "", "{}");
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_FALSE(svc->Enabled());
  auto other = secretbox::Box::New("some other installation's sealing key");
  auto st = store->UpsertExternalService(ctx, "onlyoffice", true, "https://ds.example", *other->Seal("x"), "{}",
                                         std::nullopt, "unknown");
  ASSERT_TRUE(st);
  std::this_thread::sleep_for(std::chrono::milliseconds(1050));
  EXPECT_FALSE(svc->Enabled());
}

}  // namespace
}  // namespace tavmo::onlyoffice
