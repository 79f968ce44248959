#include "content/officesave/save.h"

#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <stdexcept>

#include "base/strings.h"
#include "content/officesave/canon.h"
#include "content/officesave/encodings.h"
#include "content/officesave/lineup.h"

namespace tavmo::officesave {

namespace {

// A broken invariant inside keeping: raised by the checked accesses below
// with the stack where it happened, caught by keepOr, which falls back to
// the plain rewrite.
class keepFault : public std::runtime_error {
 public:
  explicit keepFault(const std::string& what) : std::runtime_error(what) {
    void* frames[32];
    int n = ::backtrace(frames, 32);
    if (char** names = ::backtrace_symbols(frames, n)) {
      for (int i = 0; i < n; ++i) stack_ += std::string(names[i]) + "\n";
      std::free(names);
    }
  }
  const std::string& stack() const { return stack_; }

 private:
  std::string stack_;
};

template <class V>
decltype(auto) checked(V& v, size_t i) {
  if (i >= v.size()) throw keepFault("officesave: index " + std::to_string(i) + " past " + std::to_string(v.size()));
  return v[i];
}

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
std::string_view withoutMark(std::string_view s) { return startsWith(s, "\xEF\xBB\xBF") ? s.substr(3) : s; }

bool parseNumber(std::string_view s, double& out) {
  if (s.empty()) return false;
  std::string z(s);
  char* end = nullptr;
  out = std::strtod(z.c_str(), &end);
  return end == z.c_str() + z.size();
}

// The stored file prepared for a save.
struct fileForm {
  CSVDialect dialect;
  const codePage* page = nullptr;
  // Working form, without a mark: a view of the stored bytes, or of
  // `decoded` for UTF-16.
  std::optional<std::string_view> text;
  std::string reason;
  std::string_view headText;
  std::string_view pageBytes;  // for a code page: the stored bytes, for alike pages
  std::string decoded;
  fileForm() = default;
  fileForm(const fileForm&) = delete;  // text may be a view of decoded
  fileForm& operator=(const fileForm&) = delete;
  bool utf16() const { return dialect.Encoding == "utf-16le" || dialect.Encoding == "utf-16be"; }
};

void fileOf(const CSVOriginal& o, fileForm& f) {
  f.reason = o.reason;
  f.dialect = SniffCSV(*o.head);
  if (f.dialect.Encoding.empty() && o.whole) {
    CSVDialect w = SniffCSV(*o.whole);
    if (!w.Encoding.empty() && w.Encoding != "utf-16le" && w.Encoding != "utf-16be") {
      f.dialect.Encoding = w.Encoding;
      f.dialect.UTF8 = false;
    }
  }
  if (f.dialect.Encoding.empty()) {
    f.headText = withoutMark(*o.head);
    if (o.whole) f.text = withoutMark(*o.whole);
  } else if (!f.utf16()) {
    f.page = pageOf(f.dialect.Encoding);
    std::string_view src = o.whole ? std::string_view(*o.whole) : std::string_view(*o.head);
    f.pageBytes = withoutMark(src);
    f.headText = f.pageBytes;
    if (o.whole) f.text = f.pageBytes;
  } else {
    bool be = f.dialect.Encoding == "utf-16be";
    std::string_view src = o.whole ? std::string_view(*o.whole) : std::string_view(*o.head);
    if (f.dialect.BOM) src.remove_prefix(std::min<size_t>(2, src.size()));
    std::string_view even = src.substr(0, src.size() & ~size_t{1});
    f.decoded = decodeUTF16(even, be);
    f.headText = f.decoded;
    if (o.whole) {
      if (src.size() % 2 == 0 && encodeUTF16(f.decoded, be) == src)
        f.text = std::string_view(f.decoded);
      else
        f.reason = "not_text";
    }
  }
}

// The decimal-comma rule of one save.
struct csvCommas {
  std::vector<bool> cols;
  std::set<double> used, moved;

