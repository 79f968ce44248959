// The plain random-mutation driver several fuzz targets share: inputs are
// made from seed inputs by a few edits each (a byte set, a run cut, a token
// put in, a run of filler put in, a bit flipped), a fresh seed every 64
// inputs or once an input outgrows 64 KiB, for a bounded time. A target
// gives its seeds, its tokens and its filler; the same seed number gives the
// same inputs, so a run repeats from its seed.
#pragma once

#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace fuzzcheck {

// The runs of filler the fourth edit puts in: up to maxLen bytes, each one of
// chars, or any byte when chars is empty.
struct Filler {
  size_t maxLen = 64;
  std::string_view chars;
};

// Runs one(input) over mutated inputs until secs have passed; returns how
// many inputs ran.
template <class F>
unsigned long long MutateFor(double secs, std::mt19937_64& rng, const std::vector<std::string>& seeds,
                             const std::vector<std::string>& tokens, Filler fill, F&& one) {
  auto start = std::chrono::steady_clock::now();
  unsigned long long runs = 0;
  std::string in;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < secs) {
    if (runs % 64 == 0 || in.size() > 65536) in = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; e++) {
      size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
      switch (rng() % 5) {
        case 0: if (pos < in.size()) in[pos] = static_cast<char>(rng()); break;
        case 1: if (pos < in.size()) in.erase(pos, 1 + rng() % 8); break;
        case 2: in.insert(pos, tokens[rng() % tokens.size()]); break;
        case 3: {
          size_t len = 1 + rng() % fill.maxLen;
          char c = fill.chars.empty() ? static_cast<char>(rng()) : fill.chars[rng() % fill.chars.size()];
          in.insert(pos, std::string(len, c));
          break;
        }
        default: if (pos < in.size()) in[pos] ^= static_cast<char>(1 << (rng() % 8)); break;
      }
    }
    one(in);
    runs++;
  }
  return runs;
}

}  // namespace fuzzcheck
