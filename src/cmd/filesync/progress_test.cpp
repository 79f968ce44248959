// Pass progress: sizes and times as people read them, the estimate from
// the last 10 seconds' rate, and the throttles that keep a large pass from
// flooding whoever listens.
#include "cmd/filesync/progress.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavmo::filesync {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(FilesyncProgress, SizesAndTimesLeft) {
  struct SizeCase {
    int64_t n;
    const char* want;
  };
  for (const SizeCase& c : std::vector<SizeCase>{{0, "0 B"},
                                                 {1023, "1023 B"},
                                                 {1024, "1.0 KiB"},
                                                 {1536, "1.5 KiB"},
                                                 {20 << 20, "20.0 MiB"},
                                                 {int64_t{3} << 30, "3.0 GiB"},
                                                 {int64_t{1} << 50, "1024.0 TiB"}}) {
    EXPECT_EQ(humanBytes(c.n), c.want) << c.n;
  }
  struct EtaCase {
    base::Duration left;
    const char* want;
  };
  for (const EtaCase& c : std::vector<EtaCase>{{milliseconds(59400), "about 59s left"},
                                               {seconds(59), "about 59s left"},
                                               {seconds(90), "about 2m left"},
                                               {seconds(3 * 60 + 10), "about 3m left"},
                                               {seconds(59 * 60 + 40), "about 1h 0m left"},
                                               {seconds(2 * 3600 + 14 * 60), "about 2h 14m left"}}) {
    EXPECT_EQ(etaText({c.left, true}), c.want);
  }
  EXPECT_EQ(etaText({}), "");

  rateWindow w;
  EXPECT_FALSE(etaLeft(0, 100, seconds(10), w).ok);
  EXPECT_FALSE(etaLeft(100, 100, seconds(10), w).ok);
  EXPECT_FALSE(etaLeft(50, 100, milliseconds(4999), w).ok);
  w.add(seconds(5), 50);
  etaEstimate e = etaLeft(50, 100, seconds(5), w);
  ASSERT_TRUE(e.ok);
  EXPECT_EQ(e.left, seconds(5));
}

// A pass that ran fast and then slowed down is judged by how it goes now.
TEST(FilesyncProgress, TheEstimateFollowsTheLastTenSeconds) {
  rateWindow w;
  // 100 MB in the first 10 s, then 1 MB a second for 20 s.
  int64_t done = 0;
  for (int s = 1; s <= 30; ++s) {
    done += s <= 10 ? 10'000'000 : 1'000'000;
    w.add(seconds(s), done);
  }
  const int64_t total = 200'000'000;
  etaEstimate e = etaLeft(done, total, seconds(30), w);
  ASSERT_TRUE(e.ok);
  // 80 MB left at 1 MB/s; the whole run's average would say about 20 s.
  EXPECT_EQ(e.left, seconds(80));
  ProgressEvent ev = transferEvent(30, 60, done, total, seconds(30), w);
  EXPECT_EQ(transferLine(ev), "transfer: 30/60 (114.4 MiB of 190.7 MiB, about 1m left)");
  // Nothing moved in the window: the step's own average stands in.
  rateWindow still;
  still.add(seconds(1), 1000);
  still.add(seconds(20), 1000);
  etaEstimate s = etaLeft(1000, 2000, seconds(20), still);
  ASSERT_TRUE(s.ok);
  EXPECT_EQ(s.left, seconds(20));
}

TEST(FilesyncProgress, TransferReportsAreThrottled) {
  base::Time start = base::Now();
  // 100 actions recorded 10 ms apart: one report per 10, the last among them.
  transferMeter m(100, 100 * 1000, start);
  std::vector<ProgressEvent> events;
  for (int i = 1; i <= 100; ++i) {
    if (auto ev = m.record(1000, start + milliseconds(10 * i))) events.push_back(*ev);
  }
  ASSERT_EQ(events.size(), 10u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Phase, "transfer");
    EXPECT_EQ(events[i].Done, static_cast<int>(10 * (i + 1)));
    EXPECT_EQ(events[i].Total, 100);
    EXPECT_EQ(events[i].BytesDone, events[i].Done * 1000);
    EXPECT_FALSE(events[i].HasETA);  // under 5 s
  }
  EXPECT_EQ(transferLine(events[2]), "transfer: 30/100 (29.3 KiB of 97.7 KiB)");

  // 25 actions: after the 10th, the 20th, the 25th, and after any 5 s gap.
  transferMeter slow(25, 0, start);
  std::vector<int> at;
  for (int i = 1; i <= 25; ++i) {
    base::Duration gap = i == 13 ? seconds(6) : milliseconds(1);
    start += gap;
    if (auto ev = slow.record(0, start)) {
      at.push_back(ev->Done);
      EXPECT_EQ(ev->BytesTotal, 0);
      EXPECT_EQ(transferLine(*ev), "transfer: " + std::to_string(ev->Done) + "/25");
    }
  }
  EXPECT_EQ(at, (std::vector<int>{10, 13, 20, 25}));
}

// Listing reports come at the first folder and then about every 25; an
// engine nobody listens to makes none.
TEST(FilesyncProgress, ListingReports) {
  Engine e;
  EXPECT_EQ(e.remoteProgress("inventory"), nullptr);
  std::vector<std::string> lines;
  std::vector<ProgressEvent> events;
  e.Progress = [&](const std::string& l) { lines.push_back(l); };
  e.OnProgress = [&](const ProgressEvent& ev) { events.push_back(ev); };
  e.here = 7;
  WalkProgress cb = e.remoteProgress("inventory");
  ASSERT_NE(cb, nullptr);
  for (int f = 1; f <= 60; ++f) cb(f, f * 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].ListedFolders, 1);
  EXPECT_EQ(events[1].ListedFolders, 26);
  EXPECT_EQ(events[2].ListedFolders, 51);
  EXPECT_TRUE(events[1].Listing);
  EXPECT_EQ(events[1].Here, 7);
  EXPECT_EQ(events[1].Listed, 78);
  EXPECT_EQ(lines[1], "inventory: listed 26 server folder(s), 78 item(s) so far");
  // A walk retried after making the server folder starts afresh.
  WalkProgress again = e.remoteProgress("inventory");
  again(1, 0);
  EXPECT_EQ(events.size(), 4u);
}

}  // namespace
}  // namespace tavmo::filesync
