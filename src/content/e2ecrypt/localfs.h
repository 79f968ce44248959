// Small local file-system helpers the encryption and decryption jobs
// share.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::e2ecrypt::localfs {

// "<what> <path>: <strerror(err)>".
base::Error SysError(std::string_view what, const std::filesystem::path& p, int err);
// What lstat sees (links are not followed).
bool Exists(const std::filesystem::path& p);
bool IsRegular(const std::filesystem::path& p);
bool IsDir(const std::filesystem::path& p);
// Whether inner is outer or lies below it (lexically).
bool Within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// p without its trailing "/" and "\" (a lone "/" stays).
std::string TrimSlashes(std::string p);

}  // namespace tavmo::e2ecrypt::localfs
