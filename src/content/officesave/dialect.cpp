#include "content/officesave/dialect.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "content/officesave/canon.h"
#include "content/officesave/encodings.h"

namespace tavmo::officesave {

namespace {

constexpr size_t kCellSetSpan = 1 << 20;
constexpr size_t kSharedSpan = 256 << 10;

// A text or a character between quotes, escaped where it is not printable.
void appendEscaped(std::string& out, std::string_view s, char quote) {
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    auto b = static_cast<unsigned char>(s[i]);
    if (base::InvalidRune(d)) {
      out.append(fmt::format("\\x{:02x}", b));
    } else if (d.rune == static_cast<char32_t>(quote) || d.rune == U'\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.rune));
    } else if (d.rune == U'\n') {
      out.append("\\n");
    } else if (d.rune == U'\r') {
      out.append("\\r");
    } else if (d.rune == U'\t') {
      out.append("\\t");
    } else if (d.rune < 0x20 || d.rune == 0x7F) {
      out.append(fmt::format("\\x{:02x}", b));
    } else if (d.rune >= 0x80 && d.rune < 0xA0) {
      out.append(fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune)));
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, '"');
  out.push_back('"');
  return out;
}

std::string quotedRune(char32_t r) {
  std::string one;
  base::AppendRune(one, r);
  std::string out = "'";
  appendEscaped(out, one, '\'');
  out.push_back('\'');
  return out;
}

base::Error badPart(std::string_view part, std::string_view value) {
  return base::Error(fmt::format("{}: {} {}", kErrBadDeclaration.message(), part, quoted(value)))
      .AlsoIs(kErrBadDeclaration);
}

base::Error refuse(std::string why, std::string declared, std::string found) {
  Refusal r;
  r.Why = std::move(why);
  r.Declared = std::move(declared);
  r.Found = std::move(found);
  return r.error();
}

bool hasUTF8Mark(std::string_view s) { return s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF"; }

}  // namespace

std::string delimiterName(char c) { return c == '\t' ? "TAB" : std::string(1, c); }

std::string Refusal::message() const {
  if (Why == "package") return "officesave: a spreadsheet package where CSV text belongs";
  if (Why == "unreadable") return "officesave: the save is not text in an encoding tavmo can read for the file: " + Found;
  if (Why == "unencodable") return fmt::format("officesave: the file is {}, which cannot hold {}", Encoding, quotedRune(Char));
  return fmt::format("officesave: the save's {} was declared {} and is {}", Why, Declared, Found);
}

base::Error Refusal::error() const { return base::Error(message()).WithPayload(*this); }

base::Result<std::optional<Declared>> ParseDeclared(std::string_view delimiter, std::string_view encoding,
                                                    std::string_view bom, std::string_view eol) {
  if (delimiter.empty() && encoding.empty() && bom.empty() && eol.empty()) return std::optional<Declared>{};
  Declared d;
  if (!delimiter.empty()) {
    if (delimiter.size() != 1 || kCSVDelimiters.find(delimiter[0]) == std::string_view::npos)
      return base::Fail(badPart("delimiter", delimiter));
    d.Delimiter = delimiter[0];
  }
  if (!encoding.empty()) {
    auto l = EncodingLabel(encoding);
    if (!l.ok) return base::Fail(badPart("encoding", encoding));
    d.Encoding = l.label;
  }
  std::string b = base::ToLower(bom);
  if (b == "true" || b == "1")
    d.BOM = true;
  else if (b == "false" || b == "0")
    d.BOM = false;
  else if (!b.empty())
    return base::Fail(badPart("bom", bom));
  std::string e = base::ToLower(eol);
  if (!e.empty() && e != "lf" && e != "crlf") return base::Fail(badPart("eol", eol));
  d.EOL = e;
  return std::optional<Declared>(std::move(d));
}

