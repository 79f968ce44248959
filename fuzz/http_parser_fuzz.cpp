// Fuzz target for the HTTP/1.1 request parser (header block and chunked
// bodies). Built and run by scripts/fuzz-http-parser.sh, which CI runs
// through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that feeding the bytes
// in pieces gives the same verdict and body as feeding them at once, that
// a parsed block never claims more bytes than it was given, and that the
// decoder never writes past its output buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "lib/http/parser.h"

using tavmo::http::ChunkDecoder;
using tavmo::http::HeadParser;
using tavmo::http::ParseStatus;

namespace {

struct HeadResult {
  ParseStatus st;
  size_t used;
  int status;
  bool chunked;
  int64_t length;
};

HeadResult ParseHead(std::string_view data, size_t step) {
  HeadParser p(4096, 1024);
  ParseStatus st = ParseStatus::kNeedMore;
  for (size_t end = std::min(step, data.size());; end = std::min(end + step, data.size())) {
    st = p.Feed(data.substr(0, end));
    if (st != ParseStatus::kNeedMore || end == data.size()) break;
  }
  HeadResult r{st, st == ParseStatus::kDone ? p.used() : 0, p.status(), false, -1};
  if (st == ParseStatus::kDone) {
    Check(p.used() <= data.size());
    r.chunked = p.head().chunked;
    r.length = p.head().content_length;
    Check(!(r.chunked && r.length >= 0));
  }
  return r;
}

struct BodyResult {
  std::string body;
  bool done, bad;
  size_t used;
};

BodyResult Decode(std::string_view in, size_t step, size_t out_n) {
  ChunkDecoder d(512);
  BodyResult r{{}, false, false, 0};
  std::string out(out_n + 1, '\x5a');
  while (r.used < in.size() && !d.done() && !d.bad()) {
    size_t produced = 0;
    size_t used = d.Feed(in.substr(r.used, step), out.data(), out_n, &produced);
    Check(produced <= out_n && out[out_n] == '\x5a');
    Check(used <= step);
    r.body.append(out.data(), produced);
    r.used += used;
    if (used == 0 && produced == 0) break;
  }
  r.done = d.done();
  r.bad = d.bad();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzzcheck::input = std::string_view(reinterpret_cast<const char*>(data), size);
  size_t step = 1 + data[0] % 17;
  size_t out_n = 1 + data[1] % 33;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto whole = ParseHead(in, in.size() + 1);
  auto pieces = ParseHead(in, step);
  Check(whole.st == pieces.st && whole.used == pieces.used && whole.status == pieces.status);
  if (whole.st == ParseStatus::kBad)
    Check(whole.status == 400 || whole.status == 414 || whole.status == 431 || whole.status == 505);

  // The body after the block (or the whole input) through the decoder.
  std::string_view body = whole.st == ParseStatus::kDone ? in.substr(whole.used) : in;
  auto a = Decode(body, body.size() + 1, 1 << 16);
  auto b = Decode(body, step, out_n);
  Check(a.done == b.done && a.bad == b.bad);
  if (!a.bad) Check(a.body == b.body);
  if (a.done) Check(a.used == b.used);
  return 0;
}

#ifndef TAVMO_LIBFUZZER
// Without libFuzzer (clang's C++ library support lags the code base): a
// plain random-mutation driver over seed requests, for a bounded time.
#include <cstdio>
#include <random>
#include <vector>

#include "fuzz_mutate.h"

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) {
    return fuzzcheck::Replay(argc, argv, fuzzcheck::TestOne);
  }
  double secs = argc > 1 ? std::atof(argv[1]) : 60;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  const std::vector<std::string> seeds = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST /u HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n0\r\nT: 1\r\n\r\n",
      "PUT /u HTTP/1.1\r\nHost: [::1]:80\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
      "GET http://h.example/p?q HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      "a;b\r\n0123456789\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n",
  };
  const std::vector<std::string> tokens = {"\r\n", "\n", "\r", ":", ";", " ", "\t", ",", "chunked", "Content-Length",
                                           "Transfer-Encoding", "Host", "%00", "@", "[", "]", "0", "ffffffffffffffff",
                                           "9223372036854775808", "\r\n\r\n", "HTTP/1.1", "\0"};
  // Each input goes in behind two bytes of its own (the target's read sizes).
  unsigned long long runs = fuzzcheck::MutateFor(
      secs, rng, seeds, tokens, {2048, "a;: \r\n0"}, {8192, 64}, [&](const std::string& in) {
        std::string buf(2, '\0');
        buf[0] = static_cast<char>(rng());
        buf[1] = static_cast<char>(rng());
        buf += in;
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(buf.data()), buf.size());
      });
  std::printf("http parser fuzz: %llu runs in %.0f s, seed %llu, clean\n", runs, secs,
              static_cast<unsigned long long>(seed));
  return 0;
}
#endif
