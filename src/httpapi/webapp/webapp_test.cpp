#include <gtest/gtest.h>

#include <map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "edge/basepath/basepath.h"
#include "lib/http/recorder.h"
#include "lib/http/router.h"
#include "httpapi/webapp/brander.h"
#include "httpapi/webapp/spa.h"
#include "httpapi/webapp/tree.h"

namespace tavmo::webapp {
namespace {

const char* kSpaIndex =
    "<!doctype html><html><head>\n<title>Tavmo</title>\n<meta name=\"theme-color\" content=\"#2563eb\" />\n"
    "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/admin/favicon.svg\" />\n"
    "<link rel=\"apple-touch-icon\" href=\"/admin/icons/icon-192.png\" sizes=\"192x192\" />\n"
    "<script src=\"/admin/assets/x.js\"></script></head><body><p>hi</p></body></html>";
const char* kSpaManifest =
    R"({"id":"/admin/","start_url":"admin/","scope":"/","name":"Tavmo","short_name":"Tavmo","theme_color":"#2563eb",)"
    R"("icons":[{"src":"icons/mask.png","sizes":"512x512","type":"image/png","purpose":"maskable"},)"
    R"({"src":"icons/icon-192.png","sizes":"192x192","type":"image/png","purpose":"any"}]})";
const char* kSpaSW =
    R"(self.__WB=[{url:"index.html",revision:"abc123"},{url:"manifest.webmanifest",revision:"0f0f"},{url:"other.js",revision:"777"}];)";

std::shared_ptr<const Tree> spaTree() {
  return Tree::Owning({{"admin/index.html", kSpaIndex},
                       {"admin/manifest.webmanifest", kSpaManifest},
                       {"admin/sw.js", kSpaSW},
                       {"admin/assets/app-1a2b.js", "console.log(1)"},
                       {"admin/LICENSE", "text"},
                       {"admin/i18n/tavmo-catalogue-context.json", "{\"tavmo\":\"0.0.0\",\"b\":1}"},
                       {"web/tavmo.js", "export{}"},
                       {"web/style.css", "a{}"},
                       {"web/index-Ab_1.js", "chunk"},
                       {"web/fonts/x.woff2", "font"}});
}

class FixedBranding : public BrandingSource {
 public:
  explicit FixedBranding(BrandingConfig c) : c_(std::move(c)) {}
  BrandingConfig ForShell(const http::Request& r) override {
    return r.host == "plain.example" ? BrandingConfig{} : c_;
  }
  BrandingConfig ForProvider(const base::Context&, std::optional<int64_t>) override { return c_; }

