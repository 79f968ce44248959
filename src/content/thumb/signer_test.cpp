// The thumbnail address signer over a small fake of the settings and
// tenant reads, and the notes of failed thumbnails.
#include "content/thumb/signer.h"

#include <gtest/gtest.h>

#include <map>

#include "base/strings.h"
#include "catalogue/db/not_found.h"
#include "catalogue/db/store_unimplemented.h"
#include "content/thumb/note.h"

namespace tavmo::thumb {
namespace {

using namespace std::chrono_literals;

struct fakeStore : db::UnimplementedStore {
  std::map<std::string, std::string, std::less<>> settings;
  std::map<int64_t, int64_t> tenantOf;  // storage -> tenant
  bool failUpsert = false;
  bool failStamp = false;
  int stampReads = 0;

  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = settings.find(key);
    if (it == settings.end()) return base::Fail(db::ErrNotFound);
    return it->second;
  }
  base::Result<void> UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    if (failUpsert) return base::Fail(base::Error("disk full"));
    settings[std::string(key)] = std::string(value);
    return base::Ok();
  }
  base::Result<db::OptID> GetProviderIDForStorage(const base::Context&, int64_t storage) override {
    ++stampReads;
    if (failStamp) return base::Fail(base::Error("db gone"));
    auto it = tenantOf.find(storage);
    return it == tenantOf.end() ? db::OptID() : db::OptID(it->second);
  }
};

// The query's parameters by name.
std::map<std::string, std::string> params(const std::string& q) {
  std::map<std::string, std::string> out;
  for (const auto& kv : base::Split(q, "&")) {
    auto c = base::Cut(kv, "=");
    out[std::string(c.before)] = std::string(c.after);
  }
  return out;
}

base::Time at(std::string_view rfc3339) { return base::ParseRFC3339(rfc3339).value(); }

TEST(SignerTest, ExpiryRoundsDownToAStepAndAddsOne) {
  struct {
    base::Duration ttl;
    std::string now;
    std::string want;
  } cases[] = {
      {24h, "2026-03-01T10:17:42Z", "2026-03-02T11:00:00Z"},  // one-hour steps
      {2h, "2026-03-01T10:59:59Z", "2026-03-01T13:00:00Z"},
      {1h, "2026-03-01T10:17:42Z", "2026-03-01T11:30:00Z"},  // half the lifetime
      {90min, "2026-03-01T10:00:00Z", "2026-03-01T12:00:00Z"},
      {1s, "2026-03-01T10:00:00Z", "2026-03-01T10:00:02Z"},  // at least one second
      {14s, "1970-01-01T00:00:00Z", "1970-01-01T00:00:17Z"},  // steps counted from year one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Signer::ExpiryFor(at(c.now), c.ttl), base::UnixSeconds(at(c.want)))
        << base::FormatDuration(c.ttl) << " at " << c.now;
  }
}

TEST(SignerTest, QueriesVerifyOnlyForTheirNodeTenantAndTime) {
  auto store = std::make_shared<fakeStore>();
  store->tenantOf[5] = 3;
  Signer s(store, store, 24h);
  base::Time now = at("2026-03-01T10:17:42Z");
  s.SetClock([&] { return now; });

  std::string plain = s.QueryFor(10, 4);
  auto p = params(plain);
  ASSERT_EQ(p.size(), 2u) << plain;
  EXPECT_TRUE(plain.starts_with("exp=" + p["exp"] + "&sig="));
  EXPECT_EQ(p["sig"].size(), 64u);
  EXPECT_EQ(s.Query(10), plain);  // no tenant: the same address
  EXPECT_TRUE(s.Verify(10, p["exp"], p["sig"]));

  // The key is the stored hex text itself.
  const std::string& key = store->settings.at("thumb_signing_key");
  ASSERT_EQ(key.size(), 64u);
  EXPECT_EQ(p["sig"], Signer::Sign(key, 10, std::stoll(p["exp"]), 0));

  std::string stamped = s.QueryFor(10, 5);
  auto t = params(stamped);
  EXPECT_EQ(stamped, "exp=" + t["exp"] + "&ten=3&sig=" + t["sig"]);
  EXPECT_TRUE(s.VerifyIn(10, t["exp"], "3", t["sig"]));

  // Stable within a step.
  now += 30min;
  EXPECT_EQ(s.QueryFor(10, 5), stamped);

  struct {
    const char* why;
    int64_t node;
    std::string exp, ten, sig;
  } refused[] = {
      {"another node", 11, t["exp"], "3", t["sig"]},
      {"tenant dropped", 10, t["exp"], "", t["sig"]},
      {"another tenant", 10, t["exp"], "4", t["sig"]},
      {"tenant zero", 10, p["exp"], "0", p["sig"]},
      {"tenant not a number", 10, t["exp"], "3x", t["sig"]},
      {"expiry moved", 10, std::to_string(std::stoll(t["exp"]) + 1), "3", t["sig"]},
      {"expiry not a number", 10, t["exp"] + "a", "3", t["sig"]},
      {"no expiry", 10, "", "3", t["sig"]},
      {"no signature", 10, t["exp"], "3", ""},
      {"signature upper-cased", 10, t["exp"], "3", base::ToUpper(t["sig"])},
      {"signature cut", 10, t["exp"], "3", t["sig"].substr(0, 63)},
  };
  for (const auto& c : refused) EXPECT_FALSE(s.VerifyIn(c.node, c.exp, c.ten, c.sig)) << c.why;

  // Valid up to and including the expiry second, not after.
  now = base::FromUnixSeconds(std::stoll(t["exp"]));
  EXPECT_TRUE(s.VerifyIn(10, t["exp"], "3", t["sig"]));
  now += 1s;
  EXPECT_FALSE(s.VerifyIn(10, t["exp"], "3", t["sig"]));
}

