// Where folder changes are announced: the change log, the folder size
// refresher and the realtime clients each take them through this one
// operation, chained in front of one another. Implementations are safe
// for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/realtime/change_event.h"

namespace tavmo::realtime {

class Emitter {
 public:
  virtual ~Emitter() = default;
  // folder is storage-relative; "", "." and "/" are the storage root.
  virtual void EmitChange(int64_t storage_id, const std::string& folder, const ChangeEvent& ev) = 0;
};

// Who holds a vault's write lock.
struct VaultHolder {
  std::string Name;
  std::string Client;  // the holding client's id
  std::string Label;   // may be empty
};

// "vault.lock" (Held, and Holder while held) or "vault.generation".
struct VaultEvent {
  std::string Type;
  uint64_t Generation = 0;
  bool Held = false;
  std::optional<VaultHolder> Holder;
};

// Where notices that someone's access may have changed go. Safe for
// concurrent use.
class AccessEmitter {
 public:
  virtual ~AccessEmitter() = default;
  virtual void AccessChanged(const std::vector<int64_t>& user_ids) = 0;
  virtual void AccessChangedEverywhere() = 0;
  virtual void AccessChangedInTenant(int64_t tenant_id) = 0;
};

// Where a vault's lock and index generation notices go.
class VaultEmitter {
 public:
  virtual ~VaultEmitter() = default;
  virtual void EmitVault(int64_t storage_id, std::string_view folder, const VaultEvent& ev) = 0;
};

}  // namespace tavmo::realtime
