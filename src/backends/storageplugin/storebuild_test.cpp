// Builds a store offers: pinned feeds over https, the range judge, the
// signature chosen among the candidates (trusted keys and the store's
// gate), installs and upgrades from a build, and the settling of an
// upgrade a stop interrupted.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends/storageplugin/manager_fixture_test.h"
#include "kit/plugsig/test_keys.h"
#include "lib/crypto/x509.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace tavmo::storageplugin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using plugtest::DirplugPath;
using plugtest::messageOf;
using plugtest::ReadText;
using plugtest::WaitUntil;

std::string digestOf(std::string_view data) { return base::HexEncode(crypto::Sha256(data)); }
std::string referencePlugin(const std::string& tail = "") { return ReadText(DirplugPath()) + tail; }

// A release host over https on loopback: the feed at /feed.json and the
// builds at /files/<name>, each as the test set it; every path asked is
// counted.
class StoreBuildTest : public plugtest::PluginManagerTest {
 protected:
  static void SetUpTestSuite() { keys_ = new plugsig::TestKeys("store-build", {"a", "b"}); }
  static void TearDownTestSuite() {
    delete keys_;
    keys_ = nullptr;
  }
  void SetUp() override {
    PluginManagerTest::SetUp();
    crypto::SelfSignedRequest req;
    req.CommonName = "127.0.0.1";
    req.IPs = {"127.0.0.1"};
    req.NotBefore = base::Now() - base::hours(1);
    req.NotAfter = base::Now() + base::hours(24);
    auto pem = crypto::SelfSignedP256(req);
    ASSERT_TRUE(pem) << pem.error().message();
    cert = (folder / "cert.pem").string();
    std::ofstream(cert) << pem->Cert;
    std::ofstream(folder / "key.pem") << std::string(pem->Key.view());
    auto router = std::make_shared<http::Router>();
    router->Get("/{what}", [this](http::ResponseWriter& w, http::Request& r) { serve(w, "/" + r.PathValue("what")); });
    router->Get("/files/{what}", [this](http::ResponseWriter& w, http::Request& r) {
      serve(w, "/files/" + r.PathValue("what"));
    });
    router_ = router;
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = router->AsHandler();
    o.tls_cert_file = cert;
    o.tls_key_file = (folder / "key.pem").string();
    auto s = http::Server::Listen(std::move(o));
    ASSERT_TRUE(s) << s.error().message();
    srv = std::move(*s);
    srv->Start();
    tweak = [this](Options& o) {
      http::ClientOptions c;
      c.ca_file = cert;
      o.HTTPClient = std::make_shared<http::Client>(c);
      if (trusted) o.TrustedKeys = {keys_->PublicHex("a"), keys_->PublicHex("b")};
    };
  }
  void TearDown() override {
    if (m) m->Shutdown();
    m.reset();
    if (srv) srv->Close();
    PluginManagerTest::TearDown();
  }
  void serve(http::ResponseWriter& w, const std::string& path) {
    std::string body;
    {
      std::lock_guard lock(filesMu);
      ++asked;
      auto it = files.find(path);
      if (it == files.end()) {
        w.WriteHeader(404);
        return;
      }
      body = it->second;
    }
    (void)w.Write(body);
  }
  void publish(const std::string& path, std::string body) {
    std::lock_guard lock(filesMu);
    files[path] = std::move(body);
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(srv->Port()) + path;
  }
  // The claim's signature by key (a version-1 build claim).
  std::string sign(const std::string& key, const std::string& name, const std::string& version,
                   const std::string& content) {
    plugsig::BuildClaim claim{name, version, m->platform(), digestOf(content)};
    return keys_->Sign(key, claim.Payload());
  }
  // A gate that refuses builds verified by key b and records the origins.
  void gateRefusingB() {
    const plugsig::PublicKey b = base::HexDecode(keys_->PublicHex("b")).value();
    m->SetBuildGate([this, b](const base::Context&, std::string_view origin, const plugsig::BuildClaim&,
                              const plugsig::PublicKey& key, bool) -> base::Status {
      std::lock_guard lock(filesMu);
      gateOrigins.push_back(std::string(origin));
      if (key == b) return base::Fail(base::Error("the store no longer lists that version"));
      return base::Ok();
    });
  }
  bool keysOK() const { return keys_->ok(); }