TEST(SignerTest, TenantLookupsAreCachedAndFailuresSignNothing) {
  auto store = std::make_shared<fakeStore>();
  store->tenantOf[5] = 3;
  Signer s(store, store, 24h);
  base::Time now = at("2026-03-01T10:00:00Z");
  s.SetClock([&] { return now; });
  ASSERT_FALSE(s.QueryFor(1, 5).empty());
  ASSERT_FALSE(s.QueryFor(2, 5).empty());
  EXPECT_EQ(store->stampReads, 1);
  // A storage moved to another tenant shows within 30 seconds.
  store->tenantOf[5] = 4;
  now += 31s;
  EXPECT_NE(s.QueryFor(1, 5).find("&ten=4&"), std::string::npos);
  EXPECT_EQ(store->stampReads, 2);
  store->failStamp = true;
  EXPECT_EQ(s.QueryFor(1, 6), "");
}

TEST(SignerTest, KeysAreSharedThroughTheSettingAndReloadedAfterAMiss) {
  auto store = std::make_shared<fakeStore>();
  Signer a(store, store, 24h), b(store, store, 24h);
  std::string q = a.Query(7);
  auto p = params(q);
  EXPECT_TRUE(b.Verify(7, p["exp"], p["sig"]));  // b reads a's key

  // The key is replaced (another server seeded it): b's cached key misses,
  // one reload finds the new one.
  store->settings["thumb_signing_key"] = std::string(64, 'a');
  std::string fresh = Signer(store, store, 24h).Query(7);
  auto f = params(fresh);
  EXPECT_TRUE(b.Verify(7, f["exp"], f["sig"]));
  EXPECT_FALSE(b.Verify(7, p["exp"], p["sig"]));

  // A deleted key is seeded again at the next miss, and the old
  // addresses stop working.
  store->settings.clear();
  EXPECT_TRUE(a.Verify(7, p["exp"], p["sig"]));  // the cached key still holds
  EXPECT_FALSE(a.Verify(7, p["exp"], std::string(64, '0')));
  ASSERT_EQ(store->settings.count("thumb_signing_key"), 1u);
  EXPECT_EQ(store->settings.at("thumb_signing_key").size(), 64u);
  EXPECT_FALSE(a.Verify(7, p["exp"], p["sig"]));

  // A key that cannot be stored still signs for this process.
  auto broken = std::make_shared<fakeStore>();
  broken->failUpsert = true;
  Signer c(broken, broken, 24h);
  auto cq = params(c.Query(7));
  EXPECT_TRUE(c.Verify(7, cq["exp"], cq["sig"]));

  // Without a store: nothing is signed, nothing verifies.
  Signer none(nullptr, nullptr, 24h);
  EXPECT_EQ(none.Query(7), "");
  EXPECT_FALSE(none.Verify(7, p["exp"], p["sig"]));
}

// With the server's secret key the signing key is stored sealed; a key an
// older version stored in the clear keeps its addresses and is sealed.
TEST(SignerTest, TheStoredKeyIsSealedWithTheServersSecretKey) {
  auto box = secretbox::Box::New("a server secret key of thirty-two bytes!");
  ASSERT_TRUE(box);
  auto store = std::make_shared<fakeStore>();
  Signer a(store, store, 24h);
  a.SealWith(*box);
  auto p = params(a.Query(7));
  const std::string& stored = store->settings.at("thumb_signing_key");
  EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
  Signer b(store, store, 24h);
  b.SealWith(*box);
  EXPECT_TRUE(b.Verify(7, p["exp"], p["sig"]));
  // Without the box the sealed key cannot be opened: nothing is signed and
  // the stored key is left for the servers that can.
  Signer blind(store, store, 24h);
  EXPECT_EQ(blind.Query(7), "");
  EXPECT_TRUE(store->settings.at("thumb_signing_key").starts_with("enc:v1:"));

  auto legacy = std::make_shared<fakeStore>();
  legacy->settings["thumb_signing_key"] = std::string(64, 'c');
  Signer old(legacy, legacy, 24h);
  auto q = params(old.Query(9));
  Signer now(legacy, legacy, 24h);
  now.SealWith(*box);
  EXPECT_TRUE(now.Verify(9, q["exp"], q["sig"]));
  EXPECT_TRUE(legacy->settings.at("thumb_signing_key").starts_with("enc:v1:"));
}

TEST(ThumbNoteTest, ReasonsGiveTheirNotes) {
  struct {
    const char* reason;
    const char* note;
  } cases[] = {
      {"oo_corrupt", "corrupt"},       {"oo_corrupt:xlsx", "corrupt"},   {"oo_password", "encrypted"},
      {"archive_encrypted", "encrypted"}, {"e2e-encrypted folder", "encrypted"}, {"svg_too_large:4096", "too_large"},
      {"app_too_large", "too_large"},  {"no_handler", ""},               {"", ""},
      {"oo_corruptx", ""},
      {"thumb: decode: picture of 30000x30000 pixels is over the bound of 40000000 pixels", "too_large"},
      {"thumb: decode: jpeg: Premature end of JPEG file", "corrupt"},
      {"thumb: read: connection reset", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NoteForReason(c.reason), c.note) << c.reason;
}

}  // namespace
}  // namespace tavmo::thumb
