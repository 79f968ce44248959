// Fuzz target for CSV sniffing and reading and the text encodings under
// them, and the form-keeping save. Built and run by scripts/fuzz-officesave-csv.sh, which CI runs
// through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports (the reader must never look past
// its input, whatever quote or CR ends it) it checks that every record's
// raw fields joined by the delimiter are exactly the bytes of the record,
// that the records cover the whole text, that a rewrite into another
// delimiter reads back as the same values (a last record of one empty
// field and no line end aside), that a defined code-page text
// survives decoding and encoding, and that detection always names a page.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "content/officesave/canon.h"
#include "content/officesave/csv.h"
#include "content/officesave/encodings.h"
#include "content/officesave/save.h"
#include "fuzz_check.h"
#include "fuzz_mutate.h"

using namespace tavmo::officesave;

namespace {

using Records = std::vector<std::vector<std::string>>;

Records records(std::string_view text, char comma) {
  Records out;
  csvReader r(text, comma);
  size_t prev = 0;
  while (!r.done()) {
    size_t start = r.pos();
    Check(start == prev);
    auto rec = r.next();
    std::string joined;
    std::vector<std::string> vals;
    for (size_t i = 0; i < rec.fields.size(); ++i) {
      if (i) joined.push_back(comma);
      joined.append(rec.fields[i].raw);
      vals.emplace_back(rec.fields[i].val);
    }
    Check(rec.end >= start && rec.end <= text.size());
    Check(text.substr(start, rec.end - start) == joined);
    Check(rec.term == 0 ? rec.end == text.size() : r.pos() == rec.end + static_cast<size_t>(rec.term));
    prev = r.pos();
    out.push_back(std::move(vals));
  }
  Check(prev == text.size());
  return out;
}

void run(std::string_view in) {
  fuzzcheck::input = in;
  CSVDialect d = SniffCSV(in);
  Check(kCSVDelimiters.find(d.Delimiter) != std::string_view::npos);
  Check(d.UTF8 == d.Encoding.empty());
  char comma = d.Delimiter;
  Records want = records(in, comma);
  for (char to : {',', ';', '\t', '|'}) {
    std::string again = redelimit(in, comma, to, (in.size() & 1) != 0);
    Records got = records(again, to);
    // A last record of one empty field and no line end is written as
    // nothing; it reads as no record then.
    if (got.size() + 1 == want.size() && want.back() == std::vector<std::string>{""}) got.push_back({""});
    Check(got == want);
  }
  std::string page = detectPage(in);
  const codePage* p = pageOf(page);
  Check(p != nullptr);
  std::string text = decodePage(in, *p);
  auto back = encodePage(text, *p);
  Check(back.ok == (text.find("\xEF\xBF\xBD") == std::string::npos || in.find("\xEF\xBF\xBD") != std::string_view::npos));
  if (back.ok && in.find("\xEF\xBF\xBD") == std::string_view::npos) Check(back.bytes == in);
  Check(decodeUTF16(encodeUTF16(text, true), true) == text);
  // The input as a stored file and an editor's save, split at the first
  // NUL: every pair keeps, falls back or is refused, and a fault inside
  // keeping (which falls back as "panic") is a failure here.
  size_t cut = in.find('\0');
  std::string_view storedBytes = in.substr(0, cut), save = cut == std::string_view::npos ? in : in.substr(cut + 1);
  CSVOriginal o;
  o.head = std::string(storedBytes.substr(0, kCSVHead));
  o.whole = std::string(storedBytes);
  auto saved = SaveCSV(o, save, nullptr);
  if (saved) {
    Check(saved->result.Kept.Why != "panic");
    if (saved->result.Kept.Applied) Check(saved->result.Kept.Records >= 0 && saved->result.Kept.Deleted >= 0);
  } else {
    Check(tavmo::base::As<Refusal>(saved.error()) != nullptr);
  }
  std::string buf;
  for (const auto& rec : want)
    for (const auto& v : rec) {
      buf.clear();
      (void)csvCanon(buf, v, true);
      Check(csvSame(v, v, true));
    }
}

}  // namespace

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) return fuzzcheck::Replay(argc, argv, [](const std::string& in) { run(in); });
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  std::vector<std::string> seeds = {
      "a;b;c\r\n1;2;3\r\n",
      "\"quoted, \"\"field\"\"\",2\n\"multi\nline\",x\r\n\"unterminated,",
      "\xEF\xBB\xBFname\tvalue\r\nG\xFC\xE7l\xFC\t\xF0\xFD\xFE\r",
      std::string("\xFF\xFE" "a\0;\0b\0\r\0\n\0", 12),
      "007,2024-03-05,true,0x1F,-.5,1.2345678901234568e+18\n",
      std::string("sep=;\nitem;price\ntea;3,5\ncoffee;4,25\n\0item;price\ntea;3.5\ncoffee;4,25\ncake;5.75\n", 79),
      std::string("x,1\nx,1\nx,1\nhead,a\nmid,b,c\n\n\n\0\"x\",1\nhead,a\nmid,B,c\nnew\n", 55),
  };
  std::vector<std::string> tokens = {"\"", "\"\"", ",", ";", "\t", "|", "\r", "\n", "\r\n", "\xEF\xBB\xBF", "\xFF\xFE",
                                     "\xE2\x82", "\xF0\x9F\x98\x80", "\x81", "\0"};
  unsigned long long runs =
      fuzzcheck::MutateFor(secs, rng, seeds, tokens, {512, "a,\"\n"}, [&](const std::string& in) { run(in); });
  std::printf("officesave csv fuzz: %llu runs in %.0f s, seed %llu, clean\n", runs, secs, seed);
  return 0;
}
