// The canonical form of a JSON document, the bytes an app store signs: one
// value, no white space, object members sorted by the UTF-8 bytes of their
// keys (a key given twice is refused), numbers exactly as written (1.0 is
// not 1), strings decoded and written again by one escaping rule. A store
// signs the ASCII bytes of the lower-case hex SHA-256 of this form.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::appstore {

// "not canonical JSON material": every refusal of Canonical wraps it.
inline const base::Sentinel kErrNotCanonical{"not canonical JSON material"};

// The canonical bytes of the document. Refused: invalid UTF-8 anywhere,
// bad syntax, a key twice in one object, anything but white space after
// the value.
base::Result<std::string> Canonical(std::string_view document);

// The lower-case hex SHA-256 of the canonical form, 64 characters.
base::Result<std::string> PayloadSHA256(std::string_view payload);

// The lower-case hex SHA-256 of the bytes, 64 characters.
std::string sha256Hex(std::string_view bytes);

}  // namespace tavmo::appstore
