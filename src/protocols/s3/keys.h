// The rules for S3 object keys: every key a request names (at most 1024
// bytes, readable segments), the stricter rules for keys about to be
// written (where an existing folder or file keeps its name writable), and
// listing prefixes. The errors are the name refusals of leafname, or
// ErrKeyTooLong. Pure functions; the existence test is the caller's.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::s3 {

inline const base::Sentinel ErrKeyTooLong{"your key is too long"};
inline constexpr size_t kMaxKeyBytes = 1024;

// Any key a request names.
base::Status KeyError(std::string_view key);
// A listing prefix: its length, and the part before its last "/".
base::Status PrefixError(std::string_view prefix);
// Whether a storage-relative path exists on the storage.
using Exists = std::function<bool(std::string_view path)>;
// A key about to be written; exists is null when the storage's driver is
// unavailable (then the first failing segment refuses).
base::Status NewKeyError(std::string_view key, const Exists& exists);

struct KeyAnswer {
  std::string Code;
  std::string Message;
};
// "KeyTooLongError" or "InvalidArgument" with the refusal's text.
KeyAnswer KeyErrorCode(const base::Error& err);

}  // namespace tavmo::s3
