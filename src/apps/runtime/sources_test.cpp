// App sources against the test code host (tests/codehost_fake.py, started
// by scripts/codehost-fake-private.sh): the guarded download's refusals and
// limits, repository names, the refs tried, commit pins, reviews that read
// the manifest alone, address installs and their pins, and an install from
// a repository recording where the app came from.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/codehost_testkit.h"
#include "apps/runtime/registry.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class AppSourcesTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    db::sqlstore::StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    root = base::MakeTestDir("sources");
    wasm = sourcesSlurp(testkit::Guest("echo"));
    ASSERT_FALSE(wasm.empty());
  }
  void TearDown() override {
    if (reg) reg->Close(ctx);
    reg.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
    db::sqlstore::StoreTest::TearDown();
  }
  void open(const CodeHost* host, bool loopback = true, int64_t max_wasm = 0) {
    if (reg) reg->Close(ctx);
    RegistryOptions o;
    o.Store = store;
    o.Dir = (root / "app-plugins").string();
    o.Backend = wasmkernel::RuntimeSettings::Engine::kInterpret;
    o.LoopbackSources = loopback;
    o.MaxWasmBytes = max_wasm;
    if (host != nullptr) o.GitHubRawBase = host->base() + "/ ";
    auto r = Registry::New(std::move(o));
    ASSERT_TRUE(r) << r.error().message();
    reg = std::move(*r);
    ASSERT_TRUE(reg->Load(ctx));
  }
  std::string echoManifest(const std::string& version, const std::string& wasm_url, bool pinned = true) const {
    json m = {{"manifest_version", 1}, {"name", "echo"},          {"version", version},
              {"label", {{"en", "echo"}}}, {"permissions", {"settings"}},
              {"wasm", {{"url", wasm_url}, {"sha256", pinned ? crypto::Sha256Hex(wasm) : ""}}}};
    return m.dump();
  }
  // acme/echo at ref with its manifest and module.
  void publish(const CodeHost& host, const std::string& ref, const std::string& wasm_url = "plugin.wasm") const {
    const fs::path at = host.dir() / "repos/acme/echo" / ref;
    sourcesPut(at / "tavmo-app.json", echoManifest("1.0.0", wasm_url));
    sourcesPut(at / "plugin.wasm", wasm);
  }

  fs::path root;
  std::string wasm;
  std::unique_ptr<Registry> reg;
};

const InstallError* refusalOf(const base::Error& e) { return AsInstallError(e); }

TEST_F(AppSourcesTest, TheDownloadRefusesSchemesHostsAndSizes) {
  START_CODEHOST(host, "");
  open(&host);
  struct Case {
    std::string url;
    int64_t limit;
    std::string reason;  // empty: the body comes back
    std::string message;
    int status = 0;
  };
  const std::string b = host.base();
  const std::vector<Case> cases = {
      {"ftp://example.org/a", 10, "bad_url", "unsupported scheme \"ftp\""},
      {"http://10.0.0.1/a", 10, "bad_url", "plain http is only accepted for loopback addresses"},
      {"https://10.0.0.1/a", 10, "bad_url",
       "10.0.0.1 resolves to a private or local address; apps are downloaded from public addresses only"},
      {"https://[fe80::1]/a", 10, "bad_url",
       "fe80::1 resolves to a private or local address; apps are downloaded from public addresses only"},
      {"https://", 10, "bad_url", "bad url"},
      {" " + b + "/bytes/10 ", 10, "", ""},
      {b + "/bytes/11", 10, "too_large", "response exceeds 10 bytes"},
      {"http://localhost:" + b.substr(b.rfind(':') + 1) + "/bytes/0", 10, "", ""},
      {b + "/no/such/file", 10, "http_status", "http 404 from " + host.hostPort(), 404},
  };
  for (const Case& c : cases) {
    auto got = reg->fetch(ctx, c.url, c.limit);
    if (c.reason.empty()) {
      ASSERT_TRUE(got) << c.url << ": " << got.error().message();
      EXPECT_EQ(got->size(), static_cast<size_t>(c.url.find("/bytes/10") != std::string::npos ? 10 : 0)) << c.url;
      continue;
    }
    ASSERT_FALSE(got) << c.url;
    const FetchError* f = base::As<FetchError>(got.error());
    ASSERT_NE(f, nullptr) << c.url;
    EXPECT_EQ(f->Reason, c.reason) << c.url;
    EXPECT_EQ(f->Status, c.status) << c.url;
    EXPECT_EQ(got.error().message(), c.message) << c.url;
  }
  // Every download that reached the host named this program.
  std::ifstream in(host.dir() / "log");
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(json::parse(line).value("user_agent", "").starts_with("tavmo-app-plugins/")) << line;
  }

  // Without loopback sources the guard refuses the host itself.
  open(&host, false);
  auto off = reg->fetch(ctx, b + "/bytes/1", 10);
  ASSERT_FALSE(off);
  EXPECT_EQ(base::As<FetchError>(off.error())->Reason, "bad_url");
  EXPECT_NE(off.error().message().find("127.0.0.1 resolves to a private or local address"), std::string::npos)
      << off.error().message();
}

