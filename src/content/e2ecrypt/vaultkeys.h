// A vault's keys: from the folder key and the vault id, HKDF-SHA-256 gives
// one AES-256-GCM key per index file (from its key salt) and one per
// stored content (from its content id). VaultKeys is read-only after
// NewVaultKeys; Wipe must not run while another thread derives a key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/secret.h"

namespace tavmo::e2ecrypt {

class VaultKeys {
 public:
  const std::string& ID() const { return id_; }
  // Overwrites the folder key; every derivation fails from then on.
  void Wipe() { fmk_ = crypto::Secret(); }
  base::Result<crypto::Secret> IndexKey(std::string_view keySalt) const;
  base::Result<crypto::Secret> ContentKey(std::string_view contentID) const;
  // The AES-256-GCM cipher of one content's key (the derived bytes wiped).
  base::Result<crypto::AesGcm> ContentAEAD(std::string_view contentID) const;

 private:
  friend base::Result<VaultKeys> NewVaultKeys(std::string_view fmk, std::string_view id);
  base::Result<crypto::Secret> Derive(std::string_view label, std::string_view salt16) const;
  crypto::Secret fmk_;
  std::string id_;
};

// Keeps its own copy of the 32-byte folder key.
base::Result<VaultKeys> NewVaultKeys(std::string_view fmk, std::string_view id);

// A pack's header checked as CheckVaultPackHeader does, a failure given as
// a CorruptError on the pack's path that wraps kErrVaultDamaged.
base::Status CheckPackHeaderOrDamaged(std::string_view head, int packLog2, std::string_view id);

// The warning a vault client shows as the vault nears its limits, or "".
std::string VaultWarning(int64_t entries, uint64_t indexSize);
// n in decimal with a space between groups of three digits from the right.
std::string GroupThousands(int64_t n);

}  // namespace tavmo::e2ecrypt
