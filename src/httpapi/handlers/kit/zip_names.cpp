#include "httpapi/handlers/kit/zip_names.h"

#include <unicode/ucnv.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "edge/srvtext/srvtext.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::kit {

namespace {

constexpr uint16_t kUTF8Flag = 0x800;

const oemTable& zipTable(int page) {
  static const oemTable cp437 = highOf("ibm-437");
  static const oemTable cp850 = highOf("ibm-850");
  static const oemTable cp852 = highOf("ibm-852");
  static const oemTable cp862 = highOf("ibm-862");
  static const oemTable cp866 = highOf("ibm-866");
  static const oemTable cp857 = [] {
    oemTable t = cp850;
    const std::pair<unsigned, char32_t> changes[] = {
        {0x8D, 0x0131}, {0x98, 0x0130}, {0x9E, 0x015E}, {0x9F, 0x015F}, {0xA6, 0x011E},
        {0xA7, 0x011F}, {0xD0, 0x00BA}, {0xD1, 0x00AA}, {0xD5, 0x20AC}, {0xE7, 0xFFFD},
        {0xE8, 0x00D7}, {0xEC, 0x00EC}, {0xED, 0x00FF}, {0xF2, 0xFFFD},
    };
    for (auto [b, r] : changes) t[b - 0x80] = r;
    return t;
  }();
  switch (page) {
    case 850: return cp850;
    case 852: return cp852;
    case 857: return cp857;
    case 862: return cp862;
    case 866: return cp866;
    default: return cp437;
  }
}

}  // namespace

oemTable highOf(std::string_view codepage) {
  oemTable t;
  t.fill(base::kReplacementRune);
  UErrorCode status = U_ZERO_ERROR;
  UConverter* conv = ucnv_open(std::string(codepage).c_str(), &status);
  if (U_FAILURE(status) || conv == nullptr) return t;
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    char in = static_cast<char>(b);
    UChar out[4];
    status = U_ZERO_ERROR;
    ucnv_reset(conv);
    int32_t n = ucnv_toUChars(conv, out, 4, &in, 1, &status);
    if (U_SUCCESS(status) && n == 1) t[b - 0x80] = out[0];
  }
  ucnv_close(conv);
  return t;
}

const oemTable* oemTableFor(std::string_view lang) {
  std::string l = base::ToLower(lang);
  l = l.substr(0, l.find_first_of("-_"));
  if (l.size() != 2) return &zipTable(437);
  static const std::pair<const char*, int> kLangs[] = {
      {"af", 850}, {"ca", 850}, {"da", 850}, {"de", 850}, {"es", 850}, {"eu", 850}, {"fi", 850}, {"fr", 850},
      {"ga", 850}, {"gl", 850}, {"is", 850}, {"it", 850}, {"nb", 850}, {"nl", 850}, {"nn", 850}, {"no", 850},
      {"pt", 850}, {"sv", 850}, {"bs", 852}, {"cs", 852}, {"hr", 852}, {"hu", 852}, {"pl", 852}, {"ro", 852},
      {"sk", 852}, {"sl", 852}, {"sq", 852}, {"be", 866}, {"bg", 866}, {"kk", 866}, {"mk", 866}, {"ru", 866},
      {"uk", 866}, {"he", 862}, {"az", 857}, {"tr", 857},
  };
  for (const auto& [code, page] : kLangs)
    if (l == code) return &zipTable(page);
  return &zipTable(437);
}

ZipNames ZipNamesFor(const base::Context& ctx) {
  const auto* u = auth::UserFrom(ctx);
  std::string lang = u != nullptr ? u->Locale : std::string();
  if (base::TrimSpace(lang).empty()) lang = srvtext::Pick({});
  return ZipNames{oemTableFor(lang)};
}

std::string ZipNames::name(std::string_view raw, uint16_t flags) const {
  if ((flags & kUTF8Flag) != 0 || base::ValidUTF8(raw) || high == nullptr) return std::string(raw);
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    if (c < 0x80)
      out.push_back(static_cast<char>(c));
    else
      base::AppendRune(out, (*high)[c - 0x80]);
  }
  return out;
}

}  // namespace tavmo::handlers::kit
