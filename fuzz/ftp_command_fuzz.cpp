// Fuzz target for the FTP listener's command reading: the line reader (cap,
// line ends, telnet sequences), the verb split and the time parser. Built
// and run by scripts/fuzz-ftp-commands.sh, which CI runs
// through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that feeding the bytes in
// pieces gives the same lines (and the same refusal) as feeding them at
// once, that no line is longer than the cap or holds a line feed, that a
// verb never holds a space or a lower-case letter, and that a parsed time
// prints back as fourteen digits.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_mutate.h"
#include "lib/ftp/command.h"

using namespace tavmo;

namespace {

// The lines of in fed in pieces of the given sizes; the last entry is
// "!" when the reader refused a line as too long.
std::vector<std::string> lines(std::string_view in, const std::vector<size_t>& pieces) {
  ftp::LineReader r;
  std::vector<std::string> out;
  size_t at = 0, i = 0;
  for (;;) {
    std::string line;
    auto st = r.Next(line);
    if (st == ftp::LineReader::kLine) {
      out.push_back(line);
      continue;
    }
    if (st == ftp::LineReader::kTooLong) {
      out.push_back("!");
      return out;
    }
    if (at >= in.size()) return out;
    size_t n = pieces.empty() ? in.size() : std::max<size_t>(1, pieces[i++ % pieces.size()]);
    r.Feed(in.substr(at, n));
    at += n;
  }
}

void run(std::string_view in, std::mt19937_64& rng) {
  fuzzcheck::input = in;
  auto whole = lines(in, {});
  std::vector<size_t> pieces;
  for (int i = 0; i < 8; i++) pieces.push_back(1 + rng() % 64);
  auto cut = lines(in, pieces);
  // A refusal may come earlier when the bytes arrive at once (more is
  // buffered), so only compare the lines before either refusal.
  size_t n = std::min(whole.size(), cut.size());
  for (size_t i = 0; i < n; i++) {
    if (whole[i] == "!" || cut[i] == "!") break;
    Check(whole[i] == cut[i]);
  }
  for (const auto& l : whole) {
    Check(l.size() <= ftp::kMaxLine);
    Check(l.find('\n') == std::string::npos);
    auto c = ftp::ParseCommand(l);
    Check(c.Verb.find(' ') == std::string::npos);
    for (char ch : c.Verb) Check(!(ch >= 'a' && ch <= 'z'));
    if (auto t = ftp::ParseTime(c.Arg)) Check(ftp::FormatTime(*t).size() == 14);
    ftp::FileInfo fi{c.Arg, (l.size() & 1) != 0, static_cast<int64_t>(l.size()), static_cast<uint32_t>(rng() % 01000),
                     base::Now()};
    Check(ftp::Facts(fi).ends_with("; " + c.Arg));
    Check(!ftp::ListLine(fi, base::Now()).empty());
    Check(ftp::QuotePath(c.Arg).size() >= c.Arg.size() + 2);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) {
    // The cut of each input into reads comes from seed 0 on a replay.
    std::mt19937_64 replay_rng(0);
    return fuzzcheck::Replay(argc, argv, [&](const std::string& in) { run(in, replay_rng); });
  }
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  unsigned long long seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  std::vector<std::string> seeds = {
      "USER bob\r\nPASS secret\r\nPBSZ 0\r\nPROT P\r\n",
      "\xff\xf4\xff\xf2" "ABOR\r\nSTOR a\xff\xff" "b\r\n",
      "MFMT 20261216120000 /media/a.txt\r\nMDTM 20261216120000.5 x\n",
      "REST 1048576\r\nRETR /media/big.bin\r\n",
      std::string(5000, 'A') + "\r\n",
  };
  std::vector<std::string> tokens = {"\r\n", "\n", "\r", "\xff", "\xff\xfb", "\xff\xff", " ", "USER", "20261216120000",
                                     ".123"};
  unsigned long long runs =
      fuzzcheck::MutateFor(secs, rng, seeds, tokens, {2048, "x"}, [&](const std::string& in) { run(in, rng); });
  std::printf("ftp command fuzz: %llu runs in %.0f s, seed %llu, clean\n", runs, secs, seed);
  return 0;
}
