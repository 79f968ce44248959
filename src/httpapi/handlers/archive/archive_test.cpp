// Archive download names and the download ticket store's states.
#include "httpapi/handlers/archive/archive.h"
#include "httpapi/handlers/archive/archives.h"

#include <gtest/gtest.h>

namespace tavmo::handlers::archive {
namespace {

TEST(ArchiveNames, FromTheRequestOrThePaths) {
  struct {
    std::vector<std::string> paths;
    const char* requested;
    const char* name;
  } cases[] = {
      {{"team://docs/reports"}, "", "reports.zip"},
      {{"team://docs/a.txt", "team://docs/b.txt"}, "", "docs.zip"},
      {{"team://a.txt", "team://docs/b.txt"}, "", "tavmo-2-items.zip"},
      {{"team://a.txt", "team://b.txt"}, "", "tavmo-2-items.zip"},
      {{"team://x"}, "  Q3 report.zip ", "Q3 report.zip"},
      {{"team://x"}, "a/b:c", "abc.zip"},
      {{"team://docs/x"}, "...", "x.zip"},
      {{"team://docs/x"}, "\x01tab\tbed\"*?<>|", "tabbed.zip"},
      {{"team://"}, "", "tavmo-1-items.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(ArchiveName(c.paths, c.requested), c.name) << c.requested;
  // Long names are cut at a character boundary at or before byte 120.
  std::string longName = std::string(119, 'a') + "\u00e9tail";
  EXPECT_EQ(sanitizeArchiveName(longName), std::string(119, 'a'));
  EXPECT_EQ(sanitizeArchiveName(".zip"), "");
  EXPECT_EQ(sanitizeArchiveName("x.ZIP"), "x.ZIP");
}

TEST(ArchiveTickets, AClaimHoldsUntilConsumedReleasedOrExpired) {
  base::Time now = base::Now();
  ArchiveTicketStore s;
  s.Now = [&] { return now; };
  archiveTicket t;
  t.OwnerID = 7;
  t.ExpiresAt = now + kArchiveTicketLife;
  auto text = s.mint(t);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 43u);
  ASSERT_TRUE(s.claim(*text));
  now += std::chrono::minutes(9);
  EXPECT_TRUE(base::Is(s.claim(*text).error(), kit::kErrTicketInUse));
  s.release(*text);
  ASSERT_TRUE(s.claim(*text));
  now += std::chrono::minutes(2);
  EXPECT_TRUE(base::Is(s.claim(*text).error(), kit::kErrTicketExpired));
  EXPECT_TRUE(base::Is(s.claim(*text).error(), kit::kErrUnknownTicket));

  t.ExpiresAt = now + kArchiveTicketLife;
  for (size_t i = 0; i < kArchiveTicketsPerOwner; i++) ASSERT_TRUE(s.mint(t));
  EXPECT_TRUE(base::Is(s.mint(t).error(), kit::kErrTooManyTickets));
  t.OwnerID = 8;
  EXPECT_TRUE(s.mint(t));
}

TEST(ArchiveReports, ProgressSkipsAndHostNames) {
  std::vector<int> seen;
  archiveProgress p([&](int v) { seen.push_back(v); });
  for (int v : {10, 5, 10, 20}) p.at(v);
  EXPECT_EQ(seen, (std::vector<int>{10, 20}));
  seen.clear();
  archiveProgress q([&](int v) { seen.push_back(v); });
  q.span(0, 45, 30, 60);
  q.span(45, 90, 5, 0);
  EXPECT_EQ(seen, (std::vector<int>{22, 90}));

  archiveSkipsError one;
  one.skips.add("a\"b", "unsafe_path");
  EXPECT_EQ(one.Error(), "extracted, but 1 member was left out: \"a\\\"b\" (its path leaves the destination)");
  // Every reason a member is left out for is said as such.
  const std::pair<const char*, const char*> said[] = {
      {"quota_exceeded", "it would pass the owner's quota"},
      {"write_failed", "the storage could not write it"},
      {"not_recorded", "the catalogue could not record it"},
      {"snapshot_failed", "the file it would replace could not be kept as a version"}};
  for (const auto& [code, text] : said) {
    archiveSkipsError e;
    e.skips.add("m", code);
    EXPECT_EQ(e.Error(), std::string("extracted, but 1 member was left out: \"m\" (") + text + ")") << code;
  }
  archiveSkipsError many;
  for (int i = 0; i < 120; ++i) many.skips.add("m" + std::to_string(i), "name_not_allowed");
  EXPECT_EQ(many.skips.List.size(), 100u);
  EXPECT_EQ(many.Skips(), 120);
  EXPECT_TRUE(many.Error().starts_with("extracted, but 120 members were left out: \"m0\" (a name tavmo does not allow)"));
  EXPECT_TRUE(many.Error().ends_with("\"m4\" (a name tavmo does not allow), and 115 more")) << many.Error();

  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xd0\x96";  // 200 two-byte letters
  EXPECT_TRUE(longerThanHostHolds("dir/" + wide, false));
  EXPECT_FALSE(longerThanHostHolds("dir/" + wide, true));
  EXPECT_EQ(scopedops::ReasonOfWrite(base::Error("disk full")), "");

  auto entry = [](std::string name, bool dir) {
    archivecli::Entry e;
    e.Name = std::move(name);
    e.IsDir = dir;
    return e;
  };
  std::string longName(300, 'x');
  std::vector<archivecli::Entry> entries{entry("docs", true), entry("docs/a.txt", false), entry("docs/" + longName, false),
                                         entry("other.txt", false)};
  auto [extract, tooLong] = externalMembers(entries, {"docs/"}, false);
  EXPECT_EQ(extract, (std::vector<std::string>{"docs/a.txt"}));
  EXPECT_EQ(tooLong, (std::vector<std::string>{"docs/" + longName}));
  auto [plain, none] = externalMembers({entries[0], entries[1], entries[3]}, {"docs/"}, false);
  EXPECT_EQ(plain, (std::vector<std::string>{"docs/"}));
  EXPECT_TRUE(none.empty());
}

TEST(ArchiveNames, TheMemberNamerGivesSafeUniqueNames) {
  memberNamer n;
  auto a = n.name("dir/a.txt");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->name, "dir/a.txt");
  EXPECT_FALSE(a->seen);
  auto again = n.name("./dir//a.txt");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->seen);
  EXPECT_EQ(again->name, "dir/a.txt");
  auto ctl = n.name("dir/a\x01.txt");
  ASSERT_TRUE(ctl);
  EXPECT_EQ(ctl->name, "dir/a_.txt");
  auto collide = n.name("dir/a\x02.txt");
  ASSERT_TRUE(collide);
  EXPECT_EQ(collide->name, "dir/a_ (2).txt");
  EXPECT_FALSE(n.name("../x"));
}

}  // namespace
}  // namespace tavmo::handlers::archive
