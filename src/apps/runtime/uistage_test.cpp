// Staging interface bundles through a registry over a SQLite catalogue:
// the archive read within its limit and held to its pins, the files the
// manifest names found in it, and the mirrored files fetched from a
// loopback HTTPS peer with a certificate of its own (reached through the
// registry's outbound transport, the one seam a test changes) or taken
// from what an install has at hand.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "edge/outbound/outbound.h"
#include "kit/plugsig/test_keys.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/http/server.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int64_t kStageTestMiB = int64_t{1} << 20;

// A reader that fails after its first bytes.
class brokenReader final : public base::Reader {
 public:
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (sent_) return base::Fail("connection reset by peer");
    sent_ = true;
    buf[0] = 'P';
    (void)n;
    return size_t{1};
  }

 private:
  bool sent_ = false;
};

class UIStageTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("uistage");
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout '" + (root / "key.pem").string() +
        "' -out '" + (root / "cert.pem").string() +
        "' -days 1 -subj /CN=cdn.example.org -addext subjectAltName=DNS:cdn.example.org >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a test certificate";
    http::ServerOptions so;
    so.tls_cert_file = (root / "cert.pem").string();
    so.tls_key_file = (root / "key.pem").string();
    so.handler = [this](http::ResponseWriter& w, http::Request& r) { serve(w, r); };
    auto s = http::Server::Listen(std::move(so));
    ASSERT_TRUE(s) << s.error().message();
    peer = std::move(*s);
    peer->Start();
    base = "https://cdn.example.org:" + std::to_string(peer->Port());
  }
  void TearDown() override {
    if (peer) peer->Close();
    reg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }

  // The peer: /f/<name> serves files[name]; /big/<n> n bytes; /hop/<n>
  // redirects n times before serving "hop"; /plain redirects to http;
  // anything else is 404.
  void serve(http::ResponseWriter& w, http::Request& r) {
    ++requests;
    const std::string p = r.url.path;
    if (p.starts_with("/f/") && files.contains(p.substr(3))) {
      w.WriteHeader(200);
      (void)w.Write(files.at(p.substr(3)));
    } else if (p.starts_with("/big/")) {
      w.WriteHeader(200);
      (void)w.Write(std::string(std::stoul(p.substr(5)), 'b'));
    } else if (p.starts_with("/hop/")) {
      int n = std::stoi(p.substr(5));
      if (n == 0) {
        w.WriteHeader(200);
        (void)w.Write("hop");
      } else {
        w.Header().Set("Location", base + "/hop/" + std::to_string(n - 1));
        w.WriteHeader(302);
      }
    } else if (p == "/plain") {
      w.Header().Set("Location", "http://cdn.example.org:" + std::to_string(peer->Port()) + "/f/a.css");
      w.WriteHeader(302);
    } else {
      w.WriteHeader(404);
    }
  }

  // A registry whose outbound transport reaches the peer: the guard lets
  // loopback through, the peer's name resolves to 127.0.0.1 and its
  // certificate is trusted.
  void open(bool to_peer = true, std::vector<std::string> keys = {}, int64_t max_ui = 0) {
    RegistryOptions o;
    o.Store = store;
    o.Dir = (root / "app-plugins").string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.TrustedKeys = std::move(keys);
    o.MaxUIBytes = max_ui;
    if (to_peer) {
      http::ClientOptions t = outbound::Policy{.Loopback = true}.Transport(std::chrono::seconds(30));
      t.ca_file = (root / "cert.pem").string();
      t.resolver = [](std::string_view, std::string_view) -> base::Result<std::vector<std::string>> {
        return std::vector<std::string>{"127.0.0.1"};
      };
      o.Outbound = t;
    }
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
  }

  // A manifest with a page view and the given ui block.
  appmanifest::Manifest manifest(json ui, json more = json::object()) {
    json m = {{"manifest_version", 1},
              {"name", "hello"},
              {"version", "1.0.0"},
              {"label", {{"en", "Hello"}}},
              {"permissions", {"files:read"}},
              {"ui", ui},
              {"views", {{{"id", "v"}, {"label", {{"en", "V"}}}, {"placement", "page"}, {"ui", "index.html"}}}}};
    m.merge_patch(more);
    auto parsed = appmanifest::ParseManifest(m.dump());
    EXPECT_TRUE(parsed) << parsed.error().message();
    return parsed ? *parsed : appmanifest::Manifest{};
  }
  InstallInput input(std::string zip) {
    InstallInput in;
    in.UI = std::make_shared<base::StringReader>(std::move(zip));
    return in;
  }
  json mirror(const std::string& path, const std::string& data) {
    return {{"url", base + path}, {"as", "style"}, {"sha256", crypto::Sha256Hex(data)}, {"reason", {{"en", "looks"}}}};
  }

  fs::path root;
  std::unique_ptr<http::Server> peer;
  std::string base;
  std::map<std::string, std::string> files;
  std::atomic<int> requests{0};
  std::unique_ptr<Registry> reg;
  base::Context ctx = base::Background();
};