 private:
  BrandingConfig c_;
};

struct SpaServer {
  explicit SpaServer(std::string base = "", std::shared_ptr<const ShellBrander> brand = nullptr,
                     std::shared_ptr<const Tree> tree = spaTree()) {
    r.Use(basepath::Middleware(base));
    WireStatic(r, tree, base, std::move(brand));
  }
  http::ResponseRecorder Get(std::string path, std::string host = "files.example") {
    auto req = http::NewRequest("GET", path);
    req.host = host;
    return http::Serve(r, std::move(req));
  }
  http::Router r;
};

TEST(WebappServing, FallbackAssetsAndCaching) {
  SpaServer s;
  struct Case {
    std::string path;
    int status;
    std::string type;
    std::string cache;
    std::string body_has;
  } cases[] = {
      {"/admin/", 200, "text/html; charset=utf-8", "no-cache", "<title>Tavmo"},
      {"/admin/settings/users", 200, "text/html; charset=utf-8", "no-cache", "<title>Tavmo"},
      {"/drive/a/b", 200, "text/html; charset=utf-8", "no-cache", "<title>Tavmo"},
      {"/drive/page.html", 200, "text/html; charset=utf-8", "no-cache", "<title>Tavmo"},
      {"/files/edit/report.txt", 200, "text/html; charset=utf-8", "no-cache", "<title>Tavmo"},
      {"/admin/assets/gone.js", 404, "", "", "404 page not found"},
      {"/drive/photo.JPG", 404, "", "", "404 page not found"},
      {"/files/edit/data.json", 404, "", "", "404 page not found"},
      {"/admin/assets/app-1a2b.js", 200, "application/javascript; charset=utf-8", "public, max-age=31536000, immutable",
       "console.log"},
      {"/admin/LICENSE", 200, "text/plain; charset=utf-8", "no-cache", "text"},
      {"/embed.js", 200, "application/javascript; charset=utf-8", "public, max-age=300", "export"},
      {"/embed.css", 200, "text/css; charset=utf-8", "public, max-age=300", "a{}"},
      {"/embed/fonts/x.woff2", 200, "font/woff2", "public, max-age=86400", "font"},
      {"/embed/../x", 404, "", "", ""},
      {"/embed/", 404, "", "", ""},
      {"/index-Ab_1.js", 200, "application/javascript; charset=utf-8", "public, max-age=86400", "chunk"},
      {"/index-none.js", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto w = s.Get(c.path);
    EXPECT_EQ(w.code, c.status);
    if (c.status == 200) {
      EXPECT_EQ(w.Result().Get("Content-Type"), c.type);
      EXPECT_EQ(w.Result().Get("Cache-Control"), c.cache);
    }
    EXPECT_TRUE(base::Contains(w.body, c.body_has)) << w.body;
  }
  auto w = s.Get("/admin");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.Result().Get("Location"), "/admin/");
}

struct EncodedServer {
  EncodedServer(std::string base = "")
      : s(std::move(base), nullptr,
          Tree::Owning({{"admin/index.html", kSpaIndex},
                        {"admin/index.html.br", "BR-INDEX"},
                        {"admin/index.html.gz", "GZ-INDEX"},
                        {"admin/assets/app-9z.js", "console.log('identity')"},
                        {"admin/assets/app-9z.js.br", "BR-BYTES"},
                        {"admin/assets/app-9z.js.gz", "GZ-BYTES!"},
                        {"admin/assets/only-gz.css", "a{b:c}"},
                        {"admin/assets/only-gz.css.gz", "GZ-CSS"},
                        {"admin/assets/small-1.js", "x"},
                        {"web/tavmo.js", "export{}"},
                        {"web/tavmo.js.br", "BR-EMBED"}})) {}
  http::ResponseRecorder Get(std::string path, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto req = http::NewRequest("GET", path);
    for (auto& [k, v] : headers) req.header.Set(k, v);
    return http::Serve(s.r, std::move(req));
  }
  SpaServer s;
};

TEST(WebappServing, CompressedCopiesByAcceptEncoding) {
  EncodedServer s;
  struct Case {
    std::string path, accept, range;
    int status;
    std::string encoding, body;
    bool vary;
  } cases[] = {
      {"/admin/assets/app-9z.js", "br, gzip", "", 200, "br", "BR-BYTES", true},
      {"/admin/assets/app-9z.js", "GZIP", "", 200, "gzip", "GZ-BYTES!", true},
      {"/admin/assets/app-9z.js", "br;q=0, gzip", "", 200, "gzip", "GZ-BYTES!", true},
      {"/admin/assets/app-9z.js", "br;q=0, gzip;q=0", "", 200, "", "console.log('identity')", true},
      {"/admin/assets/app-9z.js", "", "", 200, "", "console.log('identity')", true},
      {"/admin/assets/app-9z.js", "deflate", "", 200, "", "console.log('identity')", true},
      // A range is always of the identity bytes.
      {"/admin/assets/app-9z.js", "br, gzip", "bytes=0-6", 206, "", "console", true},
      {"/admin/assets/only-gz.css", "br, gzip", "", 200, "gzip", "GZ-CSS", true},
      {"/admin/assets/only-gz.css", "br", "", 200, "", "a{b:c}", true},
      {"/admin/assets/small-1.js", "br, gzip", "", 200, "", "x", false},
      {"/embed.js", "br", "", 200, "br", "BR-EMBED", true},
      // Without a base path or branding the start page of someone who may
      // be signed in is the built file.
      {"/admin/", "br", "", 200, "br", "BR-INDEX", true},
      {"/drive/Files/Photos", "gzip", "", 200, "gzip", "GZ-INDEX", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " / " + c.accept + " / " + c.range);
    std::vector<std::pair<std::string, std::string>> h{{"Cookie", "tavmo_session=abc"}};
    if (!c.accept.empty()) h.emplace_back("Accept-Encoding", c.accept);
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    auto w = s.Get(c.path, h);
    EXPECT_EQ(w.code, c.status);
    EXPECT_EQ(w.body, c.body);
    EXPECT_EQ(w.Result().Get("Content-Encoding"), c.encoding);
    EXPECT_EQ(w.Result().Get("Vary"), c.vary ? "Accept-Encoding" : "");
    if (c.status == 200) {
      EXPECT_EQ(w.Result().Get("Content-Length"), std::to_string(c.body.size()));
    }
    EXPECT_FALSE(w.Result().Get("ETag").empty());
  }
}

TEST(WebappServing, EachEncodingHasItsOwnETag) {
  EncodedServer s;
  std::map<std::string, std::string> tags;
  for (std::string accept : {"br", "gzip", "identity"}) {
    auto w = s.Get("/admin/assets/app-9z.js", {{"Accept-Encoding", accept}});
    ASSERT_EQ(w.code, 200);
    tags[accept] = w.Result().Get("ETag");
  }
  EXPECT_NE(tags["br"], tags["gzip"]);
  EXPECT_NE(tags["br"], tags["identity"]);
  EXPECT_NE(tags["gzip"], tags["identity"]);
  // A revalidation matches only the tag of the form it would get.
  auto w = s.Get("/admin/assets/app-9z.js", {{"Accept-Encoding", "br"}, {"If-None-Match", tags["br"]}});
  EXPECT_EQ(w.code, 304);
  EXPECT_EQ(w.body, "");
  w = s.Get("/admin/assets/app-9z.js", {{"Accept-Encoding", "gzip"}, {"If-None-Match", tags["br"]}});
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.body, "GZ-BYTES!");
  // Shell documents rewritten for a base path are sent as made, uncompressed.
  EncodedServer based("/files");
  w = based.Get("/files/admin/", {{"Accept-Encoding", "br, gzip"}});
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.Result().Get("Content-Encoding"), "");
  EXPECT_TRUE(base::Contains(w.body, "content=\"/files\"")) << w.body;
  std::string tag = w.Result().Get("ETag");
  ASSERT_FALSE(tag.empty());
  EXPECT_EQ(based.Get("/files/admin/", {{"If-None-Match", tag}}).code, 304);
}

