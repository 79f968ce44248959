#include "kit/shortlinkrule/shortlinkrule.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/strings.h"

namespace tavmo::shortlinkrule {
namespace {

// ^[a-z0-9][a-z0-9-]{0,31}$
bool segmentOK(std::string_view s) {
  if (s.empty() || s.size() > 32) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!alnum(s[0])) return false;
  return std::all_of(s.begin() + 1, s.end(), [&](char c) { return alnum(c) || c == '-'; });
}

// The UTS #46 lookup form of a name (STD3 rules, hyphen and joiner checks),
// without the DNS length checks.
std::optional<std::string> toASCII(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status);
  if (U_FAILURE(status)) return std::nullopt;
  std::string out(std::max<size_t>(name.size() * 4 + 16, 64), '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.resize(static_cast<size_t>(n) + 1);
    info = UIDNA_INFO_INITIALIZER;
    n = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
  }
  uidna_close(idna);
  if (U_FAILURE(status)) return std::nullopt;
  constexpr uint32_t lengthErrors =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if ((info.errors & ~lengthErrors) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return out;
}

bool isIPAddress(std::string_view h) {
  std::string text(h);
  unsigned char buf[16];
  return ::inet_pton(AF_INET, text.c_str(), buf) == 1 || ::inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

}  // namespace

base::Result<std::string> CheckHost(std::string_view host) {
  std::string_view h = base::Trim(base::TrimSpace(host), ".");
  if (h.empty() || isIPAddress(h) || h.find_first_of("/:@ ?#") != std::string_view::npos) {
    return base::Fail(base::Error(kErrHostInvalid));
  }
  auto ascii = toASCII(h);
  if (!ascii) return base::Fail(base::Error(kErrHostInvalid));
  std::string out = base::ToLower(*ascii);
  if (out.size() > 253 || out.find('.') == std::string::npos) return base::Fail(base::Error(kErrHostInvalid));
  return out;
}

base::Result<std::string> CheckPrefix(std::string_view prefix, bool own_host,
                                      const std::function<bool(std::string_view)>& reserved) {
  std::string p = base::ToLower(base::Trim(base::TrimSpace(prefix), "/"));
  if (p.empty()) {
    if (own_host) return base::Fail(base::Error(kErrPrefixRequired));
    return p;
  }
  std::vector<std::string> segs = base::Split(p, "/");
  if (segs.size() > 3) return base::Fail(base::Error(kErrPrefixInvalid));
  for (const std::string& s : segs) {
    if (!segmentOK(s)) return base::Fail(base::Error(kErrPrefixInvalid));
  }
  if (own_host && reserved && reserved(segs[0])) return base::Fail(base::Error(kErrPrefixReserved));
  return p;
}

}  // namespace tavmo::shortlinkrule