TEST(AppSourceNames, RepositoriesAreReadAsOwnerAndName) {
  struct Case {
    std::string given, normal;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"acme/echo", "acme/echo", true},
      {"https://github.com/acme/echo", "acme/echo", true},
      {"https://github.com/acme/echo.git", "acme/echo", true},
      {"github.com/acme/echo/", "acme/echo", true},
      {"  acme/echo.git ", "acme/echo", true},
      {"acme/echo/extra", "acme/echo/extra", false},
      {"acme", "acme", false},
      {"acme/ec ho", "acme/ec ho", false},
      {"../echo/x", "../echo/x", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeRepo(c.given), c.normal) << c.given;
    EXPECT_EQ(RepoNameOK(NormalizeRepo(c.given)), c.ok) << c.given;
  }
  EXPECT_EQ(EscapeSegment("release/1.0"), "release%2F1.0");
}

TEST_F(AppSourcesTest, ARepositoryIsReadAtItsRefAndInstalledWithItsSource) {
  START_CODEHOST(host, "");
  publish(host, "v1.0.0");
  open(&host);
  auto in = reg->FetchGitHub(ctx, "https://github.com/acme/echo.git", " v1.0.0 ", "", false);
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Source, "github");
  EXPECT_EQ(in->SourceURL, "https://github.com/acme/echo@v1.0.0");
  EXPECT_EQ(in->SHA256, crypto::Sha256Hex(wasm));
  EXPECT_EQ(host.Paths(), (std::vector<std::string>{"/acme/echo/v1.0.0/tavmo-app.json", "/acme/echo/v1.0.0/plugin.wasm"}));
  in->Granted = {"settings"};
  auto st = reg->Install(ctx, *in);
  ASSERT_TRUE(st) << st.error().message();
  auto row = store->GetAppPluginByName(ctx, "echo");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->Source, "github");
  EXPECT_EQ(row->SourceURL, "https://github.com/acme/echo@v1.0.0");

  // A review reads the manifest and nothing else.
  host.ClearLog();
  auto review = reg->FetchGitHub(ctx, "acme/echo", "v1.0.0", "", true);
  ASSERT_TRUE(review) << review.error().message();
  EXPECT_TRUE(review->ReviewOnly);
  EXPECT_TRUE(review->ReviewModule);
  EXPECT_FALSE(review->Wasm);
  EXPECT_EQ(host.Paths(), (std::vector<std::string>{"/acme/echo/v1.0.0/tavmo-app.json"}));
}

TEST_F(AppSourcesTest, RefsCommitsAndMissingManifests) {
  START_CODEHOST(host, "CODEHOST_NO_MAIN=1");
  publish(host, "main");
  publish(host, "master");
  open(&host);
  // main answers 404, so master is read.
  auto in = reg->FetchGitHub(ctx, "acme/echo", "", "", false);
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->SourceURL, "https://github.com/acme/echo@master");

  // Neither ref: the refusal names both, with the last status.
  auto none = reg->FetchGitHub(ctx, "acme/other", "", "", false);
  ASSERT_FALSE(none);
  const InstallError* e = refusalOf(none.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "fetch_failed");
  EXPECT_EQ(e->Reason, "manifest_not_found");
  EXPECT_EQ(e->Status, 404);
  EXPECT_EQ(e->Where, "acme/other");
  EXPECT_EQ(e->Refs, (std::vector<std::string>{"main", "master"}));
  EXPECT_TRUE(e->Message.starts_with("tavmo-app.json not found in acme/other: http 404 from ")) << e->Message;

  // A commit pin: files at the commit, "{tag}" the tag, the tag recorded.
  const std::string commit(40, 'a');
  const fs::path at = host.dir() / "repos/acme/echo" / commit;
  sourcesPut(at / "tavmo-app.json", echoManifest("1.0.0", "build/{tag}/plugin.wasm"));
  sourcesPut(at / "build/v1.0.0/plugin.wasm", wasm);
  host.ClearLog();
  auto pinned = reg->FetchGitHub(ctx, "acme/echo", "v1.0.0", commit, false);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_EQ(pinned->SourceURL, "https://github.com/acme/echo@v1.0.0");
  EXPECT_EQ(host.Paths(), (std::vector<std::string>{"/acme/echo/" + commit + "/tavmo-app.json",
                                                    "/acme/echo/" + commit + "/build/v1.0.0/plugin.wasm"}));

  struct Bad {
    std::string repo, ref, commit, message;
  };
  const std::vector<Bad> bad = {
      {"acme/echo/extra", "", "", "github_repo must be owner/name"},
      {"acme/echo", "v1.0.0", std::string(40, 'A'), "a commit is a full lower-case git object id, beside the tag it is for"},
      {"acme/echo", "", commit, "a commit is a full lower-case git object id, beside the tag it is for"},
      {"acme/echo", "v1", std::string(41, 'a'), "a commit is a full lower-case git object id, beside the tag it is for"},
  };
  for (const Bad& c : bad) {
    auto got = reg->FetchGitHub(ctx, c.repo, c.ref, c.commit, false);
    ASSERT_FALSE(got) << c.repo;
    const InstallError* b = refusalOf(got.error());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Code, "fetch_failed");
    EXPECT_EQ(b->Reason, "bad_repo");
    EXPECT_EQ(b->Message, c.message);
  }
}

