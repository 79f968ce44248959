#include "catalogue/share/share.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"

namespace tavmo::share {
namespace {

CreateOpts opts(const std::function<void(CreateOpts&)>& fill) {
  CreateOpts o;
  fill(o);
  return o;
}

class ShareTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    svc = std::make_unique<Service>(store);
    storage = MakeStorage("disk");
    node = MakeNode(storage.ID, "docs/a.txt");
  }
  model::Share Make(CreateOpts o) {
    if (o.NodeID == 0) o.NodeID = node.ID;
    auto s = svc->Create(ctx, o);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(model::Share{});
  }
  model::Share Reload(const model::Share& s) { return store->GetShareByID(ctx, s.ID).value_or(model::Share{}); }

  std::unique_ptr<Service> svc;
  model::Storage storage;
  model::Node node;
};

TEST_F(ShareTest, CreateValidates) {
  struct Case {
    std::string pin;
    bool ok;
  } pins[] = {{"123", false},
              {"1234", true},
              {"123456789012", true},
              {"1234567890123", false},
              {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", true}};
  for (const auto& c : pins) {
    auto s = svc->Create(ctx, opts([&](CreateOpts& o) { o.NodeID = node.ID; o.PIN = c.pin; }));
    EXPECT_EQ(bool(s), c.ok) << c.pin;
    if (!c.ok) {
      EXPECT_TRUE(base::Is(s.error(), ErrPINLength));
    }
  }
  EXPECT_FALSE(svc->Create(ctx, CreateOpts{}));
  std::string upper(32, 'A');
  model::Share t = Make(opts([&](CreateOpts& o) { o.Token = upper; }));
  EXPECT_EQ(t.Token, std::string(32, 'a'));
  EXPECT_EQ(t.Kind, "download");
  for (std::string bad : {std::string(31, 'a'), std::string(31, 'a') + "g"})
    EXPECT_FALSE(svc->Create(ctx, opts([&](CreateOpts& o) { o.NodeID = node.ID; o.Token = bad; }))) << bad;
  model::Share minted = Make({});
  EXPECT_EQ(minted.Token.size(), 32u);
  EXPECT_NE(minted.Token, Make({}).Token);
}

TEST_F(ShareTest, ExpiryFollowsTheInstanceMaximum) {
  base::Time now = base::Now();
  struct Case {
    std::optional<std::string> setting;
    int days;
  } cases[] = {{std::nullopt, 7}, {"0", 0}, {"30", 30}, {"3651", 7}, {"-1", 7}, {"abc", 7}, {" 12 ", 12}};
  for (const auto& c : cases) {
    if (c.setting) {
      ASSERT_TRUE(store->UpsertSetting(ctx, SettingMaxTTLDays, *c.setting));
    }
    EXPECT_EQ(svc->MaxTTLDays(ctx), c.days) << c.setting.value_or("unset");
  }
  ASSERT_TRUE(store->UpsertSetting(ctx, SettingMaxTTLDays, "7"));
  model::Share none = Make({});
  ASSERT_TRUE(none.ExpiresAt);
  EXPECT_NEAR(base::UnixSeconds(*none.ExpiresAt) - base::UnixSeconds(now), 7 * 86400, 5);
  ASSERT_TRUE(store->UpsertSetting(ctx, SettingMaxTTLDays, "0"));
  EXPECT_FALSE(Make({}).ExpiresAt);

  auto [far, clamped] = ClampExpiry(now + std::chrono::hours(24 * 30), 7, now);
  EXPECT_TRUE(clamped);
  EXPECT_EQ(*far, now + std::chrono::hours(24 * 7));
  auto [near, kept] = ClampExpiry(now + std::chrono::hours(48), 7, now);
  EXPECT_FALSE(kept);
  EXPECT_EQ(*near, now + std::chrono::hours(48));
  EXPECT_FALSE(ClampExpiry(std::nullopt, 0, now).first);
}

TEST_F(ShareTest, PinLockout) {
  model::Share s = Make(opts([&](CreateOpts& o) { o.PIN = "2468"; }));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(base::Is(svc->CheckPIN(ctx, &s, "0000").error(), ErrBadPIN));
  EXPECT_EQ(Reload(s).PinFails, 4);
  EXPECT_TRUE(svc->CheckPIN(ctx, &s, " 2468 "));
  EXPECT_EQ(Reload(s).PinFails, 0);

  for (int i = 0; i < 4; ++i) (void)svc->CheckPIN(ctx, &s, "0000");
  auto fifth = svc->CheckPIN(ctx, &s, "0000");
  EXPECT_TRUE(base::Is(fifth.error(), ErrTooManyPINs));
  model::Share locked = Reload(s);
  EXPECT_EQ(locked.PinFails, 0);
  ASSERT_TRUE(locked.LockedUntil);
  // Even the right PIN waits out the lock.
  EXPECT_TRUE(base::Is(svc->CheckPIN(ctx, &locked, "2468").error(), ErrTooManyPINs));
  // Once it has run out, one wrong PIN counts 1 and clears the old lock.
  ASSERT_TRUE(store->UpdateSharePinLock(ctx, s.ID, 0, base::Now() - std::chrono::seconds(1)));
  model::Share after = Reload(s);
  EXPECT_TRUE(base::Is(svc->CheckPIN(ctx, &after, "0000").error(), ErrBadPIN));
  EXPECT_EQ(Reload(s).PinFails, 1);
  EXPECT_FALSE(Reload(s).LockedUntil);
  EXPECT_TRUE(svc->CheckPIN(ctx, &after, "2468"));
}

TEST_F(ShareTest, ParallelWrongPinsEachCount) {
  model::Share s = Make(opts([&](CreateOpts& o) { o.PIN = "2468"; }));
  std::atomic<int> locked{0};
  std::vector<std::thread> guesses;
  for (int i = 0; i < kPinFailLimit; ++i) {
    guesses.emplace_back([&, copy = s]() mutable {
      if (base::Is(svc->CheckPIN(ctx, &copy, "0000").error(), ErrTooManyPINs)) ++locked;
    });
  }
  for (auto& t : guesses) t.join();
  EXPECT_GE(locked.load(), 1);
  model::Share now = Reload(s);
  ASSERT_TRUE(now.LockedUntil);
  EXPECT_TRUE(base::Is(svc->CheckPIN(ctx, &now, "2468").error(), ErrTooManyPINs));
}

TEST_F(ShareTest, ResolveAndReveal) {
  model::Share s = Make(opts([&](CreateOpts& o) { o.PIN = "2468"; }));
  EXPECT_TRUE(svc->Resolve(ctx, base::ToUpper(s.Token), "2468"));
  EXPECT_TRUE(base::Is(svc->Resolve(ctx, s.Token, " 2468").error(), ErrBadPIN));
  EXPECT_TRUE(base::Is(svc->Resolve(ctx, std::string(32, 'f'), "").error(), ErrNotFound));
  model::Share drop = Make(opts([&](CreateOpts& o) { o.Kind = "drop"; }));
  EXPECT_TRUE(base::Is(svc->Resolve(ctx, drop.Token, "").error(), ErrNotFound));
  model::Share gone = Make(opts([&](CreateOpts& o) { o.ExpiresAt = base::Now() - std::chrono::seconds(5); }));
  EXPECT_TRUE(base::Is(svc->Resolve(ctx, gone.Token, "").error(), ErrExpired));

  // Made without a key: never recoverable; the answer names the cause.
  EXPECT_TRUE(base::Is(svc->RevealPIN(&s).error(), ErrNoSecret));
  ASSERT_TRUE(svc->AttachSecret("a secret key of at least thirty-two bytes"));
  EXPECT_TRUE(base::Is(svc->RevealPIN(&s).error(), ErrPINNotRecoverable));
  model::Share sealed = Make(opts([&](CreateOpts& o) { o.PIN = "97531"; }));
  EXPECT_NE(sealed.PinEnc, "");
  EXPECT_EQ(svc->RevealPIN(&sealed).value_or(""), "97531");
  EXPECT_TRUE(base::Is(svc->RevealPIN(&drop).error(), ErrNoPIN));
}

TEST_F(ShareTest, UnlockCookie) {
  std::string token(32, 'b');
  std::string v = svc->MintUnlock(token);
  EXPECT_TRUE(svc->VerifyUnlock(token, v));
  EXPECT_FALSE(svc->VerifyUnlock(std::string(32, 'c'), v));
  EXPECT_FALSE(svc->VerifyUnlock(token, "nodot"));
  auto dot = v.find('.');
  EXPECT_FALSE(svc->VerifyUnlock(token, v.substr(0, dot) + "." + base::ToUpper(v.substr(dot + 1))));
  std::string past = std::to_string(base::UnixSeconds(base::Now()) - 1);
  Service keyed(store);
  ASSERT_TRUE(keyed.AttachSecret("k"));
  std::string mac = keyed.MintUnlock(token).substr(keyed.MintUnlock(token).find('.') + 1);
  EXPECT_FALSE(keyed.VerifyUnlock(token, past + "." + mac));
  // Another key (as after a restart without one) does not verify it.
  EXPECT_FALSE(keyed.VerifyUnlock(token, v));
  EXPECT_EQ(UnlockCookieName(token), "tvp_" + TokenHash(token).substr(0, 16));
  EXPECT_EQ(TokenHash(" x "), TokenHash("x"));
}

TEST_F(ShareTest, Slots) {
  model::Share s = Make(opts([&](CreateOpts& o) { o.MaxDownloads = 1; o.Kind = "drop"; o.MaxUploads = 5; }));
  EXPECT_TRUE(*svc->ReserveDownload(ctx, s.ID));
  EXPECT_FALSE(*svc->ReserveDownload(ctx, s.ID));
  EXPECT_EQ(Reload(s).DownloadCount, 1);
  ASSERT_TRUE(svc->ReleaseDownload(ctx, s.ID));
  ASSERT_TRUE(svc->ReleaseDownload(ctx, s.ID));
  EXPECT_EQ(Reload(s).DownloadCount, 0);
  EXPECT_TRUE(*svc->ReserveUpload(ctx, s.ID, 3));
  EXPECT_FALSE(*svc->ReserveUpload(ctx, s.ID, 3));
  EXPECT_EQ(Reload(s).UploadCount, 3);
  ASSERT_TRUE(svc->ReleaseUpload(ctx, s.ID, 5));
  EXPECT_EQ(Reload(s).UploadCount, 0);
}

TEST(ShareNames, ClassifyAndMime) {
  struct Case {
    std::string name;
    bool dir;
    std::string kind;
  } cases[] = {{"photo.JPG", false, "image"}, {"clip.mkv", false, "video"}, {"archive.tar.gz", false, "file"},
               {"README", false, "file"},     {"pics.png", true, "dir"},    {"a.b/c", false, "file"}};
  for (const auto& c : cases) EXPECT_EQ(ClassifyEntry(c.name, c.dir), c.kind) << c.name;
  EXPECT_EQ(MimeForName("x.unknownext"), "application/octet-stream");
  EXPECT_EQ(MimeForName("noext"), "application/octet-stream");
  EXPECT_EQ(MimeForName("d/report.PDF"), "application/pdf");
}

}  // namespace
}  // namespace tavmo::share
