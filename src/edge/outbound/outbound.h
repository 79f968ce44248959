// The outbound network guard: keeps server-side fetches of addresses that
// administrators, tenants, plug-ins or outside documents name away from
// this machine and its private networks.
//
// Its clients resolve each host themselves, refuse the whole connection
// when any resolved address is loopback, private, link-local, multicast,
// unspecified or special-purpose (IPv4 hidden in IPv6 translation forms
// included), connect only to the address they checked, check every
// redirect, ignore proxies from the environment and cap answer headers at
// 64 KiB. Everything here is stateless and safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "lib/http/client.h"

namespace tavmo::outbound {

inline const base::Sentinel kErrPrivate{"resolves to a private or local address"};
inline const base::Sentinel kErrDowngrade{"a redirect from https to plain http is not followed"};

// An IP address as 16 bytes (IPv4 as IPv4-mapped).
struct IP {
  std::array<uint8_t, 16> b{};
  bool v4 = false;  // written as IPv4 or IPv4-mapped
};
// Parses a numeric IPv4 or IPv6 text (no brackets, no zone).
std::optional<IP> ParseIP(std::string_view text);

// Whether the address must not be dialled; an absent address is refused.
bool Refused(const std::optional<IP>& ip);
// Loopback, link-local unicast or private; an absent address is not.
bool Private(const std::optional<IP>& ip);

// The error for a refused host: "<host> resolves to a private or local
// address", wrapping kErrPrivate.
base::Error PrivateError(std::string_view host);

struct Policy {
  // Allows 127.0.0.0/8 and ::1.
  bool Loopback = false;

  bool Refused(const std::optional<IP>& ip) const;
  // Checks every resolved address of host; the client then connects to
  // the first one only.
  http::AddressGuard Guard() const;
  // The redirect check of download clients.
  base::Status CheckRedirect(const http::RedirectHop& hop) const;

  // Options of a client that dials through the guard: 10-second connect
  // timeout, the given response header timeout, 64 KiB of answer headers.
  http::ClientOptions Transport(base::Duration response_header_timeout) const;
  // Follows at most four checked redirects; 60-second header timeout.
  // ca_file: the trusted roots of TLS peers; empty: the system's.
  std::shared_ptr<http::Client> DownloadClient(base::Duration timeout, std::string_view ca_file = {}) const;
  // Follows no redirect: a 3xx answer reaches the caller as it came.
  std::shared_ptr<http::Client> APIClient(base::Duration timeout) const;
};

// The socket check: refuses an address whose host is not an IP literal or
// is refused (no loopback allowance).
base::Status Control(std::string_view address);

}  // namespace tavmo::outbound