TEST(WebappServing, StartPageMarksPlainlySignedOutVisitors) {
  EncodedServer s;
  const std::string mark = "<meta name=\"tavmo-signed-out\" content=\"1\" />";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool marked;
  } cases[] = {
      {{}, true},
      {{{"Cookie", "other=1; theme=dark"}}, true},
      {{{"Cookie", "a=1; tavmo_session=xyz"}}, false},
      {{{"Authorization", "Bearer tok"}}, false},
  };
  for (const auto& c : cases) {
    for (std::string path : {"/admin/", "/drive/Files/Photos", "/admin/users/3"}) {
      auto h = c.headers;
      h.emplace_back("Accept-Encoding", "br");
      auto w = s.Get(path, h);
      ASSERT_EQ(w.code, 200) << path;
      EXPECT_EQ(base::Contains(w.body, mark), c.marked) << path << " " << w.body;
      // A marked page is made for the request, never a stored copy.
      EXPECT_EQ(w.Result().Get("Content-Encoding"), c.marked ? "" : "br") << path;
      EXPECT_EQ(w.Result().Get("Cache-Control"), "no-cache");
    }
  }
  // Assets are the same for everyone.
  EXPECT_EQ(s.Get("/admin/assets/app-9z.js", {{"Accept-Encoding", "br"}}).body, "BR-BYTES");
}

