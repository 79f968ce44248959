#include "content/officesave/csv.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "base/strings.h"
#include "content/officesave/encodings.h"

namespace tavmo::officesave {

namespace {

constexpr size_t kSniffLines = 50;

bool hasUTF8BOM(std::string_view s) { return s.size() >= 3 && s.substr(0, 3) == "\xEF\xBB\xBF"; }

}  // namespace

TextDialect textDialectOf(const CSVDialect& d) {
  return TextDialect{std::string(1, d.Delimiter), d.BOM, d.CRLF, d.Encoding.empty() ? "utf-8" : d.Encoding};
}

std::vector<std::vector<size_t>> csvLineCounts(std::string_view text, std::string_view candidates) {
  std::vector<std::vector<size_t>> lines(candidates.size());
  std::vector<size_t> count(candidates.size(), 0);
  bool quoted = false;
  size_t closed = 0;
  for (size_t i = 0; i < text.size() && closed < kSniffLines; ++i) {
    char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == '\n') {
      for (size_t k = 0; k < candidates.size(); ++k) {
        lines[k].push_back(count[k]);
        count[k] = 0;
      }
      ++closed;
      continue;
    }
    for (size_t k = 0; k < candidates.size(); ++k)
      if (c == candidates[k]) ++count[k];
  }
  if (closed == 0)
    for (size_t k = 0; k < candidates.size(); ++k) lines[k].push_back(count[k]);
  return lines;
}

char sniffComma(std::string_view text, char preferred) {
  auto counts = csvLineCounts(text, kCSVDelimiters);
  char best = preferred != 0 ? preferred : ',';
  size_t score = 0;
  bool consistentSeen = false;
  for (size_t k = 0; k < kCSVDelimiters.size(); ++k) {
    char c = kCSVDelimiters[k];
    const auto& lines = counts[k];
    bool consistent = !lines.empty() && lines[0] > 0 &&
                      std::all_of(lines.begin(), lines.end(), [&](size_t n) { return n == lines[0]; });
    if (consistent) {
      size_t perLine = lines[0];
      if (!consistentSeen || perLine > score || (perLine == score && c == preferred)) {
        best = c;
        score = perLine;
        consistentSeen = true;
      }
    } else if (!consistentSeen) {
      size_t total = 0;
      for (size_t n : lines) total += n;
      if (total > score || (total == score && total > 0 && c == preferred)) {
        best = c;
        score = total;
      }
    }
  }
  return best;
}

bool firstLineCRLF(std::string_view text) {
  size_t lf = text.find('\n');
  return lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r';
}

std::string_view trimPartialRune(std::string_view text) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  size_t n = text.size();
  size_t looked = 0, i = n;
  while (i > 0 && looked < 4) {
    --i;
    ++looked;
    if ((b(i) & 0xC0) != 0x80) break;
    if (looked == 4 || i == 0) return text;  // no lead byte in the last four
  }
  if (n == 0 || b(i) < 0x80 || (b(i) & 0xC0) == 0x80) return text;
  unsigned char lead = b(i);
  size_t have = n - i, want = 0;
  if (lead >= 0xC2 && lead <= 0xDF)
    want = 2;
  else if (lead >= 0xE0 && lead <= 0xEF)
    want = 3;
  else if (lead >= 0xF0 && lead <= 0xF4)
    want = 4;
  if (want == 0 || want <= have) return text;
  if (have >= 2) {
    unsigned char lo = 0x80, hi = 0xBF, second = b(i + 1);
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
    if (second < lo || second > hi) return text;
  }
  if (have >= 3 && (b(i + 2) < 0x80 || b(i + 2) > 0xBF)) return text;
  return text.substr(0, i);
}

