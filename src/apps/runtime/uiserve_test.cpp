#include "apps/runtime/uiserve.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {
namespace {

constexpr std::string_view kShort = "0123456789abcdef";

TEST(UIServe, SplitUIPathTable) {
  struct Case {
    std::string escaped, decoded;
    bool ok;
    std::string app, path;
  };
  const std::string s(kShort);
  const std::vector<Case> cases = {
      {"", "/_appui/hello/" + s + "/index.html", true, "hello", "index.html"},
      {"", "/_appui/hello/" + s + "/js/app.js", true, "hello", "js/app.js"},
      {"", "/_appui/a_b-c/" + s + "/ext/fonts.example.com/x.woff2", true, "a_b-c", "ext/fonts.example.com/x.woff2"},
      // Escaped separators and NUL, in either case of hex.
      {"/_appui/hello/" + s + "/a%2Fb.js", "/_appui/hello/" + s + "/a/b.js", false, "", ""},
      {"/_appui/hello/" + s + "/a%2fb.js", "/_appui/hello/" + s + "/a/b.js", false, "", ""},
      {"/_appui/hello/" + s + "/a%5Cb.js", "/_appui/hello/" + s + "/a\\b.js", false, "", ""},
      {"/_appui/hello/" + s + "/a%00.js", std::string("/_appui/hello/") + s + "/a" + std::string(1, '\0') + ".js",
       false, "", ""},
      // Upper-case hex, 15 and 17 digits, not hex.
      {"", "/_appui/hello/0123456789ABCDEF/index.html", false, "", ""},
      {"", "/_appui/hello/0123456789abcde/index.html", false, "", ""},
      {"", "/_appui/hello/0123456789abcdef0/index.html", false, "", ""},
      {"", "/_appui/hello/0123456789abcdeg/index.html", false, "", ""},
      // App names: upper case, leading "-", 33 characters, empty.
      {"", "/_appui/Hello/" + s + "/index.html", false, "", ""},
      {"", "/_appui/-hello/" + s + "/index.html", false, "", ""},
      {"", "/_appui/" + std::string(33, 'a') + "/" + s + "/index.html", false, "", ""},
      {"", "/_appui/" + std::string(32, 'a') + "/" + s + "/index.html", true, std::string(32, 'a'), "index.html"},
      {"", "/_appui//" + s + "/index.html", false, "", ""},
      // Too few parts, an empty or dotted path, elsewhere.
      {"", "/_appui/hello/" + s, false, "", ""},
      {"", "/_appui/hello/" + s + "/", false, "", ""},
      {"", "/_appui/hello/" + s + "/a/../b.js", false, "", ""},
      {"", "/_appui/hello/" + s + "/a//b.js", false, "", ""},
      {"", "/_appui/hello/" + s + "/c:x.js", false, "", ""},
      {"", "/api/_appui/hello/" + s + "/index.html", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string escaped = c.escaped.empty() ? c.decoded : c.escaped;
    auto got = SplitUIPath(escaped, c.decoded);
    EXPECT_EQ(got.has_value(), c.ok) << escaped;
    if (got && c.ok) {
      EXPECT_EQ(got->App, c.app) << escaped;
      EXPECT_EQ(got->Version, s) << escaped;
      EXPECT_EQ(got->Path, c.path) << escaped;
    }
  }
}

TEST(UIServe, BootstrapGoesAfterTheDoctypeOrFirst) {
  const std::string& el = UIBootstrapElement();
  ASSERT_TRUE(el.starts_with("<script>") && el.ends_with("</script>"));
  EXPECT_EQ(UIBootstrapSource(),
            "'sha256-" + base::Base64Encode(crypto::Sha256(UIBootstrapText())) + "'");
  EXPECT_NE(UIBootstrapText().find("RTCRtpScriptTransform"), std::string_view::npos);
  struct Case {
    std::string page, before, after;
  };
  const std::vector<Case> cases = {
      {"<!DOCTYPE html><p>x</p>", "<!DOCTYPE html>", "<p>x</p>"},
      {"\xEF\xBB\xBF\n\r\n \t<!doctype html>\n<p>x</p>", "\xEF\xBB\xBF\n\r\n \t<!doctype html>", "\n<p>x</p>"},
      {"<p>no doctype</p>", "", "<p>no doctype</p>"},
      {"\xEF\xBB\xBF<p>bom only</p>", "\xEF\xBB\xBF", "<p>bom only</p>"},
      // A doctype without its ">" is no doctype; text before it neither.
      {"<!doctype html", "", "<!doctype html"},
      {"x<!doctype html><p>", "", "x<!doctype html><p>"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UIInjectBootstrap(c.page), c.before + el + c.after) << c.page;
  }
}

TEST(UIServe, PolicyFollowsTheGrants) {
  const std::string B = "http://127.0.0.1:8080/_appui/hello/0123456789abcdef/";
  const std::string& H = UIBootstrapSource();
  struct Case {
    std::vector<std::string> grants;
    std::string policy, allowlist;
  };
  const std::vector<Case> cases = {
      {{"ui", "files:read"},
       "default-src 'none'; script-src " + B + " " + H + "; style-src " + B + " 'unsafe-inline'; img-src " + B +
           " data: blob:; font-src " + B + " data:; media-src " + B +
           " blob:; connect-src 'none'; worker-src blob:; frame-src 'none'; child-src 'none'; object-src 'none'; "
           "manifest-src 'none'; form-action 'none'; base-uri 'none'; sandbox allow-scripts",
       "(\"" + B + "*\")"},
      {{"ui", "ui:eval", "ui:wasm-eval", "ui:package-fetch", "ui:connect-blob", "ui:frame-package",
        "ui-net:style:https://fonts.example.com/css/", "ui-net:style:https://cdn.example.com/a.css",
        "ui-net:img:https://img.example.com/logo.png", "ui-net:font:https://fonts.example.com/f.woff2",
        "ui-net:media:https://media.example.com/v/", "ui-net:bogus:https://x.example.com/"},
       "default-src 'none'; script-src " + B + " " + H + " 'unsafe-eval' 'wasm-unsafe-eval'; style-src " + B +
           " 'unsafe-inline' https://cdn.example.com/a.css https://fonts.example.com/css/; img-src " + B +
           " data: blob: https://img.example.com/logo.png; font-src " + B +
           " data: https://fonts.example.com/f.woff2; media-src " + B +
           " blob: https://media.example.com/v/; connect-src " + B + " blob:; worker-src blob:; frame-src " + B +
           "; child-src " + B +
           "; object-src 'none'; manifest-src 'none'; form-action 'none'; base-uri 'none'; sandbox allow-scripts",
       "(\"" + B + "*\" \"https://cdn.example.com/a.css\" \"https://fonts.example.com/css/*\" "
       "\"https://fonts.example.com/f.woff2\" \"https://img.example.com/logo.png\" \"https://media.example.com/v/*\")"},
      {{"ui", "ui:connect-blob"}, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<appmanifest::Permission> perms(c.grants.begin(), c.grants.end());
    UIPagePolicy p = UIPolicy(appmanifest::Grants(perms), B);
    if (!c.policy.empty()) {
      EXPECT_EQ(p.Policy, c.policy);
    }
    if (!c.allowlist.empty()) {
      EXPECT_EQ(p.Allowlist, c.allowlist);
    }
    EXPECT_EQ(base::Split(p.Policy, "; ").size(), 15u);
    EXPECT_EQ(p.Policy.find("frame-ancestors"), std::string::npos);
  }
  UIPagePolicy blob = UIPolicy(appmanifest::Grants(std::vector<appmanifest::Permission>{"ui", "ui:connect-blob"}), B);
  EXPECT_NE(blob.Policy.find("; connect-src blob:; "), std::string::npos);

  // The tag covers the policy, the allow-list and the page.
  UIPagePolicy plain = UIPolicy(appmanifest::Grants(std::vector<appmanifest::Permission>{"ui"}), B);
  UIPagePolicy eval = UIPolicy(appmanifest::Grants(std::vector<appmanifest::Permission>{"ui", "ui:eval"}), B);
  std::string tag = UIPageETag(plain, "<p>x</p>");
  EXPECT_EQ(tag.size(), 26u);
  EXPECT_EQ(tag, "\"" + base::HexEncode(crypto::Sha256(plain.Policy + std::string(1, '\0') + plain.Allowlist +
                                                       std::string(1, '\0') + "<p>x</p>")
                                         .substr(0, 12)) +
                     "\"");
  EXPECT_NE(UIPageETag(eval, "<p>x</p>"), tag);
  EXPECT_NE(UIPageETag(plain, "<p>y</p>"), tag);
}

}  // namespace
}  // namespace tavmo::runtime