TEST(WebappServing, StartPageScriptSources) {
  const std::string page =
      "<head><meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'self' https://c.example; "
      "object-src 'none'\" /><script>script-src</script></head>";
  auto policy = [](const std::string& p) {
    size_t at = p.find("content=\"") + 9;
    return p.substr(at, p.find('"', at) - at);
  };
  struct Case {
    std::vector<std::string> origins;
    std::string want;
  } cases[] = {
      {{}, "script-src 'self' https://c.example; object-src 'none'"},
      {{"http://127.0.0.1:8000/"}, "script-src 'self' https://c.example http://127.0.0.1:8000; object-src 'none'"},
      // A path prefix is dropped, letter case folded, repeats left out.
      {{"HTTPS://Office.Example/ds", "https://office.example"},
       "script-src 'self' https://c.example https://office.example; object-src 'none'"},
      // Anything that could add a source or a directive of its own is left out.
      {{"https://a.example 'unsafe-inline'", "https://a.example;script-src *", "javascript:alert(1)", "*", "",
        "https://u:p@a.example", "https://a.example\"><script>"},
       "script-src 'self' https://c.example; object-src 'none'"},
  };
  for (const auto& c : cases) {
    std::string out = WithScriptSources(page, c.origins);
    EXPECT_EQ(policy(out), c.want);
    EXPECT_TRUE(out.ends_with("<script>script-src</script></head>")) << out;
  }
  // A page without the policy tag is left alone.
  EXPECT_EQ(WithScriptSources("<head></head>", {"https://office.example"}), "<head></head>");
}

TEST(WebappServing, BasePathRewritesStartPageAndManifest) {
  SpaServer s("/files");
  auto w = s.Get("/files/admin");
  EXPECT_EQ(w.code, 301);
  EXPECT_EQ(w.Result().Get("Location"), "/files/admin/");
  w = s.Get("/files/admin/");
  ASSERT_EQ(w.code, 200);
  EXPECT_TRUE(base::Contains(w.body, "<head>\n    <meta name=\"tavmo-base\" content=\"/files\" />")) << w.body;
  EXPECT_TRUE(base::Contains(w.body, "src=\"/files/admin/assets/x.js\""));
  EXPECT_FALSE(base::Contains(w.body, "\"/admin/"));
  w = s.Get("/files/admin/manifest.webmanifest");
  ASSERT_EQ(w.code, 200);
  EXPECT_EQ(w.Result().Get("Content-Type"), "application/manifest+json");
  auto m = nlohmann::json::parse(w.body);
  EXPECT_EQ(m["id"], "/files/admin/");
  EXPECT_EQ(m["scope"], "/files/");
  EXPECT_EQ(m["start_url"], "admin/");  // not a rooted path: kept
}

TEST(WebappServing, ShellIndexWithoutHeadAndEscapedBase) {
  EXPECT_EQ(ShellIndex("<p x=\"/admin/a\">", "/a&b"), "<meta name=\"tavmo-base\" content=\"/a&amp;b\" /><p x=\"/a&b/admin/a\">");
}

TEST(WebappServing, MissingTreesAndIndex) {
  SpaServer none("", nullptr, nullptr);
  auto w = none.Get("/admin/x");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "admin SPA not bundled - frontend build missing\n");
  w = none.Get("/embed.js");
  EXPECT_EQ(w.code, 404);
  EXPECT_EQ(w.body, "embed.js not bundled - packages/webcomponent build missing\n");
  EXPECT_EQ(none.Get("/drive/x").code, 404);

  SpaServer noIndex("", nullptr, Tree::Owning({{"admin/sw.js", "x"}}));
  w = noIndex.Get("/admin/settings");
  EXPECT_EQ(w.code, 500);
  EXPECT_EQ(w.body, "admin SPA missing index.html\n");
}