CSVDialect SniffCSV(std::string_view data) {
  CSVDialect d;
  UTF16Guess u = utf16Of(data);
  if (!u.label.empty()) {
    std::string_view rest = u.bom ? data.substr(2) : data;
    rest = rest.substr(0, rest.size() & ~size_t{1});
    std::string text = decodeUTF16(rest, u.label == "utf-16be");
    d.Delimiter = sniffComma(text, 0);
    d.BOM = u.bom;
    d.CRLF = firstLineCRLF(text);
    d.UTF8 = false;
    d.Encoding = u.label;
    return d;
  }
  d.BOM = hasUTF8BOM(data);
  std::string_view rest = d.BOM ? data.substr(3) : data;
  d.UTF8 = base::ValidUTF8(trimPartialRune(rest));
  if (!d.UTF8) d.Encoding = detectPage(rest);
  d.CRLF = firstLineCRLF(rest);
  d.Delimiter = sniffComma(rest, 0);
  return d;
}

// ---- reading --------------------------------------------------------------

namespace {

using pendingValue = csvReader::valueRef;

// No member initialisers: a scan sets every member on every path, and
// zeroing the struct per field was a fifth of reading a plain text.
struct scanned {
  std::string_view raw;
  struct {
    std::string_view text;
    size_t bufAt, bufLen;
    bool inBuf;
  } val;
  bool last;
  size_t end;
  int term;
};

// Where a field without quotes ends: the first delimiter or LF from i, or
// the text's end. Eight bytes are looked at a time while they fit.
size_t endOfPlain(std::string_view in, size_t i, char comma) {
  const size_t n = in.size();
  const char* p = in.data();
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const uint64_t commas = kOnes * static_cast<unsigned char>(comma), lfs = kOnes * '\n';
  auto zeroByte = [&](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  while (i + 8 <= n) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The lowest marked byte is exact (a borrow only marks bytes above a
    // true match), so on a little-endian machine it is the match itself.
    if (uint64_t hit = zeroByte(w ^ commas) | zeroByte(w ^ lfs)) {
      if constexpr (std::endian::native == std::endian::little) return i + (std::countr_zero(hit) >> 3);
      break;
    }
    i += 8;
  }
  while (i < n && p[i] != comma && p[i] != '\n') ++i;
  return i;
}

// The first double quote from i, or n. Contents of quoted cells are short,
// so an inline scan of eight bytes at a time beats a call of memchr.
size_t nextQuote(const char* p, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  const uint64_t quotes = kOnes * '"';
  if constexpr (std::endian::native == std::endian::little) {
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      w ^= quotes;
      if (uint64_t hit = (w - kOnes) & ~w & kHighs) return i + (std::countr_zero(hit) >> 3);
      i += 8;
    }
  }
  while (i < n && p[i] != '"') ++i;
  return i;
}

scanned scanField(std::string_view in, char comma, size_t& pos, std::string& buf) {
  const size_t n = in.size(), start = pos;
  scanned s;
  s.val.inBuf = false;
  s.val.bufAt = s.val.bufLen = 0;
  s.end = 0;
  size_t j;          // where the field ends: a delimiter, an LF or n
  size_t crFrom;     // a CR at j-1 belongs to the field from here on
  if (start < n && in[start] == '"') {
    // The content ends at the first quote not doubled; while looking for
    // it, the runs between doubled quotes go to the buffer (each doubled
    // quote made one), so a value is assembled in the same pass.
    const char* p = in.data();
    size_t cs = start + 1, i = cs, ce = n, run = cs;
    const size_t bufAt = buf.size();
    bool doubled = false;
    for (;;) {
      size_t q = nextQuote(p, i, n);
      if (q == n) {
        ce = n;
        i = n;
        break;
      }
      if (q + 1 < n && p[q + 1] == '"') {
        doubled = true;
        buf.append(p + run, q + 1 - run);
        run = i = q + 2;
        continue;
      }
      ce = q;
      i = q + 1;
      break;
    }
    if (doubled) buf.append(p + run, ce - run);
    j = i;
    bool trailing = false;
    while (j < n && in[j] != comma && in[j] != '\n') {
      if (in[j] != '\r') trailing = true;
      ++j;
    }
    crFrom = i;
    if (doubled || trailing) {
      // Then the trailing text less its CRs.
      if (!doubled) buf.append(std::string_view(in.data() + cs, ce - cs));
      for (size_t k = i; k < j;) {
        size_t r = std::min(in.find('\r', k), j);
        buf.append(std::string_view(in.data() + k, r - k));
        k = r + 1;
      }
      s.val.inBuf = true;
      s.val.text = {};
      s.val.bufAt = bufAt;
      s.val.bufLen = buf.size() - bufAt;
    } else {
      s.val.text = std::string_view(in.data() + cs, ce - cs);
    }
  } else {
    j = start;
    j = endOfPlain(in, start, comma);
    crFrom = start;
    std::string_view v = std::string_view(in.data() + start, j - start);
    if ((j == n || in[j] == '\n') && !v.empty() && v.back() == '\r') v.remove_suffix(1);
    s.val.text = v;
  }
  if (j < n && in[j] == comma) {
    s.raw = std::string_view(in.data() + start, j - start);
    s.last = false;
    s.term = 0;
    pos = j + 1;
  } else if (j < n) {  // an LF
    bool crlf = j > crFrom && in[j - 1] == '\r';
    s.last = true;
    s.term = crlf ? 2 : 1;
    s.end = crlf ? j - 1 : j;
    s.raw = std::string_view(in.data() + start, s.end - start);
    pos = j + 1;
  } else {
    s.last = true;
    s.term = 0;
    s.end = n;
    s.raw = std::string_view(in.data() + start, n - start);
    pos = n;
  }
  return s;
}

template <class V>
std::string_view resolve(const V& v, const std::string& buf) {
  return v.inBuf ? std::string_view(buf).substr(v.bufAt, v.bufLen) : v.text;
}

}  // namespace

