// Archive download names and the download ticket store's states.
#include "web/handlers/archive/archive.h"

#include <gtest/gtest.h>

namespace tavmo::handlers {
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
  archiveTicketStore s;
  s.Now = [&] { return now; };
  archiveTicket t;
  t.OwnerID = 7;
  t.ExpiresAt = now + kArchiveTicketLife;
  auto text = s.mint(t);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 43u);
  ASSERT_TRUE(s.claim(*text));
  now += std::chrono::minutes(9);
  EXPECT_TRUE(base::Is(s.claim(*text).error(), kErrTicketInUse));
  s.release(*text);
  ASSERT_TRUE(s.claim(*text));
  now += std::chrono::minutes(2);
  EXPECT_TRUE(base::Is(s.claim(*text).error(), kErrTicketExpired));
  EXPECT_TRUE(base::Is(s.claim(*text).error(), kErrUnknownTicket));

  t.ExpiresAt = now + kArchiveTicketLife;
  for (size_t i = 0; i < kArchiveTicketsPerOwner; i++) ASSERT_TRUE(s.mint(t));
  EXPECT_TRUE(base::Is(s.mint(t).error(), kErrTooManyTickets));
  t.OwnerID = 8;
  EXPECT_TRUE(s.mint(t));
}

}  // namespace
}  // namespace tavmo::handlers
