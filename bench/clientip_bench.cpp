// The client address of a request from a trusted proxy with a two-item
// X-Forwarded-For chain, against a bare reference that only takes the last
// chain item and round-trips it through inet_pton/inet_ntop (no trust
// checks, no canonical mapping). Then the HTTP server's request read in
// place (clientip::Of) beside copying its header list into views first, as
// handlers once did, with the heap allocations each makes per request.
// Prints time per request and the ratios.
//
// bench-deps: tavmo_clientip tavmo_lib_http

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "edge/clientip/auto.h"
#include "edge/clientip/clientip.h"
#include "lib/http/request.h"
#include "alloc_count.h"
#include "best_time.h"

namespace {

constexpr size_t kCount = 1'000'000;
constexpr int kRounds = 5;

// Parses the peer and every chain item with inet_pton and answers the
// right-most item outside 10.0.0.0/8: the same walk without canonical
// mapping, class words or a replaceable trusted set.
std::string Reference(const char* peer, std::string_view xff) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, peer, buf) != 1 || buf[0] != 10) return peer;
  std::string last;
  size_t end = xff.size();
  while (true) {
    size_t comma = xff.rfind(',', end == 0 ? 0 : end - 1);
    size_t start = comma == std::string_view::npos ? 0 : comma + 1;
    std::string item(xff.substr(start, end - start));
    item.erase(0, item.find_first_not_of(' '));
    if (inet_pton(AF_INET, item.c_str(), buf) != 1) return peer;
    char out[INET_ADDRSTRLEN];
    last = inet_ntop(AF_INET, buf, out, sizeof out);
    if (buf[0] != 10 || comma == std::string_view::npos) return last;
    end = comma;
  }
}

// The copy every handler made before clientip::Of.
std::string CopiedHeaders(const tavmo::http::Request& r) {
  using namespace tavmo::clientip;
  std::vector<Header> headers;
  headers.reserve(r.header.size());
  for (const auto& f : r.header) headers.push_back({f.name, f.value});
  return FromRequest(Request{r.remote_addr, headers, r.tls});
}

// The best time of each of a and b over kRounds rounds, taken in turns so
// that a busy machine slows both alike.
std::pair<double, double> BestOfEach(const std::function<void()>& a, const std::function<void()>& b) {
  double ba = 1e100, bb = 1e100;
  for (int r = 0; r < kRounds; ++r) {
    ba = std::min(ba, tavmo::bench::BestSeconds(1, a));
    bb = std::min(bb, tavmo::bench::BestSeconds(1, b));
  }
  return {ba, bb};
}

// Heap allocations per call of f.
double AllocsPerCall(const std::function<size_t()>& f) {
  constexpr size_t kCalls = 10'000;
  volatile size_t sink = 0;
  size_t before = tavmo::bench::Allocations();
  for (size_t i = 0; i < kCalls; ++i) sink = sink + f();
  return static_cast<double>(tavmo::bench::Allocations() - before) / kCalls;
}

}  // namespace

int main() {
  using namespace tavmo::clientip;
  auto restore_auto = SetResolverForTest([] {
    AutoResolution r;
    r.Environment = "plain";
    return r;
  });
  auto set = *ParseList("10.0.0.0/8 loopback");
  auto restore = SetSource([set] { return set; });

  std::vector<Header> headers = {{"Host", "files.example.com"},
                                 {"User-Agent", "bench"},
                                 {"X-Forwarded-For", "203.0.113.9, 10.0.0.5"}};
  Request req{"10.0.0.2:45678", headers, false};
  if (FromRequest(req) != "203.0.113.9" || Reference("10.0.0.2", "203.0.113.9, 10.0.0.5") != "203.0.113.9") {
    std::fprintf(stderr, "unexpected answer %s\n", FromRequest(req).c_str());
    return 1;
  }
  size_t sink = 0;
  auto [ours, ref] = BestOfEach(
      [&] {
        for (size_t i = 0; i < kCount; ++i) sink += FromRequest(req).size();
      },
      [&] {
        for (size_t i = 0; i < kCount; ++i) sink += Reference("10.0.0.2", "203.0.113.9, 10.0.0.5").size();
      });
  std::printf("%-34s ours %8.1f ns/item   reference %8.1f ns/item   ratio %.2f   (%zu)\n", "clientip FromRequest",
              ours * 1e9 / kCount, ref * 1e9 / kCount, ours / ref, sink % 10);

  tavmo::http::Request hr;
  hr.remote_addr = "10.0.0.2:45678";
  for (const auto& h : headers) hr.header.Add(h.name, h.value);
  hr.header.Add("Accept", "*/*");
  hr.header.Add("Cookie", "tavmo_session=0123456789abcdef0123456789abcdef");
  if (Of(hr) != "203.0.113.9" || CopiedHeaders(hr) != "203.0.113.9") {
    std::fprintf(stderr, "unexpected answer %s\n", Of(hr).c_str());
    return 1;
  }
  auto [of, copied] = BestOfEach(
      [&] {
        for (size_t i = 0; i < kCount; ++i) sink += Of(hr).size();
      },
      [&] {
        for (size_t i = 0; i < kCount; ++i) sink += CopiedHeaders(hr).size();
      });
  double of_allocs = AllocsPerCall([&] { return Of(hr).size(); });
  double copied_allocs = AllocsPerCall([&] { return CopiedHeaders(hr).size(); });
  std::printf("%-34s ours %8.1f ns/item   header copy %8.1f ns/item   ratio %.2f   (%zu)\n",
              "clientip Of (HTTP request)", of * 1e9 / kCount, copied * 1e9 / kCount, of / copied, sink % 10);
  std::printf("%-34s ours %8.2f          header copy %8.2f\n", "heap allocations per request", of_allocs,
              copied_allocs);
  restore();
  restore_auto();
  return 0;
}
