// Credentials inside storage configurations: which keys hold them, the
// masked form the administration API shows ("***"), and keeping a saved
// credential across an edit only while it still goes to the same address
// over an equally protected connection.
//
// Pure functions over JSON text; safe to call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storage/storage.h"

namespace tavmo::storage {

inline constexpr std::string_view kMasked = "***";

// The refusal of a kept credential; every one matches ErrSecretAddress
// and carries itself as payload (base::As<SecretAddressError>).
struct SecretAddressError {
  std::string Field;
  bool CheckOff = false;
  std::string Protection;

  std::string Error() const;
  base::Error AsError() const;
};

bool IsSecretField(std::string_view driver, std::string_view key);
// Credentials replaced by "***"; undecodable input comes back unchanged.
std::string MaskSecrets(std::string_view driver, std::string_view configJSON);
// The edited configuration with "***" credentials replaced by the saved
// values, or a SecretAddressError when they may not be kept.
base::Result<std::string> KeepSecrets(std::string_view newDriver, std::string_view newJSON,
                                      std::string_view savedDriver, std::string_view savedJSON);
// Whether credentials keys may stay when next replaces saved.
base::Status SecretMoved(const std::vector<std::string>& keys, const nlohmann::json& next,
                         const nlohmann::json& saved);

}  // namespace tavmo::storage
