// The plain random-mutation driver several fuzz targets share: inputs are
// made from seed inputs by a few edits each (a byte set, a run cut, a token
// put in, a run of filler put in, a piece of another seed put in where the
// target asks, a bit flipped), a fresh seed every 64 inputs or once an
// input outgrows 64 KiB (or the target's own bound), for a bounded time. A
// target gives its seeds, its tokens and its filler; the same seed number
// gives the same inputs, so a run repeats from its seed.
//
// SpliceFor is the second driver: each input starts again from a seed and
// takes a few edits (a byte put in, a run cut, a byte set, a target's own
// edit, a piece of another seed put in).
#pragma once

#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace fuzzcheck {

// The runs of filler the fourth edit puts in: up to maxLen bytes, each one of
// chars, or any byte when chars is empty.
struct Filler {
  size_t maxLen = 64;
  std::string_view chars;
};

// What a target may change in MutateFor: the size past which an input
// starts again from a seed, and a sixth edit that puts in a piece of
// another seed shorter than maxPiece (none when it is 0).
struct Growth {
  size_t maxSize = 65536;
  size_t maxPiece = 0;
};

// Runs one(input) over mutated inputs until secs have passed; returns how
// many inputs ran.
template <class F>
unsigned long long MutateFor(double secs, std::mt19937_64& rng, const std::vector<std::string>& seeds,
                             const std::vector<std::string>& tokens, Filler fill, Growth grow, F&& one) {
  auto start = std::chrono::steady_clock::now();
  unsigned long long runs = 0;
  std::string in;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < secs) {
    if (runs % 64 == 0 || in.size() > grow.maxSize) in = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; e++) {
      size_t pos = in.empty() ? 0 : rng() % (in.size() + 1);
      switch (rng() % (grow.maxPiece ? 6 : 5)) {
        case 0: if (pos < in.size()) in[pos] = static_cast<char>(rng()); break;
        case 1: if (pos < in.size()) in.erase(pos, 1 + rng() % 8); break;
        case 2: in.insert(pos, tokens[rng() % tokens.size()]); break;
        case 3: {
          size_t len = 1 + rng() % fill.maxLen;
          char c = fill.chars.empty() ? static_cast<char>(rng()) : fill.chars[rng() % fill.chars.size()];
          in.insert(pos, std::string(len, c));
          break;
        }
        case 4:
          if (grow.maxPiece) {
            const std::string& other = seeds[rng() % seeds.size()];
            size_t from = rng() % other.size();
            in.insert(pos, other.substr(from, rng() % grow.maxPiece));
            break;
          }
          [[fallthrough]];
        default: if (pos < in.size()) in[pos] ^= static_cast<char>(1 << (rng() % 8)); break;
      }
    }
    one(in);
    runs++;
  }
  return runs;
}

template <class F>
unsigned long long MutateFor(double secs, std::mt19937_64& rng, const std::vector<std::string>& seeds,
                             const std::vector<std::string>& tokens, Filler fill, F&& one) {
  return MutateFor(secs, rng, seeds, tokens, fill, Growth{}, std::forward<F>(one));
}

// What SpliceFor's edits put in and cut: 1 to maxEdits edits an input; the
// byte put in is one of alphabet, or any byte when it is empty; a cut is 1 to
// maxCut bytes long, a piece of another seed shorter than maxPiece.
struct Splices {
  int maxEdits = 8;
  std::string_view alphabet;
  size_t maxCut = 8;
  size_t maxPiece = 32;
};

// A target's own edit, which SpliceFor draws as often as each of its own:
// own(input, at, rng) at a place within or at the end of the input.
struct NoOwnEdit {
  void operator()(std::string&, size_t, std::mt19937_64&) const {}
};

// Runs one(input) until secs have passed over inputs made from a seed each by
// the edits of sp; own, unless it is NoOwnEdit, is drawn beside them. Returns
// how many inputs ran.
template <class Own = NoOwnEdit, class F>
unsigned long long SpliceFor(double secs, std::mt19937_64& rng, const std::vector<std::string>& seeds, Splices sp,
                             Own&& own, F&& one) {
  constexpr bool kOwn = !std::is_same_v<std::remove_cvref_t<Own>, NoOwnEdit>;
  auto start = std::chrono::steady_clock::now();
  unsigned long long runs = 0;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < secs) {
    std::string s = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % sp.maxEdits);
    for (int e = 0; e < edits; ++e) {
      size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
      switch (rng() % (kOwn ? 5 : 4)) {
        case 0:
          s.insert(at, 1, sp.alphabet.empty() ? static_cast<char>(rng()) : sp.alphabet[rng() % sp.alphabet.size()]);
          break;
        case 1:
          if (at < s.size()) s.erase(at, 1 + rng() % sp.maxCut);
          break;
        case 2:
          if (at < s.size()) s[at] = static_cast<char>(rng());
          break;
        case 3:
          if constexpr (kOwn) {
            own(s, at, rng);
            break;
          }
          [[fallthrough]];
        default: {
          const std::string& other = seeds[rng() % seeds.size()];
          size_t from = rng() % other.size();
          s.insert(at, other.substr(from, rng() % sp.maxPiece));
        }
      }
    }
    one(s);
    ++runs;
  }
  return runs;
}

}  // namespace fuzzcheck
