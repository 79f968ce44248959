// The ICU pieces name rules share. Only the ICU version header is pulled
// in here; callers include the ICU headers they use.
#pragma once

#include <unicode/uversion.h>

#include <string_view>

U_NAMESPACE_BEGIN
class Normalizer2;
class UnicodeString;
U_NAMESPACE_END

namespace tavmo::namefold {

// The composing (form C) normalizer; aborts when ICU has no data.
const icu::Normalizer2& NFC();

// s as UTF-16; invalid UTF-8 reads as U+FFFD, one byte at a time.
icu::UnicodeString ToUTF16(std::string_view s);

}  // namespace tavmo::namefold
