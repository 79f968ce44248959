// Reverse-path checks: whether the document server can fetch from this
// server through a signed link. A check asks the document server to
// convert a tiny probe whose address is a short-lived probe link; the fetch
// endpoint answers that link through ServeFetchProbe, which records the
// arrival in the probe registry, and the check reads it back and explains
// the outcome in words an administrator can act on.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/time.h"
#include "content/onlyoffice/convert.h"
#include "content/onlyoffice/service.h"

namespace tavmo::onlyoffice {

struct ReverseResult {
  bool Checked = false;  // the route could be judged
  bool OK = false;       // the probe arrived and was served
  std::string URL;       // the probe link
  int Code = 0;          // the document server's error code
  std::string Detail;
  std::string Advice;  // "tavmo_refused", "jwt_off", "route" or "check_jwt"
  std::optional<bool> JWTEnforced;
};
void to_json(nlohmann::json& j, const ReverseResult& r);

// How long a probe link stays valid.
inline constexpr base::Duration kProbeLife = base::seconds(120);

struct Service::ProbeRegistry {
  struct State {
    base::Time issued{};
    bool arrived = false;
    int status = 0;  // 0 while not settled
    std::string reason;
    bool draft = false;
    std::string secret;
  };
  std::mutex mu;
  std::map<std::string, State, std::less<>> probes;

  // A new token (32 hex digits); empty when the random source fails.
  std::string issue(bool draft, std::string secret);
  // Marks a live probe arrived and gives its state.
  std::optional<State> arrive(std::string_view token);
  void settle(std::string_view token, int status, std::string reason);
  State get(std::string_view token);
};

// base + the fetch path + exp, n=0, sig (the node-0 fetch signature) and t.
std::string probeURL(std::string_view base, std::string_view token, std::string_view secret);
// One probe conversion request to convert_base, signed with secret when it
// is not empty.
Posted askConvert(const base::Context& ctx, std::string_view convert_base, std::string_view link,
                  std::string_view key, std::string_view secret, bool async);

}  // namespace tavmo::onlyoffice
