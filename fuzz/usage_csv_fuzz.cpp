// Fuzz target for the reader of the object store's daily usage reports.
// Built and run by scripts/fuzz-usage-csv.sh, which CI runs through
// scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports (the reader must never look past
// its input, whatever quote or CR ends it) it checks that every call
// either moves on or ends, that line numbers never go back, and that a
// text read whole comes back as the same records once written again with
// every field quoted.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "content/usage/csv.h"
#include "fuzz_check.h"
#include "fuzz_mutate.h"

using tavmo::usage::CSVReader;

namespace {

using Records = std::vector<std::vector<std::string>>;

// The records of text, or false at the first refused line.
bool readAll(std::string_view text, Records& out) {
  CSVReader r(text);
  size_t line = 0;
  // A call that neither moves on nor ends would loop for ever; each record
  // takes at least one byte.
  for (size_t calls = 0; calls <= text.size() + 1; ++calls) {
    auto got = r.Next();
    if (!got) return false;
    if (!*got) return true;
    Check(!(*got)->empty());
    Check(r.Line() >= line);
    line = r.Line();
    out.push_back(std::move(**got));
  }
  Check(false);
  return false;
}

std::string quoted(const Records& recs) {
  std::string out;
  for (const auto& rec : recs) {
    for (size_t i = 0; i < rec.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('"');
      for (char c : rec[i]) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
      }
      out.push_back('"');
    }
    out += "\r\n";
  }
  return out;
}

void run(const std::string& in) {
  Records first;
  if (!readAll(in, first)) return;
  Records again;
  Check(readAll(quoted(first), again));
  Check(again == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcheck::input = std::string_view(reinterpret_cast<const char*>(data), size);
  run(std::string(fuzzcheck::input));
  return 0;
}

#ifndef TAVMO_LIBFUZZER
// A plain random-mutation driver over seed reports, for a bounded time.
int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) return fuzzcheck::Replay(argc, argv, fuzzcheck::TestOne);
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  std::vector<std::string> seeds = {
      "Date,Bucket,Stored GB,Egress GB\r\n2026-12-01,photos,12.5,0.25\r\n",
      "\"quoted, \"\"field\"\"\",2\n\"multi\nline\",x\r\n\"unterminated,",
      "a,b\n\n\n  c , d\r\ne\r",
      "x\"y,1\n\"a\"b,2\n",
      std::string("a,\0,b\n\"\0\"\n", 11),
  };
  std::vector<std::string> tokens = {"\"", "\"\"", ",", " ", "\r", "\n", "\r\n", "\xEF\xBB\xBF", "\0"};
  unsigned long long runs =
      fuzzcheck::MutateFor(secs, rng, seeds, tokens, {512, "a,\"\n"}, fuzzcheck::TestOne);
  std::printf("usage csv fuzz: %llu runs in %.0f s, seed %llu, clean\n", runs, secs, seed);
  return 0;
}
#endif
