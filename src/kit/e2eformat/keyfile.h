// Questions the server asks of a folder key file without opening it: what
// changed between two versions (for the key-file watcher), whether a
// conversion is pending, whether names are encrypted, and whether a
// vault's block stayed as it was. None of these ever fails: bytes that are
// not a key file give the answer for "no key file".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::e2eformat {

struct KeyFileDiff {
  bool KeyFile = false;              // the current bytes are a key file
  std::vector<std::string> Classes;  // sorted: "conversion", "created", "escrow", "level", "other",
                                     // "password", "recovery_key", "rekey"
  bool SecretChanged = false;        // "password" or "recovery_key" among them
};

// prev empty or not a key file: "created".
KeyFileDiff DiffKeyFiles(std::string_view prev, std::string_view cur);

bool ConversionPending(std::string_view keyFile);
bool NamesEncrypted(std::string_view keyFile);
// prev: none when there was no earlier version.
bool KeepsVaultBlock(std::optional<std::string_view> prev, std::string_view cur);

}  // namespace tavmo::e2eformat
