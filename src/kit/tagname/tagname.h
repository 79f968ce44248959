// Tag names: the cleaned form a tag is shown and stored under, and the key
// two spellings of one tag share.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::tagname {

inline const base::Sentinel kErrEmpty{"tag name is empty"};
inline const base::Sentinel kErrControl{"tag name contains a control character"};
inline const base::Sentinel kErrTooLong{"tag name is longer than 64 characters"};

inline constexpr size_t kMaxRunes = 64;

// The composed name with surrounding white space removed and every inner
// run of white space made one space. Fails with one of the sentinels above.
base::Result<std::string> Clean(std::string_view name);

// The comparison key: two tag names are the same tag when their keys are
// equal (folded, Turkish i forms as i, full case folding).
std::string Key(std::string_view name);

}  // namespace tavmo::tagname
