#include "httpapi/brandicon/brandicon.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "base/strings.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

extern "C" {
#include <stb_image_write.h>
}

namespace tavmo::brandicon {
namespace {

std::string iconPNG(int w, int h, RGBA first, RGBA rest) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    RGBA c = i == 0 ? first : rest;
    px[i] = c.r, px[i + 1] = c.g, px[i + 2] = c.b, px[i + 3] = c.a;
  }
  std::string out;
  auto sink = [](void* ctx, void* data, int n) { static_cast<std::string*>(ctx)->append(static_cast<char*>(data), n); };
  stbi_write_png_to_func(sink, &out, w, h, 4, px.data(), w * 4);
  return out;
}

const RGBA kRed{255, 0, 0, 255}, kBlue{0, 0, 255, 255}, kClear{0, 0, 0, 0}, kWhite{255, 255, 255, 255};

RGBA pixelAt(const Image& img, int x, int y) {
  const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(BrandIconDecode, DataAddresses) {
  std::string png = iconPNG(3, 3, kRed, kRed);
  std::string b64 = base::Base64Encode(png);
  std::string lined = b64.substr(0, 10) + "\r\n " + b64.substr(10);
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  for (std::string url : {"data:image/png;base64," + lined, "data:image/png;BASE64," + b64}) {
    auto logo = DecodeDataURL(url);
    ASSERT_TRUE(logo) << url;
    EXPECT_FALSE(logo->is_svg());
    EXPECT_EQ(logo->hash().size(), 16u);
  }
  auto svg = DecodeDataURL("data:image/svg+xml,%3Csvg%20viewBox%3D%220%200%201%201%22%2F%3E");
  ASSERT_TRUE(svg);
  EXPECT_TRUE(svg->is_svg());
  EXPECT_EQ(svg->IconHref(512, true), "brand-icons/" + svg->hash() + ".svg");
  EXPECT_TRUE(svg->File(svg->hash() + ".svg"));
  EXPECT_FALSE(svg->File(svg->hash() + "-maskable-192.png"));
  EXPECT_FALSE(DecodeDataURL("data:image/svg+xml,%3Cp%3E"));
  EXPECT_FALSE(DecodeDataURL("data:image/png;base64"));            // no comma
  EXPECT_FALSE(DecodeDataURL("data:image/png;base64,!!!"));        // not Base64
  EXPECT_FALSE(DecodeDataURL("data:image/png;base64,aGVsbG8="));   // not a picture
  // The hash follows the bytes.
  EXPECT_NE(DecodeDataURL("data:image/png;base64," + base::Base64Encode(iconPNG(3, 3, kBlue, kBlue)))->hash(),
            DecodeDataURL("data:image/png;base64," + lined)->hash());
}

TEST(BrandIconDecode, SidesAreCheckedBeforeDecoding) {
  EXPECT_TRUE(DecodeBytes("image/png", iconPNG(4096, 1, kRed, kRed)));
  EXPECT_FALSE(DecodeBytes("image/png", iconPNG(4097, 1, kRed, kRed)));
  // A header claiming 5000x10 with no pixel data behind it: refused by size.
  std::string fake = iconPNG(1, 1, kRed, kRed);
  fake[16] = 0, fake[17] = 0, fake[18] = 0x13, fake[19] = static_cast<char>(0x88);  // width 5000
  auto size = ImageSize(fake);
  ASSERT_TRUE(size);
  EXPECT_EQ(size->first, 5000);
  EXPECT_FALSE(DecodeBytes("image/png", fake));
  EXPECT_FALSE(ImageSize("not a picture"));
}

TEST(BrandIconRender, GeometryAndBackground) {
  EXPECT_EQ(MaskableBackground(*DecodeImage(iconPNG(2, 2, kClear, kBlue))), kWhite);
  EXPECT_EQ(MaskableBackground(*DecodeImage(iconPNG(2, 2, kRed, kBlue))), kRed);

  Image img = *DecodeImage(iconPNG(1000, 500, kClear, kBlue));
  auto plain = DecodeImage(*RenderIcon(img, 192, false, MaskableBackground(img)));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->width, 192);
  EXPECT_EQ(pixelAt(*plain, 96, 47).a, 0);       // above the drawn 192x96 at top 48
  EXPECT_EQ(pixelAt(*plain, 96, 48), kBlue);
  EXPECT_EQ(pixelAt(*plain, 96, 143), kBlue);
  EXPECT_EQ(pixelAt(*plain, 96, 144).a, 0);

  auto mask = DecodeImage(*RenderIcon(img, 192, true, MaskableBackground(img)));
  ASSERT_TRUE(mask);
  // Drawn 137x69 at left 27, top 61 over white.
  EXPECT_EQ(pixelAt(*mask, 26, 95), kWhite);
  EXPECT_EQ(pixelAt(*mask, 28, 95), kBlue);
  EXPECT_EQ(pixelAt(*mask, 163, 95), kBlue);
  EXPECT_EQ(pixelAt(*mask, 164, 95), kWhite);
  EXPECT_EQ(pixelAt(*mask, 95, 60), kWhite);
  EXPECT_EQ(pixelAt(*mask, 95, 62), kBlue);
  EXPECT_EQ(pixelAt(*mask, 95, 130), kWhite);
}

