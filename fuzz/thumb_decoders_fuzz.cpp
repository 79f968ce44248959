// Fuzz target for what the thumbnail pipeline parses in process: picture
// headers and decoding (PNG, JPEG, GIF, WebP, TIFF, BMP), zip central
// directories, archive listing lines and text page lines (the tar reader
// under the tar listings is the archive service's). Built and run by scripts/fuzz-thumb-decoders.sh, which
// CI runs through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that a decoded picture
// has the size its header declared (or a DCT-scaled one no larger), never
// passes the pixel bound, that a zip listing names no more entries than
// the directory's bytes can hold, that a listing draws at most thirteen
// lines, and that text lines are valid UTF-8 without control characters.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "content/thumb/archive.h"
#include "content/thumb/text.h"
#include "fuzz_check.h"
#include "fuzz_mutate.h"
#include "lib/picture/picture.h"

using namespace tavmo;

namespace {

constexpr int64_t kBound = 4'000'000;

bool validUTF8Text(std::string_view s) { return thumb::validUTF8(s) == s; }

void run(const std::string& in) {
  fuzzcheck::input = in;
  auto size = picture::Size(in);
  picture::DecodeOptions opt{kBound, 320, 320};
  if (auto img = picture::Decode(in, opt)) {
    Check(img->width > 0 && img->height > 0);
    Check(static_cast<int64_t>(img->width) * img->height <= kBound);
    Check(img->rgba.size() == static_cast<size_t>(img->width) * img->height * 4);
    if (size) Check(img->width <= size->first && img->height <= size->second);
  }
  base::StringReader at(in);
  if (auto names = thumb::zipNames(at, static_cast<int64_t>(in.size()))) {
    Check(names->size() * 46 <= in.size());
    Check(thumb::archiveLines(*names).size() <= 13);
  }
  for (bool md : {false, true}) {
    auto lines = thumb::textLines(in, md);
    Check(lines.size() <= 16);
    for (const auto& l : lines) {
      Check(validUTF8Text(l.Text));
      for (unsigned char c : l.Text) Check(c >= 32 && c != 127);
    }
  }
}

void le(std::string& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A zip of one empty stored entry.
std::string tinyZip() {
  std::string out = "PK";
  out += std::string("\x03\x04", 2);
  le(out, 20, 2), le(out, 0, 2), le(out, 0, 2), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4);
  le(out, 3, 2), le(out, 0, 2);
  out += "a/b";
  std::string cd = "PK";
  cd += std::string("\x01\x02", 2);
  le(cd, 20, 2), le(cd, 20, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, 0, 4), le(cd, 0, 4), le(cd, 0, 4);
  le(cd, 3, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, 0, 4);
  cd += "a/b";
  uint64_t at = out.size();
  out += cd + "PK" + std::string("\x05\x06", 2);
  le(out, 0, 4), le(out, 1, 2), le(out, 1, 2), le(out, cd.size(), 4), le(out, at, 4), le(out, 0, 2);
  return out;
}

picture::Image tinyImage(int w, int h) {
  picture::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (size_t i = 0; i < img.rgba.size(); i++) img.rgba[i] = static_cast<uint8_t>(i * 37);
  return img;
}

std::string tinyListing() {
  std::string h(512, '\0');
  h.replace(0, 5, "a/b/c");
  h.replace(100, 7, "0000644");
  h.replace(124, 11, "00000000000");
  h[156] = '0';
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  h.replace(148, 7, std::string(buf, 6) + '\0');
  return h + std::string(1024, '\0');
}

}  // namespace

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) return fuzzcheck::Replay(argc, argv, [](const std::string& in) { run(in); });
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  std::vector<std::string> seeds = {
      *picture::EncodePNG(tinyImage(3, 2)),
      *picture::EncodeJPEG(tinyImage(40, 24), 70),
      tinyZip(),
      tinyListing(),
      std::string("GIF89a") + std::string("\x30\x75\x30\x75\x00\x00\x00;", 8),
      std::string("II*") + std::string(5, '\0'),
      "# Title\n\tline\r\n#tag\x01\xc3",
  };
  std::vector<std::string> tokens = {"PK\x05\x06", "PK\x01\x02", "PK\x06\x06", "PK\x06\x07", "\xff\xff\xff\xff",
                                     "IHDR", "\xff\xd8\xff", "ustar", "\x1f\x8b\x08", "BZh9", "\n", "\r", "#"};
  unsigned long long runs =
      fuzzcheck::MutateFor(secs, rng, seeds, tokens, {64, ""}, [&](const std::string& in) { run(in); });
  std::printf("thumb_decoders_fuzz: %llu runs, seed %llu, clean\n", runs, seed);
  return 0;
}
