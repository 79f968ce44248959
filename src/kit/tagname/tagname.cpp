#include "kit/tagname/tagname.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include "base/utf8.h"
#include "kit/namefold/icu.h"
#include "kit/namefold/namefold.h"

namespace tavmo::tagname {
namespace {

using base::AppendRune;

icu::UnicodeString composed(const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = namefold::NFC().normalize(s, status);
  return U_FAILURE(status) ? s : out;
}

// Walks the runes of s: white space is dropped, and one space is written
// before a rune that follows white space when something was written already.
// put(rune) writes one rune and answers false to stop the walk.
template <class Put>
bool collapse(const icu::UnicodeString& s, Put&& put) {
  const char16_t* p = s.getBuffer();
  const int32_t n = s.length();
  bool pendingSpace = false, wrote = false;
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(p, i, n, c);
    const auto r = static_cast<char32_t>(c);
    if (base::IsUnicodeSpace(r)) {
      pendingSpace = true;
      continue;
    }
    if (pendingSpace && wrote && !put(U' ')) return false;
    pendingSpace = false;
    if (!put(r)) return false;
    wrote = true;
  }
  return true;
}

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

}  // namespace

base::Result<std::string> Clean(std::string_view name) {
  std::string out;
  size_t runes = 0;
  const bool ok = collapse(composed(namefold::ToUTF16(name)), [&](char32_t r) {
    if (isControl(r) || r == base::kReplacementRune) return false;
    AppendRune(out, r);
    ++runes;
    return true;
  });
  if (!ok) return base::Fail(kErrControl);
  if (out.empty()) return base::Fail(kErrEmpty);
  if (runes > kMaxRunes) return base::Fail(kErrTooLong);
  return out;
}

std::string Key(std::string_view name) {
  const std::string canonical = namefold::Canonical(base::TrimUnicodeSpace(name));
  icu::UnicodeString folded;
  collapse(namefold::ToUTF16(canonical), [&](char32_t r) {
    folded.append(static_cast<UChar32>(namefold::Rune(r)));
    return true;
  });
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  std::string out;
  composed(folded).toUTF8String(out);
  return out;
}

}  // namespace tavmo::tagname