  // The comma spelling of a saved value for a column, and its number.
  bool spell(size_t col, std::string_view value, std::string& out, double& num) const {
    if (col >= cols.size() || !cols[col]) return false;
    std::string s;
    if (!appendCSVCommaDecimal(s, value) || !parseNumber(value, num) || moved.contains(num)) return false;
    out = std::move(s);
    return true;
  }
};

bool csvCommaSame(const csvCommas& rule, size_t col, std::string_view outVal, std::string_view saveVal) {
  std::string spelled;
  double num;
  if (!rule.spell(col, saveVal, spelled, num) || spelled != outVal) return false;
  std::string point(outVal);
  if (auto c = point.find(','); c != std::string::npos) point[c] = '.';
  double back;
  return parseNumber(point, back) && back == num;
}

std::optional<csvCommas> csvDecimalCommas(const csvPairs& lu, csvSide& stored, csvSide& save, char fileComma) {
  if (fileComma == ',' || stored.text().find(',') == std::string_view::npos) return std::nullopt;
  std::vector<int8_t> marks = stored.marks();
  size_t open = static_cast<size_t>(std::count(marks.begin(), marks.end(), int8_t{1}));
  if (open == 0) return std::nullopt;
  csvCommas rule;
  rule.cols.assign(marks.size(), false);
  bool any = false;
  for (size_t i = 0; i < lu.pairs.size() && open > 0; ++i) {
    int32_t p = lu.pairs[i];
    if (p < 0) continue;
    const auto& sf = stored.fields(static_cast<size_t>(p));
    std::vector<csvField> a(sf.begin(), sf.end());
    const auto& b = save.fields(i);
    for (size_t col = 0; col < std::min({a.size(), b.size(), marks.size()}); ++col) {
      if (marks[col] != 1 || a[col].val != b[col].val || !csvCommaNumber(b[col].val)) continue;
      rule.cols[col] = true;
      marks[col] = 0;
      --open;
      any = true;
    }
  }
  if (!any) return std::nullopt;
  return rule;
}

std::set<double> csvMovedNumbers(std::string_view fileText, char comma, const std::set<double>& used) {
  std::set<double> moved;
  csvReader r(fileText, comma);
  while (!r.done()) {
    csvStep f = r.field();
    std::string_view v = f.val;
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    if (v.empty() || v.size() > 64) continue;
    char c = v[0];
    if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) continue;
    double num;
    if (parseNumber(v, num) && used.contains(num)) moved.insert(num);
  }
  return moved;
}

// The output being written.
class csvOut {
 public:
  csvOut(std::string_view eol, char comma, csvCommas* dec, size_t reserve) : eol_(eol), comma_(comma), dec_(dec) {
    buf.reserve(reserve);
  }

  void begin() {
    if (n > 0) end();
    ++n;
    at = buf.size();
    owed_ = false;
  }
  void end() { buf.append(owed_ ? term_ : eol_); }
  // The line end the last record still owes.
  void finish() { end(); }

  void own(csvSide& stored, size_t r) {
    begin();
    const csvRec& rec = checked(stored.recs(), r);
    buf.append(stored.text().substr(rec.start, rec.end - rec.start));
    term_ = stored.text().substr(rec.end, rec.term);
    owed_ = rec.term > 0;
  }

  int64_t changed(csvSide& stored, size_t r, const std::vector<csvField>& rf, const std::vector<csvField>& sf,
                  bool dropTabs) {
    begin();
    size_t k = lastValue(sf);
    size_t cols = std::max(k, rf.size());
    int64_t restored = 0;
    for (size_t col = 0; col < cols; ++col) {
      if (col) buf.push_back(comma_);
      std::string_view sv = col < sf.size() ? sf[col].val : std::string_view{};
      if (col < rf.size() && csvSame(rf[col].val, sv, dropTabs)) {
        buf.append(rf[col].raw);
        if (rf[col].val != sv) ++restored;
      } else {
        theirs(col, sv);
      }
    }
    const csvRec& rec = checked(stored.recs(), r);
    term_ = stored.text().substr(rec.end, rec.term);
    owed_ = rec.term > 0;
    return restored;
  }

  void fresh(const std::vector<csvField>& sf, size_t width) {
    begin();
    size_t k = lastValue(sf);
    if (k == 0) return;
    size_t count = std::max(k, std::min(sf.size(), width));
    for (size_t col = 0; col < count; ++col) {
      if (col) buf.push_back(comma_);
      theirs(col, col < sf.size() ? sf[col].val : std::string_view{});
    }
  }

  std::string buf;
  int64_t n = 0, commas = 0;
  size_t at = 0;