TEST(WebappServing, CatalogueContextAndRelease) {
  EXPECT_EQ(ReleaseVersion(" v1.4.2 "), "1.4.2");
  EXPECT_EQ(ReleaseVersion("1.5.0-dev"), "");
  EXPECT_EQ(ReleaseVersion("2.0.0-SNAPSHOT"), "2.0.0-SNAPSHOT");  // case matters
  EXPECT_EQ(ReleaseVersion("v"), "");
  EXPECT_EQ(StampCatalogueContext("{\"z\":1,\"tavmo\":\"0\"}", "1.4.2"), "{\n  \"tavmo\": \"1.4.2\",\n  \"z\": 1\n}\n");
  EXPECT_EQ(StampCatalogueContext("{\"z\":1}", ""), "{\"z\":1}");
  EXPECT_EQ(StampCatalogueContext("[1]", "1.0"), "[1]");
  SpaServer s;
  auto w = s.Get("/admin/i18n/tavmo-catalogue-context.json");
  EXPECT_EQ(w.code, 200);
  EXPECT_EQ(w.Result().Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.Result().Get("Cache-Control"), "no-cache");
}

TEST(WebappServing, ContentTypesAndAssetExtensions) {
  EXPECT_EQ(ContentTypeForName("a/B.PNG"), "image/png");
  EXPECT_EQ(ContentTypeForName("x.mjs"), "application/javascript; charset=utf-8");
  EXPECT_EQ(ContentTypeForName("LICENSE"), "");
  EXPECT_EQ(ContentTypeForName("css"), "text/css; charset=utf-8");  // no dot: the whole name
  EXPECT_TRUE(HasAssetExt("photo.JPG"));
  EXPECT_FALSE(HasAssetExt("page.html"));
  EXPECT_FALSE(HasAssetExt("mod.mjs"));
}

// A 4x2 PNG whose first pixel is opaque red.
std::string brandRedPNG() {
  brandicon::Image img{4, 2, std::vector<uint8_t>(4 * 2 * 4, 255)};
  for (size_t i = 0; i < img.rgba.size(); i += 4) img.rgba[i + 1] = img.rgba[i + 2] = 0;
  return *brandicon::RenderIcon(img, 8, false, {});
}

BrandingConfig brandCfg(std::string name, std::string logo, std::string accent) {
  BrandingConfig c;
  c.Name = std::move(name);
  c.LogoURL = std::move(logo);
  c.Accent = std::move(accent);
  return c;
}

std::shared_ptr<ShellBrander> brander(BrandingConfig c, std::string base = "") {
  return std::make_shared<ShellBrander>(std::make_shared<FixedBranding>(std::move(c)), std::move(base),
                                        std::make_shared<brandicon::Cache>(nullptr));
}

TEST(WebappBranding, ColourOnlyChangesColourAndRevisions) {
  auto b = brander(brandCfg("", "", "#ff0000"));
  SpaServer s("", b);
  auto page = s.Get("/admin/").body;
  EXPECT_TRUE(base::Contains(page, "<meta name=\"theme-color\" content=\"#ff0000\" />"));
  EXPECT_TRUE(base::Contains(page, "<title>Tavmo</title>"));
  EXPECT_TRUE(base::Contains(page, "href=\"/admin/favicon.svg\""));
  auto m = nlohmann::json::parse(s.Get("/admin/manifest.webmanifest").body);
  EXPECT_EQ(m["theme_color"], "#ff0000");
  EXPECT_EQ(m["name"], "Tavmo");
  std::string fp = b->BrandOf(brandCfg("", "", "#ff0000")).Fingerprint();
  ASSERT_EQ(fp.size(), 12u);
  auto sw = s.Get("/admin/sw.js").body;
  EXPECT_TRUE(base::Contains(sw, "revision:\"abc123-" + fp + "\""));
  EXPECT_TRUE(base::Contains(sw, "revision:\"0f0f-" + fp + "\""));
  EXPECT_TRUE(base::Contains(sw, "revision:\"777\""));
  // A request without a brand gets the stored bytes.
  EXPECT_EQ(s.Get("/admin/sw.js", "plain.example").body, kSpaSW);
  EXPECT_NE(fp, b->BrandOf(brandCfg("", "", "#ff0001")).Fingerprint());
}

