// The write gate: may a change touch these paths? Three rules that hold
// whatever the user's permissions: reserved bookkeeping names, end-to-end
// vaults (only their own routes write inside them) and app plug-in locks.
//
// Check is a pure function of its arguments and safe from any thread; the
// lock and vault lookups are read-only snapshots owned by the caller (the
// user's access set on the storage).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/apps.h"
#include "kit/syspath/syspath.h"

namespace tavmo::writegate {

inline const base::Sentinel ErrLocked{"locked by an app"};
inline const base::Sentinel ErrVaultPath{"inside a vault, only the vault API writes"};
inline const base::Sentinel ErrVaultKeyFile{
    "a vault's key file keeps its v, req and vault, and is not removed or moved on its own"};

// One path a change would touch.
struct Target {
  std::string Rel;
  syspath::Verb Verb = syspath::VerbWrite;
  int64_t Person = 0;

  Target As(syspath::Verb kind) const;
  Target By(int64_t person) const;
  Target ForVault() const;
  Target RewritesKeyFile() const;

  bool named = false;
  bool vault = false;
  bool keyFile = false;
};

Target Writes(std::string_view path);
Target Names(std::string_view path);

// App plug-in locks of one storage.
class Locks {
 public:
  virtual ~Locks() = default;
  // The lock on exactly path, or none.
  virtual std::optional<model::AppPluginLock> Lock(std::string_view path) const = 0;
  // The lock on path or on any path inside it (any lock of the storage for
  // the root), or none.
  virtual std::optional<model::AppPluginLock> LockWithin(std::string_view path) const = 0;
};

// Vault lookup of one storage; access sets implement it beside Locks.
class Vaults {
 public:
  virtual ~Vaults() = default;
  // The path of the vault holding path, if one does.
  virtual std::optional<std::string> VaultRoot(std::string_view path) const = 0;
};

struct LockedError {
  model::AppPluginLock Lock;
  std::string Rel;
  base::Error AsError() const;
};

struct VaultPathError {
  std::string Root;
  std::string Rel;
  bool KeyFile = false;
  base::Error AsError() const;
};

// The first refusal of the earliest rule (reserved names, then vaults,
// then app locks), or none. No locks: only the reserved-name rule.
base::Status Check(const Locks* locks, int64_t app_id, const std::vector<Target>& targets);
// Whether Check refuses Writes(path).As(VerbMounted) with no acting app
// (the target marked as a key-file rewrite when ctx says the new key file
// at path was checked).
bool RefusesMounted(const Locks* locks, std::string_view path);
bool RefusesMounted(const base::Context& ctx, const Locks* locks, std::string_view path);

// The mark of a write whose new key file at path a key-file guard checked
// and let through: the vault rule then lets that key file be rewritten.
base::Context WithKeyFileChecked(const base::Context& ctx, std::string_view path);
bool KeyFileChecked(const base::Context& ctx, std::string_view path);

// The app plug-in on whose behalf work runs (0: none).
base::Context WithApp(const base::Context& ctx, int64_t app_id);
int64_t AppFrom(const base::Context& ctx);

}  // namespace tavmo::writegate
