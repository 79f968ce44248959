#include "httpapi/webapp/public_shell.h"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <cstring>

#include "base/strings.h"
#include "lib/http/recorder.h"
#include "httpapi/webapp/protocol_facts.h"

namespace tavmo::webapp {
namespace {

const char* kShellPage =
    "<!doctype html><HTML><HEAD lang=\"en\"><title>Tavmo</title><SCRIPT type=\"module\" src=\"/admin/a.js\"></SCRIPT>"
    "</HEAD><BODY class=\"x\"><main></main><script>boot()</script></BODY></HTML>";

// Renders "page.shell" from a fixed text, substituting the raw variables.
class ShellTemplate final : public PageRenderer {
 public:
  explicit ShellTemplate(std::string text) : text_(std::move(text)) {}
  base::Result<std::string> Page(const base::Context&, const TemplateTarget& target, std::string_view name,
                                 const nlohmann::json& vars) override {
    if (name != "page.shell") return base::Fail("no such template");
    last_target = target;
    std::string out = text_;
    for (auto [k, v] : {std::pair{"{{app_head}}", "app_head"}, std::pair{"{{app}}", "app"}}) {
      for (size_t at; (at = out.find(k)) != std::string::npos;) out.replace(at, std::strlen(k), vars[v]["raw"].get<std::string>());
    }
    for (size_t at; (at = out.find("{{kind}}")) != std::string::npos;) out.replace(at, 8, vars["link"]["kind"].get<std::string>());
    return out;
  }
  TemplateTarget last_target;

 private:
  std::string text_;
};

struct ShellSetup {
  explicit ShellSetup(std::string tmpl) : renderer(std::make_shared<ShellTemplate>(std::move(tmpl))) {
    handler = PublicShellHandler(Tree::Owning({{"admin/index.html", kShellPage}}), "", nullptr, renderer);
  }
  http::ResponseRecorder Get(bool with_page = true) {
    auto req = http::NewRequest("GET", "/s/abc");
    if (with_page) {
      ShellPage p;
      p.Target.TenantID = 7;
      p.Kind = "file_request";
      req.SetContext(WithShellPage(req.Context(), p));
    }
    return http::Serve(handler, std::move(req));
  }
  std::shared_ptr<ShellTemplate> renderer;
  http::Handler handler;
};

std::string shellNonceOf(const std::string& page) {
  std::string nonce;
  RE2::PartialMatch(page, "script-src 'nonce-([A-Za-z0-9+/]+)'", &nonce);
  return nonce;
}

TEST(PublicShell, TemplatedPageCarriesNoncedScriptsAndPolicy) {
  ShellSetup s("<html><head><meta name=op>{{app_head}}</head><body><h1>Operator</h1>{{app}}<p>{{kind}}</p></body></html>");
  auto w = s.Get();
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.Result().Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.Result().Get("Cache-Control"), "no-store");
  EXPECT_EQ(w.Result().Get("X-Robots-Tag"), "noindex, nofollow");
  std::string nonce = shellNonceOf(w.body);
  ASSERT_EQ(nonce.size(), 24u) << w.body;
  EXPECT_TRUE(w.body.starts_with("<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'nonce-" +
                                       nonce + "' 'strict-dynamic' 'self'; worker-src 'self'; object-src 'self'; base-uri 'self'\">"))
      << w.body;
  EXPECT_TRUE(base::Contains(w.body, "<script nonce=\"" + nonce + "\" type=\"module\" src=\"/admin/a.js\"></SCRIPT>"));
  EXPECT_TRUE(base::Contains(w.body, "<main></main><script nonce=\"" + nonce + "\">boot()</script>"));
  EXPECT_TRUE(base::Contains(w.body, "<h1>Operator</h1>"));
  EXPECT_TRUE(base::Contains(w.body, "<p>file_request</p>"));
  EXPECT_EQ(s.renderer->last_target.TenantID, 7);
  EXPECT_NE(shellNonceOf(s.Get().body), nonce);
}

TEST(PublicShell, FallsBackToTheStartPage) {
  struct Case {
    std::string tmpl;
    bool with_page;
    bool warns;
  } cases[] = {
      {"<p>{{app}}{{app}}{{app_head}}</p>", true, true},  // marker twice
      {"<p>{{app_head}}</p>", true, true},                // marker lost
      {"<p>{{app_head}}{{app}}</p>", false, false},       // no shell page in the context
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tmpl);
    ShellSetup s(c.tmpl);
    auto w = s.Get(c.with_page);
    EXPECT_EQ(w.code, 200);
    EXPECT_EQ(w.body, kShellPage);
    EXPECT_EQ(w.Result().Get("Cache-Control"), "no-store");
  }
  base::CapturedLog cap;
  auto req = http::NewRequest("GET", "/s/x");
  req.SetContext(WithShellPage(req.Context(), ShellPage{}));
  ShellTemplate lost("<p></p>");
  EXPECT_FALSE(TemplatedShell(&lost, kShellPage, req, cap.TextLogger()));
  EXPECT_TRUE(base::Contains(cap.Text(), "templates: the public link document lost the application; served as built"));
  // A start page that cannot be split.
  ShellTemplate ok("{{app_head}}{{app}}");
  EXPECT_FALSE(TemplatedShell(&ok, "<body></body><head></head>", req, cap.TextLogger()));
  EXPECT_FALSE(PublicShellHandler(Tree::Owning({{"web/tavmo.js", "x"}}), "", nullptr, nullptr));
}

