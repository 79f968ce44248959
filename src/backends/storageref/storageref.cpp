#include "backends/storageref/storageref.h"

#include <cctype>

namespace tavmo::storageref {

bool LooksLikeUID(std::string_view ref) {
  if (ref.size() != 36) return false;
  for (size_t i = 0; i < ref.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? ref[i] != '-' : !std::isxdigit(static_cast<unsigned char>(ref[i]))) return false;
  }
  return true;
}

}  // namespace tavmo::storageref
