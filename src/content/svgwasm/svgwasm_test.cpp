#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "content/svgwasm/svgwasm.h"
#include "lib/picture/picture.h"
#include "lib/wasm/builtin.h"
#include "lib/wasm/wasm.h"

extern "C" const wasm_builtin_module wasm_builtin_fakeguest;

namespace tavmo::svgwasm {
namespace {

using namespace std::chrono_literals;

std::string fileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

CompileFunc interpreted(const char* path) {
  return [path]() -> base::Result<std::shared_ptr<const wasm::Module>> { return wasm::Interpret(fileBytes(path)); };
}

CompileFunc builtinFake() {
  return []() -> base::Result<std::shared_ptr<const wasm::Module>> { return wasm::Builtin(wasm_builtin_fakeguest); };
}

std::shared_ptr<Engine> fakeEngine(bool translated) {
  return std::make_shared<Engine>(translated ? builtinFake() : interpreted(TAVMO_SVGWASM_FAKE), Fonts(), Families());
}

std::string svgOf(double w, double h, const std::string& body = "") {
  return "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(w) + "' height='" + std::to_string(h) +
         "'>" + body + "</svg>";
}

// The pixel at (x, y), straight RGBA.
std::array<int, 4> at(const picture::Image& img, int x, int y) {
  const uint8_t* p = img.rgba.data() + (static_cast<size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST(SvgWasm, TheDrawingIsFittedIntoTheBoxKeepingItsShape) {
  auto engine = Default();
  ASSERT_TRUE(engine->Prepare()) << engine->Prepare().error().message();
  struct Case {
    std::string svg;
    int w, h;
  } cases[] = {
      {svgOf(10, 20), 160, 320},
      {svgOf(1000, 10), 320, 3},
      {"<svg viewBox='0 0 50 25'/>", 320, 160},
      {"<svg width='64' viewBox='0 0 32 16'/>", 320, 160},
      {"<svg width='2in' height='1in'/>", 320, 160},
      {svgOf(100000, 1), 320, 1},  // rounded to nothing still gives one row
  };
  for (const auto& c : cases) {
    auto img = engine->Render(base::Background(), c.svg, 320, 320);
    ASSERT_TRUE(img) << c.svg << ": " << img.error().message();
    EXPECT_EQ(img->width, c.w) << c.svg;
    EXPECT_EQ(img->height, c.h) << c.svg;
    EXPECT_EQ(img->rgba.size(), static_cast<size_t>(c.w) * c.h * 4) << c.svg;
  }
}

TEST(SvgWasm, RefusalsSayWhy) {
  auto engine = Default();
  struct Case {
    std::string svg;
    int w, h;
    std::string want;  // the message starts with it
  } cases[] = {
      {"<svg width='10' height='10'><rect></svg>", 320, 320, "svg: parse: "},
      {"not xml at all", 320, 320, "svg: parse: "},
      {"<html/>", 320, 320, "svg: parse: "},
      {"<svg/>", 320, 320, "svg: the image has no size"},
      {"<svg width='0' height='10'/>", 320, 320, "svg: the image has no size"},
      {"<svg width='100%' height='10'/>", 320, 320, "svg: the image has no size"},
      {svgOf(10, 10), 0, 320, "svg: no size to draw at"},
      {svgOf(10, 10), 320, -1, "svg: no size to draw at"},
  };
  for (const auto& c : cases) {
    auto img = engine->Render(base::Background(), c.svg, c.w, c.h);
    ASSERT_FALSE(img) << c.svg;
    EXPECT_EQ(img.error().message().rfind(c.want, 0), 0u) << c.svg << ": " << img.error().message();
  }
}

TEST(SvgWasm, DocumentsAboveTheLimitAreRefusedBeforeCompiling) {
  std::atomic<int> compiled{0};
  Engine engine(
      [&]() -> base::Result<std::shared_ptr<const wasm::Module>> {
        compiled++;
        return wasm::Builtin(wasm_builtin_fakeguest);
      },
      {}, "a\nb\nc");
  std::string big(kMaxDocument + 1, ' ');
  auto img = engine.Render(base::Background(), big, 320, 320);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message(), "svg: the file is larger than the built-in engine accepts");
  EXPECT_EQ(compiled.load(), 0);
  // Exactly the limit is taken (the stand-in draws anything).
  big.pop_back();
  big[0] = 'x';
  EXPECT_TRUE(engine.Render(base::Background(), big, 4, 4));
  EXPECT_EQ(compiled.load(), 1);
}

TEST(SvgWasm, ACompileFailureIsKeptAndNeverRetried) {
  std::atomic<int> compiled{0};
  Engine engine(
      [&]() -> base::Result<std::shared_ptr<const wasm::Module>> {
        compiled++;
        return base::Fail(base::Errorf("svg engine: compile: broken"));
      },
      {}, "");
  EXPECT_FALSE(engine.Prepare());
  auto img = engine.Render(base::Background(), svgOf(1, 1), 4, 4);
  ASSERT_FALSE(img);
  EXPECT_EQ(img.error().message(), "svg engine: compile: broken");
  EXPECT_EQ(compiled.load(), 1);
}

TEST(SvgWasm, TheCarriedModuleImportsNothingAndExportsTheRenderer) {
  auto bytes = ModuleBytes();
  ASSERT_TRUE(bytes) << bytes.error().message();
  EXPECT_EQ(*bytes, fileBytes(TAVMO_SVGWASM_REAL));
  auto mod = wasm::Interpret(*bytes);  // refuses any import
  ASSERT_TRUE(mod) << mod.error().message();
  auto inst = (*mod)->Instantiate();
  ASSERT_TRUE(inst);
  for (const char* name : {"tv_alloc", "tv_free", "tv_add_font", "tv_set_families", "tv_render", "tv_out_ptr",
                           "tv_out_len", "tv_out_w", "tv_out_h", "tv_err_ptr", "tv_err_len"})
    EXPECT_TRUE((*inst)->HasFunction(name)) << name;
  EXPECT_EQ((*inst)->Memory().size(), 21u * wasm::kPageSize);
}

// What the renderer draws, checked at a few pixels.
TEST(SvgWasm, DrawsShapesPaintsAndText) {
  auto engine = Default();
  struct Probe {
    int x, y;
    std::array<int, 4> want;
  };
  struct Case {
    const char* what;
    std::string svg;
    std::vector<Probe> probes;
  } cases[] = {
      {"a filled rectangle", svgOf(10, 10, "<rect x='2' y='2' width='6' height='6' fill='#ff0000'/>"),
       {{160, 160, {255, 0, 0, 255}}, {10, 10, {0, 0, 0, 0}}}},
      {"a circle in a transformed group",
       svgOf(100, 100, "<g transform='translate(50 50) scale(2)'><circle r='10' fill='blue'/></g>"),
       {{160, 160, {0, 0, 255, 255}}, {160, 80, {0, 0, 0, 0}}, {5, 5, {0, 0, 0, 0}}}},
      {"a stroke without a fill", svgOf(10, 10, "<rect x='1' y='1' width='8' height='8' fill='none' stroke='lime' stroke-width='2'/>"),
       {{32, 160, {0, 255, 0, 255}}, {160, 160, {0, 0, 0, 0}}}},
      {"half opacity",
       svgOf(10, 10, "<rect width='10' height='10' fill='white' opacity='0.5'/>"),
       {{160, 160, {255, 255, 255, 128}}}},
      {"a linear gradient",
       svgOf(10, 10, "<defs><linearGradient id='g'><stop offset='0' stop-color='#000'/>"
                     "<stop offset='1' stop-color='#fff'/></linearGradient></defs>"
                     "<rect width='10' height='10' fill='url(#g)'/>"),
       {{1, 160, {1, 1, 1, 255}}, {318, 160, {254, 254, 254, 255}}}},
      {"use of a definition",
       svgOf(10, 10, "<defs><rect id='r' width='5' height='5' fill='#00f'/></defs><use href='#r' x='5' y='5'/>"),
       {{240, 240, {0, 0, 255, 255}}, {80, 80, {0, 0, 0, 0}}}},
      {"a wide view box met in the middle",
       "<svg width='10' height='10' viewBox='0 0 20 10'><rect width='20' height='10' fill='red'/></svg>",
       {{160, 40, {0, 0, 0, 0}}, {160, 160, {255, 0, 0, 255}}, {160, 280, {0, 0, 0, 0}}}},
      {"a wide view box at the top left",
       "<svg width='10' height='10' viewBox='0 0 20 10' preserveAspectRatio='xMinYMin'>"
       "<rect width='20' height='10' fill='red'/></svg>",
       {{160, 40, {255, 0, 0, 255}}, {160, 200, {0, 0, 0, 0}}}},
      {"a wide view box stretched",
       "<svg width='10' height='10' viewBox='0 0 20 10' preserveAspectRatio='none'>"
       "<rect width='20' height='10' fill='red'/></svg>",
       {{160, 20, {255, 0, 0, 255}}, {160, 300, {255, 0, 0, 255}}}},
      {"an even-odd ring",
       svgOf(10, 10, "<path fill-rule='evenodd' d='M0 0H10V10H0Z M3 3H7V7H3Z' fill='black'/>"),
       {{16, 16, {0, 0, 0, 255}}, {160, 160, {0, 0, 0, 0}}}},
  };
  for (const auto& c : cases) {
    auto img = engine->Render(base::Background(), c.svg, 320, 320);
    ASSERT_TRUE(img) << c.what << ": " << img.error().message();
    for (const auto& p : c.probes) {
      auto got = at(*img, p.x, p.y);
      for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(got[i], p.want[i], 3) << c.what << " at " << p.x << "," << p.y << " channel " << i;
    }
  }
}

// The ink of a line of text: the columns that hold any.
std::pair<int, int> inkColumns(const picture::Image& img) {
  int lo = img.width, hi = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (at(img, x, y)[3] > 0) {
        lo = std::min(lo, x);
        hi = std::max(hi, x);
      }
  return {lo, hi};
}

TEST(SvgWasm, TextIsSetWithTheCarriedFonts) {
  auto engine = Default();
  auto draw = [&](const std::string& text, const std::string& attrs = "", int x = 10) {
    auto img = engine->Render(base::Background(),
                              svgOf(200, 40, "<text x='" + std::to_string(x) + "' y='30' font-size='24' " + attrs +
                                                 ">" + text + "</text>"),
                              200, 40);
    EXPECT_TRUE(img) << text << ": " << img.error().message();
    return img ? inkColumns(*img) : std::pair<int, int>{0, -1};
  };
  auto plain = draw("Hello");
  EXPECT_GE(plain.first, 10);
  EXPECT_GT(plain.second, plain.first + 40) << "five letters of 24 px are wider than that";
  // Turkish letters are in the cut fonts.
  auto turkish = draw("ğışİ");
  EXPECT_GT(turkish.second, turkish.first + 20);
  // Kerning pulls A and V together.
  auto av = draw("AV"), a = draw("A"), v = draw("V");
  EXPECT_LT(av.second - av.first, (a.second - a.first) + (v.second - v.first) + 2);
  // Bold is wider than regular; monospace differs from both.
  auto bold = draw("Hello", "font-weight='bold'");
  EXPECT_GT(bold.second - bold.first, plain.second - plain.first);
  auto mono = draw("iiiii", "font-family='monospace'"), prop = draw("iiiii");
  EXPECT_GT(mono.second - mono.first, prop.second - prop.first);
  // Anchored at the end, the text ends at x.
  auto end = draw("Hello", "text-anchor='end'", 190);
  EXPECT_NEAR(end.second, 190, 4);
  // A space at the end (from the line break before the end tag) does not
  // move the centred text.
  EXPECT_EQ(draw("Hi\n", "text-anchor='middle'", 100), draw("Hi", "text-anchor='middle'", 100));
}

class FakeGuestTest : public ::testing::TestWithParam<bool> {};

TEST_P(FakeGuestTest, GuestFailuresAreTheEnginesAndContextEndsAreTheCallers) {
  auto engine = fakeEngine(GetParam());
  struct Case {
    const char* doc;
    std::string want;  // the message starts with it
  } cases[] = {
      {"E", "svg: boom"},
      {"O", "svg engine: unexpected output 2x2 (15 bytes)"},
      {"B", "svg engine: unexpected output 9x8 (288 bytes)"},
      {"R", "svg engine: the engine answered outside its memory"},
      {"G", "svg engine: wasm: trap"},
  };
  for (const auto& c : cases) {
    auto img = engine->Render(base::Background(), c.doc, 8, 8);
    ASSERT_FALSE(img) << c.doc;
    EXPECT_EQ(img.error().message().rfind(c.want, 0), 0u) << c.doc << ": " << img.error().message();
  }
  auto ok = engine->Render(base::Background(), "x", 8, 8);
  ASSERT_TRUE(ok) << ok.error().message();
  // 0x80 premultiplied at alpha 0x80 is white.
  EXPECT_EQ(at(*ok, 3, 3), (std::array<int, 4>{255, 255, 255, 128}));

  auto [ctx, cancel] = base::WithTimeout(base::Background(), 150ms);
  auto start = std::chrono::steady_clock::now();
  auto looped = engine->Render(ctx, "L", 8, 8);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(), "svg: context deadline exceeded");

  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto cancelled = engine->Render(ctx2, "L", 8, 8);
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "svg: context canceled");
}

TEST_P(FakeGuestTest, TwoRendersAtOnceWhereOneTrapsKeepApart) {
  auto engine = fakeEngine(GetParam());
  std::atomic<int> wrong{0};
  std::thread trapping([&] {
    for (int i = 0; i < 3; ++i) {
      auto img = engine->Render(base::Background(), "G", 8, 8);
      if (img || img.error().message().rfind("svg engine: wasm: trap", 0) != 0) wrong++;
    }
  });
  std::thread drawing([&] {
    for (int i = 0; i < 30; ++i) {
      auto img = engine->Render(base::Background(), "x", 16, 16);
      if (!img || img->width != 16) wrong++;
    }
  });
  trapping.join();
  drawing.join();
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, FakeGuestTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "wasm2c" : "interpreter"; });

