// A change to one folder of a storage, as realtime clients watching that
// folder hear of it. A plain value.
#pragma once

#include <string>

namespace tavmo::realtime {

struct ChangeEvent {
  std::string Action;  // "upload", "create", "delete", "move", ...
  std::string Name;
  std::string NewName;
  bool Derived = false;
};

}  // namespace tavmo::realtime