// The code, message and fetch facts of a refusal; "ok" for none.
struct Said {
  std::string code, message = "", reason = "", where = "";
  int status = 0;
};
template <typename T>
Said saidOf(const base::Result<T>& r) {
  if (r) return {"ok", "", "", "", 0};
  const InstallError* e = AsInstallError(r.error());
  if (e == nullptr) return {"plain", r.error().message(), "", "", 0};
  return {e->Code, e->Message, e->Reason, e->Where, e->Status};
}

TEST_F(UIStageTest, TheArchiveIsHeldToItsPinsAndHoldsWhatTheManifestNames) {
  open();
  const std::string zip = testkit::ZipOf(root, {{"index.html", "<p>hi</p>"}, {"t/empty.md", ""}});
  const std::string sum = crypto::Sha256Hex(zip);
  const std::string other(64, '0');
  const std::string clash = testkit::ZipOf(root, {{"Index.HTML", "a"}, {"index.html", "b"}});
  const json docs = {{"permissions", {"files:read", "files:write"}},
                     {"views",
                      {{{"id", "v"}, {"label", {{"en", "V"}}}, {"ui", "index.html"}},
                       {{"id", "md"}, {"label", {{"en", "M"}}}, {"placement", "viewer"}, {"ui", "index.html"},
                        {"applies", {{"ext", {"md"}}}}}}},
                     {"new_documents", {{{"ext", "md"}, {"label", {{"en", "Note"}}}, {"view", "md"}, {"template", "t/missing.md"}}}}};
  struct Case {
    std::string what;
    appmanifest::Manifest m;
    InstallInput in;
    std::string code, message;
  };
  InstallInput none;
  InstallInput broken;
  broken.UI = std::make_shared<brokenReader>();
  InstallInput restored = input(zip);
  restored.UIPin = base::ToUpper(sum);
  InstallInput wrongRestore = input(zip);
  wrongRestore.UIPin = other;
  std::vector<Case> cases = {
      {"no archive", manifest(json::object()), none, "manifest_invalid",
       "the manifest declares an interface (ui) - supply its bundle: the multipart part `ui`, or ui.bundle.url for an "
       "install from GitHub or an address"},
      {"a failing read", manifest(json::object()), broken, "fetch_failed",
       "read the interface bundle: connection reset by peer"},
      {"the manifest's pin in capitals", manifest({{"bundle", {{"sha256", base::ToUpper(sum)}}}}), input(zip), "ok", ""},
      {"another pin", manifest({{"bundle", {{"sha256", other}}}}), input(zip), "sha256_mismatch",
       "interface bundle sha256 " + sum.substr(0, 12) + "… does not match the manifest's 000000000000…"},
      {"the restored version's pin", manifest(json::object()), restored, "ok", ""},
      {"another restored pin", manifest(json::object()), wrongRestore, "sha256_mismatch",
       "interface bundle sha256 " + sum.substr(0, 12) + "… is not the one recorded for this version"},
      {"a case clash", manifest(json::object()), input(clash), "manifest_invalid", ""},
      {"a page in another case", manifest(json::object(), {{"views", {{{"id", "v"}, {"label", {{"en", "V"}}}, {"ui", "Index.HTML"}}}}}),
       input(zip), "manifest_invalid", "view v opens Index.HTML, which the interface bundle does not hold"},
      {"a missing template", manifest(json::object(), docs), input(zip), "manifest_invalid",
       "a new .md file is made from t/missing.md, which the interface bundle does not hold"},
      {"not a zip", manifest(json::object()), input("plain text"), "manifest_invalid", ""},
  };
  for (Case& c : cases) {
    auto s = reg->StageUI(ctx, c.m, c.in);
    Said said = saidOf(s);
    EXPECT_EQ(said.code, c.code) << c.what << ": " << said.message;
    if (!c.message.empty()) {
      EXPECT_EQ(said.message, c.message) << c.what;
    }
    if (s) {
      EXPECT_EQ(s->Idx.Sum, sum) << c.what;
      EXPECT_EQ(s->Zip, zip) << c.what;
      EXPECT_EQ(s->Idx.Count(), 2u) << c.what;
      EXPECT_EQ(s->Idx.Bytes, static_cast<int64_t>(zip.size())) << c.what;
    }
  }
  EXPECT_TRUE(saidOf(reg->StageUI(ctx, manifest(json::object()), input("plain text"))).message.starts_with(
      "the interface bundle is not a zip: "));
  // The earlier name in the directory comes first, whichever it is.
  const std::string clashed = saidOf(reg->StageUI(ctx, manifest(json::object()), input(clash))).message;
  EXPECT_TRUE(clashed == "the interface bundle holds Index.HTML and index.html - names that differ only in case are one "
                         "file on some systems" ||
              clashed == "the interface bundle holds index.html and Index.HTML - names that differ only in case are one "
                         "file on some systems")
      << clashed;

  // A template over 16 MiB; one of 16 MiB passes.
  json fits = docs;
  fits["new_documents"][0]["template"] = "t/big.md";
  EXPECT_EQ(saidOf(reg->StageUI(ctx, manifest(json::object(), fits),
                                input(testkit::ZipOf(root, {{"index.html", "x"}, {"t/big.md", std::string(16 * kStageTestMiB, 'm')}}))))
                .code,
            "ok");
  Said big = saidOf(reg->StageUI(
      ctx, manifest(json::object(), fits),
      input(testkit::ZipOf(root, {{"index.html", "x"}, {"t/big.md", std::string(16 * kStageTestMiB + 1, 'm')}}))));
  EXPECT_EQ(big.code, "manifest_invalid");
  EXPECT_EQ(big.message, "the template t/big.md is larger than 16 MiB");
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(UIStageTest, TheArchiveLimitAndSignedOnlyInstances) {
  open(true, {}, kStageTestMiB);
  std::string noise = testkit::ZipOf(root, {{"index.html", "x"}, {"n.bin", crypto::RandomBytes(kStageTestMiB).value()}});
  ASSERT_GT(noise.size(), static_cast<size_t>(kStageTestMiB));
  Said over = saidOf(reg->StageUI(ctx, manifest(json::object()), input(noise)));
  EXPECT_EQ(over.code, "too_large");
  EXPECT_EQ(over.message, "the interface bundle is larger than 1 MiB (TAVMO_APP_PLUGIN_MAX_UI_MB)");

  plugsig::TestKeys keys("uistage-keys", {"k"});
  ASSERT_TRUE(keys.ok()) << "openssl could not make a key";
  open(true, {keys.PublicHex("k")});
  const std::string zip = testkit::ZipOf(root, {{"index.html", "x"}});
  Said unpinned = saidOf(reg->StageUI(ctx, manifest(json::object()), input(zip)));
  EXPECT_EQ(unpinned.code, "signature_required");
  EXPECT_EQ(unpinned.message,
            "this instance only runs signed apps: the manifest must pin the interface bundle (ui.bundle.sha256), so the "
            "signature covers it");
  EXPECT_EQ(saidOf(reg->StageUI(ctx, manifest({{"bundle", {{"sha256", crypto::Sha256Hex(zip)}}}}), input(zip))).code, "ok");
  InstallInput restore = input(zip);
  restore.UIPin = crypto::Sha256Hex(zip);
  EXPECT_EQ(saidOf(reg->StageUI(ctx, manifest(json::object()), restore)).code, "ok");
}

TEST_F(UIStageTest, MirroredFilesAreFetchedOrTakenFromWhatIsAtHand) {
  open();
  files["a.css"] = "body{color:red}";
  files["b.woff2"] = "font";
  const std::string zip = testkit::ZipOf(root, {{"index.html", "<p>hi</p>"}});
  json ui = {{"external",
              {mirror("/f/a.css", files["a.css"]),
               {{"url", base + "/f/b.woff2"}, {"as", "font"}, {"sha256", crypto::Sha256Hex("font")}, {"reason", {{"en", "type"}}}},
               {{"url", "https://fonts.example.org/live/"}, {"as", "font"}, {"reason", {{"en", "type"}}}}}}};
  appmanifest::Manifest m = manifest(ui);
  auto s = reg->StageUI(ctx, m, input(zip));
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_EQ(s->Mirrors.size(), 2u);
  EXPECT_EQ(s->Mirrors[0].Bytes, files["a.css"]);
  EXPECT_EQ(s->Mirrors[1].Ext.As, "font");
  EXPECT_EQ(requests.load(), 2);

  // The summary of the review: the bundle, the live address and the
  // mirrored ones with their sizes and places.
  auto info = StagedUIInfo(&*s, m);
  ASSERT_TRUE(info);
  json j = ToJSON(*info);
  EXPECT_EQ(j["sha256"], crypto::Sha256Hex(zip));
  EXPECT_EQ(j["files"], 1);
  EXPECT_EQ(j["bytes"], zip.size());
  ASSERT_EQ(j["external"].size(), 3u);
  EXPECT_EQ(j["external"][0]["mode"], "mirror");
  EXPECT_EQ(j["external"][0]["bytes"], files["a.css"].size());
  EXPECT_EQ(j["external"][0]["path"], "ext/cdn.example.org:" + std::to_string(peer->Port()) + "/f/a.css");
  EXPECT_EQ(j["external"][2]["mode"], "live");
  EXPECT_FALSE(j["external"][2].contains("path"));
  EXPECT_FALSE(j.contains("csp"));
  StagedUI pinned = PinnedUI(m);
  EXPECT_EQ(ToJSON(*StagedUIInfo(&pinned, m))["files"], 0);

  // Written and loaded, the mirrored copies are the bundle's.
  fs::path app = root / "app-plugins" / "hello";
  fs::create_directories(app);
  ASSERT_TRUE(WriteUI(app.string(), &*s));
  auto loaded = LoadUIBundle(app.string(), "hello", s->Idx.Sum, &m);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ((*loaded)->Mirrors.size(), 2u);

  // Kept copies are used when they still are what their names say; a
  // stale one is fetched again.
  InstallInput kept = input(zip);
  kept.Mirrors[crypto::Sha256Hex(files["a.css"])] = files["a.css"];
  kept.Mirrors[crypto::Sha256Hex("font")] = "tampered";
  requests = 0;
  auto again = reg->StageUI(ctx, m, kept);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->Mirrors[1].Bytes, "font");
  EXPECT_EQ(requests.load(), 1);

  // A bundle file where a mirrored one is served (an address with a port
  // has a place no archive name can take).
  const json portless = {{"url", "https://cdn.example.org/s/a.css"}, {"as", "style"}, {"sha256", crypto::Sha256Hex("x")},
                         {"reason", {{"en", "looks"}}}};
  Said clash = saidOf(reg->StageUI(ctx, manifest({{"external", {portless}}}),
                                   input(testkit::ZipOf(root, {{"index.html", "x"}, {"ext/cdn.example.org/s/a.css", "x"}}))));
  EXPECT_EQ(clash.code, "manifest_invalid");
  EXPECT_EQ(clash.message,
            "the bundle holds ext/cdn.example.org/s/a.css, which is where the mirrored https://cdn.example.org/s/a.css is "
            "served - rename one");

  // More than 128 MiB of mirrored files in all, from what is at hand.
  json heavy = json::array();
  InstallInput lots = input(zip);
  for (int i = 0; i < 5; ++i) {
    std::string data(26 * kStageTestMiB, static_cast<char>('a' + i));
    heavy.push_back(mirror("/f/h" + std::to_string(i) + ".css", data));
    lots.Mirrors[crypto::Sha256Hex(data)] = std::move(data);
  }
  requests = 0;
  Said tooMuch = saidOf(reg->StageUI(ctx, manifest({{"external", heavy}}), lots));
  EXPECT_EQ(tooMuch.code, "too_large");
  EXPECT_EQ(tooMuch.message, "the mirrored files come to more than 128 MiB");
  EXPECT_EQ(requests.load(), 0);
}

