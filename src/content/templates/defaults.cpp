#include "content/templates/defaults.h"

namespace tavmo::templates {

std::string Default(std::string_view key, std::string_view part) {
  // The fixed suffix of the built-in files.
  std::string name = std::string(key) + (part.empty() ? "" : "." + std::string(part)) + ".liquid";
  for (const auto& f : embedded::Files())
    if (f.name == name) return std::string(f.body);
  return {};
}

}  // namespace tavmo::templates
