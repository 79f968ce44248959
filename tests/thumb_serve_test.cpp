// Thumbnails through the real executable: signed addresses from listings
// served without a session, signed-in readers checked against their rights,
// tenant stamps that stop standing, and folder previews.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/fm_server.h"

namespace {

using namespace tavmo;
using testproc::FmServer;

class ThumbServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("thumb_serve");
    for (const char* f : {"ready.jpg", "pending.jpg", "gone.jpg", "broken.jpg"}) srv_->Write(std::string("files/") + f, "img");
    for (int i = 0; i < 10; i++) srv_->Write("files/gallery/p" + std::to_string(i) + ".jpg", "img");
    srv_->Write("files/plain/only.jpg", "img");
    srv_->Write("two/t.jpg", "img");
    srv_->Write("hidden/h.jpg", "img");
    srv_->Start({FmServer::StorageRow("Two", srv_->root() / "two", false),
                 FmServer::StorageRow("Hidden", srv_->root() / "hidden", true),
                 FmServer::AccountRow("bob@thumb.test", "bob", "user"),
                 "INSERT INTO providers (slug, name) VALUES ('acme', 'Acme'), ('other', 'Other')",
                 "INSERT INTO provider_storages (provider_id, storage_id) SELECT p.id, s.id FROM providers p, storages s "
                 "WHERE p.slug = 'acme' AND s.name = 'Two'"},
                // The rows and pictures are the test's own: no drawing of
                // listed files races them.
                {"TAVMO_THUMBS_ENABLED=false"});
    bob_ = new std::string(srv_->SignIn("bob@thumb.test"));
    admin_ = new std::string(srv_->SignIn("admin"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete bob_;
    delete admin_;
  }

  static int64_t id(const std::map<std::string, nlohmann::json>& list, const std::string& name) {
    auto it = list.find(name);
    EXPECT_NE(it, list.end()) << name;
    return it == list.end() ? 0 : it->second.value("id", int64_t{0});
  }
  // A thumbnail row, and for "ready" rows the cached picture.
  static void thumb(int64_t node, const std::string& state, const std::string& error = "", bool cached = true) {
    std::string out = srv_->SQL(
        "INSERT OR REPLACE INTO thumbnails (node_id, state, storage_key, error, generated_at) VALUES (?, ?, ?, ?, "
        "'2026-03-01 10:00:00')",
        {std::to_string(node), state, state == "ready" ? "k" : "", error});
    ASSERT_FALSE(out.starts_with("error:")) << out;
    if (state == "ready" && cached) srv_->Write("data/thumbs/" + std::to_string(node) + ".jpg", "JPEG-" + std::to_string(node));
  }
  static testproc::Answer fetch(const std::string& url, const std::string& cookie = "") { return srv_->Get(url, cookie); }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* bob_ = nullptr;
  static inline std::string* admin_ = nullptr;
};

TEST_F(ThumbServeTest, SignedAddressesServeWithoutASessionAndOnlyAsSigned) {
  auto root = srv_->List(*bob_, "Files://");
  int64_t ready = id(root, "ready.jpg"), pending = id(root, "pending.jpg"), broken = id(root, "broken.jpg");
  thumb(ready, "ready");
  thumb(pending, "pending");
  thumb(broken, "failed", "oo_corrupt:docx");

  root = srv_->List(*bob_, "Files://");
  std::string url = root["ready.jpg"].value("thumb_url", "");
  // "v" is the generation time in milliseconds, after the signed part.
  std::string prefix = "/api/files/thumb/" + std::to_string(ready) + "?exp=";
  ASSERT_TRUE(url.starts_with(prefix)) << url;
  EXPECT_TRUE(url.ends_with("&v=1772359200000")) << url;
  EXPECT_EQ(url.find("&ten="), std::string::npos);
  EXPECT_FALSE(root["pending.jpg"].contains("thumb_url"));
  EXPECT_EQ(root["broken.jpg"].value("thumb_note", ""), "corrupt");
  EXPECT_FALSE(root["broken.jpg"].contains("thumb_url"));

  auto ok = fetch(url);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "JPEG-" + std::to_string(ready));
  EXPECT_EQ(FmServer::Header(ok, "Content-Type"), "image/jpeg");
  EXPECT_EQ(FmServer::Header(ok, "Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(FmServer::Header(ok, "Content-Length"), std::to_string(ok.body.size()));

  std::string sig = url.substr(url.find("&sig=") + 5, 64);
  std::string tampered = url;
  tampered.replace(url.find("&sig=") + 5, 1, sig[0] == 'a' ? "b" : "a");
  std::string other = url;
  other.replace(17, std::to_string(ready).size(), std::to_string(pending));
  struct {
    const char* why;
    std::string url;
    int status;
    std::string body;
  } cases[] = {
      {"not a number", "/api/files/thumb/abc", 400, "bad id\n"},
      {"tampered", tampered, 401, "unauthorized\n"},
      {"another node's signature", other, 401, "unauthorized\n"},
      {"unsigned", "/api/files/thumb/" + std::to_string(ready), 401, "unauthorized\n"},
  };
  for (const auto& c : cases) {
    auto a = fetch(c.url);
    EXPECT_EQ(a.status, c.status) << c.why;
    EXPECT_EQ(a.body, c.body) << c.why;
    EXPECT_EQ(FmServer::Header(a, "Content-Type"), "text/plain; charset=utf-8") << c.why;
  }
}

TEST_F(ThumbServeTest, SignedInReadersGetWhatTheyMaySee) {
  auto root = srv_->List(*bob_, "Files://");
  int64_t ready = id(root, "ready.jpg"), pending = id(root, "pending.jpg"), gone = id(root, "gone.jpg");
  thumb(ready, "ready");
  thumb(pending, "pending");
  thumb(gone, "ready", "", false);
  int64_t hidden = id(srv_->List(*admin_, "Hidden://"), "h.jpg");
  thumb(hidden, "ready");

  std::string base = "/api/files/thumb/";
  struct {
    int64_t node;
    int status;
    std::string body;
  } cases[] = {
      {ready, 200, "JPEG-" + std::to_string(ready)},
      {pending, 404, "not ready\n"},
      {gone, 404, "missing\n"},
      {hidden, 403, "forbidden\n"},  // a storage bob has no rights on
      {999999, 404, "not ready\n"},
  };
  for (const auto& c : cases) {
    auto a = fetch(base + std::to_string(c.node), *bob_);
    EXPECT_EQ(a.status, c.status) << c.node;
    EXPECT_EQ(a.body, c.body) << c.node;
  }
  EXPECT_EQ(fetch(base + std::to_string(hidden), *admin_).status, 200);
  // A token held to another folder finds nothing there, not a refusal.
  ASSERT_EQ(srv_->SQL("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, "
                      "'read,root:Files://gallery' FROM users WHERE email = 'bob@thumb.test'",
                      {crypto::Sha256Hex("thumb-rooted-token")}),
            "");
  auto outside = fetch(base + std::to_string(ready), "X-Tavmo-Token: thumb-rooted-token\r\n");
  EXPECT_EQ(outside.status, 404);
  EXPECT_EQ(outside.body, "not ready\n");

  // A trashed node is not served to a session.
  srv_->SQL("UPDATE nodes SET deleted_at = '2026-03-01 10:00:00' WHERE id = ?", {std::to_string(pending)});
  thumb(pending, "ready");
  EXPECT_EQ(fetch(base + std::to_string(pending), *bob_).body, "not ready\n");
  srv_->SQL("UPDATE nodes SET deleted_at = NULL WHERE id = ?", {std::to_string(pending)});
  thumb(pending, "pending");
}

TEST_F(ThumbServeTest, AStampedAddressStopsWhenTheStorageChangesTenant) {
  int64_t t = id(srv_->List(*admin_, "Two://"), "t.jpg");
  thumb(t, "ready");
  std::string url = srv_->List(*admin_, "Two://")["t.jpg"].value("thumb_url", "");
  std::string acme = srv_->SQL("SELECT id FROM providers WHERE slug = 'acme'");
  ASSERT_NE(url.find("&ten=" + acme + "&sig="), std::string::npos) << url;
  EXPECT_EQ(fetch(url).status, 200);

  srv_->SQL("UPDATE provider_storages SET provider_id = (SELECT id FROM providers WHERE slug = 'other') "
            "WHERE provider_id = ?", {acme});
  auto a = fetch(url);
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "not ready\n");
  srv_->SQL("UPDATE provider_storages SET provider_id = ? WHERE provider_id = (SELECT id FROM providers WHERE slug = "
            "'other')", {acme});
  EXPECT_EQ(fetch(url).status, 200);
}

TEST_F(ThumbServeTest, FoldersShowAtMostThreePreviews) {
  auto gallery = srv_->List(*bob_, "Files://gallery");
  for (const auto& [name, e] : gallery) thumb(e.value("id", int64_t{0}), "ready");
  srv_->List(*bob_, "Files://plain");  // catalogued, no thumbnail row

  auto root = srv_->List(*bob_, "Files://");
  ASSERT_TRUE(root["gallery"].contains("preview")) << root["gallery"].dump();
  const auto& previews = root["gallery"]["preview"];
  ASSERT_EQ(previews.size(), 3u);
  for (const auto& p : previews) {
    EXPECT_TRUE(p.value("name", "").starts_with("p"));
    std::string url = p.value("thumb_url", "");
    ASSERT_TRUE(url.starts_with("/api/files/thumb/")) << p.dump();
    EXPECT_EQ(fetch(url).status, 200) << url;  // signed: no session needed
  }
  EXPECT_EQ(root["plain"]["preview"], nlohmann::json::parse(R"([{"name":"only.jpg"}])"));
  EXPECT_FALSE(root["ready.jpg"].contains("preview"));
}

}  // namespace