TEST_F(UIStageTest, FetchingAMirroredFile) {
  open();
  files["a.css"] = "body{}";
  const std::string sum = crypto::Sha256Hex("body{}");
  const std::string hop = crypto::Sha256Hex("hop");
  const std::string edge(32 * kStageTestMiB, 'b');
  const std::string cut = std::string(200, 'x');
  struct Case {
    std::string path, pin;
    Said want;
  };
  const std::vector<Case> cases = {
      {"/f/a.css", sum, {"ok"}},
      {"/f/a.css", std::string(64, 'f'),
       {"sha256_mismatch", "mirrored file " + base + "/f/a.css sha256 " + sum.substr(0, 12) +
                               "… does not match the manifest's ffffffffffff…"}},
      {"/nothing.css", sum, {"fetch_failed", "mirrored file " + base + "/nothing.css: http 404", "http_status", base + "/nothing.css", 404}},
      {"/hop/4", hop, {"ok"}},
      {"/hop/5", hop, {"fetch_failed", "", "unreachable", base + "/hop/5"}},
      {"/plain", sum, {"fetch_failed", "", "unreachable", base + "/plain"}},
      {"/big/" + std::to_string(edge.size()), crypto::Sha256Hex(edge), {"ok"}},
      {"/big/" + std::to_string(edge.size() + 1), sum,
       {"fetch_failed", "mirrored file " + base + "/big/" + std::to_string(edge.size() + 1) + " is over 32 MiB", "too_large",
        base + "/big/" + std::to_string(edge.size() + 1)}},
  };
  for (const Case& c : cases) {
    auto got = reg->FetchMirror(ctx, base + c.path, c.pin);
    Said s = saidOf(got);
    EXPECT_EQ(s.code, c.want.code) << c.path << ": " << s.message;
    if (!c.want.message.empty()) {
      EXPECT_EQ(s.message, c.want.message) << c.path;
    }
    EXPECT_EQ(s.reason, c.want.reason) << c.path;
    EXPECT_EQ(s.where, c.want.where) << c.path;
    EXPECT_EQ(s.status, c.want.status) << c.path;
  }
  EXPECT_NE(saidOf(reg->FetchMirror(ctx, base + "/hop/5", hop)).message.find("too many redirects"), std::string::npos);
  EXPECT_NE(saidOf(reg->FetchMirror(ctx, base + "/plain", sum)).message.find("redirect away from https"), std::string::npos);
  EXPECT_EQ(saidOf(reg->FetchMirror(ctx, "https://", sum)).code, "manifest_invalid");

  // A cancelled install ends its fetch.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  EXPECT_EQ(saidOf(reg->FetchMirror(cancelled, base + "/f/a.css", sum)).reason, "unreachable");

  // The registry's own transport keeps to public addresses.
  open(false);
  Said guarded = saidOf(reg->FetchMirror(ctx, "https://localhost:" + std::to_string(peer->Port()) + "/f/a.css", sum));
  EXPECT_EQ(guarded.code, "fetch_failed");
  EXPECT_EQ(guarded.reason, "unreachable");
  EXPECT_NE(guarded.message.find("resolves to a private or local address"), std::string::npos) << guarded.message;
}

}  // namespace
}  // namespace tavmo::runtime
