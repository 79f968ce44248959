#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "httpapi/handlers/fm/content_stream.h"
#include "httpapi/handlers/fm/fm_testkit.h"
#include "backends/storage/drivers/local/local.h"

namespace tavmo::handlers::fm {
namespace {

namespace fs = std::filesystem;

class ContentTest : public fm::test::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    root = dir_ + "/files";
    fs::create_directories(root + "/sub");
    fs::create_directories(root + "/.tavmo-drafts/7/0123abcd");
    for (size_t i = 0; i < 300000; ++i) body.push_back(static_cast<char>((i * 131 + 7) % 251));
    Put("data.bin", body);
    Put("page.html", "<script>alert(1)</script>");
    Put("pic.png", "\x89PNG....");
    Put("README.MD", "# hi");
    Put("json", "{}");
    Put("empty.txt", "");
    Put(".tavmo-drafts/7/0123abcd/d.txt", "draft");
    st = MakeStorage("local");
    auto d = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(d->Init(ctx, storage::Config{{"path", root}}));
    drv = d;
    m->StorageResolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv; };
    m->Body = std::make_shared<filebody::Resolver>(store, nullptr);
    // The caller owns the storage; without a resolver every guard refuses.
    auto acl = std::make_shared<fm::test::TableACL>();
    acl->levels["local"] = {kit::kLevelOwner, false};
    m->ACL = acl;
  }
  void Put(const std::string& rel, const std::string& data) {
    std::ofstream(root + "/" + rel, std::ios::binary) << data;
  }
  http::ResponseRecorder Fetch(const std::string& query, std::map<std::string, std::string> headers = {}) {
    auto r = http::NewRequest("GET", "/api/files/manager?" + query);
    for (const auto& [k, v] : headers) r.header.Set(k, v);
    r.SetContext(auth::WithUser(r.Context(), Caller()));
    return http::Serve([this](http::ResponseWriter& w, http::Request& rq) { m->List(w, rq); }, r);
  }

  std::string root, body;
  model::Storage st;
  storage::DriverPtr drv;
};

