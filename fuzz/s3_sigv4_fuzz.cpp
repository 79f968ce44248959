// Fuzz target for the S3 API's parsers: the signature parameters of the
// Authorization header and of presigned queries, request times, the
// aws-chunked decoder (unsigned and signed), the exact-length reader, the
// checksum headers and key names. Built and run by
// scripts/fuzz-s3-sigv4.sh, which CI runs
// through scripts/fuzz-all.sh.
//
// Besides crashes and sanitizer reports it checks that the decoder gives
// the same bytes and verdict however the body is read (one byte at a time
// or in large steps) and that an exact-length body never hands out more
// than its length.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "lib/http/date.h"
#include "lib/http/request.h"
#include "protocols/s3/checksum.h"
#include "protocols/s3/chunked.h"
#include "protocols/s3/keys.h"
#include "fuzz_check.h"
#include "protocols/s3/sigv4.h"

namespace s3 = tavmo::s3;
namespace base = tavmo::base;
namespace http = tavmo::http;

namespace {

// A reader handing out at most step bytes per call.
class SteppedReader final : public base::Reader {
 public:
  SteppedReader(std::string_view data, size_t step) : data_(data), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string_view data_;
  size_t step_;
  size_t pos_ = 0;
};

struct Decoded {
  std::string bytes;
  bool failed = false;
  std::string err;
  bool hasTrailers = false;
};

Decoded Decode(std::string_view body, const s3::Request& parsed, bool verify, size_t in_step, size_t out_step,
               int64_t exact) {
  SteppedReader in(body, in_step);
  s3::ChunkedReader cr(in, parsed, "fuzz secret", verify);
  s3::ExactBody eb(cr, exact);
  base::Reader& r = exact >= 0 ? static_cast<base::Reader&>(eb) : cr;
  Decoded d;
  std::vector<char> buf(out_step);
  for (int guard = 0; guard < 1 << 22; guard++) {
    auto n = r.Read(buf.data(), buf.size());
    if (!n) {
      d.failed = true;
      d.err = n.error().message();
      break;
    }
    if (*n == 0) break;
    Check(*n <= buf.size());
    d.bytes.append(buf.data(), *n);
    if (exact >= 0) Check(static_cast<int64_t>(d.bytes.size()) <= exact);
  }
  d.hasTrailers = cr.Trailers().has_value();
  return d;
}

http::Request RequestOf(std::string_view data) {
  // The first line is the target, the next ones header fields.
  size_t nl = data.find('\n');
  std::string target = "/" + std::string(data.substr(0, nl));
  http::Request r = http::NewRequest("PUT", target);
  std::string_view rest = nl == std::string_view::npos ? "" : data.substr(nl + 1);
  while (!rest.empty()) {
    size_t e = rest.find('\n');
    std::string_view line = rest.substr(0, e);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos) r.header.Add(line.substr(0, colon), line.substr(colon + 1));
    if (e == std::string_view::npos) break;
    rest.remove_prefix(e + 1);
  }
  return r;
}

void RunOne(const std::string& in) {
  fuzzcheck::input = in;
  std::string_view data = in;
  // Signature parameters, times and key names never crash.
  http::Request r = RequestOf(data);
  auto parsed = s3::Parse(r);
  (void)s3::ParseRequestTime(data.substr(0, 64));
  (void)http::ParseHTTPDate(data.substr(0, 64));
  (void)s3::KeyError(data.substr(0, 1100));
  (void)s3::PrefixError(data.substr(0, 1100));
  (void)s3::NewKeyError(data.substr(0, 1100), nullptr);
  (void)s3::DecodedLength(data.substr(0, 24));
  (void)s3::ParseAmzMtime(r.header);
  s3::ChecksumSet sums = s3::ChecksumSet::FromHeaders(r.header);
  sums.Add(data);
  (void)sums.Verify(std::nullopt);

  // The decoder: one verdict and one byte sequence however it is read.
  s3::Request req = parsed ? *parsed : s3::Request{};
  if (req.Signature.empty()) req.Signature = "0";
  for (bool verify : {false, true}) {
    Decoded whole = Decode(data, req, verify, data.size() + 1, 1 << 20, -1);
    Decoded bytewise = Decode(data, req, verify, 1, 1, -1);
    Check(whole.failed == bytewise.failed);
    Check(whole.bytes == bytewise.bytes);
    Check(whole.hasTrailers == bytewise.hasTrailers);
    int64_t exact = static_cast<int64_t>(whole.bytes.size()) + (data.size() % 3) - 1;
    if (exact >= 0) {
      Decoded held = Decode(data, req, verify, 7, 5, exact);
      Check(static_cast<int64_t>(held.bytes.size()) <= exact);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (fuzzcheck::Replaying(argc, argv)) return fuzzcheck::Replay(argc, argv, [](const std::string& in) { RunOne(in); });
  double secs = argc > 1 ? std::atof(argv[1]) : 300;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}();
  std::mt19937_64 rng(seed);
  const std::vector<std::string> seeds = {
      "b/k\nAuthorization:AWS4-HMAC-SHA256 Credential=AKIA/20130524/us-east-1/s3/aws4_request,SignedHeaders=host;"
      "x-amz-date,Signature=abcd\nX-Amz-Date:20130524T000000Z\nContent-MD5:XrY7u+Ae7tCTyyK7j1rNww==\n",
      "b/k?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIA%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-"
      "Date=20130524T000000Z&X-Amz-Expires=60&X-Amz-SignedHeaders=host&X-Amz-Signature=ab\n",
      "5\r\nhello\r\n0\r\nx-amz-checksum-crc32:NhCmhg==\r\n\r\n",
      "10000;chunk-signature=ad80c730a21e5b8d04586a2213dd63b9a0e99e0e2307b0ade35a65485a288648\r\naaaa\r\n0;chunk-"
      "signature=b6\r\n\r\n",
      "b/k\nX-Amz-Trailer:x-amz-checksum-crc32c,x-amz-checksum-sha1\nX-Amz-Checksum-Sha256:abc=\nX-Amz-Meta-Mtime:1e9\n"
      "3\r\nabc\r\n0\r\n\r\n",
      "10000\r\nx\r\n", "ff;chunk-signature=\r\n", "0\r\n\r\n\r\n\r\na:b\r\nc:d\r\n\r\n",
  };
  auto start = std::chrono::steady_clock::now();
  uint64_t runs = 0;
  std::string in;
  while (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < secs) {
    if (runs % 64 == 0 || in.size() > 16384) in = seeds[rng() % seeds.size()];
    int edits = 1 + static_cast<int>(rng() % 8);
    for (int e = 0; e < edits; e++) {
      size_t pos = in.empty() ? 0 : rng() % in.size();
      switch (rng() % 6) {
        case 0: if (!in.empty()) in[pos] = static_cast<char>(rng()); break;
        case 1: if (!in.empty()) in.erase(pos, 1 + rng() % 16); break;
        case 2: in.insert(pos, 1, static_cast<char>(rng())); break;
        case 3: in.insert(pos, "\r\n"); break;
        case 4: { const auto& s = seeds[rng() % seeds.size()]; size_t from = rng() % s.size(); in.insert(pos, s.substr(from, rng() % 64)); break; }
        case 5: in.insert(pos, std::to_string(rng() % 100000)); break;
      }
    }
    RunOne(in);
    runs++;
  }
  std::printf("s3 sigv4 fuzz: %llu runs in %.0f s, seed %llu, clean\n", static_cast<unsigned long long>(runs), secs,
              static_cast<unsigned long long>(seed));
  return 0;
}
