// The fixed permission catalogue, permission sets and presets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "catalogue/model/accounts.h"

namespace tavmo::perm {

using Perm = std::string;
using Group = std::string;

struct Def {
  Perm Key;
  perm::Group Group;
  bool RoleOnly = false;
  bool ViewerCapped = false;
};

// Bit i is catalogue row i.
class Set {
 public:
  constexpr Set() = default;
  constexpr explicit Set(uint64_t bits) : bits_(bits) {}
  uint64_t Bits() const { return bits_; }
  bool Has(std::string_view key) const;
  Set With(std::string_view key) const;
  Set Without(std::string_view key) const;
  int Len() const;
  std::vector<Perm> Keys() const;
  std::vector<std::string> Strings() const;
  Set operator&(Set o) const { return Set(bits_ & o.bits_); }
  Set operator|(Set o) const { return Set(bits_ | o.bits_); }
  Set operator~() const;
  bool operator==(const Set&) const = default;
  bool Empty() const { return bits_ == 0; }
  bool HasBit(int i) const { return (bits_ >> i) & 1u; }

 private:
  uint64_t bits_ = 0;
};

struct Preset {
  std::string Name;
  perm::Set Set;
};

// Key to the older key it was carved from.
struct inheritance {
  Perm Key;
  Perm From;
};

std::vector<Def> All();
const std::vector<Def>& catalogueRows();  // no copy, catalogue order
std::pair<Def, bool> Lookup(std::string_view key);
bool Known(std::string_view key);
// Catalogue position of a key, or -1.
int bitOf(std::string_view key);
Set Of(const std::vector<std::string>& keys);
Set FromStrings(const std::vector<std::string>& texts);
Set RoleSet(const model::PermissionRule& rule);
bool Conditionable(std::string_view key);
bool IsAppKey(std::string_view text);
std::string AppKey(std::string_view app, std::string_view id);

std::vector<Preset> Presets();
std::string MatchPreset(Set s);

// Derived sets.
Set allSet();
Set folderScoped();
Set viewerHoldable();
Set roleHoldable();
Set nonAdminSet();
Set viewerCappedSet();
Set userDefault();
Set viewerDefault();
std::vector<inheritance> carvedOut();
Set grantOnUpgrade();
std::vector<std::string> baselineCatalogue();

// Account level a custom role needs: "user" or "viewer".
std::string HolderRole(const model::PermissionRule& rule, Set set);
std::string RoleHolder(const model::PermissionRule* rule);
std::string PreviewHolderRole(const model::PermissionRule& rule);

std::vector<Perm> RelocateNeeds(int64_t from_storage, std::string_view from_path,
                                int64_t to_storage, std::string_view to_path);

// Builds the key index; aborts the process on a catalogue that cannot be
// represented. Exposed so a test can feed it a bad catalogue.
struct catalogueIndex;
std::string checkCatalogue(const std::vector<Def>& rows);

// "/" in front, lexically cleaned, "/" trimmed at both ends.
std::string cleanRel(std::string_view path);

}  // namespace tavmo::perm
