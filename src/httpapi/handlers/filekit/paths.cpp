#include "httpapi/handlers/filekit/paths.h"

#include <charconv>

#include "base/strings.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::filekit {

std::pair<std::string, std::string> SplitAdapterPath(std::string_view text) {
  auto cut = text.find("://");
  if (cut == std::string_view::npos) return {std::string(), std::string(base::Trim(text, "/"))};
  return {std::string(text.substr(0, cut)), std::string(base::Trim(text.substr(cut + 3), "/"))};
}

std::optional<int64_t> ParseID(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string JoinRel(std::string_view folder, std::string_view name) {
  std::string f(base::Trim(folder, "/"));
  return f.empty() ? std::string(name) : f + "/" + std::string(name);
}

int64_t CurrentUserID(const base::Context& ctx) {
  const auto* u = auth::UserFrom(ctx);
  return u ? u->ID : 0;
}

}  // namespace tavmo::handlers::filekit