  std::string cert;
  std::unique_ptr<http::Server> srv;
  std::shared_ptr<http::Router> router_;
  std::mutex filesMu;
  std::map<std::string, std::string> files;
  std::vector<std::string> gateOrigins;
  int asked = 0;
  bool trusted = false;
  static inline plugsig::TestKeys* keys_ = nullptr;
};

TEST_F(StoreBuildTest, PinnedFeeds) {
  manager();
  const std::string feed = R"({"name":"s3x","version":"v1.1.0","tavmo":">=0.1.0","binaries":{"linux/amd64":)"
                           R"({"url":"https://example.test/b","sha256":")" +
                           std::string(64, 'A') + R"("}}})";
  publish("/feed.json", feed);
  publish("/big.json", std::string((1 << 20) + 1, ' '));
  const std::string sha = digestOf(feed);
  struct feedCase {
    std::string name, address, pin, want;
    bool rejected, notReviewed;
  };
  const std::string other = "  " + std::string(64, 'f') + " ";
  const std::vector<feedCase> cases = {
      {"pinned", "  " + url("/feed.json") + " ", base::ToUpper(sha), "ok", false, false},
      {"another digest", url("/feed.json"), other,
       "the feed is not the one the store reviewed (sha256 " + sha.substr(0, 12) + "…, pinned   ffffffffff…)", true,
       true},
      {"short pin", url("/feed.json"), "abc", "the feed is not the one the store reviewed (sha256 " + sha.substr(0, 12) +
                                                  "…, pinned abc)",
       true, true},
      {"missing", url("/none.json"), sha, "tavmo-storage.json: download: http 404", false, false},
      {"too large", url("/big.json"), sha, "tavmo-storage.json: download: larger than 1024 KiB", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = m->ReadPinnedFeed(ctx, c.address, c.pin);
    EXPECT_EQ(messageOf(f), c.want);
    if (f) {
      EXPECT_EQ(f->Name, "s3x");
      EXPECT_EQ(f->Binaries.at("linux/amd64").SHA256, std::string(64, 'a'));
    } else {
      EXPECT_EQ(base::Is(f.error(), ErrRejected), c.rejected);
      EXPECT_EQ(base::Is(f.error(), ErrFeedNotReviewed), c.notReviewed);
    }
  }
  // A feed from a plain address is refused before anything is fetched.
  int before = asked;
  auto plain = m->ReadPinnedFeed(ctx, " http://127.0.0.1:" + std::to_string(srv->Port()) + "/feed.json", sha);
  EXPECT_EQ(messageOf(plain),
            "a feed is read from an https address, not \"http://127.0.0.1:" + std::to_string(srv->Port()) + "/feed.json\"");
  EXPECT_TRUE(base::Is(plain.error(), ErrRejected));
  EXPECT_EQ(asked, before);
}

TEST_F(StoreBuildTest, HostVersionRanges) {
  manager();
  RangeVerdict none = m->JudgeRange(ctx, "  >=9.0.0 ");
  EXPECT_TRUE(none.Admitted);
  EXPECT_EQ(none.Range, ">=9.0.0");
  EXPECT_TRUE(none.Host.empty());
  std::vector<std::string> judged;
  m->SetUpdateHooks({[&](std::string_view r) {
                       judged.emplace_back(r);
                       RangeVerdict v;
                       v.Admitted = r != ">=9.0.0";
                       v.Range = std::string(r);
                       v.Host = "0.5.0";
                       if (r == "~~") v.Err = base::Error("not a range");
                       return v;
                     },
                     {}});
  EXPECT_TRUE(m->JudgeRange(ctx, "   ").Admitted);
  RangeVerdict no = m->JudgeRange(ctx, " >=9.0.0 ");
  EXPECT_FALSE(no.Admitted);
  EXPECT_EQ(no.Host, "0.5.0");
  EXPECT_TRUE(m->JudgeRange(ctx, "~~").Err.has_value());
  EXPECT_EQ(judged, (std::vector<std::string>{">=9.0.0", "~~"}));
}