TEST(BrandIconRender, FourIconsRenderedOnce) {
  auto logo = DecodeBytes("image/png", iconPNG(10, 10, kRed, kRed));
  ASSERT_TRUE(logo);
  for (std::string name : {"-192.png", "-512.png", "-maskable-192.png", "-maskable-512.png"}) {
    auto f = logo->File(logo->hash() + name);
    ASSERT_TRUE(f) << name;
    EXPECT_EQ(f->second, "image/png");
    EXPECT_EQ(logo->File(logo->hash() + name)->first, f->first);
  }
  EXPECT_FALSE(logo->File(logo->hash() + "-256.png"));
  EXPECT_FALSE(logo->File(logo->hash() + ".svg"));
  EXPECT_FALSE(logo->File("0000000000000000-192.png"));
}

// A fetch the test answers by hand, and a clock it moves.
struct BrandIconNet {
  std::mutex mu;
  std::condition_variable cv;
  bool release = true;
  int calls = 0;
  base::Result<std::pair<std::string, std::string>> answer = base::Fail("unset");
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point() + std::chrono::hours(1000);

  FetchFunc Fetch() {
    return [this](const base::Context&, const std::string&) -> base::Result<std::pair<std::string, std::string>> {
      std::unique_lock lock(mu);
      calls++;
      cv.wait(lock, [this] { return release; });
      return answer;
    };
  }
  Cache::Clock Clock() {
    return [this] {
      std::lock_guard lock(mu);
      return now;
    };
  }
  void Set(base::Result<std::pair<std::string, std::string>> a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
  }
  void Advance(std::chrono::minutes m) {
    std::lock_guard lock(mu);
    now += m;
  }
  void Release(bool r) {
    {
      std::lock_guard lock(mu);
      release = r;
    }
    cv.notify_all();
  }
};

TEST(BrandIconCache, SlowFirstFetchServesDefaultsThenLogo) {
  BrandIconNet net;
  net.Set(std::pair{std::string("image/png"), iconPNG(4, 4, kRed, kRed)});
  net.Release(false);
  Cache c(net.Fetch(), net.Clock());
  EXPECT_FALSE(c.Get("https://logo.example/a.png"));  // waited 1.5 s, got nothing
  net.Release(true);
  c.Wait();
  EXPECT_TRUE(c.Get("https://logo.example/a.png"));
  EXPECT_EQ(net.calls, 1);
  EXPECT_FALSE(c.Get("HTTPS://logo.example/a.png"));
  EXPECT_FALSE(c.Get("ftp://logo.example/a.png"));
}

