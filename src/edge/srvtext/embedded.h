// The language packs compiled into the executable (generated source).
#pragma once

#include <span>
#include <string_view>

namespace tavmo::srvtext::embedded {

struct Pack {
  std::string_view code;  // "en"
  std::string_view json;  // the pack file's bytes
};

std::span<const Pack> Packs();

}  // namespace tavmo::srvtext::embedded
