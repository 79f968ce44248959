// The pure steps of store catalogues and store-screen settings: the
// projection of an index into entries, icon names, picture signatures, the
// reading of an index document, and the normalising of the settings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/appstore/catalog.h"
#include "content/appstore/error.h"
#include "content/appstore/view.h"

namespace tavmo::appstore {
namespace {

using nlohmann::json;

const std::string O = "https://store.example";
const std::string H = std::string(64, 'a');

Catalog projected(const json& index) {
  auto doc = decodeIndex(index.dump());
  EXPECT_TRUE(doc) << doc.error().message();
  return project(O, doc ? *doc : indexDoc{}, base::Now());
}

json version(const std::string& v, json extra = json::object()) {
  json j{{"version", v}, {"tavmo", ">=1.0"}, {"manifest", {{"sha256", "ABCD"}}}};
  for (auto& [k, x] : extra.items()) j[k] = x;
  return j;
}

TEST(AppStoreCatalog, Projection) {
  struct Case {
    std::string name;
    json app;
    bool listed;
    std::string version;  // of the entry, when listed
    std::string icon;
  } cases[] = {
      {"latest yanked: the first version not yanked",
       {{"name", "a"}, {"kind", "app"}, {"latest", "2.0"},
        {"versions", {version("2.0", {{"yanked", "broken"}}), version("1.9"), version("1.8")}}},
       true, "1.9", ""},
      {"latest offered", {{"name", "a"}, {"kind", "app"}, {"latest", "1.8"}, {"versions", {version("1.9"), version("1.8")}}},
       true, "1.8", ""},
      {"every version yanked",
       {{"name", "a"}, {"kind", "app"}, {"versions", {version("1.0", {{"yanked", true}})}}}, false, "", ""},
      {"a null yank is none", {{"name", "a"}, {"kind", "app"}, {"versions", {version("1.0", {{"yanked", nullptr}})}}},
       true, "1.0", ""},
      {"revoked false withdraws",
       {{"name", "a"}, {"kind", "app"}, {"revoked", false}, {"versions", {version("1.0")}}}, false, "", ""},
      {"revoked empty text withdraws",
       {{"name", "a"}, {"kind", "app"}, {"revoked", ""}, {"versions", {version("1.0")}}}, false, "", ""},
      {"revoked null does not",
       {{"name", "a"}, {"kind", "app"}, {"revoked", nullptr}, {"versions", {version("1.0")}}}, true, "1.0", ""},
      {"another kind", {{"name", "a"}, {"kind", "theme"}, {"versions", {version("1.0")}}}, false, "", ""},
      {"storage without builds", {{"name", "s"}, {"kind", "storage"}, {"versions", {version("1.0")}}}, false, "", ""},
      {"storage with an empty build map",
       {{"name", "s"}, {"kind", "storage"}, {"versions", {version("1.0", {{"binaries", json::object()}})}}}, false, "",
       ""},
      {"an icon pinned properly",
       {{"name", "a"}, {"kind", "app"}, {"icon", {{"url", O + "/v1/media/" + H + ".png"}, {"sha256", H}}},
        {"versions", {version("1.0")}}},
       true, "1.0", H + ".png"},
      {"an icon pinned in upper case",
       {{"name", "a"}, {"kind", "app"}, {"icon", {{"url", O + "/v1/media/" + H + ".png"}, {"sha256", std::string(64, 'A')}}},
        {"versions", {version("1.0")}}},
       true, "1.0", H + ".png"},
      {"an icon URL with upper-case hex",
       {{"name", "a"}, {"kind", "app"}, {"icon", {{"url", O + "/v1/media/" + std::string(64, 'A') + ".png"}, {"sha256", H}}},
        {"versions", {version("1.0")}}},
       true, "1.0", ""},
      {"an icon on another host",
       {{"name", "a"}, {"kind", "app"}, {"icon", {{"url", "https://cdn.example/v1/media/" + H + ".png"}, {"sha256", H}}},
        {"versions", {version("1.0")}}},
       true, "1.0", ""},
      {"an icon on another path",
       {{"name", "a"}, {"kind", "app"}, {"icon", {{"url", O + "/media/" + H + ".png"}, {"sha256", H}}},
        {"versions", {version("1.0")}}},
       true, "1.0", ""},
      {"an icon whose digest is not its name",
       {{"name", "a"}, {"kind", "app"}, {"icon", {{"url", O + "/v1/media/" + H + ".png"}, {"sha256", std::string(64, 'b')}}},
        {"versions", {version("1.0")}}},
       true, "1.0", ""},
      {"an icon of a type not taken",
       {{"name", "a"}, {"kind", "app"}, {"icon", {{"url", O + "/v1/media/" + H + ".svg"}, {"sha256", H}}},
        {"versions", {version("1.0")}}},
       true, "1.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json index{{"schema", 1}, {"apps", {c.app}}};
    Catalog cat = projected(index);
    const CatalogApp* e = cat.App(c.app["name"].get<std::string>());
    ASSERT_EQ(e != nullptr, c.listed);
    if (!e) continue;
    EXPECT_EQ(e->Version, c.version);
    EXPECT_EQ(e->Icon, c.icon);
    EXPECT_EQ(cat.icons.size(), c.icon.empty() ? 0u : 1u);
  }
}

TEST(AppStoreCatalog, EntriesAndStorageStanding) {
  json index{
      {"schema", 1},
      {"serial", 42},
      {"publishers",
       {{{"id", "p1"}, {"name", "Old name"}}, {{"id", "p1"}, {"name", "Acme"}, {"verified", true}, {"official", true}}}},
      {"apps",
       {{{"name", "zeta"}, {"kind", "app"}, {"publisher", "p1"}, {"label", {{"tr", "Zeta TR"}}},
         {"summary", {{"en", "Does z"}}}, {"categories", {"tools"}}, {"repo", "acme/zeta"},
         {"versions", {version("1.0", {{"permissions", {"files.read"}}, {"wasm", {{"sha256", "EF"}}}})}}},
        {{"name", "alpha"}, {"kind", "language_pack"}, {"publisher", "nobody"}, {"versions", {version("0.1")}}},
        {{"name", "alpha"}, {"kind", "app"}, {"versions", {version("0.2")}}},
        {{"name", "s3x"}, {"kind", "storage"}, {"latest", "1.4.0"},
         {"versions",
          {version("v1.4.0", {{"yanked", "bad"}, {"binaries", {{"linux/amd64", {{"sha256", "AB"}}}}}}),
           version("1.3.0", {{"permissions", {"net"}},
                             {"binaries", {{"linux/arm64", {{"sha256", "CD"}}}, {"linux/amd64", {{"sha256", "EF"}}}}},
                             {"conformance", {{"platform", "linux/amd64"}, {"passed", 10}}}})}}},
        {{"name", "gone"}, {"kind", "storage"}, {"revoked", "abandoned"},
         {"versions", {version("2.0", {{"binaries", {{"linux/amd64", {{"sha256", "AB"}}}}}})}}},
        {{"name", "bare"}, {"kind", "storage"}, {"versions", {version("1.0")}}}}}};
  Catalog cat = projected(index);
  EXPECT_EQ(cat.Serial, 42);
  std::vector<std::string> names;
  for (const auto& a : cat.Apps) names.push_back(a.Name + "/" + a.Kind);
  // Sorted by name; equal names keep the index's order.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha/language_pack", "alpha/app", "s3x/storage", "zeta/app"}));

  const CatalogApp& zeta = *cat.App("zeta");
  EXPECT_EQ(zeta.Publisher, "Acme");
  EXPECT_TRUE(zeta.PublisherVerified && zeta.PublisherOfficial);
  EXPECT_EQ(zeta.Label, (std::map<std::string, std::string>{{"tr", "Zeta TR"}}));
  EXPECT_EQ(zeta.Permissions, std::vector<std::string>{"files.read"});
  EXPECT_EQ(zeta.ManifestSHA256, "abcd");
  EXPECT_EQ(zeta.WasmSHA256, "ef");
  EXPECT_EQ(zeta.TavmoRange, ">=1.0");
  const CatalogApp& alpha = *cat.App("alpha");
  EXPECT_EQ(alpha.Kind, "language_pack");
  EXPECT_EQ(alpha.Publisher, "nobody");
  EXPECT_EQ(alpha.Label, (std::map<std::string, std::string>{{"en", "alpha"}}));
  EXPECT_TRUE(alpha.Categories.empty());

  const CatalogApp& s3x = *cat.App("s3x");
  EXPECT_EQ(s3x.Version, "1.3.0");
  EXPECT_TRUE(s3x.Permissions.empty());
  EXPECT_EQ(s3x.Platforms, (std::vector<std::string>{"linux/amd64", "linux/arm64"}));
  EXPECT_EQ(s3x.Builds.at("linux/arm64"), "cd");
  ASSERT_TRUE(s3x.Conform);
  EXPECT_EQ(s3x.Conform->Passed, 10);
  EXPECT_TRUE(s3x.Conform->Capabilities.empty());
  json written = s3x;
  EXPECT_EQ(written["conformance"]["capabilities"], json::array());
  EXPECT_FALSE(written.contains("builds"));
  EXPECT_FALSE(written.contains("icon"));

  // Standing is recorded for every storage entry, listed or not.
  EXPECT_EQ(cat.storageStanding("s3x", "1.3.0"), Standing::kListed);
  EXPECT_EQ(cat.storageStanding("s3x", "v1.3.0"), Standing::kListed);
  EXPECT_EQ(cat.storageStanding("s3x", "1.4.0"), Standing::kVersionWithdrawn);
  EXPECT_EQ(cat.storageStanding("s3x", "1.5.0"), Standing::kNotListed);
  EXPECT_EQ(cat.storageStanding("S3X", "1.3.0"), Standing::kNotListed);
  EXPECT_EQ(cat.storageStanding("gone", "2.0"), Standing::kPluginWithdrawn);
  EXPECT_EQ(cat.storageStanding("gone", "9.9"), Standing::kPluginWithdrawn);
  EXPECT_EQ(cat.storageStanding("bare", "1.0"), Standing::kListed);
  EXPECT_EQ(cat.App("gone"), nullptr);
  EXPECT_EQ(cat.App("bare"), nullptr);
}

TEST(AppStoreCatalog, ReadingTheIndex) {
  const base::Time now = base::Now();
  auto at = [&](base::Duration d) { return base::FormatRFC3339(now + d); };
  struct Case {
    std::string name, text, message;  // message: "" when it reads
  } cases[] = {
      {"one second ahead", json{{"schema", 1}, {"expires_at", at(std::chrono::seconds(1))}}.dump(), ""},
      {"a second value after the first is not read",
       json{{"schema", 1}, {"expires_at", at(std::chrono::hours(1))}}.dump() + " {\"schema\": 7}", ""},
      {"one second behind", json{{"schema", 1}, {"expires_at", at(-std::chrono::seconds(1))}}.dump(),
       "the store's index expired at " + at(-std::chrono::seconds(1)) + "; the store has not signed a new one"},
      {"an expiry that is no time", json{{"schema", 1}, {"expires_at", "tomorrow"}}.dump(),
       "the store's index expired at tomorrow; the store has not signed a new one"},
      {"another schema", json{{"schema", 2}, {"expires_at", at(std::chrono::hours(1))}}.dump(),
       "the store's index is schema 2; this tavmo reads schema 1"},
      {"not JSON", "{\"schema\":", "the store's index does not read: "},
      {"a member of the wrong type", json{{"schema", 1}, {"apps", {{{"name", 5}}}}}.dump(),
       "the store's index does not read: json: name is not a string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readIndex(O, c.text, now);
    if (c.message.empty()) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    const Error* e = AsStoreError(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, kStoreIndexInvalid);
    EXPECT_TRUE(e->Message.starts_with(c.message)) << e->Message;
  }
}

TEST(AppStoreCatalog, PicturesAndMediaNames) {
  const std::string png("\x89PNG\r\n\x1a\n....", 12);
  struct Case {
    std::string bytes, ext;
    bool picture;
  } cases[] = {
      {png, "png", true},
      {png.substr(0, 7), "png", false},
      {"GIF89a......", "png", false},
      {"\xFF\xD8\xFF", "jpg", true},
      {"\xFF\xD8\xFF\xE0", "jpeg", true},
      {"\xFF\xD8", "jpg", false},
      {"RIFF....WEBP", "webp", true},
      {"RIFF....WEBX", "webp", false},
      {png, "gif", false},
      {"<svg/>", "svg", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPicture(c.bytes, c.ext), c.picture) << c.ext << " " << c.bytes;
  EXPECT_TRUE(mediaName(H + ".webp"));
  EXPECT_FALSE(mediaName(H + ".gif"));
  EXPECT_FALSE(mediaName(std::string(64, 'A') + ".png"));
  EXPECT_FALSE(mediaName("../" + H + ".png"));
  EXPECT_EQ(mediaType(H + ".jpeg"), "image/jpeg");
  EXPECT_EQ(mediaType(H + ".webp"), "image/webp");
}

ViewSettings vs(bool enabled, std::vector<std::string> stores, std::string audience, std::vector<std::string> roles,
               std::vector<int64_t> groups) {
  ViewSettings v;
  v.Enabled = enabled;
  v.Stores = std::move(stores);
  v.Audience = std::move(audience);
  v.Roles = std::move(roles);
  v.Groups = std::move(groups);
  return v;
}

TEST(AppStoreView, Normalize) {
  const std::vector<std::string> trusted = {"https://a.example", "https://b.example"};
  const std::string A = trusted[0], B = trusted[1];
  struct Case {
    std::string name;
    ViewSettings in;
    std::string error;  // "code: message", or "" when it is taken
    ViewSettings want;
  } cases[] = {
      {"stores deduplicated in order", vs(true, {B, A, B}, "everyone", {}, {}), "", vs(true, {B, A}, "everyone", {}, {})},
      {"roles trimmed, deduplicated, sorted", vs(true, {A}, "roles", {" user", "admin", "user"}, {}), "",
       vs(true, {A}, "roles", {"admin", "user"}, {})},
      {"groups above zero, deduplicated, sorted", vs(true, {A}, "groups", {}, {3, 0, -2, 3, 1}), "",
       vs(true, {A}, "groups", {}, {1, 3})},
      {"an empty audience is everyone", vs(false, {}, "", {}, {}), "", vs(false, {}, "everyone", {}, {})},
      {"roles and groups kept whatever the audience", vs(false, {}, "everyone", {"viewer"}, {2}), "",
       vs(false, {}, "everyone", {"viewer"}, {2})},
      {"another audience, even disabled", vs(false, {}, "friends", {}, {}),
       "store_invalid: audience is everyone, roles or groups", {}},
      {"an untrusted store", vs(false, {"https://A.example"}, "everyone", {}, {}),
       "store_trust_required: https://A.example is not a trusted store: trust it first (Apps, Trusted stores)", {}},
      {"a store with its port written", vs(false, {"https://a.example:443"}, "everyone", {}, {}),
       "store_trust_required: https://a.example:443 is not a trusted store: trust it first (Apps, Trusted stores)", {}},
      {"another role", vs(false, {}, "roles", {"owner"}, {}),
       "store_invalid: role \"owner\" is not one of admin, user, viewer", {}},
      {"enabled without a store", vs(true, {}, "everyone", {}, {}),
       "store_invalid: the store screen shows at least one trusted store", {}},
      {"enabled for roles without one", vs(true, {A}, "roles", {}, {}),
       "store_invalid: name at least one role, or show the screen to everyone", {}},
      {"enabled for groups with only group 0", vs(true, {A}, "groups", {}, {0}),
       "store_invalid: name at least one group, or show the screen to everyone", {}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ViewSettings v = c.in;
    auto st = v.Normalize(trusted);
    if (!c.error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(v.Enabled, c.want.Enabled);
    EXPECT_EQ(v.Stores, c.want.Stores);
    EXPECT_EQ(v.Audience, c.want.Audience);
    EXPECT_EQ(v.Roles, c.want.Roles);
    EXPECT_EQ(v.Groups, c.want.Groups);
  }
}

TEST(AppStoreView, Allows) {
  ViewSettings roles = vs(true, {"https://a.example"}, "roles", {"admin"}, {});
  ViewSettings groups = vs(true, {"https://a.example"}, "groups", {}, {4, 9});
  ViewSettings everyone = vs(true, {"https://a.example"}, "everyone", {}, {});
  ViewSettings off = everyone;
  off.Enabled = false;
  ViewSettings noStore = everyone;
  noStore.Stores.clear();
  EXPECT_TRUE(everyone.Allows("viewer", {}));
  EXPECT_FALSE(off.Allows("admin", {}));
  EXPECT_FALSE(noStore.Allows("admin", {}));
  EXPECT_TRUE(roles.Allows("admin", {}));
  EXPECT_FALSE(roles.Allows("user", {4}));
  EXPECT_TRUE(groups.Allows("user", {1, 9}));
  EXPECT_FALSE(groups.Allows("admin", {1, 2}));
  EXPECT_FALSE(Allows(nullptr, "admin", {}));
}

}  // namespace
}  // namespace tavmo::appstore
