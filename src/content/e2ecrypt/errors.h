// The failures of the encryption library, shared by every format it reads
// and writes: sentinels compared with base::Is, and two typed payloads read
// back with base::As (CorruptError for damaged data, UnsupportedError for
// features this reader does not know).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "lib/crypto/siv.h"

namespace tavmo::e2ecrypt {

inline const base::Sentinel kErrNotMarker{"not a tavmo encrypted-folder marker (.tavmo-e2e.json)"};
inline const base::Sentinel kErrWrongPassword{"wrong password"};
inline const base::Sentinel kErrWrongRecoveryKey{"wrong recovery key (or this folder has no recovery key)"};
// Every failure of encrypted content to authenticate wraps this one.
inline const base::Sentinel kErrDamaged{
    "content failed authentication (damaged, tampered with, or from another folder)"};
// Damaged vault packs and index files wrap this one instead.
inline const base::Sentinel kErrVaultDamaged{"damaged"};
// Content failures that also wrap kErrDamaged (ErrTruncated(),
// ErrLengthMismatch() give them with both identities).
inline const base::Sentinel kErrTruncated{
    "the encrypted content is truncated: content failed authentication (damaged, tampered with, or from another "
    "folder)"};
inline const base::Sentinel kErrLengthMismatch{
    "the content length does not match its header: content failed authentication (damaged, tampered with, or from "
    "another folder)"};
// A writer's source did not hold the length it was said to hold.
inline const base::Sentinel kErrSizeChanged{
    "the content is not the size it was said to be (changed while it was read?)"};
inline const base::Sentinel kErrVaultIndexTooLarge{"the vault's index would pass 32 MiB"};
inline const base::Sentinel& kErrSIVAuthFailed = crypto::kErrSivAuthFailed;

// Encrypted data that is damaged or cannot be read back, as opposed to a
// wrong secret or an input that is not encrypted. The error's message is
// Path, ": " and the cause's; it unwraps to the cause.
struct CorruptError {
  std::string Path;  // where, as shown to the user
};
base::Error Corrupt(std::string_view path, const base::Error& cause);
base::Error Corrupt(std::string_view path, std::string_view text);

// Format features this reader does not know. Message: "this folder needs a
// newer tavmo: unsupported feature(s) " and the features joined by ", ".
struct UnsupportedError {
  std::vector<std::string> Features;
};
base::Error Unsupported(std::vector<std::string> features);

// "<what>: " and kErrDamaged's text, wrapping it.
base::Error Damaged(std::string_view what);
base::Error ErrTruncated();
base::Error ErrLengthMismatch();

}  // namespace tavmo::e2ecrypt
