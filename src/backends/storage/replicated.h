// What the contract routines need of the replicated wrapper (a driver that
// writes to a primary and copies each change to a replica): its primary,
// and whether it is the plain form or one of the shaped variants that
// expose only some of the primary's optional interfaces.
//
// The wrapper itself belongs to replication; it implements this interface.
#pragma once

#include "backends/storage/storage.h"

namespace tavmo::storage {

class ReplicatedView {
 public:
  virtual ~ReplicatedView() = default;
  virtual Driver& Primary() = 0;
  // True for the plain wrapper, false for a shaped variant.
  virtual bool Plain() const = 0;
  // Halts new fan-outs and waits for those in flight.
  virtual void Stop() = 0;
};

// The wrapper behind d in any of its forms, or nullptr.
inline ReplicatedView* AsReplicated(Driver& d) { return dynamic_cast<ReplicatedView*>(&d); }

// A driver whose every operation fails with err (a replica that could not
// be opened). Name answers name.
DriverPtr UnavailableDriver(std::string name, base::Error err);

}  // namespace tavmo::storage