TEST(SvgWasm, AModuleWithoutTheRendererSaysSoAndCallsNothingAfter) {
  Engine engine(interpreted(TAVMO_SVGWASM_NORENDER), Fonts(), Families());
  auto img = engine.Render(base::Background(), svgOf(1, 1), 8, 8);
  ASSERT_FALSE(img);
  // Its output exports trap when called: the message would name a trap.
  EXPECT_EQ(img.error().message(), "svg engine: the engine has no tv_render");
}

TEST(SvgWasm, TheRealGuestRunsUnderTheInterpreterToo) {
  Engine engine(interpreted(TAVMO_SVGWASM_REAL), Fonts(), Families());
  auto img = engine.Render(base::Background(), svgOf(10, 20, "<rect width='10' height='20' fill='red'/>"), 32, 32);
  ASSERT_TRUE(img) << img.error().message();
  EXPECT_EQ(img->width, 16);
  EXPECT_EQ(img->height, 32);
  EXPECT_EQ(at(*img, 8, 16), (std::array<int, 4>{255, 0, 0, 255}));
}

TEST(SvgWasm, AThirdRenderWaitsForASlot) {
  Engine engine(builtinFake(), {}, "");
  auto first = engine.Slot(base::Background());
  auto second = engine.Slot(base::Background());
  ASSERT_TRUE(first && second);

  // With both slots taken, a third waits until its context ends...
  auto [short_ctx, c1] = base::WithTimeout(base::Background(), 50ms);
  auto refused = engine.Slot(short_ctx);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), base::kErrDeadlineExceeded));

  // ...or until one is released.
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto third = engine.Slot(base::Background());
    got = third.has_value();
    if (third) (*third)();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(got.load());
  (*first)();
  (*first)();  // a second release of the same slot frees nothing more
  waiter.join();
  EXPECT_TRUE(got.load());
  auto fourth = engine.Slot(base::Background());  // the slot the waiter gave back
  ASSERT_TRUE(fourth);
  auto [ctx5, c5] = base::WithTimeout(base::Background(), 50ms);
  EXPECT_FALSE(engine.Slot(ctx5)) << "the double release must not have made a third slot";
  (*second)();
  (*fourth)();
}

}  // namespace
}  // namespace tavmo::svgwasm

