#include "kit/tenant/realm.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>

#include "base/strings.h"
#include "kit/tenant/tenant.h"

namespace tavmo::tenant {

namespace {

constexpr size_t kMaxRealm = 63;

constexpr std::array<std::string_view, 23> kReservedRealms = {
    "admin", "administrator", "root", "system", "tavmo", "default", "main", "platform", "local", "localhost", "api", "www",
    "auth",  "login",         "dav",  "webdav", "ftp",   "ftps",    "sftp", "ssh",      "s3",    "nfs",       "smb"};

std::string_view realmTransliteration(UChar32 c) {
  switch (c) {
    case 0x0131: return "i";
    case 0x00DF: return "ss";
    case 0x00E6: return "ae";
    case 0x0153: return "oe";
    case 0x00F8: return "o";
    case 0x0111: return "d";
    case 0x00F0: return "d";
    case 0x0142: return "l";
    case 0x00FE: return "th";
    case 0x0127: return "h";
    case 0x014B: return "n";
    default: return {};
  }
}

std::string trimDashes(std::string s) {
  size_t a = s.find_first_not_of('-');
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of('-');
  return s.substr(a, b - a + 1);
}

}  // namespace

base::Status CheckRealm(std::string_view realm) {
  std::string r = NormalizeRealm(realm);
  if (r.empty()) return base::Fail(base::Error(std::string(kErrRealmEmpty.message())).WithSentinel(kErrRealmEmpty));
  bool ok = r.size() <= kMaxRealm && r.front() != '-' && r.back() != '-';
  for (char c : r) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) return base::Fail(base::Error(std::string(kErrRealmMalformed.message())).WithSentinel(kErrRealmMalformed));
  for (std::string_view reserved : kReservedRealms)
    if (r == reserved) return base::Fail(base::Error(std::string(kErrRealmReserved.message())).WithSentinel(kErrRealmReserved));
  return base::Ok();
}

std::string SuggestRealm(std::string_view display_name) {
  std::string lower = base::ToLower(base::TrimSpace(display_name));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status)) return "";
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(lower.data(), static_cast<int32_t>(lower.size())));
  // Full lower-casing: ToLower above covers ASCII only.
  text.toLower(icu::Locale::getRoot());
  icu::UnicodeString decomposed = nfkd->normalize(text, status);
  if (U_FAILURE(status)) return "";
  std::string out;
  bool lastDash = false;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    i += U16_LENGTH(c);
    if (u_charType(c) == U_NON_SPACING_MARK) continue;
    if (std::string_view t = realmTransliteration(c); !t.empty()) {
      out.append(t);
      lastDash = false;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      lastDash = false;
    } else if (!out.empty() && !lastDash) {
      out.push_back('-');
      lastDash = true;
    }
  }
  out = trimDashes(out);
  if (out.size() >= kMaxRealm + 1) out = trimDashes(out.substr(0, kMaxRealm));
  return out;
}

std::vector<std::string> RealmCandidates(std::string_view display_name, int count) {
  std::string stem = SuggestRealm(display_name);
  if (stem.empty()) return {};
  std::vector<std::string> out{stem};
  for (int n = 2; n <= count; n++) {
    std::string suffix = "-" + std::to_string(n);
    std::string s = stem;
    if (s.size() + suffix.size() >= kMaxRealm + 1) {
      s = s.substr(0, kMaxRealm - suffix.size());
      while (!s.empty() && s.back() == '-') s.pop_back();
    }
    out.push_back(s + suffix);
  }
  return out;
}

SplitLoginResult SplitLogin(std::string_view typed) {
  std::string_view t = base::TrimSpace(typed);
  size_t slash = t.find('/');
  if (slash != std::string_view::npos) {
    std::string_view before = t.substr(0, slash);
    if (before.find('@') == std::string_view::npos && before.find('\\') == std::string_view::npos)
      return {NormalizeRealm(before), std::string(base::TrimSpace(t.substr(slash + 1))), true};
  }
  return {"", std::string(t), false};
}

}  // namespace tavmo::tenant
