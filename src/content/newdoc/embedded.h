// The template files compiled into the executable (generated source).
#pragma once

#include <span>
#include <string_view>

namespace tavmo::newdoc::embedded {

struct File {
  std::string_view Path;  // relative to templates/
  std::string_view Data;
};
std::span<const File> Files();

}  // namespace tavmo::newdoc::embedded
