// The request records' pure parts: repository names and duplicate keys
// (pinned against keys hashed by hand), plug-in names, cut reasons, the
// lifetime, and how refusals are worded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apps/pluginreq/pluginreq.h"

namespace tavmo::pluginreq {
namespace {

TEST(PluginRequestSources, RepositoryFormsShareOneKey) {
  struct row {
    std::string in, want;
  };
  const std::vector<row> rows = {
      {"https://github.com/acme/echo.git/", "acme/echo"},
      {"github.com/acme/echo", "acme/echo"},
      {"  acme/echo  ", "acme/echo"},
      {"Acme/Echo", "Acme/Echo"},
      {"http://github.com/acme/echo", "http://github.com/acme/echo"},  // only https is the host's address
      {"HTTPS://github.com/acme/echo", "HTTPS://github.com/acme/echo"},
  };
  for (const row& r : rows) EXPECT_EQ(normalizeRepo(r.in), r.want) << r.in;
  // The host's own address when it is not the public one.
  EXPECT_EQ(normalizeRepo("https://code.test:8443/acme/echo", "http://code.test:8443"), "acme/echo");

  std::string key;
  for (const char* repo : {"https://github.com/acme/echo.git/", "github.com/acme/echo", "acme/echo", "ACME/echo"}) {
    Source s;
    s.GitHubRepo = repo;
    s.Ref = "v1";
    s.SHA256 = "AB";  // neither the hash nor the signature is part of the key
    auto kind = appSource(s, false);
    ASSERT_TRUE(kind) << kind.error().message();
    EXPECT_EQ(*kind, "github");
    std::string k = sourceKey("app", "install", 0, *kind, s);
    if (key.empty()) key = k;
    EXPECT_EQ(k, key) << repo;
  }
}

TEST(PluginRequestSources, AppSourceKinds) {
  Source repo;
  repo.GitHubRepo = "acme/echo";
  repo.URL = "https://x.test/m.wasm";
  repo.Source = "acme/s3";
  repo.Store = "https://store.test";
  EXPECT_EQ(appSource(repo, false).value(), "github");
  EXPECT_EQ(repo.URL, "");
  EXPECT_EQ(repo.Source, "");
  EXPECT_EQ(repo.Store, "");

  Source url;
  url.ManifestURL = " https://x.test/tavmo-app.json ";
  url.SHA256 = " ABCD ";
  EXPECT_EQ(appSource(url, false).value(), "url");
  EXPECT_EQ(url.ManifestURL, "https://x.test/tavmo-app.json");
  EXPECT_EQ(url.SHA256, "abcd");

  // Only a hash: refused for an install, the app's own source for an upgrade.
  Source bare;
  bare.SHA256 = "ab";
  auto refused = appSource(bare, false);
  ASSERT_FALSE(refused);
  ASSERT_NE(AsError(refused.error()), nullptr);
  EXPECT_EQ(AsError(refused.error())->Say, "app_source_missing");
  EXPECT_EQ(AsError(refused.error())->Status, 400);
  EXPECT_EQ(appSource(bare, true).value(), "from_source");
  EXPECT_TRUE(bare.FromSource);
}

// Keys hashed by hand with sha256sum over the exact bytes.
TEST(PluginRequestSources, PinnedKeys) {
  Source url;
  url.URL = "https://dl.example/b?a=1&b=<2>";
  url.SHA256 = "ffff";
  url.Signature = "sig";
  EXPECT_EQ(sourceKeyRecord("storage", "install", 0, "url", url),
            R"({"Kind":"storage","Op":"install","SourceKind":"url","PluginID":0,"Repo":"","Ref":"","URL":"https://dl.example/b?a=1\u0026b=\u003c2\u003e","ManifestURL":"","Feed":""})");
  EXPECT_EQ(sourceKey("storage", "install", 0, "url", url),
            "b5370be7901517b4ea022d1d656a17a0f83ebd214723f7d8d49c866ef3c10fb1");

  Source repo;
  repo.GitHubRepo = "Acme/Echo";
  repo.Ref = "v1.0.0";
  EXPECT_EQ(sourceKey("app", "install", 0, "github", repo),
            "2812aa5677fca34c10a1fbacf8081ea72e25524ba771e225c0eb87ffe1b6859b");

  Source store;
  store.Store = "https://Store.Example";
  store.StoreApp = "tidy";
  store.StoreVersion = "1.2.0";
  store.GitHubRepo = "ignored/for-stores";
  EXPECT_EQ(sourceKey("app", "upgrade", 7, "store", store),
            "ef3e44e803a975cad2aca3b1a23237562a04f288c0cd518ce9d9d3647cf78755");
}

TEST(PluginRequestSources, NamesReasonsAndLifetime) {
  struct row {
    std::string name;
    bool ok;
  };
  const std::vector<row> rows = {
      {"s3x", true},           {"a_b-9", true},          {"9lives", true},  {"", false},
      {"-s3", false},          {"_s3", false},           {"S3x", false},    {"s3.x", false},
      {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
  };
  for (const row& r : rows) EXPECT_EQ(validPluginName(r.name), r.ok) << r.name;

  std::string long_reason;
  for (int i = 0; i < 2001; ++i) long_reason += "ç";
  std::string cut = firstChars(long_reason, kMaxReasonChars);
  EXPECT_EQ(cut.size(), 2000u * 2);
  EXPECT_EQ(firstChars("abc", 5), "abc");

  EXPECT_EQ(TTLFromDays(0), std::chrono::hours(24 * 14));
  EXPECT_EQ(TTLFromDays(-3), std::chrono::hours(24 * 14));
  EXPECT_EQ(TTLFromDays(3), std::chrono::hours(72));
}

TEST(PluginRequestRefusals, TextAndWording) {
  base::Error err = Refuse(400, "bad_request", "bad_op", "op must be install or upgrade");
  EXPECT_EQ(err.message(), "bad_request: op must be install or upgrade");
  const Error* e = AsError(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Key("en"), "server.plugin_request.bad_op");
  EXPECT_EQ(e->Sentence("en"), "Say what to do: op is install or upgrade.");
  EXPECT_NE(e->Sentence("tr"), e->Sentence("en"));

  // No Say: the code's key; a Say without a text falls back to the code.
  Error busy;
  busy.Code = "busy";
  busy.Message = "this request is being approved right now";
  EXPECT_EQ(busy.Key("en"), "server.plugin_request.busy");
  busy.Say = "no_such_sentence";
  EXPECT_EQ(busy.Key("en"), "server.plugin_request.busy");
  EXPECT_EQ(busy.Sentence("en"), "This request is being decided right now. Try again in a moment.");
  // Neither has a text: the detail.
  Error odd;
  odd.Code = "odd_code";
  odd.Message = "the detail";
  EXPECT_EQ(odd.Sentence("en"), "the detail");

  Error named;
  named.Code = "already_installed";
  named.Say = "already_installed_storage";
  named.Params = {{"name", "s3x"}};
  EXPECT_EQ(named.Sentence("en"), "A storage plugin called s3x is already installed: ask for an upgrade instead.");
}

TEST(PluginRequestSources, SourceJSONRoundTrip) {
  Source s;
  s.GitHubRepo = "acme/echo";
  s.FromSource = true;
  s.StoreVersion = "1";
  EXPECT_EQ(SourceJSON(s), R"({"github_repo":"acme/echo","from_source":true,"store_version":"1"})");
  Source back = SourceOf(SourceJSON(s));
  EXPECT_EQ(back.GitHubRepo, "acme/echo");
  EXPECT_TRUE(back.FromSource);
  EXPECT_EQ(SourceOf("not json").GitHubRepo, "");
  EXPECT_EQ(SourceJSON(Source{}), "{}");

  auto in = ParseCreateInput(R"({"kind":"storage","op":"install","name":"s3x","url":"https://x/b","plugin_id":3,"reason":"r"})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Source.URL, "https://x/b");
  EXPECT_EQ(in->PluginID, 3);
  for (const char* bad : {"[]", R"({"kind":1})", R"({"plugin_id":"x"})", R"({"from_source":"yes"})", "{"}) {
    auto r = ParseCreateInput(bad);
    ASSERT_FALSE(r) << bad;
    ASSERT_NE(AsError(r.error()), nullptr) << bad;
    EXPECT_EQ(AsError(r.error())->Status, 400) << bad;
  }
}

}  // namespace
}  // namespace tavmo::pluginreq