 private:
  // The number of fields up to the last non-empty value.
  static size_t lastValue(const std::vector<csvField>& f) {
    size_t k = f.size();
    while (k > 0 && f[k - 1].val.empty()) --k;
    return k;
  }
  void theirs(size_t col, std::string_view value) {
    std::string spelled;
    double num;
    if (dec_ != nullptr && dec_->spell(col, value, spelled, num)) {
      writeCSVField(buf, spelled, comma_);
      ++commas;
      dec_->used.insert(num);
      return;
    }
    writeCSVField(buf, value, comma_);
  }

  std::string_view eol_;
  char comma_;
  csvCommas* dec_;
  std::string_view term_;
  bool owed_ = false;
};

bool anyValue(const std::vector<csvField>& f) {
  return std::any_of(f.begin(), f.end(), [](const csvField& x) { return !x.val.empty(); });
}

bool csvKeepCheck(std::string_view output, std::string_view save, char fileComma, char saveComma, size_t skip,
                  size_t trailing, const csvCommas* rule, bool dropTabs) {
  csvReader out(output, fileComma), in(save, saveComma);
  for (size_t s = 0; s < skip; ++s) {
    if (out.done()) return false;
    out.next();
  }
  while (!in.done()) {
    if (out.done()) return false;
    const auto& sf = in.next().fields;
    const auto& of = out.next().fields;
    for (size_t col = 0; col < std::max(sf.size(), of.size()); ++col) {
      std::string_view o = col < of.size() ? of[col].val : std::string_view{};
      std::string_view s = col < sf.size() ? sf[col].val : std::string_view{};
      if (csvSame(o, s, dropTabs)) continue;
      if (rule != nullptr && csvCommaSame(*rule, col, o, s)) continue;
      return false;
    }
  }
  for (size_t t = 0; t < trailing; ++t) {  // csvSkipRecord
    if (out.done() || anyValue(out.next().fields)) return false;
  }
  return out.done();
}

struct kept {
  bool applied = false;
  std::string bytes;
  CSVKept info;
};

kept notKept(std::string why) {
  kept k;
  k.info.Why = std::move(why);
  return k;
}

kept keepCSVAs(std::string_view fileText, std::string_view save, char fileComma, bool fileCRLF, char saveComma,
               bool codePageFile) {
  if (fileComma == 0) fileComma = ',';
  if (saveComma == 0) saveComma = ',';
  const bool drop = fileComma != '\t';
  if (fileText.size() > kCSVKeepLimit || save.size() > kCSVKeepLimit) return notKept("too_large");
  if (!codePageFile && !base::ValidUTF8(fileText)) return notKept("not_utf8");
  csvSide stored(fileText, fileComma, true), saved(save, saveComma, false);
  if (auto why = stored.index(drop); !why.empty()) return notKept(why);
  if (stored.recs().empty()) return notKept("empty");
  if (auto why = saved.index(drop); !why.empty()) return notKept(why);
  const bool sep = csvSepLine(stored, saved, drop);
  const size_t first = sep ? 1 : 0;
  csvPairs lu = csvLineUp(stored, saved, first, drop);
  std::optional<csvCommas> rule = csvDecimalCommas(lu, stored, saved, fileComma);

  const size_t nst = stored.recs().size(), nsv = saved.recs().size();
  size_t trailing = 0;
  CSVKept info;
  auto write = [&]() -> std::string {
    csvOut out(fileCRLF ? "\r\n" : "\n", fileComma, rule ? &*rule : nullptr,
               fileText.size() + 3 + save.size() / 8);
    info = CSVKept{};
    trailing = 0;
    if (sep) out.own(stored, 0);
    int64_t paired = 0, highest = -1;
    for (size_t i = 0; i < nsv; ++i) {
      int32_t p = checked(lu.pairs, i);
      const auto& sf = saved.fields(i);
      if (p < 0) {
        ++info.New;
        out.fresh(sf, stored.widest());
        continue;
      }
      ++paired;
      highest = std::max<int64_t>(highest, p);
      const auto& rf = stored.fields(static_cast<size_t>(p));
      if (csvSameRecord(rf, sf, drop)) {
        ++info.Unchanged;
        out.own(stored, static_cast<size_t>(p));
      } else {
        std::vector<csvField> stf(rf.begin(), rf.end());
        info.Restored += out.changed(stored, static_cast<size_t>(p), stf, sf, drop);
      }
    }
    info.Deleted = static_cast<int64_t>(nst) - static_cast<int64_t>(first) - paired;
    if (nsv == 0 || checked(lu.pairs, nsv - 1) >= 0) {
      size_t from = highest >= 0 ? static_cast<size_t>(highest) + 1 : first;
      for (size_t p = from; p < nst; ++p) {
        if (checked(lu.taken, p) || !stored.recs()[p].empty) continue;
        out.own(stored, p);
        --info.Deleted;
        ++trailing;
      }
    }
    info.Records = out.n;
    info.Commas = out.commas;
    if (out.n > 0 && (stored.recs().back().term > 0 || out.buf.size() == out.at)) out.finish();
    return std::move(out.buf);
  };
  std::string output = write();
  if (rule && !rule->used.empty()) {
    rule->moved = csvMovedNumbers(fileText, fileComma, rule->used);
    if (!rule->moved.empty()) {
      rule->used.clear();
      output = write();
    }
  }
  if (startsWith(output, "\xEF\xBB\xBF") ||
      !csvKeepCheck(output, save, fileComma, saveComma, first, trailing, rule ? &*rule : nullptr, drop))
    return notKept("check_failed");
  kept k;
  k.applied = true;
  k.bytes = std::move(output);
  k.info = info;
  k.info.Applied = true;
  return k;
}

template <class Keep, class Fallback>
kept keepOr(Keep keep, Fallback fallback) {
  kept k;
  try {
    k = keep();
    if (k.applied) return k;
  } catch (const keepFault& e) {
    k = notKept("panic");
    k.info.Panic = std::string(e.what()) + "\n" + e.stack();
  } catch (const std::out_of_range& e) {
    k = notKept("panic");
    k.info.Panic = std::string(e.what()) + "\n";
  }
  kept out;
  out.bytes = fallback();
  out.info.Why = k.info.Why;
  out.info.Panic = k.info.Panic;
  return out;
}

std::string encode(const fileForm& f, std::string body) {
  if (f.utf16()) {
    bool be = f.dialect.Encoding == "utf-16be";
    std::string out = f.dialect.BOM ? std::string(be ? "\xFE\xFF" : "\xFF\xFE") : std::string();
    out += encodeUTF16(body, be);
    return out;
  }
  if (f.dialect.BOM) body.insert(0, "\xEF\xBB\xBF");
  return body;
}

CSVDialect savedDialect(const savedText& s, char comma) {
  CSVDialect d;
  d.Delimiter = comma;
  d.BOM = s.bom;
  d.CRLF = s.crlf;
  d.UTF8 = s.label == "utf-8";
  d.Encoding = d.UTF8 ? "" : s.label;
  return d;
}

}  // namespace

