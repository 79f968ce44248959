#include "content/officesave/encodings.h"

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/utf8.h"

namespace tavmo::officesave {

namespace {

struct pageByte {
  char32_t ch;     // the byte's character, U+FFFD where undefined
  char32_t lower;  // its lower-case form
  bool letter;     // of a Unicode letter category
};

struct reverseByte {
  char32_t ch;
  unsigned char byte;
};

#include "pages.inc"

}  // namespace

namespace {
// What one byte is to the word shape of pageScore, per page.
enum : uint8_t {
  kByteASCIILetter,
  kByteASCIIOther,
  kByteBad,        // undefined in the page, or a control character
  kByteLetter,     // a letter of the page
  kByteOwnLetter,  // a letter that sets the page apart from its look-alikes
  kByteSymbol,     // any other character
};
}  // namespace

struct codePage {
  std::string_view label;
  const pageByte* bytes;  // 128 entries, for 0x80-0xFF
  const reverseByte* reverse;
  size_t reverseCount;
  bool latin;
  std::u32string own;
  std::vector<std::u32string> alphabets;
  // Every byte's class and whether it reads as a letter (ASCII or not),
  // so that scoring a sample looks nothing up but these.
  std::array<uint8_t, 256> kind{};
  std::array<bool, 256> letter{};
};

namespace {

std::u32string runes(std::string_view utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    auto d = base::DecodeRune(utf8, i);
    out.push_back(d.rune);
    i += d.width;
  }
  return out;
}

std::vector<std::u32string> alphabetsOf(std::initializer_list<std::string_view> list) {
  std::vector<std::u32string> out;
  for (auto a : list) out.push_back(runes(a));
  return out;
}

template <size_t N>
codePage makePage(std::string_view label, const pageByte* bytes, const reverseByte (&reverse)[N], bool latin,
                  std::string_view own, std::initializer_list<std::string_view> alphabets) {
  codePage p{label, bytes, reverse, N, latin, runes(own), alphabetsOf(alphabets)};
  for (int b = 0; b < 256; ++b) {
    if (b < 0x80) {
      bool l = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z');
      p.kind[b] = l ? kByteASCIILetter : kByteASCIIOther;
      p.letter[b] = l;
      continue;
    }
    const pageByte& e = bytes[b - 0x80];
    bool control = e.ch <= 0xFF && (e.ch < 0x20 || (e.ch >= 0x7F && e.ch <= 0x9F));
    if (e.ch == base::kReplacementRune || control) {
      p.kind[b] = kByteBad;
    } else if (e.letter) {
      p.kind[b] = p.own.find(e.ch) != std::u32string::npos ? kByteOwnLetter : kByteLetter;
      p.letter[b] = true;
    } else {
      p.kind[b] = kByteSymbol;
    }
  }
  return p;
}

const std::vector<codePage>& table() {
  static const std::vector<codePage> pages = [] {
    std::vector<codePage> p;
    p.push_back(makePage("windows-1252", kPage1252, kReverse1252, true, "",
                         {"àâæçéèêëîïôœùûüÿ", "äöüß", "áéíñóúü", "àáâãçéêíóôõú", "àèéìíîòóùú", "àçéèíïòóúü",
                          "áéèëïóöüú", "æøåéóòô", "åäöé", "åäöšž", "áðéíóúýþæö", "áéíóú", "çë", "äõöüšž"}));
    p.push_back(makePage("windows-1254", kPage1254, kReverse1254, true, "ğışĞİŞ", {"çğıöşüâîû"}));
    p.push_back(makePage("windows-1250", kPage1250, kReverse1250, true, "",
                         {"ąćęłńóśźż", "áčďéěíňóřšťúůýž", "áäčďéíĺľňóôŕšťúýž", "áéíóöőúüű", "čćđšž", "ăâîşţ",
                          "äöüß"}));
    p.push_back(makePage("windows-1251", kPage1251, kReverse1251, false, "",
                         {"абвгдеёжзийклмнопрстуфхцчшщъыьэюяђѓєѕіїјљњћќўџґ"}));
    p.push_back(makePage("windows-1253", kPage1253, kReverse1253, false, "άέήίόύώ",
                         {"αβγδεζηθικλμνξοπρσςτυφχψωάέήίόύώϊϋΐΰ"}));
    p.push_back(makePage("windows-1257", kPage1257, kReverse1257, true, "šžŠŽ",
                         {"ąčęėįšųūž", "āčēģīķļņšūž", "äõöüšž"}));
    return p;
  }();
  return pages;
}

const pageByte& high(const codePage& page, unsigned char b) { return page.bytes[b - 0x80]; }

bool contains(const std::u32string& s, char32_t r) { return s.find(r) != std::u32string::npos; }

constexpr size_t kDetectSample = 1 << 20;
constexpr size_t kUTF16Sample = 4096;

}  // namespace

