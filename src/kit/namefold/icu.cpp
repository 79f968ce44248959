#include "kit/namefold/icu.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstdlib>

#include "base/utf8.h"

namespace tavmo::namefold {

const icu::Normalizer2& NFC() {
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || p == nullptr) std::abort();  // ICU data missing
    return p;
  }();
  return *n;
}

icu::UnicodeString ToUTF16(std::string_view s) {
  icu::UnicodeString out;
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    out.append(static_cast<UChar32>(d.rune));
    i += d.width;
  }
  return out;
}

}  // namespace tavmo::namefold
