#include "edge/outage/outage.h"

#include <array>
#include <atomic>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "edge/httpx/httpx.h"
#include "edge/srvtext/srvtext.h"

namespace tavmo::outage {
namespace {

struct serviceState {
  std::atomic<bool> down{false};
  std::atomic<int64_t> outages{0};
};

std::array<serviceState, 3>& states() {
  static std::array<serviceState, 3> s;
  return s;
}

serviceState& stateOf(Service s) { return states()[static_cast<size_t>(s)]; }

}  // namespace

std::string_view Name(Service s) {
  switch (s) {
    case Service::kCatalogue:
      return "catalogue";
    case Service::kDirectory:
      return "directory";
    case Service::kProvider:
      return "provider";
  }
  return "service";
}

void Down(Service s, const base::Error& cause) {
  serviceState& st = stateOf(s);
  if (st.down.load(std::memory_order_relaxed)) return;
  if (st.down.exchange(true)) return;
  st.outages.fetch_add(1);
  base::DefaultLogger().Error(fmt::format("the {} cannot be reached; requests that need it answer 503 until it is back", Name(s)),
                              {{"service", std::string(Name(s))}, {"err", cause}});
}

void Up(Service s) {
  serviceState& st = stateOf(s);
  if (!st.down.load(std::memory_order_relaxed)) return;
  if (!st.down.exchange(false)) return;
  base::DefaultLogger().Info(fmt::format("the {} answers again", Name(s)), {{"service", std::string(Name(s))}});
}

bool IsDown(Service s) { return stateOf(s).down.load(); }

int64_t Outages(Service s) { return stateOf(s).outages.load(); }

void Write(http::ResponseWriter& w, const http::Request& r, Service s, std::string_view lang) {
  if (httpx::RequestLog* log = httpx::RequestLogFrom(r.Context())) log->NoteOutage(Name(s));
  std::string name(Name(s));
  nlohmann::ordered_json body{{"error", name + "_unreachable"},
                              {"message", srvtext::Text(lang, "server.outage." + name)},
                              {"retry_after", kRetryAfterSeconds}};
  w.Header().Set("Content-Type", "application/json");
  w.Header().Set("Retry-After", std::to_string(kRetryAfterSeconds));
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(503);
  (void)w.Write(body.dump() + "\n");
}

}  // namespace tavmo::outage
