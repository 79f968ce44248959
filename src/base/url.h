// URL parsing with a decoded path, its raw (escaped) form when that differs,
// a raw query and multi-valued query values.
//
// ParseURL accepts absolute and relative references; ParseRequestURI accepts
// what an HTTP request line carries (an absolute path, an absolute URL or
// "*"). Values keeps parameters in key order with every value of a key in
// arrival order. All functions are pure and thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::base {

// Query parameters: each key maps to its values in arrival order.
class Values {
 public:
  // The first value of key, or "".
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* All(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  bool empty() const { return m_.empty(); }
  // "a=1&a=2&b=x" with keys sorted and query escaping.
  std::string Encode() const;
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return m_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2"; bad escapes make an error but the good pairs are kept.
Result<Values> ParseQuery(std::string_view query);
// Like ParseQuery, ignoring bad pairs.
Values ParseQueryLenient(std::string_view query);

struct URL {
  std::string scheme;    // lower case
  std::string opaque;    // "mailto:x" -> "x"
  bool has_user = false;
  std::string username;  // decoded
  std::optional<std::string> password;
  std::string host;      // "host" or "host:port", "[::1]:80"
  std::string path;      // decoded
  std::string raw_path;  // escaped form, only when it differs from the default escaping of path
  bool force_query = false;
  std::string raw_query;  // without "?"
  std::string fragment;   // decoded
  std::string raw_fragment;

  // The escaped path: raw_path when valid for path, else path escaped.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // The full text form.
  std::string String() const;
  // String with any password replaced by "xxxxx".
  std::string Redacted() const;
  // Escaped path and "?query" ("/" when the path is empty).
  std::string RequestURI() const;
  Values Query() const { return ParseQueryLenient(raw_query); }
  // Host without the port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, or "".
  std::string Port() const;
  bool IsAbs() const { return !scheme.empty(); }
  // Resolves ref against this URL (RFC 3986 section 5.2).
  URL ResolveReference(const URL& ref) const;
};

Result<URL> ParseURL(std::string_view raw);
Result<URL> ParseRequestURI(std::string_view raw);

// Path escaping as a URL path needs it ("/" kept, space as %20).
std::string EscapePath(std::string_view path);

}  // namespace tavmo::base
