#include "content/e2ecrypt/vaultkeys.h"

#include <fmt/format.h>

#include "content/e2ecrypt/errors.h"
#include "kit/e2eformat/vault.h"
#include "lib/crypto/kdf.h"

namespace tavmo::e2ecrypt {
namespace {

// The HKDF info labels of index keys (20 bytes) and content keys (22
// bytes); the 16-byte salt or id follows each.
constexpr std::string_view kIndexKeyLabel = "tavmo-vault-index-v1";
constexpr std::string_view kContentKeyLabel = "tavmo-vault-content-v1";
static_assert(kIndexKeyLabel.size() == 20 && kContentKeyLabel.size() == 22);

}  // namespace

base::Result<VaultKeys> NewVaultKeys(std::string_view fmk, std::string_view id) {
  if (fmk.size() != 32) {
    return base::Fail(base::Errorf("e2edecrypt: a vault key needs a {}-byte folder key, not {} bytes", 32, fmk.size()));
  }
  VaultKeys k;
  k.fmk_ = crypto::Secret(fmk);
  k.id_ = std::string(id);
  return k;
}

base::Result<crypto::Secret> VaultKeys::Derive(std::string_view label, std::string_view salt16) const {
  if (fmk_.size() != 32) return base::Fail("e2edecrypt: the vault is locked (its key was dropped)");
  std::string info(label);
  info.append(salt16);
  auto k = crypto::HkdfSha256(fmk_.view(), id_, info, 32);
  if (!k) return base::Fail(k.error());
  return crypto::Secret::Take(std::move(*k));
}

base::Result<crypto::Secret> VaultKeys::IndexKey(std::string_view keySalt) const {
  return Derive(kIndexKeyLabel, keySalt);
}

base::Result<crypto::Secret> VaultKeys::ContentKey(std::string_view contentID) const {
  return Derive(kContentKeyLabel, contentID);
}

base::Result<crypto::AesGcm> VaultKeys::ContentAEAD(std::string_view contentID) const {
  crypto::Secret key = TRY(ContentKey(contentID));
  return crypto::AesGcm::New(key.view());
}

base::Status CheckPackHeaderOrDamaged(std::string_view head, int packLog2, std::string_view id) {
  auto st = e2eformat::CheckVaultPackHeader(head, packLog2, id);
  if (st) return st;
  return base::Fail(Corrupt(e2eformat::VaultPackPath(id), base::Wrap(base::Error(kErrVaultDamaged), st.error().message())));
}

std::string GroupThousands(int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  for (size_t i = 0; i < digits.size(); i++) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return n < 0 ? "-" + out : out;
}

std::string VaultWarning(int64_t entries, uint64_t indexSize) {
  if (entries >= 200000) {
    return fmt::format("This vault holds {} of at most {} files and folders.", GroupThousands(entries),
                       GroupThousands(250000));
  }
  if (indexSize >= 25165824) {
    return fmt::format("This vault's index is {} MiB of at most {} MiB.", indexSize / 1048576, 32);
  }
  return "";
}

}  // namespace tavmo::e2ecrypt