namespace tavmo::svgwasm {
namespace {

TEST(SvgWasm, EmbeddedPicturesAreDrawnAndNothingIsFetched) {
  picture::Image green{2, 2, std::vector<uint8_t>(16, 0)};
  for (int i = 0; i < 4; ++i) {
    green.rgba[i * 4 + 1] = 200;
    green.rgba[i * 4 + 3] = 255;
  }
  auto png = picture::EncodePNG(green);
  ASSERT_TRUE(png);
  std::string inner = "<svg xmlns='http://www.w3.org/2000/svg' width='4' height='4'><rect width='4' height='4' "
                      "fill='#0000ff'/></svg>";
  auto engine = Default();
  struct Case {
    const char* what;
    std::string body;
    std::array<int, 4> left, right;  // pixels at (40, 160) and (280, 160)
  } cases[] = {
      {"a PNG data address", "<image x='0' y='0' width='5' height='10' href='data:image/png;base64," + base::Base64Encode(*png) + "'/>",
       {0, 200, 0, 255}, {0, 0, 0, 0}},
      {"a nested SVG drawing",
       "<image x='5' y='0' width='5' height='10' preserveAspectRatio='none' href='data:image/svg+xml;base64," +
           base::Base64Encode(inner) + "'/>",
       {0, 0, 0, 0}, {0, 0, 255, 255}},
      {"an outside address", "<image x='0' y='0' width='10' height='10' href='http://127.0.0.1:1/x.png'/>",
       {0, 0, 0, 0}, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto img = engine->Render(base::Background(), svgOf(10, 10, c.body), 320, 320);
    ASSERT_TRUE(img) << c.what << ": " << img.error().message();
    auto l = at(*img, 40, 160), r = at(*img, 280, 160);
    for (int i = 0; i < 4; ++i) {
      EXPECT_NEAR(l[i], c.left[i], 3) << c.what << " left, channel " << i;
      EXPECT_NEAR(r[i], c.right[i], 3) << c.what << " right, channel " << i;
    }
  }
}

TEST(SvgWasm, HostileDocumentsEndInTimeWithoutTakingTheProcess) {
  // Ten levels of use, each drawing the level below ten times: 10^10 shapes
  // if nothing bounded it.
  std::string laughs = "<defs><rect id='l0' width='1' height='1'/>";
  for (int i = 1; i <= 10; ++i) {
    laughs += "<g id='l" + std::to_string(i) + "'>";
    for (int k = 0; k < 10; ++k) laughs += "<use href='#l" + std::to_string(i - 1) + "'/>";
    laughs += "</g>";
  }
  laughs += "</defs><use href='#l10'/>";
  std::string deep;
  for (int i = 0; i < 250; ++i) deep += "<g>";
  deep += "<rect width='10' height='10'/>";
  for (int i = 0; i < 250; ++i) deep += "</g>";
  std::string selfUse = "<g id='a'><use href='#a'/></g>";
  std::string dashes = "<path d='M0 5H10' stroke='red' stroke-dasharray='0.00001'/>";
  std::string huge = "<path d='M-1e300 -1e300 L1e300 1e300 L 5 5 Z M0 0 Q 1e308 -1e308 10 10' stroke='red' "
                     "stroke-width='1e300'/>";

  auto engine = Default();
  struct Case {
    const char* what;
    std::string body;
    bool ok;  // drawn (else refused with "svg: the drawing is too complex")
  } cases[] = {
      {"a use bomb", laughs, false},
      {"deeply nested groups", deep, true},
      {"a use of its own ancestor", selfUse, true},
      {"dashes far finer than a pixel", dashes, true},
      {"coordinates at the edge of doubles", huge, true},
  };
  for (const auto& c : cases) {
    // A deadline far beyond what any of them needs even on a loaded
    // machine: a hostile one must end by the renderer's own bounds (its
    // error says so), never by the caller's deadline.
    auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::minutes(5));
    auto img = engine->Render(ctx, svgOf(10, 10, c.body), 320, 320);
    if (!img) {
      EXPECT_NE(img.error().message(), "svg: context deadline exceeded") << c.what;
    }
    if (c.ok) {
      EXPECT_TRUE(img) << c.what << ": " << img.error().message();
    } else {
      ASSERT_FALSE(img) << c.what;
      EXPECT_EQ(img.error().message(), "svg: the drawing is too complex") << c.what;
    }
  }
}

}  // namespace
}  // namespace tavmo::svgwasm
