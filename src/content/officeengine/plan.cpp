#include "content/officeengine/plan.h"

#include <array>
#include <cstddef>

#include "base/strings.h"
#include "content/officeengine/protocol.h"

namespace tavmo::officeengine {

namespace {

struct kindRow {
  std::string_view ext, kind;
};

constexpr std::array<kindRow, 54> kKinds{{
    {"doc", "word"},   {"docx", "word"},  {"docm", "word"},  {"dot", "word"},     {"dotx", "word"},   {"dotm", "word"},
    {"odt", "word"},   {"ott", "word"},   {"fodt", "word"},  {"rtf", "word"},     {"txt", "word"},    {"htm", "word"},
    {"html", "word"},  {"mht", "word"},   {"mhtml", "word"}, {"xml", "word"},     {"epub", "word"},   {"fb2", "word"},
    {"wps", "word"},   {"wpt", "word"},   {"stw", "word"},   {"sxw", "word"},     {"pages", "word"},  {"xls", "cell"},
    {"xlsx", "cell"},  {"xlsm", "cell"},  {"xlsb", "cell"},  {"xlt", "cell"},     {"xltx", "cell"},   {"xltm", "cell"},
    {"ods", "cell"},   {"ots", "cell"},   {"fods", "cell"},  {"csv", "cell"},     {"et", "cell"},     {"ett", "cell"},
    {"sxc", "cell"},   {"numbers", "cell"}, {"ppt", "slide"}, {"pptx", "slide"},  {"pptm", "slide"},  {"pps", "slide"},
    {"ppsx", "slide"}, {"ppsm", "slide"}, {"pot", "slide"},  {"potx", "slide"},   {"potm", "slide"},  {"odp", "slide"},
    {"otp", "slide"},  {"fodp", "slide"}, {"dps", "slide"},  {"dpt", "slide"},    {"sxi", "slide"},   {"key", "slide"},
}};

// The targets: extension, converter code, layout mode, result extension.
struct formatRow {
  std::string_view ext;
  int code;
  std::string_view mode, result;
};

constexpr std::array<formatRow, 31> kFormatCodes{{
    {"docx", 65, "", "docx"},     {"odt", 67, "", "odt"},       {"rtf", 68, "", "rtf"},
    {"txt", 69, "", "txt"},       {"html", 70, "html", "html"}, {"epub", 72, "html", "epub"},
    {"docm", 75, "", "docm"},     {"dotx", 76, "", "dotx"},     {"dotm", 77, "", "dotm"},
    {"ott", 79, "", "ott"},       {"md", 92, "html", "md"},     {"pptx", 129, "", "pptx"},
    {"odp", 131, "", "odp"},      {"ppsx", 132, "", "ppsx"},    {"pptm", 133, "", "pptm"},
    {"ppsm", 134, "", "ppsm"},    {"potx", 135, "", "potx"},    {"potm", 136, "", "potm"},
    {"otp", 138, "", "otp"},      {"xlsx", 257, "", "xlsx"},    {"ods", 259, "", "ods"},
    {"csv", 260, "", "csv"},      {"xlsm", 261, "", "xlsm"},    {"xltx", 262, "", "xltx"},
    {"xltm", 263, "", "xltm"},    {"xlsb", 264, "", "xlsb"},    {"ots", 266, "", "ots"},
    {"pdf", 513, "pdf", "pdf"},   {"pdfa", 521, "pdf", "pdf"},  {"jpg", 1025, "image", "jpg"},
    {"png", 1029, "image", "png"},
}};

// Every row filled: a short initializer list would leave empty rows.
template <class Rows>
constexpr bool allFilled(const Rows& rows) {
  for (const auto& r : rows)
    if (r.ext.empty()) return false;
  return true;
}
static_assert(allFilled(kKinds) && allFilled(kFormatCodes));

bool wordOnlyTarget(std::string_view ext) { return ext == "html" || ext == "epub" || ext == "md"; }

const formatRow* formatOf(std::string_view ext) {
  for (const formatRow& r : kFormatCodes)
    if (r.ext == ext) return &r;
  return nullptr;
}

}  // namespace

std::string_view KindOf(std::string_view ext) {
  for (const kindRow& r : kKinds)
    if (r.ext == ext) return r.kind;
  return {};
}

int editorCode(std::string_view kind) {
  if (kind == "word") return 8193;
  if (kind == "cell") return 8194;
  if (kind == "slide") return 8195;
  return 0;
}

bool matchExtPattern(std::string_view ext) {
  if (ext.empty() || ext.size() > 10) return false;
  for (char c : ext)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

base::Result<plan> planFor(std::string_view from, std::string_view to) {
  std::string src = base::ToLower(from), dst = base::ToLower(to);
  if (!matchExtPattern(src) || !matchExtPattern(dst)) return base::Fail(Failure(-7, "type"));
  const formatRow* f = formatOf(dst);
  std::string_view kind = KindOf(src);
  if (f == nullptr) return base::Fail(Failure(-7, "to-" + dst));
  if (kind.empty()) return base::Fail(Failure(-7, "from-" + src));
  if (src == dst) return base::Fail(Failure(-7, "same"));
  if (wordOnlyTarget(dst) && kind != "word") return base::Fail(Failure(-7, "to-" + dst));
  return plan{std::string(kind), std::string(f->mode), f->code, std::string(f->result)};
}

std::optional<textOptions> textFor(std::string_view ext, int requested, std::optional<std::string_view> head) {
  if (ext == "txt") return textOptions{46, 0};
  if (ext != "csv") return std::nullopt;
  int d = 0;
  if (requested >= 1 && requested <= 5) {
    d = requested;
  } else if (head) {
    d = sniffDelimiter(*head);
  }
  return textOptions{46, d == 0 ? 4 : d};
}

std::optional<textOptions> firstText(const std::optional<textOptions>& a, const std::optional<textOptions>& b) {
  return a ? a : b;
}

int sniffDelimiter(std::string_view head) {
  std::array<size_t, 256> counts{};
  bool quoted = false;
  for (char ch : head) {
    if (ch == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (ch == '\n' || ch == '\r') break;
    counts[static_cast<unsigned char>(ch)]++;
  }
  struct candidate {
    char ch;
    int code;
  };
  constexpr std::array<candidate, 4> kCandidates{{{';', 2}, {',', 4}, {'\t', 1}, {':', 3}}};
  int best = 0;
  size_t bestCount = 0;
  for (const candidate& c : kCandidates) {
    size_t n = counts[static_cast<unsigned char>(c.ch)];
    if (n > bestCount) {
      best = c.code;
      bestCount = n;
    }
  }
  return best;
}

}  // namespace tavmo::officeengine