base::Result<savedText> readSaved(std::string_view save, std::string_view fileLabel, const Declared* declared) {
  const std::string declaredEnc = declared != nullptr ? declared->Encoding : "";
  const bool utf8Mark = hasUTF8Mark(save);
  UTF16Guess u16;
  if (!utf8Mark) u16 = utf16Of(save);
  savedText out;
  auto encodingRefusal = [&](std::string found) { return base::Fail(refuse("encoding", declaredEnc, std::move(found))); };

  if (declaredEnc == "utf-8" ||
      (declaredEnc.empty() && u16.label.empty() && (utf8Mark || base::ValidUTF8(save)))) {
    if (!u16.label.empty()) return encodingRefusal(u16.label);
    std::string_view rest = utf8Mark ? save.substr(3) : save;
    if (!base::ValidUTF8(rest)) return encodingRefusal("not utf-8");
    out.view = rest;
    out.label = "utf-8";
    out.bom = utf8Mark;
  } else if (declaredEnc == "utf-16le" || declaredEnc == "utf-16be" || (declaredEnc.empty() && !u16.label.empty())) {
    std::string label = declaredEnc.empty() ? u16.label : declaredEnc;
    if (utf8Mark) return encodingRefusal("utf-8");
    if (u16.label.empty()) return encodingRefusal("not " + label);
    if (u16.label != label) return encodingRefusal(u16.label);
    std::string_view rest = u16.bom ? save.substr(2) : save;
    if (rest.size() % 2 != 0) return encodingRefusal("not " + label);
    out.decoded = decodeUTF16(rest, label == "utf-16be");
    out.copied = true;
    out.label = label;
    out.bom = u16.bom;
  } else if (declaredEnc.empty()) {
    const codePage* p = pageOf(fileLabel);
    if (p == nullptr) return base::Fail(refuse("unreadable", "", "not utf-8"));
    out.decoded = decodePage(save, *p);
    out.copied = true;
    out.label = std::string(pageLabel(*p));
  } else {
    const codePage* p = pageOf(declaredEnc);
    if (p == nullptr) return encodingRefusal("unknown");
    if (utf8Mark || u16.bom) return encodingRefusal("a byte order mark");
    out.decoded = decodePage(save, *p);
    out.copied = true;
    out.label = std::string(pageLabel(*p));
  }

  if (declared != nullptr && declared->BOM && *declared->BOM != out.bom)
    return base::Fail(refuse("bom", *declared->BOM ? "yes" : "no", out.bom ? "yes" : "no"));
  size_t crlf = 0, bare = 0;
  bool inQuotes = false;
  const std::string_view t = out.text();
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '"') {
      inQuotes = !inQuotes;
    } else if (t[i] == '\n' && !inQuotes) {
      if (i > 0 && t[i - 1] == '\r')
        ++crlf;
      else
        ++bare;
    }
  }
  if (declared != nullptr && declared->EOL == "crlf" && bare > 0) return base::Fail(refuse("eol", "CRLF", "LF"));
  if (declared != nullptr && declared->EOL == "lf" && crlf > 0) return base::Fail(refuse("eol", "LF", "CRLF"));
  out.crlf = crlf > 0 && bare == 0;
  return out;
}

std::set<std::string> csvCellSet(std::string_view text, char comma, bool dropTabs) {
  std::set<std::string> set;
  csvReader r(text, comma);
  std::string buf;
  while (!r.done() && r.pos() < kCellSetSpan) {
    for (const auto& f : r.next().fields) {
      if (f.val.empty()) continue;
      buf.clear();
      set.emplace(csvCanon(buf, f.val, dropTabs));
    }
  }
  return set;
}

size_t csvSharedCells(std::string_view text, char comma, bool dropTabs, const std::set<std::string>& set) {
  if (set.empty()) return 0;
  size_t n = 0;
  csvReader r(text, comma);
  std::string buf;
  while (!r.done() && r.pos() < kSharedSpan) {
    for (const auto& f : r.next().fields) {
      if (f.val.empty()) continue;
      buf.clear();
      if (set.contains(std::string(csvCanon(buf, f.val, dropTabs)))) ++n;
    }
  }
  return n;
}

char csvDeclaredContradicted(std::string_view save, char declared) {
  std::string candidates(1, declared);
  candidates.append(kCSVDelimiters);
  auto counts = csvLineCounts(save, candidates);
  for (size_t n : counts[0])
    if (n > 0) return 0;
  for (size_t k = 1; k < candidates.size(); ++k) {
    if (candidates[k] == declared) continue;
    const auto& lines = counts[k];
    if (lines.size() >= 2 && lines[0] > 0 &&
        std::all_of(lines.begin(), lines.end(), [&](size_t n) { return n == lines[0]; }))
      return candidates[k];
  }
  return 0;
}

base::Result<char> savedComma(std::string_view save, char fileComma, const std::string_view* fileText,
                              char declaredComma, bool dropTabs) {
  const char d = fileComma != 0 ? fileComma : ',';
  std::set<std::string> set;
  if (fileText != nullptr) set = csvCellSet(*fileText, d, dropTabs);
  std::string candidates(kCSVDelimiters);
  if (candidates.find(d) == std::string::npos) candidates.push_back(d);
  if (declaredComma != 0 && candidates.find(declaredComma) == std::string::npos) candidates.push_back(declaredComma);
  std::vector<size_t> score(candidates.size());
  size_t best = 0;
  for (size_t k = 0; k < candidates.size(); ++k) {
    score[k] = csvSharedCells(save, candidates[k], dropTabs, set);
    if (k == 0 || score[k] > score[best] || (score[k] == score[best] && score[k] >= 1 && candidates[k] == d)) best = k;
  }
  if (declaredComma != 0) {
    size_t D = candidates.find(declaredComma);
    size_t G = 0, C = std::string::npos;
    for (size_t k = 0; k < candidates.size(); ++k) {
      if (k == D) continue;
      if (C == std::string::npos || score[k] > G) {
        G = score[k];
        C = k;
      }
    }
    if (G >= 2 && G > 2 * score[D])
      return base::Fail(refuse("delimiter", delimiterName(declaredComma), delimiterName(candidates[C])));
    if (G >= 2) return declaredComma;
    if (char c = csvDeclaredContradicted(save, declaredComma); c != 0)
      return base::Fail(refuse("delimiter", delimiterName(declaredComma), delimiterName(c)));
    return declaredComma;
  }
  if (score[best] < 1) return sniffComma(save, d);
  size_t di = candidates.find(d);
  if (score[di] == score[best]) return d;
  char sniffed = sniffComma(save, d);
  size_t si = candidates.find(sniffed);
  if (si != std::string::npos && score[si] == score[best]) return sniffed;
  return candidates[best];
}

}  // namespace tavmo::officesave
