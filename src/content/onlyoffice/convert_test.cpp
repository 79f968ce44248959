// Conversions: keys, origins and error texts on their own, and the whole
// exchange against the test document server in its modes.
#include "content/onlyoffice/convert.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "content/onlyoffice/fakeds_test.h"

namespace tavmo::onlyoffice {
namespace {

using namespace dstest;

TEST(ConvertKey, IsTheLengthPrefixedDigest) {
  EXPECT_EQ(ConvertKey({"abc"}), "tvaab5f9ae99b2e38fb462025c8f72f570c9c81170");
  // Without the lengths these would collide.
  EXPECT_NE(ConvertKey({"a", "b"}), ConvertKey({"ab", ""}));
  EXPECT_NE(ConvertKey({"ab"}), ConvertKey({"ab", ""}));
  EXPECT_EQ(ConvertKey({"a", "b"}).size(), 42u);
}

TEST(ConvertOrigins, SameOriginAndDownloadAddress) {
  struct Case {
    const char *a, *b;
    bool same;
  } origins[] = {
      {"https://ds.example:443/x", "https://DS.example/y", true},
      {"http://ds:80/", "http://ds", true},
      {"HTTP://ds:8080/a", "http://ds:8080/b", true},
      {"http://ds/", "https://ds/", false},
      {"http://ds:8080/", "http://ds/", false},
      {"http://ds.evil/", "http://ds/", false},
      {"/relative/path", "/relative/path", false},
      {"", "", false},
  };
  for (const auto& c : origins) EXPECT_EQ(sameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;

  const std::string server = "http://10.0.0.5:8000";
  struct Place {
    const char *result, *browser;
    std::optional<std::string> want;
  } places[] = {
      {"http://10.0.0.5:8000/cache/files/out.png?md5=x", "", "http://10.0.0.5:8000/cache/files/out.png?md5=x"},
      {"https://office.example/ds/cache/files/out.png?md5=1#frag", "https://office.example/ds/",
       "http://10.0.0.5:8000/cache/files/out.png?md5=1"},
      {"https://office.example/ds", "https://office.example/ds", "http://10.0.0.5:8000"},
      {"https://office.example/other/out.png", "https://office.example/ds", std::nullopt},
      {"https://office.example/dsx/out.png", "https://office.example/ds", std::nullopt},
      {"https://office.example/any/out.png", "https://office.example", "http://10.0.0.5:8000/any/out.png"},
      {"https://office.example/ds/out.png", "", std::nullopt},
      {"http://127.0.0.2:8000/cache/files/out.png", "https://office.example/ds", std::nullopt},
  };
  for (const auto& p : places) EXPECT_EQ(onDocumentServer(p.result, server, p.browser), p.want) << p.result;
}

TEST(ConvertErrors, ClassesAndTexts) {
  struct Case {
    int code;
    std::string_view cls;
  } cases[] = {{-10, kClassTooLarge}, {-9, kClassCorrupt}, {-7, kClassCorrupt}, {-3, kClassCorrupt},
               {-5, kClassPassword},  {-4, kClassTransient}, {-8, kClassTransient}, {-1, kClassTransient}};
  for (const auto& c : cases) EXPECT_EQ(dsErrorClass(c.code), c.cls) << c.code;

  ConvertError plain{-4, "transient", 0, "ds-4", std::nullopt};
  EXPECT_EQ(plain.AsError().message(), "onlyoffice convert: ds-4");
  ConvertError wrapped{0, "transient", 0, "result", base::Error(kErrResultTooLarge)};
  base::Error e = wrapped.AsError();
  EXPECT_EQ(e.message(), "onlyoffice convert: result: the result is larger than allowed");
  EXPECT_TRUE(base::Is(e, kErrResultTooLarge));
  ASSERT_NE(AsConvertError(e), nullptr);
  EXPECT_EQ(AsConvertError(e)->What, "result");
}

TEST(ConvertRequestBody, LeavesOutWhatIsNotSet) {
  ConvertRequest r{"http://cb/f", "csv", "xlsx", "a.csv", "k1", std::nullopt, std::nullopt, 0, 0};
  EXPECT_EQ(payload(r, true).dump(),
            R"({"async":true,"filetype":"csv","key":"k1","outputtype":"xlsx","title":"a.csv","url":"http://cb/f"})");
  r.CodePage = 65001;
  r.Delimiter = 2;
  r.Thumb = Thumbnail{1, true, 0, 0};
  nlohmann::json j = payload(r, false);
  EXPECT_EQ(j["codePage"], 65001);
  EXPECT_EQ(j["delimiter"], 2);
  EXPECT_EQ(j["thumbnail"].dump(), R"({"aspect":1,"first":true})");
  EXPECT_EQ(j["async"], false);

  EXPECT_EQ(*ThumbLayoutParams("xlsx"),
            R"({"spreadsheetLayout":{"fitToHeight":0,"fitToWidth":1,"gridLines":true,"headings":false,)"
            R"("ignorePrintArea":true,"margins":{"bottom":"2mm","left":"2mm","right":"2mm","top":"2mm"},)"
            R"("pageSize":{"height":"120mm","width":"120mm"}}})");
  EXPECT_TRUE(ThumbLayoutParams("numbers"));
  EXPECT_FALSE(ThumbLayoutParams("docx"));
  EXPECT_FALSE(ThumbLayoutParams("txt"));
}

// A listener standing for another host inside the network; it counts the
// connections made to it.
class OtherHost {
 public:
  OtherHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~OtherHost() {
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  // Connections waiting to be accepted (never accepted: any is a fault).
  int Pending() const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 ? 1 : 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A converter aimed at the fake, with a test's own conversion input.
struct ConvertRig {
  std::shared_ptr<Service> svc;
  std::unique_ptr<DocEndpoints> here;
  Converter conv;
  ConvertRequest req;

  ConvertRig(const FakeDocserver& ds, std::string secret, std::string key) {
    svc = Service::New(nullptr, {}, ds.base(), secret.empty() ? "unused" : secret, "", {});
    here = std::make_unique<DocEndpoints>(svc);
    here->SetNode(11, "plain text to convert");
    conv.DocumentServerURL = ds.base() + "/";
    conv.Secret = secret;
    conv.PollFirst = base::milliseconds(20);
    req.FetchURL = *svc->PurposeFetchURL(base::Background(), 11, "convert");
    req.FileType = "txt";
    req.OutputType = "docx";
    req.Title = "in.txt";
    req.Key = std::move(key);
  }
};

TEST(ConvertWithFake, PollsTheSameBodyUntilDoneAndFetchesTheResult) {
  for (bool jwt : {true, false}) {
    SCOPED_TRACE(jwt ? "JWT on" : "JWT off");
    START_FAKE(ds, jwt ? fakeEnv() : std::string("JWT=off"));
    ConvertRig rig(ds, jwt ? std::string(kFakeSecret) : "", ConvertKey({"poll", jwt ? "on" : "off"}));
    auto res = rig.conv.Convert(base::Background(), rig.req);
    ASSERT_TRUE(res) << res.error().message();
    EXPECT_EQ(res->FileType, "docx");
    auto p = conversionPosts(ds, 2);
    ASSERT_EQ(p.size(), 2u);
    EXPECT_EQ(p[0]["answer"]["percent"], 50);
    EXPECT_EQ(p[1]["answer"]["endConvert"], true);
    if (jwt) {
      EXPECT_EQ(p[0]["claims"], p[1]["claims"]);
      EXPECT_EQ(p[0]["claims"]["key"], rig.req.Key);
      EXPECT_EQ(p[0]["claims"]["async"], true);
    } else {
      EXPECT_TRUE(p[0]["claims"].is_null());
    }
    auto bytes = rig.conv.FetchResult(base::Background(), *res, 0);
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_EQ(bytes->substr(0, 2), "PK");

    // Exactly the largest size is taken; one byte less is refused.
    EXPECT_TRUE(rig.conv.FetchResult(base::Background(), *res, static_cast<int64_t>(bytes->size())));
    auto small = rig.conv.FetchResult(base::Background(), *res, static_cast<int64_t>(bytes->size()) - 1);
    ASSERT_FALSE(small);
    EXPECT_TRUE(base::Is(small.error(), kErrResultTooLarge)) << small.error().message();
    EXPECT_EQ(AsConvertError(small.error())->What, "result");
  }
}

TEST(ConvertWithFake, FailuresOfTheDocumentServer) {
  struct Case {
    std::string env, text, what, cls;
    int code, status;
  } cases[] = {
      {"CONVERT_ERROR=-4", "onlyoffice convert: ds-4", "ds-4", "transient", -4, 0},
      {"CONVERT_ERROR=-5", "onlyoffice convert: ds-5", "ds-5", "password", -5, 0},
      {"CONVERT_ERROR=-10", "onlyoffice convert: ds-10", "ds-10", "too_large", -10, 0},
      {"CONVERT_HTTP=404", "onlyoffice convert: http-404", "http-404", "transient", 0, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    START_FAKE(ds, fakeEnv(c.env));
    ConvertRig rig(ds, std::string(kFakeSecret), ConvertKey({c.env}));
    auto res = rig.conv.Convert(base::Background(), rig.req);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().message(), c.text);
    const ConvertError* e = AsConvertError(res.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->What, c.what);
    EXPECT_EQ(e->Class, c.cls);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->HTTPStatus, c.status);
    EXPECT_EQ(conversionPosts(ds).size(), 1u);
  }

  // A signature the document server does not share.
  START_FAKE(ds, fakeEnv());
  ConvertRig rig(ds, "another-secret", "wrongsecret");
  auto res = rig.conv.Convert(base::Background(), rig.req);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "onlyoffice convert: ds-8");

  // Refused before anything is sent.
  ConvertRequest missing = rig.req;
  missing.Key.clear();
  EXPECT_EQ(rig.conv.Convert(base::Background(), missing).error().message(),
            "onlyoffice convert: request: key, url, filetype and outputtype are required");
  Converter none;
  EXPECT_EQ(none.Convert(base::Background(), rig.req).error().message(),
            "onlyoffice convert: unconfigured: no document server address");
  EXPECT_EQ(none.FetchResult(base::Background(), {}, 0).error().message(), "onlyoffice convert: result: no result");
  EXPECT_EQ(conversionPosts(ds).size(), 1u);
}

TEST(ConvertWithFake, ResultOnTheBrowserAddressIsFetchedFromTheServerAddress) {
  START_FAKE(ds, fakeEnv("DOCSERVER_PUBLIC_URL=http://localhost:{port}/ds"));
  ConvertRig rig(ds, std::string(kFakeSecret), "browserbase");
  rig.conv.BrowserURL = "http://localhost:" + std::to_string(ds.port()) + "/ds";
  auto res = rig.conv.Convert(base::Background(), rig.req);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_TRUE(res->FileURL.starts_with(rig.conv.BrowserURL + "/cache/files/")) << res->FileURL;
  auto bytes = rig.conv.FetchResult(base::Background(), *res, 0);
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(bytes->substr(0, 2), "PK");
  auto log = logAfterGet(ds);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back()["method"], "GET");
  EXPECT_TRUE(log.back()["path"].get<std::string>().starts_with("/cache/files/conv-browserbase/")) << log.back();

  size_t before = ds.Log().size();
  auto other = rig.conv.FetchResult(base::Background(), {rig.conv.BrowserURL.substr(0, rig.conv.BrowserURL.size() - 3) +
                                                             "/other/out.png", "png"}, 0);
  ASSERT_FALSE(other);
  EXPECT_EQ(AsConvertError(other.error())->What, "origin");
  EXPECT_EQ(other.error().message(), "onlyoffice convert: origin: the result is not on the document server's address");
  EXPECT_EQ(ds.Log().size(), before);
}

TEST(ConvertWithFake, ARedirectOfTheResultIsNotFollowed) {
  OtherHost inside;
  ASSERT_GT(inside.port(), 0) << "no listener on 127.0.0.2";
  START_FAKE(ds, fakeEnv("DOCSERVER_SAVED=redirect-to DOCSERVER_REDIRECT_URL=http://127.0.0.2:" +
                         std::to_string(inside.port()) + "/admin"));
  ConvertRig rig(ds, std::string(kFakeSecret), "redirected");
  base::CapturedLog captured;
  auto previous = base::DefaultLogger();
  base::SetDefaultLogger(captured.TextLogger());
  auto res = rig.conv.Convert(base::Background(), rig.req);
  ASSERT_TRUE(res) << res.error().message();
  auto bytes = rig.conv.FetchResult(base::Background(), *res, 0);
  base::SetDefaultLogger(previous);
  ASSERT_FALSE(bytes);
  const ConvertError* e = AsConvertError(bytes.error());
  EXPECT_EQ(e->What, "result");
  EXPECT_EQ(e->HTTPStatus, 302);
  EXPECT_EQ(bytes.error().message(), "onlyoffice convert: result: the result answered HTTP 302");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(inside.Pending(), 0) << "the redirect's target was connected";
  std::string text = captured.Text();
  EXPECT_NE(text.find("http://127.0.0.2:" + std::to_string(inside.port())), std::string::npos) << text;
  EXPECT_EQ(text.find("/admin"), std::string::npos) << text;
}

TEST(ConvertWithFake, ASilentDocumentServerEndsAtTheDeadline) {
  START_FAKE(ds, fakeEnv("CONVERT_DELAY=65"));
  ConvertRig rig(ds, std::string(kFakeSecret), "slow");
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::seconds(2));
  auto t0 = std::chrono::steady_clock::now();
  auto res = rig.conv.Convert(ctx, rig.req);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  cancel();
  ASSERT_FALSE(res);
  const ConvertError* e = AsConvertError(res.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Class, "transient");
  EXPECT_EQ(e->What, "timeout");
  // The deadline ended it, not the fake's answer a minute later.
  EXPECT_GE(took, 1.9);
  EXPECT_LT(took, 40.0);
  // The connection is gone: the fake saw the hang-up.
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    for (auto& l : ds.Log())
      if (l["answer"].is_object() && l["answer"].value("closed", false)) closed = true;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(closed) << "the conversion's connection stayed open";
}

TEST(ConvertWithFake, DrawThumbnail) {
  START_FAKE(ds, fakeEnv());
  auto svc = Service::New(nullptr, {}, ds.base(), kFakeSecret, "", {});
  DocEndpoints here(svc);
  here.SetNode(21, "PK\x03\x04 a word document");
  ThumbRequest r{21, 3, "Report.DOCX", "sig-1", 0, 0};
  auto png = svc->DrawThumbnail(base::Background(), r);
  ASSERT_TRUE(png) << png.error().message();
  ASSERT_GE(png->size(), 24u);
  EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  auto be32 = [&](size_t at) {
    return (uint8_t((*png)[at]) << 24) | (uint8_t((*png)[at + 1]) << 16) | (uint8_t((*png)[at + 2]) << 8) |
           uint8_t((*png)[at + 3]);
  };
  EXPECT_EQ(be32(16), 320u);
  EXPECT_EQ(be32(20), 320u);
  auto dir = base::MakeTestDir("thumb-png");
  {
    std::ofstream out(dir / "t.png", std::ios::binary);
    out << *png;
  }
  std::string kind = base::CommandOutput("file -b " + (dir / "t.png").string());
  if (!kind.empty()) {
    EXPECT_NE(kind.find("PNG image data, 320 x 320"), std::string::npos) << kind;
  }
  fs::remove_all(dir);

  auto p = conversionPosts(ds);
  ASSERT_FALSE(p.empty());
  const auto& claims = p.front()["claims"];
  EXPECT_EQ(claims["filetype"], "docx");
  EXPECT_EQ(claims["outputtype"], "png");
  EXPECT_EQ(claims["key"], svc->ThumbKey(base::Background(), r));
  EXPECT_EQ(claims["thumbnail"].dump(), R"({"aspect":1,"first":true,"height":320,"width":320})");
  EXPECT_FALSE(claims.contains("spreadsheetLayout"));
  // Another attempt or content version is another conversion.
  EXPECT_NE(svc->ThumbKey(base::Background(), {21, 3, "Report.DOCX", "sig-1", 1, 0}), claims["key"]);
  EXPECT_NE(svc->ThumbKey(base::Background(), {21, 3, "Report.DOCX", "sig-2", 0, 0}), claims["key"]);

  // A spreadsheet carries the layout.
  here.SetNode(22, "PK\x03\x04 a sheet");
  ASSERT_TRUE(svc->DrawThumbnail(base::Background(), {22, 3, "t.xlsx", "s", 0, 0}));
  EXPECT_EQ(conversionPosts(ds, 4).back()["claims"]["spreadsheetLayout"]["pageSize"]["width"], "120mm");

  // No extension: refused before any request.
  size_t before = logAfterGet(ds).size();
  auto noext = svc->DrawThumbnail(base::Background(), {23, 3, "README", "s", 0, 0});
  ASSERT_FALSE(noext);
  EXPECT_EQ(AsConvertError(noext.error())->Class, "corrupt");
  EXPECT_EQ(noext.error().message(), "onlyoffice convert: type: the file has no extension to name its type");
  EXPECT_EQ(ds.Log().size(), before);

  // An encrypted file the fetch endpoint refused, against one it could
  // not find: only the first is told as encrypted.
  here.SetEncrypted(24);
  auto enc = svc->DrawThumbnail(base::Background(), {24, 3, "secret.docx", "s", 0, 0});
  ASSERT_FALSE(enc);
  EXPECT_EQ(AsConvertError(enc.error())->Class, "encrypted");
  EXPECT_EQ(AsConvertError(enc.error())->Code, -4);
  EXPECT_EQ(enc.error().message(), "onlyoffice convert: encrypted: onlyoffice convert: ds-4");
  auto gone = svc->DrawThumbnail(base::Background(), {25, 3, "gone.docx", "s", 0, 0});
  ASSERT_FALSE(gone);
  EXPECT_EQ(AsConvertError(gone.error())->Class, "transient");
  EXPECT_EQ(gone.error().message(), "onlyoffice convert: ds-4");

  // Without a secret there is no converter.
  auto off = Service::New(nullptr, {}, ds.base(), "", "", {});
  EXPECT_TRUE(base::Is(off->DrawThumbnail(base::Background(), r).error(), kErrNotConfigured));
}

}  // namespace
}  // namespace tavmo::onlyoffice
