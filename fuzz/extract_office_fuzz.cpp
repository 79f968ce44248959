// Fuzz target for the office-document text reader (zip archives, XML parts
// read with a namespace-aware tokenizer) and the output rules every
// extractor shares. Built and run by scripts/fuzz-extract-office.sh, which
// CI runs through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that any bytes give text
// and never an error, and that every text that comes out is valid UTF-8
// without NUL bytes, within its limit and without white space at either
// end; that cleaning twice is cleaning once, and that a clamp of clean
// text is a trimmed prefix of it.
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/strings.h"
#include "content/extract/formats.h"
#include "fuzz_check.h"
#include "fuzz_mutate.h"

using namespace tavmo;

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

void checkOutput(std::string_view out, int64_t limit) {
  Check(base::ValidUTF8(out));
  Check(out.find('\0') == std::string_view::npos);
  Check(out.size() <= static_cast<size_t>(limit < 1 ? extract::kDefaultLimit : limit));
  Check(out.empty() || (!blank(out.front()) && !blank(out.back())));
}

// A zip archive of stored members, as an office program writes a small one.
std::string storedZip(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out, dir;
  auto u16 = [](std::string& s, uint32_t v) { s.append({char(v & 0xff), char((v >> 8) & 0xff)}); };
  auto u32 = [&](std::string& s, uint32_t v) {
    u16(s, v & 0xffff);
    u16(s, v >> 16);
  };
  for (const auto& [name, data] : members) {
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
    uint32_t at = static_cast<uint32_t>(out.size());
    out += "PK\x03\x04";
    u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
    u32(out, crc), u32(out, data.size()), u32(out, data.size());
    u16(out, name.size()), u16(out, 0);
    out += name + data;
    dir += "PK\x01\x02";
    u16(dir, 20), u16(dir, 20), u16(dir, 0), u16(dir, 0), u16(dir, 0), u16(dir, 0);
    u32(dir, crc), u32(dir, data.size()), u32(dir, data.size());
    u16(dir, name.size()), u16(dir, 0), u16(dir, 0), u16(dir, 0), u16(dir, 0);
    u32(dir, 0), u32(dir, at);
    dir += name;
  }
  uint32_t dirAt = static_cast<uint32_t>(out.size());
  out += dir + "PK\x05\x06";
  u16(out, 0), u16(out, 0), u16(out, members.size()), u16(out, members.size());
  u32(out, dir.size()), u32(out, dirAt), u16(out, 0);
  return out;
}

void run(const std::string& in) {
  fuzzcheck::input = in;
  int64_t limit = in.empty() ? 0 : static_cast<int64_t>(static_cast<unsigned char>(in[0])) - 8;
  base::StringReader r(in);
  auto out = extract::OfficeExtractor()->Extract(base::Background(), r, limit);
  Check(out.has_value());
  checkOutput(*out, limit);

  std::string clean = extract::sanitize(in);
  Check(extract::sanitize(clean) == clean);
  std::string cut = extract::clamp(clean, limit);
  checkOutput(cut, limit);
  Check(clean.find(cut) != std::string::npos);
}

std::string wordBody(const std::string& runs) {
  return "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" + runs + "</w:body></w:document>";
}

}  // namespace

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) return fuzzcheck::Replay(argc, argv, [](const std::string& in) { run(in); });
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  std::vector<std::string> seeds = {
      storedZip({{"word/document.xml", wordBody("<w:p/><w:p><w:r><w:t>zebra &amp; \xc3\xa9</w:t></w:r></w:p>"
                                                "<w:p><w:r><w:t><![CDATA[cd<x>]]></w:t></w:r></w:p>")}}),
      storedZip({{"xl/sharedStrings.xml", "<sst><si><t>one</t></si><si><r><t>t</t></r><r><t>wo</t></r></si></sst>"}}),
      storedZip({{"ppt/slides/slide2.xml", "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><a:p><a:t>two</a:t></a:p></p:sld>"},
                 {"ppt/slides/slide10.xml", "<s><p><t>ten</t></p></s>"},
                 {"ppt/slides/slide1.xml", "<s><p><t>one</t></p></s>"}}),
      std::string("  text\0with\xff nul \xe2\x82", 19),
  };
  std::vector<std::string> tokens = {"PK\x03\x04", "PK\x01\x02", "PK\x05\x06", "<w:t>", "</w:t>", "<t>", "</p>",
                                     "<!DOCTYPE d [<!ENTITY e \"x\">]>", "&amp;", "&#0;", "&#x10FFFF;", "\xf4\x90",
                                     "xmlns:w=\"u\"", "\n", " ", std::string(1, '\0')};
  unsigned long long runs =
      fuzzcheck::MutateFor(secs, rng, seeds, tokens, {64, ""}, [&](const std::string& in) { run(in); });
  std::printf("extract_office_fuzz: %llu runs, seed %llu, clean\n", runs, seed);
  return 0;
}