TEST(ProtocolFacts, PortsHostsAndFTPS) {
  EXPECT_EQ(PortOf(":2022", 1), 2022);
  EXPECT_EQ(PortOf("0.0.0.0:2222", 1), 2222);
  EXPECT_EQ(PortOf("2022", 7), 7);
  EXPECT_EQ(PortOf("host:0", 7), 7);
  EXPECT_EQ(PortOf("host:ftp", 7), 7);
  EXPECT_EQ(SFTPHost("https://files.example:8443/base"), "files.example");
  EXPECT_EQ(SFTPHost("http://[::1]:80/"), "::1");
  EXPECT_EQ(SFTPHost(""), "");
  EXPECT_EQ(SFTPHost("::"), "");

  config::Config cfg;
  cfg.PublicURL = "https://files.example/x";
  cfg.FTPS.Addr = ":2121";
  cfg.FTPS.PassivePortMin = 40000;
  cfg.FTPS.CertFile = "/c.pem";
  auto f = FTPSFactsOf([] { return std::string(" 0.0.0.0:2990 "); }, cfg);
  EXPECT_EQ(f.Host, "files.example");
  EXPECT_EQ(f.Port, 2990);
  EXPECT_EQ(f.PasvMin, 30000);
  EXPECT_EQ(f.PasvMax, 30100);
  EXPECT_TRUE(f.SelfSigned);
  cfg.FTPS.PublicHost = "ftp.example";
  cfg.FTPS.PassivePortMax = 40010;
  cfg.FTPS.KeyFile = "/k.pem";
  f = FTPSFactsOf(nullptr, cfg);
  EXPECT_EQ(f.Host, "ftp.example");
  EXPECT_EQ(f.Port, 2121);
  EXPECT_EQ(f.PasvMax, 40010);
  EXPECT_FALSE(f.SelfSigned);
  EXPECT_EQ(nlohmann::json(f)["pasv_min"], 40000);

  cfg.ExternalServices.OnlyOffice.EditorLang = "  ";
  cfg.ExternalServices.Drawio.URL = "https://draw.example";
  EXPECT_EQ(EnvManagedExternal(cfg),
            (std::map<std::string, bool>{{"onlyoffice", false}, {"drawio", true}, {"onlyoffice.editor_lang", false}}));
}

}  // namespace
}  // namespace tavmo::webapp
