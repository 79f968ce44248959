#include "httpapi/handlers/shares/publicpage.h"

#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "catalogue/share/share.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/shares/shares_testkit.h"

namespace tavmo::handlers::shares {
namespace {

// Renders a fixed page, or fails.
class fixedPages final : public webapp::PageRenderer {
 public:
  std::string page;
  bool fail = false;
  base::Result<std::string> Page(const base::Context&, const webapp::TemplateTarget&, std::string_view,
                                 const nlohmann::json& vars) override {
    if (fail) return base::Fail("template broke");
    seenTitle = vars["page"]["title"].get<std::string>();
    return page;
  }
  std::string seenTitle;
};

http::ResponseRecorder servePage(fixedPages& pages, int status, const pageInline* inl) {
  auto r = http::NewRequest("GET", "/s/x");
  return http::Serve(
      [&](http::ResponseWriter& w, http::Request& rq) {
        WritePublicPage(w, rq, &pages, webapp::TemplateTarget{}, "page.pin", status, "Enter <PIN>", nullptr, inl);
      },
      r);
}

// The nonce of the script source of a policy.
std::string policyNonce(const std::string& csp) {
  auto at = csp.find("script-src 'nonce-");
  if (at == std::string::npos) return "";
  at += std::string_view("script-src 'nonce-").size();
  return csp.substr(at, csp.find('\'', at) - at);
}

TEST(PublicPage, ShellOnlyForBrowserGetsWithoutBypass) {
  http::Handler shell = [](http::ResponseWriter&, http::Request&) {};
  struct Case {
    std::string method, target, accept, pinHeader;
    bool want;
  } cases[] = {
      {"GET", "/s/t", "text/html,application/xhtml+xml;q=0.9", "", true},
      {"GET", "/s/t", "TEXT/HTML ; q=1", "", true},
      {"GET", "/s/t", "application/xhtml+xml", "", true},
      {"GET", "/s/t", "*/*", "", false},
      {"GET", "/s/t", "", "", false},
      {"GET", "/s/t?download=1", "text/html", "", false},
      {"GET", "/s/t?nojs", "text/html", "", false},
      {"GET", "/s/t?pin=", "text/html", "", false},
      {"GET", "/s/t?lang=de", "text/html", "", true},
      {"GET", "/s/t", "text/html", "1234", false},
      {"POST", "/s/t", "text/html", "", false},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.target);
    if (!c.accept.empty()) r.header.Set("Accept", c.accept);
    if (!c.pinHeader.empty()) r.header.Set("X-Tavmo-Pin", c.pinHeader);
    EXPECT_EQ(wantsPublicShell(r, shell), c.want) << c.method << " " << c.target << " " << c.accept;
    EXPECT_FALSE(wantsPublicShell(r, nullptr));
  }
}

TEST(PublicPage, EveryAnswerHasItsOwnNonceOnTheInlineScriptOnly) {
  fixedPages pages;
  // "İ" lower-cases to a longer text; the block must still sit right before
  // the page's own last closing body tag.
  pages.page = "<html><body>İİ<script>evil()</script></body>x</BODY></html>";
  pageInline inl{"<form id=\"f\"></form>", "go()"};
  std::set<std::string> nonces;
  for (int i = 0; i < 2; ++i) {
    auto rec = servePage(pages, 200, &inl);
    EXPECT_EQ(rec.code, 200);
    EXPECT_EQ(rec.Result().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(rec.Result().Get("X-Robots-Tag"), "noindex, nofollow");
    std::string csp = rec.Result().Get("Content-Security-Policy");
    EXPECT_TRUE(csp.starts_with("default-src 'none'; script-src 'nonce-")) << csp;
    EXPECT_TRUE(csp.ends_with("object-src 'none'; base-uri 'none'")) << csp;
    std::string nonce = policyNonce(csp);
    EXPECT_EQ(nonce.size(), 24u);
    nonces.insert(nonce);
    std::string block = "<form id=\"f\"></form><script nonce=\"" + nonce + "\">go()</script>";
    EXPECT_EQ(rec.body, "<html><body>İİ<script>evil()</script></body>x" + block + "</BODY></html>");
    EXPECT_EQ(pages.seenTitle, "Enter <PIN>");
  }
  EXPECT_EQ(nonces.size(), 2u);

  pages.page = "<p>no closing tag";
  auto bare = servePage(pages, 401, &inl);
  EXPECT_EQ(bare.code, 401);
  EXPECT_TRUE(bare.body.starts_with("<p>no closing tag<form id=\"f\">")) << bare.body;

  pages.fail = true;
  auto broken = servePage(pages, 404, &inl);
  EXPECT_EQ(broken.code, 404);
  EXPECT_TRUE(broken.Result().Get("Content-Type").starts_with("text/plain")) << broken.Result().Get("Content-Type");
  EXPECT_EQ(broken.body, "Enter &lt;PIN&gt;\n");
}

TEST(PublicPage, BuiltInPagesEscapeWhatTheyShow) {
  auto pages = NewDefaultPages(nullptr);
  nlohmann::json vars = {{"page", {{"title", "t<"}}},
                         {"form", {{"action", "/s/a\"b"}, {"error", "Wrong <PIN>"}}},
                         {"link", {{"kind", "share"}}}};
  auto html = pages->Page(base::Background(), webapp::TemplateTarget{}, "page.pin", vars);
  ASSERT_TRUE(html) << html.error().message();
  EXPECT_NE(html->find("<title>t&lt;</title>"), std::string::npos) << *html;
  EXPECT_NE(html->find("<html lang=\"en\" dir=\"ltr\""), std::string::npos) << *html;
  EXPECT_NE(html->find("name=\"pin\""), std::string::npos) << *html;
  EXPECT_NE(html->find("action=\"/s/a&#34;b\""), std::string::npos) << *html;
  EXPECT_NE(html->find("Wrong &lt;PIN&gt;"), std::string::npos) << *html;
  EXPECT_EQ(html->find("<script"), std::string::npos);
  EXPECT_FALSE(pages->Page(base::Background(), webapp::TemplateTarget{}, "page.nothing", vars));
}

using RefusalTest = shares::test::SharesTest;

http::ResponseRecorder answerRefusal(const base::Error& err) {
  auto r = http::NewRequest("POST", "/api/files/share");
  return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { writeLinkRefusal(w, rq, err); }, r);
}

TEST_F(RefusalTest, PublicLinksStayOffRootsEncryptedFoldersAndMissingRights) {
  auto kitACL = kit::NewACLOver(access);
  base::Context caller = auth::WithUser(ctx, creator);
  auto refuse = [&](std::string_view path, std::string_view key) {
    return PublicLinkRefusal(caller, kitACL.get(), store.get(), disk.ID, path, key);
  };
  EXPECT_TRUE(refuse("/docs/a.txt", "share.links"));
  EXPECT_TRUE(refuse("docs", "share.upload_links"));

  auto root = refuse("/", "share.links");
  ASSERT_FALSE(root);
  EXPECT_TRUE(base::Is(root.error(), kErrRootLink));
  auto rootAnswer = answerRefusal(root.error());
  EXPECT_EQ(rootAnswer.code, 400);
  EXPECT_NE(rootAnswer.body.find("root_link"), std::string::npos) << rootAnswer.body;

  MakeNode(disk.ID, "/vault", "dir");
  MakeNode(disk.ID, "/vault/.tavmo-e2e.json");
  MakeNode(disk.ID, "/vault/in/x.tve");
  auto e2e = refuse("vault/in/x.tve", "share.links");
  ASSERT_FALSE(e2e);
  auto e2eAnswer = answerRefusal(e2e.error());
  EXPECT_EQ(e2eAnswer.code, 409);
  auto j = nlohmann::json::parse(e2eAnswer.body);
  EXPECT_EQ(j["code"], "E2E_ENCRYPTED");
  EXPECT_NE(j["error"].get<std::string>().find("(the folder \"/vault\")"), std::string::npos) << j.dump();

  // A role without share links, then one that may share but not download.
  Role({"files.download"});
  auto noLinks = refuse("docs/a.txt", "share.links");
  ASSERT_FALSE(noLinks);
  EXPECT_EQ(noLinks.error().message(), "insufficient permission");
  EXPECT_EQ(answerRefusal(noLinks.error()).code, 403);
  Role({"share.links"});
  EXPECT_FALSE(refuse("docs/a.txt", "share.links"));
  EXPECT_TRUE(refuse("docs", "share.upload_links").error().message() == "insufficient permission");
}

TEST_F(RefusalTest, UnlockCookieOpensOnlyItsOwnLink) {
  share::CreateOpts o;
  o.NodeID = file.ID;
  o.PIN = "2468";
  model::Share pinned = svc->Create(ctx, o).value();
  model::Share open = Link(file.ID);
  auto with = [&](const std::string& cookie) {
    auto r = http::NewRequest("GET", "/s/x");
    if (!cookie.empty()) r.header.Set("Cookie", cookie);
    return r;
  };
  std::string name = share::UnlockCookieName(pinned.Token);
  EXPECT_EQ(name.size(), 20u);
  EXPECT_TRUE(shareUnlocked(svc.get(), with(""), &open));
  EXPECT_FALSE(shareUnlocked(svc.get(), with(""), &pinned));
  EXPECT_FALSE(shareUnlocked(nullptr, with(name + "=" + svc->MintUnlock(pinned.Token)), &pinned));
  EXPECT_TRUE(shareUnlocked(svc.get(), with(name + "=" + svc->MintUnlock(pinned.Token)), &pinned));
  EXPECT_FALSE(shareUnlocked(svc.get(), with(name + "=" + svc->MintUnlock(open.Token)), &pinned));
  EXPECT_FALSE(shareUnlocked(svc.get(), with(name + "=1." + std::string(64, 'a')), &pinned));
}

}  // namespace
}  // namespace tavmo::handlers::shares
