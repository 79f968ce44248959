#include "lib/ftp/client.h"

#include <gtest/gtest.h>

namespace tavmo::ftp::client {
namespace {

TEST(ClientParseTest, ListLinesOfUnixServers) {
  base::Time now = base::FromUnixSeconds(1797500000);  // 2026-12-17
  struct row {
    const char* line;
    bool ok;
    const char* name;
    Entry::Type kind;
    int64_t size;
    int64_t mtime;
  };
  const row rows[] = {
      {"-rw-r--r--    1 1000     1000         1234 Dec 17 07:30 a file.txt", true, "a file.txt", Entry::File, 1234,
       1797492600},
      {"drwxr-xr-x    2 ftp      ftp          4096 Jan 02  2024 docs", true, "docs", Entry::Folder, 4096, 1704153600},
      {"lrwxrwxrwx    1 0        0               7 Dec 01 10:00 link -> target", true, "link", Entry::Link, 7,
       1796119200},
      // A recent date in the future belongs to last year.
      {"-rw-r--r--    1 0        0               1 Dec 30 10:00 late", true, "late", Entry::File, 1, 1767088800},
      {"total 12", false, "", Entry::File, 0, 0},
      {"drwxr-xr-x    2 0 0 4096 Dec 17 07:30 .", false, "", Entry::File, 0, 0},
      {"garbage", false, "", Entry::File, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.line);
    Entry e;
    ASSERT_EQ(ParseListLine(r.line, now, e), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(e.Name, r.name);
    EXPECT_EQ(e.Kind, r.kind);
    EXPECT_EQ(e.Size, r.size);
    EXPECT_EQ(base::UnixSeconds(e.Mtime), r.mtime);
  }
}

TEST(ClientParseTest, FactsPassiveRepliesAndTheirRefusals) {
  Entry e;
  ASSERT_TRUE(ParseFacts("type=file;size=3;modify=20261217073000.123; name with spaces", e));
  EXPECT_EQ(e.Name, "name with spaces");
  EXPECT_EQ(e.Size, 3);
  EXPECT_EQ(base::UnixSeconds(e.Mtime), 1797492600);
  ASSERT_TRUE(ParseFacts("Type=dir;Modify=20240102000000; docs", e));
  EXPECT_EQ(e.Kind, Entry::Folder);
  ASSERT_TRUE(ParseFacts("type=OS.unix=slink:/x; l", e));
  EXPECT_EQ(e.Kind, Entry::Link);
  EXPECT_FALSE(ParseFacts("type=cdir; .", e));
  EXPECT_FALSE(ParseFacts("type=pdir; ..", e));

  EXPECT_EQ(PassivePort("229 Entering Extended Passive Mode (|||40001|)", true), 40001);
  EXPECT_EQ(PassivePort("229 bad (|||x|)", true), -1);
  EXPECT_EQ(PassivePort("229 bad (|||70000|)", true), -1);
  // The address of a PASV reply is never used; only its port is read.
  EXPECT_EQ(PassivePort("227 Entering Passive Mode (10,0,0,9,156,65).", false), 156 * 256 + 65);
  EXPECT_EQ(PassivePort("227 (1,2,3,4,300,1)", false), -1);
  EXPECT_EQ(PassivePort("227 (1,2,3,4,5)", false), -1);
}

}  // namespace
}  // namespace tavmo::ftp::client