LabelResult EncodingLabel(std::string_view name) {
  std::string n = base::ToLower(base::TrimSpace(name));
  static const std::array<std::pair<std::string_view, std::string_view>, 23> aliases{{
      {"utf8", "utf-8"},
      {"unicode-1-1-utf-8", "utf-8"},
      {"utf-16", "utf-16le"},
      {"ucs-2", "utf-16le"},
      {"unicode", "utf-16le"},
      {"cp1250", "windows-1250"},
      {"x-cp1250", "windows-1250"},
      {"cp1251", "windows-1251"},
      {"x-cp1251", "windows-1251"},
      {"cp1252", "windows-1252"},
      {"x-cp1252", "windows-1252"},
      {"iso-8859-1", "windows-1252"},
      {"latin1", "windows-1252"},
      {"us-ascii", "windows-1252"},
      {"ascii", "windows-1252"},
      {"cp1254", "windows-1254"},
      {"x-cp1254", "windows-1254"},
      {"iso-8859-9", "windows-1254"},
      {"latin5", "windows-1254"},
      {"cp1253", "windows-1253"},
      {"x-cp1253", "windows-1253"},
      {"cp1257", "windows-1257"},
      {"x-cp1257", "windows-1257"},
  }};
  for (const auto& [alias, label] : aliases) {
    if (n == alias) {
      n = label;
      break;
    }
  }
  if (n == "utf-8" || n == "utf-16le" || n == "utf-16be" || pageOf(n) != nullptr) return {n, true};
  return {};
}

UTF16Guess utf16Of(std::string_view bytes) {
  auto u = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 2 && u(0) == 0xFF && u(1) == 0xFE) return {"utf-16le", true};
  if (bytes.size() >= 2 && u(0) == 0xFE && u(1) == 0xFF) return {"utf-16be", true};
  size_t n = std::min(bytes.size(), kUTF16Sample) & ~size_t{1};
  if (n < 4) return {};
  uint64_t zeroEven = 0, zeroOdd = 0, p = n / 2;
  for (size_t i = 0; i < n; i += 2) {
    zeroEven += u(i) == 0;
    zeroOdd += u(i + 1) == 0;
  }
  if (10 * zeroOdd >= 3 * p && 20 * zeroEven <= p) return {"utf-16le", false};
  if (10 * zeroEven >= 3 * p && 20 * zeroOdd <= p) return {"utf-16be", false};
  return {};
}

std::string decodeUTF16(std::string_view bytes, bool bigEndian) {
  std::string out;
  out.reserve(bytes.size());
  size_t units = bytes.size() / 2;
  auto unit = [&](size_t k) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[2 * k]), b = static_cast<unsigned char>(bytes[2 * k + 1]);
    return bigEndian ? char32_t(a << 8 | b) : char32_t(b << 8 | a);
  };
  for (size_t k = 0; k < units; ++k) {
    char32_t c = unit(k);
    if (c >= 0xD800 && c <= 0xDBFF && k + 1 < units) {
      char32_t d = unit(k + 1);
      if (d >= 0xDC00 && d <= 0xDFFF) {
        base::AppendRune(out, 0x10000 + ((c - 0xD800) << 10) + (d - 0xDC00));
        ++k;
        continue;
      }
    }
    // A lone surrogate of either half: AppendRune writes U+FFFD.
    base::AppendRune(out, c);
  }
  return out;
}

