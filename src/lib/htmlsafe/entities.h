// The named character references of HTML (generated at build time).
#pragma once

#include <cstddef>

namespace tavmo::htmlsafe::internal {

struct Entity {
  const char* name;   // without the "&", with the ";" where the name has one
  const char* value;  // UTF-8
};

extern const Entity kEntities[];  // sorted by name (byte order)
extern const size_t kEntityCount;

}  // namespace tavmo::htmlsafe::internal
