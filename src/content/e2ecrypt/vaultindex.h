// One vault index generation: the pack table, every file and folder with
// its metadata and the extents of its encrypted body, and the graveyard
// of packs that fell out of use, in a compact binary body that is padded
// and sealed into an index file.
//
// The decoder checks everything it reads (other clients write vaults too)
// and bounds every count by the bytes left before it makes a list; an
// index a newer writer left data in is read but marked read-only, so that
// no writer loses that data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "content/e2ecrypt/vaultkeys.h"
#include "content/e2ecrypt/vaulttree.h"

namespace tavmo::e2ecrypt {

inline constexpr int64_t kVaultReaderEntries = 1000000;

struct VaultGrave {
  std::string Pack;      // 16 bytes
  uint64_t Died = 0;     // the first generation that no longer used it
};

struct VaultIndex {
  uint64_t Generation = 0;
  VaultTree Tree;
  std::vector<std::string> Packs;  // ascending
  std::vector<VaultGrave> Grave;   // ascending by pack
  std::string ReadOnly;            // why no generation may be built on this one
  uint64_t BodyLen = 0;
  uint64_t Size = 0;               // the index file's length
};

// The empty vault before its first generation.
VaultIndex EmptyVaultIndex();

struct EncodedVaultBody {
  std::string Body;
  std::vector<std::string> Packs;
};

base::Result<EncodedVaultBody> EncodeVaultBody(const VaultTree& tree, const std::vector<VaultGrave>& graves);
// The body (its padding included) of generation g of a vault whose packs
// are 2^packLog2 bytes; path names the index file in messages.
base::Result<VaultIndex> DecodeVaultBody(std::string_view body, int packLog2, uint64_t generation,
                                         std::string_view path);

base::Result<std::string> SealVaultIndex(const VaultKeys& keys, uint64_t generation, std::string_view body,
                                         std::string_view keySalt);
base::Result<VaultIndex> OpenVaultIndex(const VaultKeys& keys, int packLog2, uint64_t generation,
                                        std::string_view file);

}  // namespace tavmo::e2ecrypt