CSVOriginal ReadOriginal(base::Reader& r, int64_t recordedSize) {
  CSVOriginal o;
  auto readUpTo = [&](std::string& into, size_t limit) -> base::Status {
    char buf[64 << 10];
    while (into.size() < limit) {
      auto n = r.Read(buf, std::min(sizeof buf, limit - into.size()));
      if (!n) return base::Fail(n.error());
      if (*n == 0) break;
      into.append(buf, *n);
    }
    return base::Ok();
  };
  std::string data;
  if (auto st = readUpTo(data, kCSVHead); !st) {
    o.reason = "unreadable";
    o.err = st.error();
    return o;
  }
  o.head = data;
  if (recordedSize > static_cast<int64_t>(kCSVKeepLimit)) {
    o.reason = "too_large";
    return o;
  }
  if (data.size() == kCSVHead) {
    data.reserve(static_cast<size_t>(std::max<int64_t>(recordedSize, 0)) + 512);
    if (auto st = readUpTo(data, kCSVKeepLimit + 1); !st) {
      o.reason = "unreadable";
      o.err = st.error();
      return o;
    }
  }
  if (data.size() > kCSVKeepLimit) {
    o.reason = "too_large";
    return o;
  }
  o.head = data.substr(0, kCSVHead);
  o.whole = std::move(data);
  return o;
}

