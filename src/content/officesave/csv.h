// CSV sniffing, reading and plain rewriting: the lowest layer of saving a
// spreadsheet editor's CSV back in the stored file's own form. SniffCSV
// tells a file's dialect from its first bytes; csvReader reads records
// keeping each field's raw bytes beside its value; rewriteCSV writes a text
// again with another delimiter and line end. Nothing here fails: any bytes
// read as some CSV.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::officesave {

// The delimiter candidates in tie-break order.
inline constexpr std::string_view kCSVDelimiters = ",;\t|";

struct CSVDialect {
  char Delimiter = ',';
  bool BOM = false;   // EF BB BF, or the UTF-16 mark
  bool CRLF = false;  // the first line ends with CR LF
  bool UTF8 = true;   // valid UTF-8 (false for UTF-16 and code pages)
  std::string Encoding;  // "" for UTF-8, "utf-16le"/"utf-16be", or a page's label
  bool operator==(const CSVDialect&) const = default;
};

// The form of a dialect handed to app editors: the delimiter as a
// one-character text and "utf-8" for UTF-8 text.
struct TextDialect {
  std::string delimiter;
  bool bom = false;
  bool crlf = false;
  std::string encoding;
};
TextDialect textDialectOf(const CSVDialect& d);

// The dialect of a CSV file's first bytes (callers pass up to 64 KiB, or a
// whole file).
CSVDialect SniffCSV(std::string_view data);

// For each candidate byte, its count on each of the first 50 lines (quotes
// toggle a quoted state in which nothing counts; a last line without an
// LF counts only when no line was closed).
std::vector<std::vector<size_t>> csvLineCounts(std::string_view text, std::string_view candidates);
// The delimiter the first lines suggest; `preferred` (0 for none) wins ties.
char sniffComma(std::string_view text, char preferred);
bool firstLineCRLF(std::string_view text);
// text without an incomplete UTF-8 sequence at its end.
std::string_view trimPartialRune(std::string_view text);

struct csvField {
  std::string_view raw;  // as written, up to the delimiter or line end
  std::string_view val;  // the value
};

struct csvStep {
  std::string_view raw, val;
  bool last = false;  // the field ends its record
  size_t end = 0;     // for a last field: where the line end begins
  int term = 0;       // its length: 2 CR LF, 1 LF, 0 end of text
};

// A cursor over one CSV text (not copied). Values are views into the text
// or into the reader's buffer, valid until the next read.
class csvReader {
 public:
  csvReader(std::string_view in, char comma) : in_(in), comma_(comma) {}

  // One field from pos.
  csvStep step();
  // The same, with the buffer reset first.
  csvStep field();
  // The next record: its fields, and the end and term of its last field.
  struct record {
    const std::vector<csvField>& fields;
    size_t end;
    int term;
  };
  record next();

  size_t pos() const { return pos_; }
  bool done() const { return pos_ >= in_.size(); }
  // Reads on from p (a record's start, to read it again).
  void seek(size_t p) { pos_ = p; }

  // A field's value while its record is read: a view into the text, or a
  // range of the buffer (made a view once the buffer no longer grows).
  struct valueRef {
    std::string_view text;
    size_t bufAt = 0, bufLen = 0;
    bool inBuf = false;
    size_t field = 0;  // its place in the record
  };

 private:
  std::string_view in_;
  char comma_;
  size_t pos_ = 0;
  std::vector<csvField> fields_;
  // Values that differ from their raw bytes are assembled here.
  std::string buf_;
  std::vector<valueRef> pending_;
};

// Appends one field value, between quotes (inner quotes doubled) only when
// it holds the delimiter, a quote, an LF or a CR.
void writeCSVField(std::string& out, std::string_view value, char delimiter);

// The same records with another delimiter and one kind of line end.
std::string redelimit(std::string_view text, char from, char to, bool crlf);
// The plain rewrite of a saved text into delimiter `to` (0 is ",") and the
// line end: a text that already has them and no CR comes back as it is.
std::string rewriteCSV(std::string_view text, char from, char to, bool crlf);

}  // namespace tavmo::officesave
