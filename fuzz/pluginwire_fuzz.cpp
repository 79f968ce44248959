// Fuzz target for what an app answers and an administrator installs: the
// plug-in kit's manifest and surface decoders, strict and lenient. Built and
// run by scripts/fuzz-pluginwire.sh, which CI runs through
// scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that the size and depth
// caps hold, that what one decoder accepts the lenient one accepts too,
// and that a decoded record encoded and decoded again encodes the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "kit/pluginwire/codec.h"
#include "lib/json/depth.h"

namespace {

using namespace tavmo;
using pluginwire::Mode;

template <class T>
void roundTrip(std::string_view in, size_t limit) {
  auto strict = pluginwire::Decode<T>(in, Mode::kStrict, limit);
  auto lenient = pluginwire::Decode<T>(in, Mode::kLenient, limit);
  Check(!strict || lenient);
  if (in.size() > limit || json::TooDeepAt(in, pluginwire::kMaxDepth) != std::string_view::npos) Check(!lenient);
  if (!lenient) return;
  std::string once = pluginwire::Encode(*lenient);
  auto again = pluginwire::Decode<T>(once, Mode::kStrict, once.size());
  Check(bool(again));
  Check(pluginwire::Encode(*again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzcheck::input = std::string_view(reinterpret_cast<const char*>(data), size);
  std::string_view in = fuzzcheck::input;
  // Small limits, so the size cap is met as often as the rest.
  roundTrip<pluginwire::Manifest>(in, 8192);
  roundTrip<pluginwire::Surface>(in, 4096);
  roundTrip<pluginwire::Field>(in, 4096);
  return 0;
}

#ifndef TAVMO_LIBFUZZER
// A plain random-mutation driver over seed documents, for a bounded time.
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
  std::printf("pluginwire fuzz: %.0f s, seed %llu\n", secs, static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  const std::vector<std::string> seeds = {
      R"({"manifest_version":1,"name":"tidy","version":"1.0.0","label":{"en":"Tidy","tr":"Düzen"},"permissions":["files:read"],)"
      R"("settings":[{"key":"k","type":"select","label":{"en":"K"},"options":[{"value":5,"label":"five"}],"show_when":{"key":"x","equals":["1"]}}],)"
      R"("actions":[{"id":"a","label":{"en":"A"},"applies":{"kind":"file","ext":["txt"],"engine_ext":{"office":["docx"]}},)"
      R"("output":{"mode":"sibling"},"limits":{"timeout_s":60}}],"ui":{"bundle":{"sha256":"ab"},"extras":{"f":{"catalog":{}}}},)"
      R"("ui_locales":{"tr":{"server.menu":"Menü"}},"messages":{"m":{"en":"{who}"}},"limits":{}})",
      R"({"title":{"en":"T"},"size":"md","state":{"a":[1,{"b":null}]},"nodes":[{"type":"row","children":[{"type":"text",)"
      R"("props":{"text":"hi"}}]}],"actions":[{"id":"go","label":{"en":"Go"},"primary":true}],"job":{"action_id":"a",)"
      R"("output":{"mode":"none"}},"errors":{"k":{"en":"bad"}},"open":{"path":"p","view":"v"},"sections":[{"id":"s","label":{},"count":2}]})",
      R"({"key":"n","label":42,"help":{"en":"h"},"placeholder":"p","min":-9223372036854775808,"max":18446744073709551615})",
  };
  unsigned long long runs = fuzzcheck::SpliceFor(secs, rng, seeds, {8, "{}[]\":,\\ntrufalse0123456789.-e"sv, 4, 24},
                                                 fuzzcheck::NoOwnEdit{}, fuzzcheck::TestOne);
  std::printf("pluginwire fuzz: %llu inputs, no failure\n", runs);
  return 0;
}
#endif