TEST(WebappBranding, NameIsEscaped) {
  SpaServer s("", brander(brandCfg("A<b>&\"Co'", "", "")));
  auto page = s.Get("/admin/x").body;
  EXPECT_TRUE(base::Contains(page, "<title>A&lt;b&gt;&amp;&#34;Co&#39;</title>")) << page;
  auto m = nlohmann::json::parse(s.Get("/admin/manifest.webmanifest").body);
  EXPECT_EQ(m["name"], "A<b>&\"Co'");
  EXPECT_EQ(m["short_name"], "A<b>&\"Co'");
}

TEST(WebappBranding, RasterLogoIconsUnderBasePath) {
  std::string url = "data:image/png;base64," + base::Base64Encode(brandRedPNG());
  auto b = brander(brandCfg("", url, ""), "/files");
  auto logo = b->BrandOf(brandCfg("", url, "")).logo;
  ASSERT_TRUE(logo);
  SpaServer s("/files", b);
  auto page = s.Get("/files/admin/").body;
  EXPECT_TRUE(base::Contains(page, "<link rel=\"icon\" type=\"image/png\" href=\"/files/admin/brand-icons/" +
                                       logo->hash() + "-192.png\" />"))
      << page;
  EXPECT_TRUE(base::Contains(page, "<link rel=\"apple-touch-icon\" href=\"/files/admin/brand-icons/" + logo->hash() +
                                       "-maskable-192.png\" sizes=\"192x192\" />"));
  auto m = nlohmann::json::parse(s.Get("/files/admin/manifest.webmanifest").body);
  ASSERT_EQ(m["icons"].size(), 4u);
  EXPECT_EQ(m["icons"][0]["src"], "brand-icons/" + logo->hash() + "-192.png");
  EXPECT_EQ(m["icons"][1]["sizes"], "512x512");
  EXPECT_EQ(m["icons"][2]["purpose"], "maskable");
  auto icon = s.Get("/files/admin/brand-icons/" + logo->hash() + "-maskable-512.png");
  EXPECT_EQ(icon.code, 200);
  EXPECT_EQ(icon.Result().Get("Content-Type"), "image/png");
  EXPECT_EQ(icon.Result().Get("Cache-Control"), "public, max-age=31536000, immutable");
  auto size = brandicon::ImageSize(icon.body);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 512);
  // Another host's brand has no such icon.
  EXPECT_EQ(s.Get("/files/admin/brand-icons/" + logo->hash() + "-192.png", "plain.example").code, 404);
  EXPECT_EQ(s.Get("/files/admin/brand-icons/" + logo->hash() + "-256.png").code, 404);
  // The push icon is the brand's plain 192 icon; without a brand the stored one.
  EXPECT_EQ(b->PushIcon(kSpaManifest, brandCfg("", url, "")), "brand-icons/" + logo->hash() + "-192.png");
  EXPECT_EQ(b->PushIcon(kSpaManifest, {}), "icons/icon-192.png");
}

TEST(WebappBranding, SvgLogoKeepsStoredPngIcons) {
  std::string url = "data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%2F%3E";
  auto b = brander(brandCfg("", url, ""));
  auto logo = b->BrandOf(brandCfg("", url, "")).logo;
  ASSERT_TRUE(logo && logo->is_svg());
  SpaServer s("", b);
  auto page = s.Get("/admin/").body;
  EXPECT_TRUE(base::Contains(page, "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/admin/brand-icons/" + logo->hash() +
                                       ".svg\" />"));
  EXPECT_TRUE(base::Contains(page, "href=\"/admin/icons/icon-192.png\""));  // apple touch icon kept
  auto m = nlohmann::json::parse(s.Get("/admin/manifest.webmanifest").body);
  ASSERT_EQ(m["icons"].size(), 3u);
  EXPECT_EQ(m["icons"][0]["type"], "image/svg+xml");
  EXPECT_EQ(m["icons"][1]["src"], "icons/mask.png");
  auto icon = s.Get("/admin/brand-icons/" + logo->hash() + ".svg");
  EXPECT_EQ(icon.code, 200);
  EXPECT_EQ(icon.Result().Get("Content-Security-Policy"),
            "default-src 'none'; style-src 'unsafe-inline'; img-src data:; sandbox");
}

}  // namespace
}  // namespace tavmo::webapp

