#include "httpapi/handlers/kit/path_values.h"

#include <charconv>
#include <string>

namespace tavmo::handlers::kit {

std::optional<int64_t> PathInt(const http::Request& r, std::string_view name) {
  std::string s = r.PathValue(name);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace tavmo::handlers::kit