CSVOriginal ReadOriginalFrom(std::unique_ptr<base::ReadCloser> r, std::optional<base::Error> openErr,
                             int64_t recordedSize) {
  if (openErr || r == nullptr) {
    CSVOriginal o;
    o.reason = "unreadable";
    o.err = openErr ? *openErr : base::Error("officesave: no reader for the stored file");
    return o;
  }
  CSVOriginal o = ReadOriginal(*r, recordedSize);
  (void)r->Close();
  return o;
}

base::Result<CSVSaved> SaveCSV(const CSVOriginal& stored, std::string_view save, const Declared* declared) {
  if ((save.size() >= 4 && save.substr(0, 4) == std::string_view("PK\x03\x04", 4)) ||
      (save.size() >= 8 && save.substr(0, 8) == "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1")) {
    Refusal r;
    r.Why = "package";
    return base::Fail(r.error());
  }
  if (save.size() > kCSVSaveBound) return base::Fail("officesave: a save over the size bound");
  const char declaredComma = declared != nullptr ? declared->Delimiter : 0;
  CSVSaved out;

  if (!stored.head) {
    auto s = readSaved(save, "", declared);
    if (!s) return base::Fail(s.error());
    auto comma = savedComma(s->text(), ',', nullptr, declaredComma, true);
    if (!comma) return base::Fail(comma.error());
    out.bytes.assign(save);
    out.result.Kept.Why = "unreadable";
    out.result.Saved = savedDialect(*s, *comma);
    out.result.File = out.result.Saved;
    return out;
  }

  fileForm f;
  fileOf(stored, f);
  auto s = readSaved(save, f.dialect.Encoding, declared);
  if (!s) return base::Fail(s.error());
  // The save in the file's working form: the decoded save itself, or its
  // bytes in the file's code page.
  std::string_view working;
  std::string encoded;
  std::string label = f.dialect.Encoding;
  if (f.page == nullptr) {
    working = s->text();
  } else {
    bool done = false;
    for (const codePage* p : alikePages(f.pageBytes, *f.page)) {
      auto e = encodePage(s->text(), *p);
      if (!e.ok) continue;
      encoded = std::move(e.bytes);
      working = encoded;
      label = std::string(pageLabel(*p));
      done = true;
      break;
    }
    if (!done) {
      Refusal r;
      r.Why = "unencodable";
      r.Encoding = f.dialect.Encoding;
      r.Char = encodePage(s->text(), *f.page).failed;
      return base::Fail(r.error());
    }
  }
  const bool drop = f.dialect.Delimiter != '\t';
  auto comma = savedComma(working, f.dialect.Delimiter, &f.headText, declaredComma, drop);
  if (!comma) return base::Fail(comma.error());

  out.result.File = f.dialect;
  out.result.File.Encoding = label;
  out.result.Saved = savedDialect(*s, *comma);

  // The plain rewrite is made only when the records are not kept.
  auto plain = [&] { return rewriteCSV(working, *comma, f.dialect.Delimiter, f.dialect.CRLF); };
  std::string body;
  if (f.text) {
    kept k = keepOr(
        [&] {
          return keepCSVAs(*f.text, working, f.dialect.Delimiter, f.dialect.CRLF, *comma, f.page != nullptr);
        },
        plain);
    body = std::move(k.bytes);
    out.result.Kept = std::move(k.info);
  } else {
    body = plain();
    out.result.Kept.Why = f.reason;
  }
  out.bytes = encode(f, std::move(body));
  return out;
}

size_t SaveCSVNeed(const CSVOriginal& stored, std::string_view save) {
  size_t whole = stored.whole ? stored.whole->size() : 0;
  auto lines = [](std::string_view s) { return static_cast<size_t>(std::count(s.begin(), s.end(), '\n')) + 1; };
  size_t storedRecs = stored.whole ? lines(*stored.whole) : 0, saveRecs = lines(save);
  // The file's working text and alike bytes, the decoded save, its working
  // form and plain rewrite, the output (stored bytes plus an eighth of the
  // save) and the encoded copy; per stored record its entry, group slots,
  // members and key map node, per save record its entry and pair.
  return 3 * whole + 4 * save.size() + whole + save.size() / 8 + storedRecs * 112 + saveRecs * 40 + (1 << 20);
}

}  // namespace tavmo::officesave
