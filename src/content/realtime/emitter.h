// Where folder changes are announced: the change log, the folder size
// refresher and the realtime clients each take them through this one
// operation, chained in front of one another. Implementations are safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <string>

#include "content/realtime/change_event.h"

namespace tavmo::realtime {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // folder is storage-relative; "", "." and "/" are the storage root.
  virtual void EmitChange(int64_t storage_id, const std::string& folder, const ChangeEvent& ev) = 0;
};

}  // namespace tavmo::realtime