std::string encodeUTF16(std::string_view text, bool bigEndian) {
  std::string out;
  out.reserve(2 * text.size());
  auto put = [&](char32_t u) {
    char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
    if (bigEndian) {
      out.push_back(hi);
      out.push_back(lo);
    } else {
      out.push_back(lo);
      out.push_back(hi);
    }
  };
  for (size_t i = 0; i < text.size();) {
    auto d = base::DecodeRune(text, i);
    i += d.width;
    if (d.rune >= 0x10000) {
      char32_t v = d.rune - 0x10000;
      put(0xD800 + (v >> 10));
      put(0xDC00 + (v & 0x3FF));
    } else {
      put(d.rune);
    }
  }
  return out;
}

const codePage* pageOf(std::string_view label) {
  for (const auto& p : table())
    if (p.label == label) return &p;
  return nullptr;
}

std::string_view pageLabel(const codePage& page) { return page.label; }

const std::vector<const codePage*>& allPages() {
  static const std::vector<const codePage*> all = [] {
    std::vector<const codePage*> v;
    for (const auto& p : table()) v.push_back(&p);
    return v;
  }();
  return all;
}

std::string decodePage(std::string_view bytes, const codePage& page) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      out.push_back(c);
    else
      base::AppendRune(out, high(page, b).ch);
  }
  return out;
}

Encoded encodePage(std::string_view text, const codePage& page) {
  Encoded e;
  e.bytes.reserve(text.size());
  const reverseByte* begin = page.reverse;
  const reverseByte* end = page.reverse + page.reverseCount;
  for (size_t i = 0; i < text.size();) {
    auto d = base::DecodeRune(text, i);
    i += d.width;
    if (d.rune < 0x80) {
      e.bytes.push_back(static_cast<char>(d.rune));
      continue;
    }
    const reverseByte* it =
        std::lower_bound(begin, end, d.rune, [](const reverseByte& r, char32_t ch) { return r.ch < ch; });
    if (d.rune == base::kReplacementRune || it == end || it->ch != d.rune) {
      e.bytes.clear();
      e.failed = d.rune;
      return e;
    }
    e.bytes.push_back(static_cast<char>(it->byte));
  }
  e.ok = true;
  return e;
}

int64_t pageFit(const std::vector<uint64_t>& hist, const codePage& page) {
  bool any = false;
  int64_t best = 0;
  for (const auto& alphabet : page.alphabets) {
    int64_t fit = 0;
    for (int b = 0x80; b <= 0xFF; ++b) {
      if (hist[b] == 0) continue;
      const pageByte& e = high(page, static_cast<unsigned char>(b));
      // Letter and case are those of the page's own character; the
      // feminine and masculine ordinals and the micro sign say nothing
      // about a language.
      if (!e.letter || e.lower < 0x80 || e.lower == U'ª' || e.lower == U'º' || e.lower == U'µ') continue;
      if (contains(alphabet, e.lower))
        fit += static_cast<int64_t>(hist[b]);
      else
        fit -= static_cast<int64_t>(hist[b]);
    }
    if (!any || fit > best) best = fit;
    any = true;
  }
  return best;
}

int64_t pageScore(std::string_view s, const codePage& page) {
  int64_t score = 0, ascii = 0, highs = 0;
  const bool latin = page.latin;
  auto wordEnd = [&] {
    if (latin && ascii == 0 && highs >= 3) score -= 2 * highs;
    ascii = highs = 0;
  };
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n; ++i) {
    switch (page.kind[p[i]]) {
      case kByteASCIILetter:
        ++ascii;
        break;
      case kByteASCIIOther:
        wordEnd();
        break;
      case kByteBad:
        score -= 5;
        wordEnd();
        break;
      case kByteLetter:
      case kByteOwnLetter:
        if (latin) {
          score += 1;
        } else {
          bool asciiBeside = (i > 0 && page.kind[p[i - 1]] == kByteASCIILetter) ||
                             (i + 1 < n && page.kind[p[i + 1]] == kByteASCIILetter);
          score += asciiBeside ? -2 : 1;
        }
        if (page.kind[p[i]] == kByteOwnLetter) score += 1;
        ++highs;
        break;
      default:  // a symbol, punctuation or space
        if (i > 0 && i + 1 < n && page.letter[p[i - 1]] && page.letter[p[i + 1]]) score -= 2;
        wordEnd();
        break;
    }
  }
  wordEnd();
  return score;
}

