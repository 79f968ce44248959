// The rules of short-link bases: the host of a dedicated base (a DNS name,
// written in its IDNA ASCII form) and the path prefix of a base on the
// server's own hosts. The route bases an administrator sets up and the
// routes an app's manifest suggests are judged by the same two functions.
//
// Pure and safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::shortlinkrule {

// Field error codes of the host and prefix rules.
inline const base::Sentinel kErrHostInvalid{"short_link_host_invalid"};
inline const base::Sentinel kErrPrefixInvalid{"short_link_prefix_invalid"};
inline const base::Sentinel kErrPrefixRequired{"short_link_prefix_required"};
inline const base::Sentinel kErrPrefixReserved{"short_link_prefix_reserved"};

// The host trimmed, without dots around it, in its UTS #46 ASCII form and
// lower case; a name with at least one dot, at most 253 bytes, not an IP
// address; else kErrHostInvalid.
base::Result<std::string> CheckHost(std::string_view host);

// The prefix trimmed, without slashes around it, lower-cased: one to three
// segments of a-z, 0-9 and "-" (kErrPrefixInvalid). On the server's own
// hosts (own_host) a prefix is required (kErrPrefixRequired) and its first
// segment must not be one reserved answers for (kErrPrefixReserved;
// reserved may be empty).
base::Result<std::string> CheckPrefix(std::string_view prefix, bool own_host,
                                      const std::function<bool(std::string_view)>& reserved);

}  // namespace tavmo::shortlinkrule