namespace tavmo::webapp {
namespace {

// The built application carries the forms that serving, the base path and
// branding rewrite; a build that loses one breaks them silently.
TEST(WebappEmbedded, BuiltTreeKeepsTheShellForms) {
  auto tree = Embedded();
  auto index = tree->ReadFile("admin/index.html");
  ASSERT_TRUE(index);
  for (std::string_view needle : {"<head>", "<title>", "<meta name=\"theme-color\" content=\"", "<link rel=\"icon\"",
                                  "<link rel=\"apple-touch-icon\" href=\"", "<body>", "</body>"})
    EXPECT_TRUE(base::Contains(*index, needle)) << needle;
  // Every file the start page names lies in the tree.
  size_t refs = 0;
  for (size_t at = index->find("=\"/admin/"); at != std::string_view::npos; at = index->find("=\"/admin/", at + 1)) {
    size_t from = at + 9;
    std::string name(index->substr(from, index->find('"', from) - from));
    EXPECT_TRUE(tree->ReadFile("admin/" + name)) << name;
    refs++;
  }
  EXPECT_GE(refs, 4u);

  auto manifest = nlohmann::json::parse(std::string(*tree->ReadFile("admin/manifest.webmanifest")));
  for (const char* k : {"id", "start_url", "scope"}) EXPECT_TRUE(manifest[k].get<std::string>().starts_with("/")) << k;

  std::string sw(*tree->ReadFile("admin/sw.js"));
  for (std::string_view doc : {"index.html", "manifest.webmanifest"})
    EXPECT_TRUE(base::Contains(sw, "{url:\"" + std::string(doc) + "\",revision:\"")) << doc;

  auto ctx = nlohmann::json::parse(std::string(*tree->ReadFile("admin/i18n/tavmo-catalogue-context.json")));
  ASSERT_TRUE(ctx["languages"].is_array());
  for (const auto& lang : ctx["languages"]) EXPECT_TRUE(tree->ReadFile("admin/i18n/" + lang.get<std::string>() + ".json")) << lang;

  EXPECT_TRUE(tree->ReadFile("web/tavmo.js"));
  EXPECT_TRUE(tree->ReadFile("web/style.css"));

  // Each text asset of 1 KiB or more comes with both compressed copies,
  // and every copy has its original.
  auto admin = StripPrefix(tree, "admin");
  ASSERT_TRUE(admin);
  size_t compressed = 0;
  for (const std::string& name : admin->Files()) {
    std::string_view n = name;
    if (n.ends_with(".br") || n.ends_with(".gz")) {
      EXPECT_TRUE(admin->ReadFile(n.substr(0, n.size() - 3))) << name;
      continue;
    }
    bool text = n.ends_with(".js") || n.ends_with(".css") || n.ends_with(".svg") || n.ends_with(".json") ||
                n.ends_with(".html") || n.ends_with(".webmanifest") || n.ends_with(".txt");
    if (!text || admin->ReadFile(name)->size() < 1024) continue;
    EXPECT_TRUE(admin->ReadFile(name + ".br")) << name;
    EXPECT_TRUE(admin->ReadFile(name + ".gz")) << name;
    compressed++;
  }
  EXPECT_GE(compressed, 5u);
  // The licence notices of what the bundles carry travel with them.
  auto notices = tree->ReadFile("admin/third-party-licenses.txt");
  ASSERT_TRUE(notices);
  EXPECT_TRUE(base::Contains(*notices, "@vue/runtime-core "));
}

}  // namespace
}  // namespace tavmo::webapp
