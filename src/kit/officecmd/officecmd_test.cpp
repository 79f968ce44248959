#include "kit/officecmd/officecmd.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavmo::officecmd {
namespace {

TEST(OfficeCmd, ParsesTheConverterStyleCommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string to;
    std::vector<std::string> inputs;
    bool pdfa = false;
    int delimiter = 0, codepage = 0;
  };
  const std::vector<Case> cases = {
      {{"--convert-to", "pdf", "a.docx"}, "pdf", {"a.docx"}},
      {{"-convert-to=pdf", "a.docx", "b.odt"}, "pdf", {"a.docx", "b.odt"}},
      {{"--headless", "--norestore", "-env:UserInstallation=x", "--convert-to=PDF", "a.docx"}, "pdf", {"a.docx"}},
      {{"--convert-to", "docx", "--convert-to", "odt", "a.doc"}, "odt", {"a.doc"}},
      {{"--outdir", ".", "--convert-to", "xlsx", "a.ods"}, "xlsx", {"a.ods"}},
      {{"--convert-to", "csv:Text - txt - csv (StarCalc):59,34,76,1", "a.xlsx"}, "csv", {"a.xlsx"}, false, 2, 65001},
      {{"--convert-to", "csv", "a.xlsx"}, "csv", {"a.xlsx"}, false, 0, 0},
      {{"--convert-to", "csv:x:9", "a.xlsx"}, "csv", {"a.xlsx"}, false, 1, 0},
      {{"--convert-to", R"(pdf:writer_pdf_Export:{"SelectPdfVersion":{"type":"long","value":"2"}})", "a.docx"},
       "pdf", {"a.docx"}, true},
      {{"--convert-to", "pdf:writer_pdf_Export:SelectPdfVersion=1", "a.docx"}, "pdf", {"a.docx"}, true},
      {{"--convert-to", R"(pdf:writer_pdf_Export:{"SelectPdfVersion":{"type":"long","value":"15"}})", "a.docx"},
       "pdf", {"a.docx"}, false},
  };
  for (const auto& c : cases) {
    auto cmd = Parse(c.args);
    ASSERT_TRUE(cmd) << c.args[0] << " " << c.args[1] << ": " << cmd.error().message();
    EXPECT_EQ(cmd->To, c.to) << c.args[1];
    EXPECT_EQ(cmd->Inputs, c.inputs) << c.args[1];
    EXPECT_EQ(cmd->PDFA, c.pdfa) << c.args[1];
    EXPECT_EQ(cmd->Delimiter, c.delimiter) << c.args[1];
    EXPECT_EQ(cmd->CodePage, c.codepage) << c.args[1];
  }
}

TEST(OfficeCmd, RefusesWhatItCannotDoWithItsSentence) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a.docx", "--convert-to"}, "office engine: --convert-to needs a format"},
      {{"--convert-to", "pdf", "--outdir"}, "office engine: --outdir needs a directory"},
      {{"--convert-to", "pdf", "--outdir", "out", "a.docx"},
       "office engine: results are written to the run directory; --outdir may only be \".\""},
      {{"--headless=yes", "--convert-to", "pdf", "a.docx"},
       "office engine: it converts documents through ONLYOFFICE and takes `--convert-to <format> <file>`; "
       "--headless=yes is not supported"},
      {{"--print-to-file", "a.docx"},
       "office engine: it converts documents through ONLYOFFICE and takes `--convert-to <format> <file>`; "
       "--print-to-file is not supported"},
      {{"--convert-to", "pdf", " "}, "office engine: an empty argument is not a file name"},
      {{"a.docx"}, "office engine: --convert-to <format> is required"},
      {{"--convert-to", "pdf"}, "office engine: name the file to convert"},
      {{"--convert-to", "abcdefghijk", "a.docx"}, "office engine: bad target format: abcdefghijk"},
      {{"--convert-to", "p.df", "a.docx"}, "office engine: bad target format: p.df"},
      {{"--convert-to", "abcdefghijklmnopqrstuvwxyz", "a.docx"},
       "office engine: bad target format: abcdefghijklmnopqrst…"},
  };
  for (const auto& c : cases) {
    auto cmd = Parse(c.args);
    ASSERT_FALSE(cmd) << c.want;
    EXPECT_EQ(cmd.error().message(), c.want);
  }
}

TEST(OfficeCmd, OutputNameSwapsTheLastExtension) {
  EXPECT_EQ(OutputName("report.docx", "pdf"), "report.pdf");
  EXPECT_EQ(OutputName("a.tar.gz", "zip"), "a.tar.zip");
  EXPECT_EQ(OutputName("README", "pdf"), "README.pdf");
  EXPECT_EQ(OutputName("dir.v1/README", "pdf"), "dir.v1/README.pdf");
}

}  // namespace
}  // namespace tavmo::officecmd