std::vector<int64_t> pageScores(std::string_view s) {
  // ASCII bytes mean the same in every page, so they are classed once and
  // only high bytes are looked up page by page; the state of the current
  // word is per page, since a byte that is a letter in one page may end
  // the word in another.
  const auto& pages = table();
  const size_t np = pages.size();
  std::vector<int64_t> score(np, 0), highs(np, 0);
  uint32_t asciiIn = 0;  // bit k: the current word holds an ASCII letter in page k
  bool anyHighs = false;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  auto wordEnd = [&](size_t k) {
    if (pages[k].latin && !(asciiIn >> k & 1) && highs[k] >= 3) score[k] -= 2 * highs[k];
    highs[k] = 0;
    asciiIn &= ~(uint32_t{1} << k);
  };
  auto isASCIILetter = [&](size_t i) { return p[i] < 0x80 && pages[0].kind[p[i]] == kByteASCIILetter; };
  const uint32_t all = (uint32_t{1} << np) - 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (pages[0].kind[b] == kByteASCIILetter) {
        asciiIn = all;
      } else {
        if (anyHighs)
          for (size_t k = 0; k < np; ++k) wordEnd(k);
        asciiIn = 0;
        anyHighs = false;
      }
      continue;
    }
    for (size_t k = 0; k < np; ++k) {
      const codePage& page = pages[k];
      switch (page.kind[b]) {
        case kByteBad:
          score[k] -= 5;
          wordEnd(k);
          break;
        case kByteLetter:
        case kByteOwnLetter:
          if (page.latin) {
            score[k] += 1;
          } else {
            bool asciiBeside = (i > 0 && isASCIILetter(i - 1)) || (i + 1 < n && isASCIILetter(i + 1));
            score[k] += asciiBeside ? -2 : 1;
          }
          if (page.kind[b] == kByteOwnLetter) score[k] += 1;
          ++highs[k];
          anyHighs = true;
          break;
        default:  // a symbol, punctuation or space
          if (i > 0 && i + 1 < n && page.letter[p[i - 1]] && page.letter[p[i + 1]]) score[k] -= 2;
          wordEnd(k);
          break;
      }
    }
  }
  for (size_t k = 0; k < np; ++k) wordEnd(k);
  return score;
}

std::string detectPage(std::string_view bytes) {
  std::string_view sample = bytes.substr(0, kDetectSample);
  std::vector<uint64_t> hist(256, 0);
  for (char c : sample) ++hist[static_cast<unsigned char>(c)];
  const auto& pages = table();
  std::vector<int64_t> scores = pageScores(sample);
  const codePage* best = nullptr;
  int64_t bestJudgement = 0;
  for (size_t k = 0; k < pages.size(); ++k) {
    int64_t judgement = 3 * pageFit(hist, pages[k]) + 4 * scores[k];
    if (best == nullptr || judgement > bestJudgement) {
      best = &pages[k];
      bestJudgement = judgement;
    }
  }
  return std::string(best->label);
}

std::vector<const codePage*> alikePages(std::string_view bytes, const codePage& page) {
  std::array<bool, 128> present{};
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x80) present[b - 0x80] = true;
  }
  std::vector<const codePage*> out{&page};
  for (const auto& p : table()) {
    if (&p == &page) continue;
    bool alike = true;
    for (int k = 0; k < 128 && alike; ++k)
      if (present[k] && p.bytes[k].ch != page.bytes[k].ch) alike = false;
    if (alike) out.push_back(&p);
  }
  return out;
}

}  // namespace tavmo::officesave
