// The key every catalogue row of a file or folder is found by: a hash of
// the storage id and the cleaned path. Its input bytes are a stored format;
// changing them makes every catalogued row unreachable.
//
// Pure function, safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavmo::pathkey {

// Lower-case hex MD5 of the cleaned path ("/" in front, no trailing "/",
// the root as the empty text), one zero byte and the low 32 bits of the
// storage id as four little-endian bytes. Always 32 characters.
std::string Hash(int64_t storageID, std::string_view path);

// The bytes Hash puts after the path (the zero byte and the storage id's
// four bytes) as ten lower-case hex digits, for SQL that computes the hash
// of a cleaned path itself: md5(path bytes || unhex(TailHex(id))).
std::string TailHex(int64_t storageID);

}  // namespace tavmo::pathkey
