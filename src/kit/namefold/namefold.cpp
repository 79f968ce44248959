#include "kit/namefold/namefold.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <cstdlib>
#include <unordered_set>

#include "base/utf8.h"
#include "kit/namefold/icu.h"

namespace tavmo::namefold {
namespace {

using base::AppendRune;
using base::DecodeRune;

constexpr char32_t kDotAbove = 0x0307;

const icu::Normalizer2& nfd() {
  static const icu::Normalizer2* n = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* p = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status) || p == nullptr) std::abort();
    return p;
  }();
  return *n;
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

template <class F>
void forEachRune(const icu::UnicodeString& s, F&& f) {
  const char16_t* p = s.getBuffer();
  const int32_t n = s.length();
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U16_NEXT(p, i, n, c);
    f(static_cast<char32_t>(c));
  }
}

icu::UnicodeString normalize(const icu::Normalizer2& form, const icu::UnicodeString& s) {
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = form.normalize(s, status);
  return U_FAILURE(status) ? s : out;
}

bool isDottedBase(char32_t r) {
  return r == 'I' || r == 'J' || r == 'i' || r == 'j' || r == 0x130 || r == 0x131;
}

std::string foldASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::string Canonical(std::string_view text) {
  if (isASCII(text)) return std::string(text);
  icu::UnicodeString u = ToUTF16(text);
  UErrorCode status = U_ZERO_ERROR;
  if (NFC().quickCheck(u, status) == UNORM_YES && U_SUCCESS(status)) return std::string(text);
  icu::UnicodeString composed = normalize(NFC(), u);

  std::string out;
  out.reserve(text.size());
  bool afterDotted = false;
  forEachRune(composed, [&](char32_t r) {
    if (r == kDotAbove) {
      if (!afterDotted) AppendRune(out, r);
      return;
    }
    afterDotted = isDottedBase(r);
    AppendRune(out, r);
  });
  return out;
}

bool IsI(char32_t r) { return r == 'I' || r == 'i' || r == 0x130 || r == 0x131; }

char32_t Rune(char32_t r) {
  if (IsI(r)) return 'i';
  if (r >= 0x80) return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
  if (r >= 'A' && r <= 'Z') return r - 'A' + 'a';
  return r;
}

std::string String(std::string_view text) {
  if (isASCII(text)) return foldASCII(text);
  const std::string canonical = Canonical(text);
  std::string out;
  out.reserve(canonical.size());
  for (size_t i = 0; i < canonical.size();) {
    auto d = DecodeRune(canonical, i);
    AppendRune(out, Rune(d.rune));
    i += d.width;
  }
  return out;
}

std::string Loose(std::string_view text) {
  if (isASCII(text)) return foldASCII(text);
  icu::UnicodeString decomposed = normalize(nfd(), ToUTF16(text));
  std::string out;
  out.reserve(text.size());
  forEachRune(decomposed, [&](char32_t r) {
    if (u_charType(static_cast<UChar32>(r)) == U_NON_SPACING_MARK) return;
    AppendRune(out, Rune(r));
  });
  return out;
}

std::vector<std::string> Words(const std::vector<std::string>& words) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (const auto& w : words) {
    std::string f = String(w);
    if (f.empty() || !seen.insert(f).second) continue;
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

template <class F>
std::string eachRune(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = DecodeRune(s, i);
    if (base::InvalidRune(d)) {
      out.push_back(s[i]);
    } else {
      AppendRune(out, static_cast<char32_t>(f(static_cast<UChar32>(d.rune))));
    }
    i += d.width;
  }
  return out;
}

}  // namespace

std::string SimpleLower(std::string_view text) {
  return eachRune(text, [](UChar32 c) { return u_tolower(c); });
}

std::string SimpleFold(std::string_view text) {
  return eachRune(text, [](UChar32 c) { return u_foldCase(c, U_FOLD_CASE_DEFAULT); });
}

}  // namespace tavmo::namefold
