// The end-to-end and vault calls against scripted answers: lenient times,
// holders and refusals as their texts, the policy's verdict, capped reads,
// the lock token only in its header, listings that end, counts of either
// shape, and vault names refused before anything is sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/fakeserver_test.h"

namespace tavmo::cliclient {
namespace {

using testing::FakeServer;
using testing::Seen;

struct VaultPeer {
  std::function<void(http::ResponseWriter&, const Seen&)> answer = [](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 200, "");
  };
  FakeServer srv{[this](http::ResponseWriter& w, const Seen& s) { answer(w, s); }};
  Client client() const { return New(Settings{srv.URL(), "t", "", "", false}); }
};

TEST(VaultValues, TimesHoldersAndRefusalTexts) {
  struct Case {
    std::string json;
    int64_t unix_ms;  // -1: the zero time
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {"null", -1, true},
           {"\"\"", -1, true},
           {"1767225600123", 1767225600123, true},
           {"1767225600123.9", 1767225600123, true},
           {"\"2026-01-01T02:00:00.123456789+02:00\"", 1767225600123, true},
           {"\"2026-01-01 00:00\"", 0, false},
           {"true", 0, false},
       }) {
    auto t = parseVaultTime(nlohmann::json::parse(c.json));
    ASSERT_EQ(static_cast<bool>(t), c.ok) << c.json;
    if (!c.ok) continue;
    if (c.unix_ms < 0) {
      EXPECT_TRUE(base::IsZero(t->T)) << c.json;
    } else {
      EXPECT_EQ(base::UnixMillis(t->T), c.unix_ms) << c.json;
    }
  }
  auto bad = parseVaultTime("2026-01-01 00:00");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("vault time \"2026-01-01 00:00\": ")) << bad.error().message();

  EXPECT_EQ((VaultHolder{"backup", "", "laptop"}).String(), "backup (laptop)");
  EXPECT_EQ((VaultHolder{"backup", "tavmo-cli", "laptop"}).String(), "backup (tavmo-cli, laptop)");
  EXPECT_EQ((VaultHolder{}).String(), "someone");

  VaultError e;
  e.Status = 409;
  e.Code = "VAULT_LOCKED";
  e.Message = "held by backup";
  EXPECT_EQ(e.Error(), "HTTP 409 VAULT_LOCKED: held by backup");
  e.Message = "VAULT_LOCKED";
  EXPECT_EQ(e.Error(), "HTTP 409: VAULT_LOCKED");
  e.Message = "";
  EXPECT_EQ(e.Error(), "HTTP 409: VAULT_LOCKED");
}

