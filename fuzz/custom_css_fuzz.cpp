// Fuzz target for the operator stylesheet's sanitiser, which every signed-in
// browser's pages take in as a style element. Built and run by
// scripts/fuzz-custom-css.sh, which CI runs through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks what the sanitiser
// promises of every stylesheet it accepts, on the text it renders: no
// "</style" in any case, no "@import" in any case, and every url( a browser
// reads as a function (not preceded by a name character) pointing at a
// data: address, a #fragment or nothing. Input over 64 KiB is refused.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "httpapi/handlers/appearance/css.h"

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Whether every url( of the lower-cased text s has an inside target.
bool urlsStayInside(const std::string& s) {
  for (size_t at = s.find("url("); at != std::string::npos; at = s.find("url(", at + 1)) {
    if (at > 0 && nameChar(s[at - 1])) continue;
    size_t i = at + 4;
    while (i < s.size() && std::string_view(" \t\n\r\f\v\"'").find(s[i]) != std::string_view::npos) ++i;
    std::string_view rest = std::string_view(s).substr(i);
    if (!(rest.starts_with("data:") || rest.starts_with("#") || rest.starts_with(")"))) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavmo::handlers::appearance;
  fuzzcheck::input = std::string_view(reinterpret_cast<const char*>(data), size);
  std::string_view in = fuzzcheck::input;
  auto r = SanitizeCSS(in, true);
  Check(!r || in.size() <= kCustomCSSMax);
  if (!r) return 0;
  std::string out = lowered(r->Render());
  Check(out.find("</style") == std::string::npos);
  Check(out.find("@import") == std::string::npos);
  Check(urlsStayInside(out));
  Check(bool(ValidateCustomCSS(in)));
  return 0;
}

#ifndef TAVMO_LIBFUZZER
// A plain random-mutation driver over seed stylesheets, for a bounded time.
#include <random>
#include <vector>

#include "fuzz_mutate.h"

int main(int argc, char** argv) {
  using namespace std::literals;
  if (fuzzcheck::Replaying(argc, argv)) {
    return fuzzcheck::Replay(argc, argv, fuzzcheck::TestOne);
  }
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::printf("custom css fuzz: %.0f s, seed %llu\n", secs, static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const std::vector<std::string> seeds = {
      "@import url(x.css); body{background:url(https://e.test/a.png)}",
      "@font-face{font-family:X;src:url(\"https://e.test/x.woff\") format('woff')} a{font-family:X}",
      "@keyframes k{from{opacity:0}to{opacity:1}} .a{animation:k 1s}",
      "@media (max-width:600px){.b{background-image:image-set(\"a.png\" 1x,\"b.png\" 2x)}}",
      ".c{mask:url(#m);cursor:url(data:image/png;base64,AAAA),auto}",
      "/* @import 'x'; url(http://e.test) */ .d::after{content:\"url(x) @import\"}",
      ".e{background:-webkit-image-set(url(a.png) 1x)} .f\\:g{color:red}",
      "<style></style> @IMPORT \"y\"; U\\52L(x) @scope (.x) {.y{}}",
  };
  // Now and then a text around the size cap.
  auto nearCap = [](std::string& s, size_t, std::mt19937_64& rng) {
    if (constexpr size_t cap = tavmo::handlers::appearance::kCustomCSSMax; rng() % 64 == 0 && s.size() < cap - 8)
      s.append(cap - 8 - s.size() + rng() % 16, ' ');
  };
  unsigned long long runs = fuzzcheck::SpliceFor(
      secs, rng, seeds, {10, "@/*\"'\\(){};:<>#urlURLimportIMPORTstyle-_ \n\t\f\r\x00\xff"sv, 6, 32}, nearCap,
      fuzzcheck::TestOne);
  std::printf("custom css fuzz: %llu inputs, no failure\n", runs);
  return 0;
}
#endif