TEST(BrandIconCache, FailuresWarnOnceAndKeepTheOldLogo) {
  BrandIconNet net;
  base::CapturedLog cap;
  Cache c(net.Fetch(), net.Clock(), cap.TextLogger());
  net.Set(base::Fail(base::Error("branding logo: the address answered 404")));
  const std::string url = "https://u:pw@logo.example/a.png";
  EXPECT_FALSE(c.Get(url));
  c.Wait();
  EXPECT_FALSE(c.Get(url));  // checked and failed: no new fetch within 10 minutes
  c.Wait();
  EXPECT_EQ(net.calls, 1);
  net.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(c.Get(url));
  c.Wait();
  EXPECT_EQ(net.calls, 2);
  int warnings = 0;
  for (const auto& l : cap.Lines()) {
    if (base::Contains(l, "branding: the logo address did not give a picture")) {
      warnings++;
      EXPECT_FALSE(base::Contains(l, "pw@")) << l;
    }
  }
  EXPECT_EQ(warnings, 1);

  // Good, then bad: the old logo stays.
  net.Set(std::pair{std::string("image/png"), iconPNG(4, 4, kRed, kRed)});
  net.Advance(std::chrono::minutes(10));
  (void)c.Get(url);
  c.Wait();
  auto logo = c.Get(url);
  ASSERT_TRUE(logo);
  net.Set(std::pair{std::string("text/html"), std::string("<html>")});
  net.Advance(std::chrono::minutes(61));
  EXPECT_EQ(c.Get(url), logo);
  c.Wait();
  EXPECT_EQ(c.Get(url), logo);
  EXPECT_EQ(net.calls, 4);
}

TEST(BrandIconCache, MapsAreEmptiedAt64) {
  BrandIconNet net;
  net.Set(base::Fail("down"));
  Cache c(net.Fetch(), net.Clock());
  for (int i = 0; i < 64; i++) (void)c.Get("https://h" + std::to_string(i) + ".example/");
  c.Wait();
  EXPECT_EQ(net.calls, 64);
  (void)c.Get("https://h0.example/");  // known and fresh: no fetch
  c.Wait();
  EXPECT_EQ(net.calls, 64);
  (void)c.Get("https://h64.example/");  // the 65th empties the map first
  (void)c.Get("https://h0.example/");
  c.Wait();
  EXPECT_EQ(net.calls, 66);
}

// A loopback server that counts its requests.
class BrandIconPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router r;
    r.Get("/logo.png", [this](http::ResponseWriter& w, http::Request&) {
      hits_++;
      w.Header().Set("Content-Type", "image/png");
      (void)w.Write(iconPNG(8, 8, kBlue, kBlue));
    });
    r.Get("/big.png", [this](http::ResponseWriter& w, http::Request&) {
      hits_++;
      w.Header().Set("Content-Type", "image/png");
      (void)w.Write(std::string(kMaxLogoBytes + 1, 'x'));
    });
    r.Get("/page", [this](http::ResponseWriter& w, http::Request&) {
      hits_++;
      w.Header().Set("Content-Type", "text/html; charset=utf-8");
      (void)w.Write("<p>");
    });
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = r;
    auto s = http::Server::Listen(o);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    srv_->Start();
  }
  void TearDown() override {
    if (srv_) srv_->Close();
  }
  std::string At(std::string host, std::string path) { return "http://" + host + ":" + std::to_string(srv_->Port()) + path; }
  std::atomic<int> hits_{0};
  std::unique_ptr<http::Server> srv_;
};

TEST_F(BrandIconPeer, LoopbackLogosAreNeverFetched) {
  Cache c;  // the guarded fetch
  EXPECT_FALSE(c.Get(At("127.0.0.1", "/logo.png")));
  EXPECT_FALSE(c.Get(At("localhost", "/logo.png")));
  c.Wait();
  EXPECT_EQ(hits_.load(), 0);
  auto direct = GuardedFetch()(base::Background(), At("127.0.0.1", "/logo.png"));
  ASSERT_FALSE(direct);
  EXPECT_TRUE(base::Is(direct.error(), kErrBrandingLogo));
  EXPECT_TRUE(base::Contains(direct.error().message(), "resolves to a private or local address"));
  EXPECT_EQ(hits_.load(), 0);
}

TEST_F(BrandIconPeer, FetchChecksTypeAndSize) {
  // Loopback allowed only so that this test's own server can answer.
  FetchFunc fetch = GuardedFetch(outbound::Policy{.Loopback = true});
  auto ok = fetch(base::Background(), At("127.0.0.1", "/logo.png"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->first, "image/png");
  EXPECT_TRUE(DecodeBytes(ok->first, ok->second));
  auto big = fetch(base::Background(), At("127.0.0.1", "/big.png"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "branding logo: the picture is larger than 1048576 bytes");
  auto page = fetch(base::Background(), At("127.0.0.1", "/page"));
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "branding logo: the address answered \"text/html\", not a picture");
  auto missing = fetch(base::Background(), At("127.0.0.1", "/none"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "branding logo: the address answered 404");
}

}  // namespace
}  // namespace tavmo::brandicon