TEST(E2ECalls, VerdictsKeysAndCleanUp) {
  VaultPeer peer;
  std::string allowed = R"({"encrypt":["refused"],"reasons":["the policy forbids it"]})";
  int status = 200;
  peer.answer = [&](http::ResponseWriter& w, const Seen& s) {
    if (s.path == "/api/capabilities") {
      FakeServer::Reply(w, 200, R"({"e2e_escrow":{"enabled":true,"public_key":"age1xyz"}})");
    } else if (s.path == "/api/files/e2e/cleanup") {
      FakeServer::Reply(w, 200, R"({"versions_deleted":3,"trash_purged":1,"thumbnails_dropped":2,"index_cleared":4})");
    } else {
      FakeServer::Reply(w, status, allowed);
    }
  };
  Client c = peer.client();
  auto v = c.E2EAllowed(base::Background(), "docs://a/", "folder");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->first, "refused");
  EXPECT_EQ(v->second, "the policy forbids it");
  EXPECT_EQ(nlohmann::json::parse(peer.srv.Requests().back().body),
            nlohmann::json::parse(R"({"items":[{"path":"docs://a","kind":"folder"}]})"));
  allowed = R"({"encrypt":["allowed","allowed"],"reasons":[]})";
  v = c.E2EAllowed(base::Background(), "docs://a", "folder");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message(), "the server answered 2 encryption answers for one question");
  status = 404;
  v = c.E2EAllowed(base::Background(), "docs://a", "folder");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->first, "allowed");
  EXPECT_EQ(v->second, "");
  status = 501;
  allowed = R"({"error":"This is not available on this server yet (e2e)."})";
  v = c.E2EAllowed(base::Background(), "docs://a", "folder");
  ASSERT_FALSE(v);
  ASSERT_NE(AsAPIError(v.error()), nullptr);
  EXPECT_EQ(AsAPIError(v.error())->Status, 501);

  auto key = c.E2EEscrowKey(base::Background());
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "age1xyz");
  auto clean = c.E2ECleanup(base::Background(), "docs://a", true, false);
  ASSERT_TRUE(clean);
  EXPECT_EQ(clean->VersionsDeleted, 3);
  EXPECT_EQ(clean->IndexCleared, 4);
  EXPECT_EQ(nlohmann::json::parse(peer.srv.Requests().back().body),
            nlohmann::json::parse(R"({"path":"docs://a","versions":true,"trash":false})"));

  // Escrow off, absent, and on without a key.
  for (auto [caps, want, ok] : std::vector<std::tuple<std::string, std::string, bool>>{
           {R"({})", "", true},
           {R"({"e2e_escrow":{"enabled":false,"public_key":"k"}})", "", true},
           {R"({"e2e_escrow":{"enabled":true,"public_key":""}})", "", false}}) {
    FakeServer one([&](http::ResponseWriter& w, const Seen&) { FakeServer::Reply(w, 200, caps); });
    auto k = New(Settings{one.URL(), "t", "", "", false}).E2EEscrowKey(base::Background());
    ASSERT_EQ(static_cast<bool>(k), ok) << caps;
    if (ok) {
      EXPECT_EQ(*k, want);
    } else {
      EXPECT_EQ(k.error().message(), "the server says escrow is on but publishes no key");
    }
  }
}

TEST(E2ECalls, ReadsAreCappedWhileReading) {
  VaultPeer peer;
  peer.answer = [](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 200, "0123456789", "application/octet-stream");
  };
  Client c = peer.client();
  auto small = c.ReadSmall(base::Background(), "docs://k.key", 5);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "more than 5 bytes");
  auto zero = c.ReadSmall(base::Background(), "docs://k.key", 0);
  ASSERT_FALSE(zero);
  auto fits = c.ReadSmall(base::Background(), "docs://k.key", 10);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(*fits, "0123456789");
  auto whole = c.ReadWhole(base::Background(), "docs://k.key", 9);
  ASSERT_FALSE(whole);
  EXPECT_TRUE(base::Is(whole.error(), ErrTooLarge));
  // 0 and more than 64 MiB mean 64 MiB.
  for (int64_t cap : {int64_t{0}, int64_t{100} << 20}) {
    auto w = c.ReadWhole(base::Background(), "docs://k.key", cap);
    ASSERT_TRUE(w) << cap;
    EXPECT_EQ(*w, "0123456789");
  }
}

