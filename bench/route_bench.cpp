// Route matching over the server's whole route table: nanoseconds per
// lookup of a static route, a route with path parameters and a catch-all
// route, each beside an exact-match hash lookup of the same path (the
// floor any router pays), with the ratio, and heap allocations counted per
// lookup (the goal is none).
//
// bench-deps: tavmo_routes

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "httpapi/routes/router.h"
#include "lib/http/router.h"
#include "alloc_count.h"
#include "best_time.h"

namespace {

constexpr size_t kCount = 1'000'000;
constexpr int kRounds = 5;

struct Hash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Case {
  const char* name;
  const char* method;
  const char* path;
};

}  // namespace

int main() {
  tavmo::routes::Deps deps;
  tavmo::http::Router router = tavmo::routes::BuildRouterTree(deps);
  size_t routes = 0;
  std::unordered_map<std::string, int, Hash, std::equal_to<>> exact;
  (void)router.Walk([&](std::string_view m, std::string_view p) {
    routes++;
    exact.emplace(std::string(m) + " " + std::string(p), 1);
    return tavmo::base::Ok();
  });
  std::printf("routes in the table: %zu\n", routes);

  const Case cases[] = {
      {"static", "GET", "/api/admin/storage-drivers"},
      {"parameter", "DELETE", "/api/admin/groups/42/members/7"},
      {"catch-all", "PUT", "/api/admin/app-plugins/9/extras/fonts/serif/regular.woff2"},
  };
  for (const auto& c : cases) {
    auto first = router.Lookup(c.method, c.path);
    if (first.status != 200) {
      std::printf("%s: %s %s did not match (%d)\n", c.name, c.method, c.path, first.status);
      return 1;
    }
    std::string key = std::string(c.method) + " " + c.path;
    size_t sink = 0;
    size_t before = tavmo::bench::Allocations();
    for (int i = 0; i < 1000; i++) sink += router.Lookup(c.method, c.path).params;
    double allocs = double(tavmo::bench::Allocations() - before) / 1000.0;
    double ours = tavmo::bench::BestSeconds(kRounds, [&] {
      for (size_t i = 0; i < kCount; i++) sink += router.Lookup(c.method, c.path).params;
    });
    double ref = tavmo::bench::BestSeconds(kRounds, [&] {
      for (size_t i = 0; i < kCount; i++) sink += exact.count(std::string_view(key));
    });
    std::printf("%-9s %-60s %7.1f ns/match  exact-hash %6.1f ns  ratio %5.2f  allocs/match %.2f  (%zu)\n", c.name,
                key.c_str(), ours * 1e9 / kCount, ref * 1e9 / kCount, ours / ref, allocs, sink % 10);
  }
  return 0;
}