// Without trusted keys nothing is verified and the gate is never asked.
TEST_F(StoreBuildTest, UnsignedServersKeepTheFirstSignature) {
  manager();
  gateRefusingB();
  const std::string content = referencePlugin();
  publish("/files/dirplug-linux", content);
  FeedBinary b{url("/files/dirplug-linux"), base::ToUpper(digestOf(content)), ""};
  StoreLink link{"https://store.test", "1.0.0"};
  EXPECT_EQ(m->pickSignature(ctx, "s3x", b, link, {"  ", "not checked", "second"}).value(), "not checked");
  EXPECT_EQ(m->pickSignature(ctx, "s3x", b, link, {"", " "}).value(), "");
  EXPECT_EQ(m->SignatureVerifies(ctx, "s3x", b, link, {"x"}), std::make_pair(false, false));
  auto [required, why] = m->StoreSignature(ctx, "s3x", b, link, {});
  EXPECT_FALSE(required);
  EXPECT_TRUE(why);

  auto s = m->InstallBuild(ctx, "s3x", " acme/s3x ", b, {"", " unchecked "}, link);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Plugin.Source, "acme/s3x");
  EXPECT_EQ(store->GetPlugin(ctx, s->Plugin.ID).value().Source, "acme/s3x");
  EXPECT_TRUE(reaches(s->Plugin.ID, kStateRunning));
  EXPECT_EQ(ReadText(dir / "s3x" / "dirplug-linux.sig"), "unchecked\nversion 1.0.0\n");
  EXPECT_TRUE(gateOrigins.empty());
  // No source given: none recorded; a name outside the rule is refused first.
  auto plain = m->InstallBuild(ctx, "plain", "  ", b, {}, link);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Plugin.Source, "");
  EXPECT_FALSE(fs::exists(dir / "plain" / "dirplug-linux.sig"));
  auto bad = m->InstallBuild(ctx, "Bad", "acme/x", b, {}, link);
  EXPECT_TRUE(base::Is(bad.error(), ErrBadPluginName));
}

TEST_F(StoreBuildTest, ChoosingASignature) {
  if (!keysOK()) GTEST_SKIP() << "the openssl command cannot make ed25519 keys here";
  trusted = true;
  manager();
  gateRefusingB();
  const std::string content = referencePlugin();
  FeedBinary b{url("/files/x"), digestOf(content), "the build's own field is never read"};
  StoreLink link{"https://store.test", "v1.0.0"};
  const std::string byA = sign("a", "s3x", "1.0.0", content);
  const std::string byB = sign("b", "s3x", "1.0.0", content);
  const std::string other = sign("a", "other", "1.0.0", content);
  const std::string claim = " 1.0.0 on " + m->platform();
  const std::string invalid = "signature does not verify against any trusted key for s3x" + claim;
  const std::string signedOnly =
      "this instance only accepts signed plugins (TAVMO_PLUGIN_TRUSTED_KEYS is set) - supply the detached signature "
      "over the build's name, version, platform and sha256 (docs/PLUGINS.md)";
  const std::string notVouched =
      "a store signed this build and does not vouch for it here: the store no longer lists that version";
  struct pickCase {
    std::string name;
    std::vector<std::string> candidates;
    std::string want;  // the chosen signature, or the refusal
    bool chosen;
  };
  const std::vector<pickCase> cases = {
      {"invalid then valid", {other, byA}, byA, true},
      {"refused by the gate then vouched", {byB, "  " + byA + " "}, byA, true},
      {"invalid then refused by the gate", {other, byB}, invalid, false},
      {"refused by the gate then invalid", {byB, other}, notVouched, false},
      {"blanks only", {"", "  "}, signedOnly, false},
      {"none", {}, signedOnly, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = m->pickSignature(ctx, "s3x", b, link, c.candidates);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
    EXPECT_EQ(m->SignatureVerifies(ctx, "s3x", b, link, c.candidates), std::make_pair(true, c.chosen));
    auto [required, why] = m->StoreSignature(ctx, "s3x", b, link, c.candidates);
    EXPECT_TRUE(required);
    EXPECT_EQ(messageOf(why), c.chosen ? "ok" : c.want);
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), ErrRejected));
      EXPECT_EQ(base::Is(got.error(), ErrStoreBuildNotVouched), c.want == notVouched);
      // The missing signature's refusal does not claim one was required by a store.
      EXPECT_FALSE(base::Is(got.error(), ErrSignatureRequired));
    }
  }
  for (const auto& o : gateOrigins) EXPECT_EQ(o, "https://store.test");
}

