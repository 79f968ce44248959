// Small address checks the configuration needs at load: URL splitting,
// base paths, frame-ancestor sources and bare origins. Pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::config::detail {

// An address split the way a browser-facing server reads it.
// Kept apart from base::URL: the checks below need to know whether a "?" or
// "#" was written at all, and the host exactly as written (ASCII, never
// percent-decoded), since it becomes origin and frame-ancestor text.
struct URL {
  std::string scheme;  // lower-cased
  bool has_authority = false;
  bool has_user = false;
  std::string host;      // with port, as written (brackets kept)
  std::string raw_path;  // as written
  std::string path;      // percent-decoded
  bool has_query = false;
  std::string query;
  bool has_fragment = false;
  bool opaque = false;  // "scheme:rest" without "//"
  // The host without its port (brackets removed).
  std::string Hostname() const;
};
base::Result<URL> ParseURL(std::string_view text);

// A base path: "" or "/seg/seg" of letters, digits and - . _ ~.
base::Result<std::string> NormalizeBasePath(std::string_view text);
// The base path of a public address; empty when it has no host.
base::Result<std::string> BasePathFromURL(std::string_view text);

// Checked, normalised (lower-cased) and de-duplicated frame-ancestor
// sources.
base::Result<std::vector<std::string>> NormalizeFrameAncestors(const std::vector<std::string>& items);

// A listen address "host:port" (host may be empty, a name, an IPv4
// address or a bracketed IPv6 address) with a port from 0 to 65535 (0: a
// free port the system picks); failures name the key and its variable.
base::Status CheckListenAddress(std::string_view key, std::string_view env, std::string_view addr);

// The address links name when no public address is configured, from a
// checked listen address: "http://", its host ("localhost" for a wildcard
// such as "", 0.0.0.0 or [::]) and the port; port, when not negative,
// replaces the listen address's own (the one the system gave for port 0).
std::string AddressOfListen(std::string_view listen, int port = -1);
// Whether a listen address takes connections from this machine only: its
// host is "localhost", in 127.0.0.0/8, or [::1].
bool ListensOnLoopback(std::string_view listen);
// The port of a checked listen address.
int ListenPort(std::string_view listen);

// "scheme://host[:port]" lower-cased, or empty when text is no bare origin.
std::string BareOrigin(std::string_view text);
// Whether origin is the public address's own origin.
bool IsPublicOrigin(std::string_view origin, std::string_view public_url);

}  // namespace tavmo::config::detail