TEST(VaultCalls, TokenInItsHeaderRefusalsAndAnswersOfEitherShape) {
  VaultPeer peer;
  std::string next = R"("2")";
  peer.answer = [&](http::ResponseWriter& w, const Seen& s) {
    if (s.path.ends_with("/lock") && s.method == "POST") {
      FakeServer::Reply(w, 200, R"({"token":"lk-1","generation":4,"lease_seconds":60,"idle_seconds":900,)"
                                R"("expires_at":1767225600000})");
    } else if (s.path.ends_with("/index")) {
      if (s.target.find("generation=5") != std::string::npos) {
        FakeServer::Reply(w, 409, R"({"error":"VAULT_GENERATION","message":"generation 5 is stale","latest":6})");
      } else {
        FakeServer::Reply(w, 200, "");
      }
    } else if (s.path.ends_with("/delete")) {
      FakeServer::Reply(w, 200, R"({"deleted":{"packs":["a","b","c"],"indexes":2}})");
    } else if (s.path.ends_with("/list")) {
      FakeServer::Reply(w, 200, R"({"items":[{"id":"p1","size":3,"mtime":"2026-01-01T00:00:00Z"}],"next":)" + next +
                                    "}");
    } else if (s.path.ends_with("/state")) {
      FakeServer::Reply(w, 409, R"({"error":"VAULT_LOCKED","message":"held","holder":{"name":"backup","label":"laptop"},)"
                                R"("since":"2026-01-01T00:00:00Z","retry_after":30})");
    } else {
      FakeServer::Reply(w, 200, "");
    }
  };
  Client c = peer.client();
  auto lock = c.VaultLock(base::Background(), "docs://v", "tavmo-cli", "laptop");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(lock->Token, "lk-1");
  EXPECT_EQ(lock->Generation, 4u);
  EXPECT_EQ(base::UnixMillis(lock->ExpiresAt.T), 1767225600000);
  EXPECT_EQ(peer.srv.Requests().back().header.Get("X-Tavmo-Vault-Lock"), "");

  auto gen = c.VaultPutIndex(base::Background(), "docs://v", "lk-1", 7, "IDX");
  ASSERT_TRUE(gen) << gen.error().message();
  EXPECT_EQ(*gen, 7u);  // a blank answer: the generation sent
  Seen put = peer.srv.Requests().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.header.Get("X-Tavmo-Vault-Lock"), "lk-1");
  EXPECT_EQ(put.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(put.body, "IDX");
  for (const Seen& s : peer.srv.Requests()) EXPECT_EQ(s.target.find("lk-1"), std::string::npos) << s.target;

  auto stale = c.VaultPutIndex(base::Background(), "docs://v", "lk-1", 5, "IDX");
  ASSERT_FALSE(stale);
  const VaultError* ve = AsVaultError(stale.error());
  ASSERT_NE(ve, nullptr);
  EXPECT_EQ(ve->Code, "VAULT_GENERATION");
  EXPECT_EQ(ve->Latest, 6u);
  EXPECT_EQ(stale.error().message(), "HTTP 409 VAULT_GENERATION: generation 5 is stale");

  auto state = c.VaultState(base::Background(), "docs://v");
  ASSERT_FALSE(state);
  ve = AsVaultError(state.error());
  ASSERT_NE(ve, nullptr);
  ASSERT_TRUE(ve->Holder);
  EXPECT_EQ(ve->Holder->String(), "backup (laptop)");
  EXPECT_EQ(ve->RetryAfter, 30);

  auto deleted = c.VaultDelete(base::Background(), "docs://v", "lk-1", {}, {});
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->first, 3);
  EXPECT_EQ(deleted->second, 2);
  EXPECT_EQ(nlohmann::json::parse(peer.srv.Requests().back().body),
            nlohmann::json::parse(R"({"path":"docs://v","packs":[],"indexes":[]})"));

  // The listing stops when the cursor repeats, and on an empty page.
  next = "1";
  auto all = c.VaultListAll(base::Background(), "docs://v", "pack");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->size(), 2u);  // cursor "" -> "1", then "1" again
  EXPECT_NE(peer.srv.Requests().back().target.find("after=1"), std::string::npos);
  EXPECT_NE(peer.srv.Requests().back().target.find("limit=10000"), std::string::npos);

  // Named by a folder; nothing sent otherwise.
  const size_t sent = peer.srv.Requests().size();
  auto root = c.VaultState(base::Background(), "a://");
  ASSERT_FALSE(root);
  EXPECT_EQ(root.error().message(), "a vault is a folder, not a storage root");
  EXPECT_FALSE(c.VaultRelease(base::Background(), "a://", "lk-1"));
  EXPECT_FALSE(c.VaultPutPack(base::Background(), "nopath", "lk-1", "p", "x"));
  EXPECT_EQ(peer.srv.Requests().size(), sent);

  // A server without the vault API: its 501 stays an APIError.
  FakeServer old([](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 501, R"({"error":"This is not available on this server yet (vault)."})");
  });
  auto none = New(Settings{old.URL(), "t", "", "", false}).VaultState(base::Background(), "docs://v");
  ASSERT_FALSE(none);
  EXPECT_EQ(AsVaultError(none.error()), nullptr);
  ASSERT_NE(AsAPIError(none.error()), nullptr);
}

}  // namespace
}  // namespace tavmo::cliclient