TEST_F(ContentTest, RangesConditionalsAndWholeBodies) {
  auto whole = Fetch("q=download&path=local://data.bin");
  ASSERT_EQ(whole.code, 200) << whole.body;
  EXPECT_EQ(whole.body, body);
  EXPECT_EQ(whole.Result().Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(whole.Result().Get("Cache-Control"), "private, max-age=60");
  EXPECT_NE(whole.Result().Get("Content-Disposition").find("attachment"), std::string::npos);

  auto part = Fetch("q=download&path=local://data.bin", {{"Range", "bytes=1000-1999"}});
  EXPECT_EQ(part.code, 206);
  EXPECT_EQ(part.body, body.substr(1000, 1000));
  EXPECT_EQ(part.Result().Get("Content-Range"), "bytes 1000-1999/300000");

  auto multi = Fetch("q=download&path=local://data.bin", {{"Range", "bytes=0-9,200000-200009"}});
  EXPECT_EQ(multi.code, 206);
  EXPECT_TRUE(multi.Result().Get("Content-Type").starts_with("multipart/byteranges"));
  EXPECT_NE(multi.body.find(body.substr(200000, 10)), std::string::npos);

  EXPECT_EQ(Fetch("q=download&path=local://data.bin", {{"Range", "bytes=400000-"}}).code, 416);

  std::string etag = whole.Result().Get("ETag");
  if (!etag.empty()) {
    EXPECT_EQ(Fetch("q=download&path=local://data.bin", {{"If-None-Match", etag}}).code, 304);
  } else {
    EXPECT_EQ(Fetch("q=download&path=local://data.bin", {{"If-Modified-Since", whole.Result().Get("Last-Modified")}})
                  .code,
              304);
  }

  auto empty = Fetch("q=preview&path=local://empty.txt");
  EXPECT_EQ(empty.code, 200);
  EXPECT_EQ(empty.Result().Get("Accept-Ranges"), "none");
  EXPECT_FALSE(empty.Result().Has("Content-Length"));
  EXPECT_FALSE(empty.Result().Has("Content-Disposition"));

  auto draft = Fetch("q=download&path=local://.tavmo-drafts/7/0123abcd/d.txt");
  EXPECT_EQ(draft.code, 200) << draft.body;
  EXPECT_EQ(draft.Result().Get("Cache-Control"), "no-store");
}

TEST_F(ContentTest, TypesAndPolicies) {
  struct {
    const char* file;
    const char* type;
    bool inert;
  } cases[] = {{"page.html", "text/html; charset=utf-8", true},
               {"pic.png", "image/png", false},
               {"README.MD", "text/markdown; charset=utf-8", true},
               {"json", "application/json", true}};
  for (const auto& c : cases) {
    auto rec = Fetch(std::string("q=preview&path=local://") + c.file);
    ASSERT_EQ(rec.code, 200) << c.file;
    EXPECT_EQ(rec.Result().Get("Content-Type"), c.type) << c.file;
    EXPECT_EQ(rec.Result().Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(rec.Result().Has("Content-Security-Policy"), c.inert) << c.file;
  }
  EXPECT_NE(Fetch("q=preview&path=local://page.html").Result().Get("Content-Security-Policy").find("sandbox"),
            std::string::npos);

  struct {
    const char* query;
    int code;
    const char* error;
  } refusals[] = {{"q=preview&path=local://sub", 400, "is a directory"},
                  {"q=preview&path=local://nothing.txt", 404, "not found"},
                  {"q=download&path=local://sub/../data.bin", 400, "bad path"}};
  for (const auto& c : refusals) {
    auto rec = Fetch(c.query);
    EXPECT_EQ(rec.code, c.code) << c.query;
    EXPECT_EQ(Body(rec)["error"], c.error) << c.query;
  }
  // No file cache: nothing to prepare.
  auto status = Fetch("q=download&path=local://data.bin&cache=status");
  EXPECT_EQ(Body(status), (nlohmann::json{{"state", "ready"}, {"ready", true}, {"percent", 100}}));
  m->StorageResolver = nullptr;
  EXPECT_EQ(Fetch("q=preview&path=local://pic.png").code, 503);
}

TEST_F(ContentTest, LinkedFilesAndRead) {
  auto linked = [&](const std::string& path) {
    auto r = http::NewRequest("GET", "/d/x");
    r.SetContext(auth::WithUser(r.Context(), Caller()));  // the link owner
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { m->ServeLinkedFile(w, rq, st, path); }, r);
  };
  EXPECT_EQ(linked("data.bin").Result().Get("Cache-Control"), "no-store");
  EXPECT_EQ(linked("data.bin").body, body);
  for (const char* sealed : {".versions/1/2", "a/.thumbs/x.png", "a\\.tavmo-trash\\x"}) EXPECT_EQ(linked(sealed).code, 404);

  auto node = MakeNode(st.ID, "/pic.png", "file", std::nullopt, 8);
  auto byID = Get(&Manager::Read, "/api/files/read?id=" + std::to_string(node.ID) + "&download=1", Caller());
  EXPECT_EQ(byID.code, 200);
  EXPECT_EQ(byID.body, "\x89PNG....");
  EXPECT_NE(byID.Result().Get("Content-Disposition").find("attachment"), std::string::npos);
  auto byPath = Get(&Manager::Read, "/api/files/read?storage=" + std::to_string(st.ID) + "&path=README.MD", Caller());
  EXPECT_EQ(byPath.code, 200);
  EXPECT_NE(byPath.Result().Get("Content-Disposition").find("inline"), std::string::npos);
  struct {
    std::string query;
    int code;
    const char* error;
  } refusals[] = {{"id=x", 400, "bad id"},
                  {"id=&storage=abc", 400, "missing id or storage+path"},
                  {"storage=1", 400, "missing path"},
                  {"id=99999", 404, "not found"},
                  {"storage=" + std::to_string(st.ID) + "&path=.versions/1/1", 404, "not found"},
                  {"storage=" + std::to_string(st.ID) + "&path=gone.txt", 404, "not found"}};
  for (const auto& c : refusals) {
    auto rec = Get(&Manager::Read, "/api/files/read?" + c.query, Caller());
    EXPECT_EQ(rec.code, c.code) << c.query;
    EXPECT_EQ(Body(rec)["error"], c.error) << c.query;
  }
  EXPECT_EQ(Get(&Manager::Read, "/api/files/read?id=1").code, 401);

  auto pdf = Get(&Manager::PDF, "/api/files/pdf/x?path=local://pic.png", Caller());
  EXPECT_EQ(pdf.code, 400);
  EXPECT_EQ(Body(pdf)["error"], "only a PDF is previewed here");
}

TEST(ContentRulesTest, PreparingAnswers) {
  struct {
    std::map<std::string, std::string> headers;
    bool html, prepare;
  } cases[] = {{{{"Accept", "text/html,application/xhtml+xml"}}, true, false},
               {{{"Accept", "text/html, application/json"}}, false, false},
               {{{"Accept", "text/html"}, {"X-Requested-With", "fetch"}}, false, false},
               {{{"X-Tavmo-Accept-Prepare", " TRUE "}}, false, true},
               {{{"X-Tavmo-Accept-Prepare", "1"}}, false, true},
               {{{"X-Tavmo-Accept-Prepare", "yes"}}, false, false}};
  for (const auto& c : cases) {
    auto r = http::NewRequest("GET", "/x");
    for (const auto& [k, v] : c.headers) r.header.Set(k, v);
    EXPECT_EQ(wantsHTML(r), c.html);
    EXPECT_EQ(acceptsPrepare(r), c.prepare);
  }
  auto r = http::NewRequest("GET", "/x");
  http::ResponseRecorder w;
  writeCachePreparing(w, r, nullptr, "big.iso", filebody::Prep{false, 40, 1000});
  EXPECT_EQ(w.code, 202);
  EXPECT_EQ(w.Result().Get("Retry-After"), "2");
  EXPECT_EQ(nlohmann::json::parse(w.body),
            (nlohmann::json{{"state", "preparing"}, {"ready", false}, {"percent", 40}, {"size", 1000}, {"name", "big.iso"}}));
  EXPECT_EQ(MimeByExt("a.UNKNOWN"), "");
  EXPECT_EQ(MimeByExt("x.tar.gz"), "application/gzip");
  EXPECT_EQ(MimeByExt("local://json"), "application/json");
  EXPECT_EQ(MimeByExt("local://docs/JSON"), "application/json");
  EXPECT_EQ(MimeByExt("local://v1.2/notes"), "");
}

}  // namespace
}  // namespace tavmo::handlers::fm