csvStep csvReader::step() {
  scanned s = scanField(in_, comma_, pos_, buf_);
  return csvStep{s.raw, resolve(s.val, buf_), s.last, s.end, s.term};
}

csvStep csvReader::field() {
  buf_.clear();
  return step();
}

csvReader::record csvReader::next() {
  fields_.clear();
  buf_.clear();
  pending_.clear();
  for (;;) {
    scanned s = scanField(in_, comma_, pos_, buf_);
    fields_.push_back(csvField{s.raw, s.val.text});
    // Values assembled in the buffer become views once it stops growing.
    if (s.val.inBuf) pending_.push_back(valueRef{{}, s.val.bufAt, s.val.bufLen, true, fields_.size() - 1});
    if (s.last) {
      for (const valueRef& v : pending_) fields_[v.field].val = resolve(v, buf_);
      return record{fields_, s.end, s.term};
    }
  }
}

// ---- writing --------------------------------------------------------------

void writeCSVField(std::string& out, std::string_view value, char delimiter) {
  bool quote = value.find_first_of(std::string{delimiter, '"', '\n', '\r'}) != std::string_view::npos;
  if (!quote) {
    out.append(value);
    return;
  }
  out.push_back('"');
  for (char c : value) {
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
}

std::string redelimit(std::string_view text, char from, char to, bool crlf) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  csvReader r(text, from);
  while (!r.done()) {
    csvStep f = r.field();
    writeCSVField(out, f.val, to);
    if (!f.last)
      out.push_back(to);
    else if (f.term != 0)
      out.append(crlf ? "\r\n" : "\n");
  }
  return out;
}

std::string rewriteCSV(std::string_view text, char from, char to, bool crlf) {
  if (hasUTF8BOM(text)) text.remove_prefix(3);
  if (to == 0) to = ',';
  if (from != to || crlf || text.find('\r') != std::string_view::npos) return redelimit(text, from, to, crlf);
  return std::string(text);
}

}  // namespace tavmo::officesave
