// Conversion plans and text options: which pairs convert and how, the
// refusals with their codes, the ops of a request, and the delimiter
// guessed from a CSV input's first line.
#include "content/officeengine/plan.h"

#include <gtest/gtest.h>

#include "content/officeengine/protocol.h"
#include "content/officeengine/serve.h"

namespace tavmo::officeengine {
namespace {

TEST(Plan, PairsPlanOrAreRefusedWithTheirCode) {
  struct row {
    std::string from, to;
    std::string kind, mode;  // kind "" means refused
    int code;                // format code, or the failure code
    std::string extOrWhat;
  } rows[] = {
      {"docx", "pdf", "word", "pdf", 513, "pdf"},
      {"docx", "pdfa", "word", "pdf", 521, "pdf"},
      {"DOCX", "PNG", "word", "image", 1029, "png"},
      {"pptx", "jpg", "slide", "image", 1025, "jpg"},
      {"docx", "md", "word", "html", 92, "md"},
      {"odt", "epub", "word", "html", 72, "epub"},
      {"docx", "html", "word", "html", 70, "html"},
      {"xlsx", "csv", "cell", "", 260, "csv"},
      {"csv", "xlsx", "cell", "", 257, "xlsx"},
      {"docx", "xlsx", "word", "", 257, "xlsx"},  // across kinds: the converter decides
      {"key", "pptx", "slide", "", 129, "pptx"},
      {"xlsx", "html", "", "", -7, "to-html"},
      {"pptx", "md", "", "", -7, "to-md"},
      {"pdf", "docx", "", "", -7, "from-pdf"},
      {"docx", "doc", "", "", -7, "to-doc"},
      {"docx", "docx", "", "", -7, "same"},
      {"DocX", "docx", "", "", -7, "same"},
      {"docx", "abcdefghijk", "", "", -7, "type"},  // 11 characters
      {"abcdefghijk", "pdf", "", "", -7, "type"},
      {"doc.x", "pdf", "", "", -7, "type"},
      {"docx", "pd-f", "", "", -7, "type"},
      {"", "pdf", "", "", -7, "type"},
      {"docx", "", "", "", -7, "type"},
      {"docx", "PDF\xc4\xb0", "", "", -7, "type"},
      {"abcdefghij", "pdf", "", "", -7, "from-abcdefghij"},  // 10 is allowed
      {"docx", "XLSM", "word", "", 261, "xlsm"},
      {"docx", "ZIP", "", "", -7, "to-zip"},
  };
  for (const row& r : rows) {
    auto p = planFor(r.from, r.to);
    std::string label = r.from + "->" + r.to;
    if (!r.kind.empty()) {
      ASSERT_TRUE(p) << label << ": " << p.error().message();
      EXPECT_EQ(p->kind, r.kind) << label;
      EXPECT_EQ(p->mode, r.mode) << label;
      EXPECT_EQ(p->code, r.code) << label;
      EXPECT_EQ(p->ext, r.extOrWhat) << label;
      continue;
    }
    ASSERT_FALSE(p) << label;
    auto e = AsError(p.error());
    ASSERT_TRUE(e) << label;
    EXPECT_EQ(e->Code, r.code) << label;
    EXPECT_EQ(e->What, r.extOrWhat) << label;
    EXPECT_FALSE(e->Over) << label;
    EXPECT_FALSE(e->Err) << label;
    EXPECT_EQ(p.error().message(), "office engine: " + r.extOrWhat + " (-7)") << label;
  }
}

TEST(Plan, KindsAndEditorCodes) {
  EXPECT_EQ(KindOf("docx"), "word");
  EXPECT_EQ(KindOf("pages"), "word");
  EXPECT_EQ(KindOf("numbers"), "cell");
  EXPECT_EQ(KindOf("csv"), "cell");
  EXPECT_EQ(KindOf("key"), "slide");
  EXPECT_EQ(KindOf("pdf"), "");
  EXPECT_EQ(KindOf("DOCX"), "");  // lower case only
  EXPECT_EQ(editorCode("word"), 8193);
  EXPECT_EQ(editorCode("cell"), 8194);
  EXPECT_EQ(editorCode("slide"), 8195);
  EXPECT_EQ(editorCode(""), 0);
}

Request req(std::string op, std::string from, std::string to = "") {
  Request r;
  r.ID = 1;
  r.Op = std::move(op);
  r.From = std::move(from);
  r.To = std::move(to);
  return r;
}

TEST(Plan, RequestOpsChooseThePlan) {
  auto thumb = requestPlan(req("thumbnail", "DOCX", "ignored"));
  ASSERT_TRUE(thumb) << thumb.error().message();
  EXPECT_EQ(thumb->kind, "word");
  EXPECT_EQ(thumb->mode, "image");
  EXPECT_EQ(thumb->code, 1029);
  EXPECT_EQ(thumb->ext, "png");

  auto pdfThumb = requestPlan(req("thumbnail", "PDF"));
  ASSERT_FALSE(pdfThumb);
  EXPECT_EQ(pdfThumb.error().message(), "office engine: from-pdf (-7)");
  auto oddThumb = requestPlan(req("thumbnail", "do.cx"));
  ASSERT_FALSE(oddThumb);
  EXPECT_EQ(AsError(oddThumb.error())->What, "from-do.cx");

  auto conv = requestPlan(req("convert", "docx", "pdf"));
  ASSERT_TRUE(conv);
  EXPECT_EQ(conv->code, 513);

  auto print = requestPlan(req("print", "docx"));
  ASSERT_FALSE(print);
  auto e = AsError(print.error());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, -1);
  EXPECT_EQ(e->What, "op");
  EXPECT_EQ(print.error().message(), "office engine: op (-1): unknown op \"print\"");
  auto quoted = requestPlan(req("a\"b\n", "docx"));
  ASSERT_FALSE(quoted);
  EXPECT_EQ(AsError(quoted.error())->Err->message(), "unknown op \"a\\\"b\\n\"");
}

TEST(Plan, SniffDelimiterCountsTheFirstLineOutsideQuotes) {
  struct row {
    std::string head;
    int want;
  } rows[] = {
      {"a;b;c,d", 2},
      {"a,b;c", 2},  // a tie goes to the semicolon
      {"\"x;y\",z", 4},
      {"a\tb\tc;d", 1},
      {"a:b:c", 3},
      {"a,b\nc;d;e;f", 4},  // only the first line counts
      {"a,b\rc;d;e;f", 4},
      {"\"a;b\nc;d\";e,f,g", 4},  // a quoted line feed does not end the line
      {"\"never closed;;;\n;;;", 0},
      {"", 0},
      {"plain words", 0},
  };
  for (const row& r : rows) EXPECT_EQ(sniffDelimiter(r.head), r.want) << r.head;
}

TEST(Plan, TextOptionsForCsvAndPlainText) {
  struct row {
    std::string ext;
    int requested;
    std::optional<std::string> head;
    std::optional<int> delimiter;  // none: no text options
  } rows[] = {
      {"csv", 0, "a;b", 2},
      {"csv", 0, "a b", 4},       // nothing found: comma
      {"csv", 0, std::nullopt, 4},  // no head: comma
      {"csv", 5, "a;b", 5},
      {"csv", 1, "a;b", 1},
      {"csv", 6, "a;b", 2},  // out of range: guessed
      {"csv", -1, "a:b", 3},
      {"txt", 2, "a;b", 0},
      {"CSV", 0, "a;b", std::nullopt},  // exactly as passed
      {"docx", 0, "a;b", std::nullopt},
      {"csvx", 0, "a;b", std::nullopt},
  };
  for (const row& r : rows) {
    std::optional<std::string_view> head;
    if (r.head) head = *r.head;
    auto t = textFor(r.ext, r.requested, head);
    ASSERT_EQ(t.has_value(), r.delimiter.has_value()) << r.ext << " " << r.requested;
    if (!t) continue;
    EXPECT_EQ(t->codepage, 46);
    EXPECT_EQ(t->delimiter, *r.delimiter) << r.ext << " " << r.requested;
  }
  // The source's options first, then the target's.
  auto fromCsv = firstText(textFor("xlsx", 0, "a;b"), textFor("csv", 0, std::nullopt));
  ASSERT_TRUE(fromCsv);
  EXPECT_EQ(fromCsv->delimiter, 4);
  auto both = firstText(textFor("csv", 0, "a;b"), textFor("csv", 0, std::nullopt));
  EXPECT_EQ(both->delimiter, 2);
  EXPECT_FALSE(firstText(std::nullopt, std::nullopt));
}

}  // namespace
}  // namespace tavmo::officeengine
