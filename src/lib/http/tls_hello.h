// The two extensions of a TLS client hello the certificate choice reads,
// parsed from the client's bytes with every length checked. Pure
// functions; safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tavmo::http {

// The host_name of a server_name extension (RFC 6066), lower case; empty
// when malformed or absent.
std::string ParseServerName(const unsigned char* p, size_t n);
// The names of an ALPN extension (RFC 7301); none when malformed.
std::vector<std::string> ParseProtocols(const unsigned char* p, size_t n);

}  // namespace tavmo::http