TEST_F(AppSourcesTest, AFailingHostGivesItsStatus) {
  START_CODEHOST(host, "CODEHOST_STATUS=500");
  open(&host);
  auto got = reg->FetchGitHub(ctx, "acme/echo", "v1.0.0", "", false);
  ASSERT_FALSE(got);
  const InstallError* e = refusalOf(got.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Reason, "http_status");
  EXPECT_EQ(e->Status, 500);
}

TEST_F(AppSourcesTest, AddressInstallsArePinned) {
  START_CODEHOST(host, "");
  const fs::path files = host.dir() / "files";
  sourcesPut(files / "echo/tavmo-app.json", echoManifest("1.0.0", "plugin.wasm"));
  sourcesPut(files / "bare/tavmo-app.json", echoManifest("1.0.0", "plugin.wasm", false));
  sourcesPut(files / "echo/plugin.wasm", wasm);
  open(&host, true, 1 << 20);
  const std::string m = host.base() + "/files/echo/tavmo-app.json";
  const std::string w = host.base() + "/files/echo/plugin.wasm";

  auto in = reg->FetchURL(ctx, w, m, "", "", false);
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_FALSE(in->Pinned);
  EXPECT_EQ(in->SHA256, crypto::Sha256Hex(wasm));
  EXPECT_EQ(in->Source, "url");
  EXPECT_EQ(in->SourceURL, w);
  EXPECT_EQ(in->ManifestURL, m);

  auto pinned = reg->FetchURL(ctx, w, m, " " + std::string(64, 'b') + " ", "", true);
  ASSERT_TRUE(pinned) << pinned.error().message();
  EXPECT_TRUE(pinned->Pinned);
  EXPECT_EQ(pinned->SHA256, std::string(64, 'b'));
  EXPECT_TRUE(pinned->ReviewModule);
  EXPECT_FALSE(pinned->Wasm);

  struct Bad {
    std::string url, manifest, code, reason, message;
  };
  const std::vector<Bad> bad = {
      {w, host.base() + "/files/bare/tavmo-app.json", "sha256_required", "",
       "a downloaded module must be pinned by sha256 (in the request or in the manifest)"},
      {w, "", "fetch_failed", "missing_url",
       "manifest_url is required (and url, the module's address, unless the manifest is a language pack)"},
      {"", m, "fetch_failed", "missing_url", "url (the module's address) and manifest_url are required"},
      {w, host.base() + "/files/none.json", "fetch_failed", "manifest_not_found", ""},
      {host.base() + "/files/none.wasm", m, "fetch_failed", "module_not_found", ""},
      {host.base() + "/bytes/" + std::to_string((1 << 20) + 1), m, "fetch_failed", "too_large",
       "module: response exceeds 1048576 bytes"},
  };
  for (const Bad& c : bad) {
    auto got = reg->FetchURL(ctx, c.url, c.manifest, "", "", false);
    ASSERT_FALSE(got) << c.url << " " << c.manifest;
    const InstallError* e = refusalOf(got.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code) << c.url;
    EXPECT_EQ(e->Reason, c.reason) << c.url;
    if (!c.message.empty()) {
      EXPECT_EQ(e->Message, c.message) << c.url;
    }
  }
  // A module of exactly the limit is taken.
  EXPECT_TRUE(reg->fetch(ctx, host.base() + "/bytes/" + std::to_string(1 << 20), 1 << 20));
}

}  // namespace
}  // namespace tavmo::runtime
