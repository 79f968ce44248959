#include "lib/ftp/command.h"

#include <gtest/gtest.h>

#include <string>

namespace tavmo::ftp {
namespace {

TEST(FTPCommand, LinesAreCutAtTheirEndsCappedAndFreedOfTelnetSequences) {
  LineReader r;
  std::string line;
  EXPECT_EQ(r.Next(line), LineReader::kNeedMore);
  r.Feed("USER bob\r\nPA");
  ASSERT_EQ(r.Next(line), LineReader::kLine);
  EXPECT_EQ(line, "USER bob");
  EXPECT_EQ(r.Next(line), LineReader::kNeedMore);
  r.Feed("SS x\nNOOP\r\n");
  ASSERT_EQ(r.Next(line), LineReader::kLine);
  EXPECT_EQ(line, "PASS x") << "a bare line feed ends a line too";
  ASSERT_EQ(r.Next(line), LineReader::kLine);
  EXPECT_EQ(line, "NOOP");

  // Interrupt process and data mark before ABOR, and IAC IAC as one byte.
  r.Feed("\xff\xf4\xff\xf2" "ABOR\r\nSTOR a\xff\xff" "b\r\n\xff\xfb\x01NOOP\r\n");
  ASSERT_EQ(r.Next(line), LineReader::kLine);
  EXPECT_EQ(line, "ABOR");
  ASSERT_EQ(r.Next(line), LineReader::kLine);
  EXPECT_EQ(line, "STOR a\xff" "b");
  ASSERT_EQ(r.Next(line), LineReader::kLine);
  EXPECT_EQ(line, "NOOP") << "WILL and its option are dropped";

  LineReader big;
  big.Feed(std::string(kMaxLine + 1, 'a'));
  EXPECT_EQ(big.Next(line), LineReader::kTooLong) << "no line end in sight";
  LineReader longLine;
  longLine.Feed(std::string(kMaxLine + 10, 'a') + "\r\n");
  EXPECT_EQ(longLine.Next(line), LineReader::kTooLong);
}

TEST(FTPCommand, VerbsAreUpperCasedAndArgumentsKeptAsSent) {
  struct Case {
    std::string line, verb, arg;
  } cases[] = {
      {"user Bob", "USER", "Bob"},
      {"STOR  two  spaces ", "STOR", " two  spaces "},
      {"PWD", "PWD", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    Command got = ParseCommand(c.line);
    EXPECT_EQ(got.Verb, c.verb) << c.line;
    EXPECT_EQ(got.Arg, c.arg) << c.line;
  }
}

TEST(FTPCommand, ListingsTimesAndQuotedPaths) {
  base::Time now = *ParseTime("20261216120000");
  FileInfo dir{"plans", true, 0, 0700, *ParseTime("20261201083000")};
  FileInfo old{"old.txt", false, 1234, 0400, *ParseTime("20190304050607")};
  EXPECT_EQ(ListLine(dir, now), "drwx------ 1 ftp ftp            0 Dec  1 08:30 plans");
  EXPECT_EQ(ListLine(old, now), "-r-------- 1 ftp ftp         1234 Mar  4  2019 old.txt");
  EXPECT_EQ(Facts(dir), "type=dir;modify=20261201083000;perm=elcmpdf; plans");
  EXPECT_EQ(Facts(old), "type=file;size=1234;modify=20190304050607;perm=r; old.txt");
  FileInfo rw{"a b", false, 5, 0600, now};
  EXPECT_EQ(Facts(rw), "type=file;size=5;modify=20261216120000;perm=rwadf; a b");

  EXPECT_EQ(FormatTime(*ParseTime("20261216120000.123")), "20261216120000");
  // Years a Time cannot hold are refused, not wrapped.
  for (const char* bad : {"2026121612000", "20261316120000", "20261216250000", "2026121612000x", "20261216120000.",
                          "20261216120000x1", "02270101000000", "16770101000000", "22630101000000", "99991231235959"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
  for (const char* edge : {"16780101000000", "22620101000000"}) {
    auto t = ParseTime(edge);
    ASSERT_TRUE(t) << edge;
    EXPECT_EQ(FormatTime(*t), edge);
  }
  EXPECT_EQ(QuotePath("/a \"b\""), "\"/a \"\"b\"\"\"");
}

}  // namespace
}  // namespace tavmo::ftp