TEST_F(StoreBuildTest, InstallsAndUpgradesFromAStoreBuild) {
  if (!keysOK()) GTEST_SKIP() << "the openssl command cannot make ed25519 keys here";
  trusted = true;
  manager();
  gateRefusingB();
  const std::string v1 = referencePlugin();
  const std::string v2 = referencePlugin("\n# 1.1.0\n");
  publish("/files/s3x-linux", v1);
  publish("/files/s3x-linux-2", v2);
  StoreLink link{"https://store.test", "1.0.0"};
  FeedBinary b1{url("/files/s3x-linux"), digestOf(v1), ""};
  // Refused before anything is downloaded.
  int before = asked;
  auto refused = m->InstallBuild(ctx, "s3x", "acme/s3x", b1, {sign("b", "s3x", "1.0.0", v1)}, link);
  EXPECT_TRUE(base::Is(refused.error(), ErrStoreBuildNotVouched)) << messageOf(refused);
  EXPECT_EQ(asked, before);
  EXPECT_FALSE(fs::exists(dir / "s3x"));

  const std::string sig1 = sign("a", "s3x", "1.0.0", v1);
  auto s = m->InstallBuild(ctx, "s3x", "acme/s3x", b1, {"garbage", sig1}, link);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(reaches(s->Plugin.ID, kStateRunning));
  EXPECT_EQ(ReadText(dir / "s3x" / "s3x-linux.sig"), sig1 + "\nversion 1.0.0\n");

  // An advertised digest that is not what arrives: nothing changes.
  StoreLink link2{"https://store.test", "1.1.0"};
  FeedBinary lie{url("/files/s3x-linux-2"), digestOf(v1), ""};
  auto [st1, err1] = m->UpgradeBuild(ctx, s->Plugin.ID, lie, link2, {sign("a", "s3x", "1.1.0", v1)});
  EXPECT_TRUE(base::Is(err1.error(), ErrSHA256Mismatch)) << messageOf(err1);
  ASSERT_TRUE(st1);
  EXPECT_EQ(st1->Plugin.SHA256, digestOf(v1));
  EXPECT_EQ(ReadText(dir / "s3x" / "s3x-linux"), v1);

  FeedBinary b2{" " + url("/files/s3x-linux-2") + " ", " " + base::ToUpper(digestOf(v2)) + " ", ""};
  const std::string sig2 = sign("a", "s3x", "1.1.0", v2);
  auto [st2, err2] = m->UpgradeBuild(ctx, s->Plugin.ID, b2, link2, {"", sig2});
  ASSERT_TRUE(err2) << err2.error().message();
  EXPECT_EQ(st2->State, kStateRunning);
  EXPECT_EQ(store->GetPlugin(ctx, s->Plugin.ID).value().SHA256, digestOf(v2));
  EXPECT_EQ(ReadText(dir / "s3x" / "s3x-linux"), v2);
  EXPECT_EQ(ReadText(dir / "s3x" / "s3x-linux.sig"), sig2 + "\nversion 1.1.0\n");
  EXPECT_FALSE(fs::exists(dir / "s3x" / "s3x-linux.previous"));
  // The store's origin reached the gate on every check.
  for (const auto& o : gateOrigins) EXPECT_EQ(o, "https://store.test");

  auto [st3, err3] = m->UpgradeBuild(ctx, 999, b2, link2, {sig2});
  EXPECT_FALSE(st3);
  EXPECT_FALSE(err3);
}

// A plug-in that is disabled at the start keeps its backup untouched.
TEST_F(StoreBuildTest, ADisabledPluginIsNotSettled) {
  const fs::path exe = dir / "s3x" / "s3x";
  fs::create_directories(exe.parent_path());
  std::ofstream(exe) << "#!/bin/sh\nexit 3\n";
  std::ofstream(exe.string() + ".previous") << referencePlugin();
  model::Plugin p;
  p.Name = "s3x";
  p.Kind = "binary";
  p.Binary = "s3x";
  p.SHA256 = digestOf(ReadText(exe));
  p.Enabled = false;
  int64_t id = store->CreatePlugin(ctx, p).value().ID;
  manager()->Load(ctx);
  EXPECT_EQ(status(id).State, kStateDisabled);
  m->Shutdown();
  EXPECT_TRUE(fs::exists(exe.string() + ".previous"));
  EXPECT_EQ(ReadText(exe), "#!/bin/sh\nexit 3\n");
}

TEST(FileSHA256, HashesAFile) {
  fs::path d = base::MakeTestDir("filesha");
  std::ofstream(d / "f") << "abc";
  EXPECT_EQ(fileSHA256((d / "f").string()).value(),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_FALSE(fileSHA256((d / "missing").string()));
  fs::remove_all(d);
}

}  // namespace
}  // namespace tavmo::storageplugin
