// The sync reporter: the JSON event layout, which code and plural form each
// outcome gets, the plain lines of a pass and a discard, waiting times,
// the final events with their exit statuses, and the language choice.
#include "cmd/tavmo/sync_report.h"

#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "cmd/filesync/lock.h"
#include "cmd/tavmo/root.h"

namespace tavmo::cmd {
namespace {

struct Stream {
  std::ostringstream out, err;
  syncReporter rep;
  explicit Stream(bool json, std::string lang = "en") : rep(json, std::move(lang), out, err) {}
  // The events written so far.
  std::vector<nlohmann::json> events() const {
    std::vector<nlohmann::json> all;
    for (const std::string& line : base::Split(out.str(), "\n")) {
      if (!line.empty()) all.push_back(nlohmann::json::parse(line));
    }
    return all;
  }
};

TEST(SyncReport, EventLayout) {
  syncEvent bare{"live", "", "live.off"};
  EXPECT_EQ(eventJSON(bare), R"({"event":"live","code":"live.off","message":""})");
  syncEvent full{"error", "pair-1", "pass.failed"};
  full.Params = {{"zeta", std::string("<a & b>")}, {"alpha", int64_t{3}}, {"flag", true},
                 {"pairs", std::vector<std::string>{"x", "y"}}};
  full.Message = "ünïcode";
  EXPECT_EQ(eventJSON(full),
            R"({"event":"error","pair":"pair-1","code":"pass.failed","params":{"alpha":3,"flag":true,"pairs":["x","y"],"zeta":"<a & b>"},"message":"ünïcode"})");

  Stream s(true);
  s.rep.hello();
  auto ev = s.events().at(0);
  EXPECT_EQ(ev["event"], "hello");
  EXPECT_EQ(ev["params"]["protocol"], 1);
  EXPECT_EQ(ev["params"]["lang"], "en");
  EXPECT_EQ(ev["message"], "tavmo sync engine " + ev["params"]["version"].get<std::string>());
}

TEST(SyncReport, ProgressCodesAndForms) {
  Stream s(true);
  filesync::ProgressEvent inv{"inventory"};
  inv.Here = 1;
  s.rep.progress("p", inv);
  inv.Listing = true;
  inv.Here = 0;
  inv.Listed = 2500;
  s.rep.progress("p", inv);
  inv.Here = 7;
  s.rep.progress("p", inv);
  filesync::ProgressEvent tr{"transfer"};
  tr.Done = 3;
  tr.Total = 10;
  tr.HasETA = true;  // no bytes: no estimate shown
  s.rep.progress("p", tr);
  tr.BytesDone = 1500;
  tr.BytesTotal = 2000000;
  tr.ETA = std::chrono::milliseconds(59600);
  s.rep.progress("p", tr);
  s.rep.progress("p", filesync::ProgressEvent{"mystery"});
  filesync::ProgressEvent hold{"hold"};
  hold.Held = 200;
  s.rep.progress("p", hold);
  auto evs = s.events();
  ASSERT_EQ(evs.size(), 6u) << s.out.str();
  EXPECT_EQ(evs[0]["code"], "progress.inventory");
  EXPECT_EQ(evs[0]["message"], "1 item on this computer - listing the server…");
  EXPECT_EQ(evs[1]["code"], "progress.listing");
  EXPECT_EQ(evs[1]["message"], "listing the server - 2,500 items so far");
  EXPECT_EQ(evs[1]["params"], nlohmann::json({{"phase", "inventory"}, {"here", 0}, {"listed", 2500}, {"folders", 0}}));
  EXPECT_EQ(evs[2]["code"], "progress.listing_here");
  EXPECT_EQ(evs[2]["message"], "listing the server - 2,500 items so far (7 on this computer)");
  EXPECT_EQ(evs[3]["code"], "progress.transfer");
  EXPECT_FALSE(evs[3]["params"].contains("eta_seconds"));
  EXPECT_EQ(evs[4]["code"], "progress.transfer_eta");
  EXPECT_EQ(evs[4]["params"]["eta_seconds"], 59);
  EXPECT_EQ(evs[4]["message"], "moving files - 3/10, 1.5 KB of 2 MB - about 59 s left");
  EXPECT_EQ(evs[5]["event"], "hold");
  EXPECT_EQ(evs[5]["params"]["count"], 200);

  Stream plain(false);
  plain.rep.progress("p", tr);
  EXPECT_EQ(plain.out.str(), "");
}

TEST(SyncReport, Durations) {
  Stream en(true), tr(true, "tr");
  using std::chrono::milliseconds;
  EXPECT_EQ(en.rep.duration(milliseconds(59600)), "59 s");
  EXPECT_EQ(en.rep.duration(std::chrono::seconds(61)), "1 min");
  EXPECT_EQ(en.rep.duration(std::chrono::minutes(89) + std::chrono::seconds(40)), "1 h 30 min");
  EXPECT_EQ(en.rep.duration(std::chrono::seconds(90)), "2 min");
  EXPECT_EQ(tr.rep.duration(std::chrono::minutes(125)), "2 sa 5 dk");
}

filesync::Result someResult() {
  filesync::Result r;
  r.Planned = 5;
  r.Applied = 4;
  r.Uploaded = 2;
  r.Downloaded = 1;
  r.DeletedLocal = 1;
  r.Conflicts = 1;
  r.Errors = {"upload a.txt: HTTP 507: the storage is full"};
  r.Raced = {"download b.txt: changed on this computer while it was being synced"};
  r.Skipped = {"fifo", "sock"};
  r.Names = {{"CON", "synced_as", "CON~1", "reserved"}, {"Readme.md", "taken", "README.md", ""}};
  r.Duration = std::chrono::microseconds(1234567);
  return r;
}

TEST(SyncReport, APassInEvents) {
  Stream s(true);
  filesync::Pair p;
  p.ID = "pair-1";
  s.rep.result(p, someResult());
  auto evs = s.events();
  std::vector<std::string> codes;
  for (const auto& e : evs) codes.push_back(e["code"]);
  EXPECT_EQ(codes, (std::vector<std::string>{"pass.done_failed", "pass.action_failed", "pass.name.synced_as",
                                             "pass.name.taken", "pass.raced", "pass.skipped", "pass.removed"}));
  EXPECT_EQ(evs[0]["message"], "4 of 5 changes made, 1 failed");
  EXPECT_EQ(evs[0]["params"]["duration_ms"], 1234);
  EXPECT_EQ(evs[0]["params"]["full"], false);
  EXPECT_EQ(evs[0]["params"]["removed_here"], 1);
  EXPECT_EQ(evs[2]["event"], "note");
  EXPECT_EQ(evs[2]["params"], nlohmann::json({{"name", "CON"}, {"reason", "synced_as"}, {"local", "CON~1"}, {"why", "reserved"}}));
  EXPECT_EQ(evs[3]["event"], "error");
  EXPECT_EQ(evs[3]["message"], "Could not download Readme.md: a file with the same name already exists here (README.md)");
  EXPECT_EQ(evs[5]["message"], "2 unreadable or special items were skipped, for example fifo");
  EXPECT_EQ(evs[6]["message"], "1 item deleted here because it was deleted on the server - the server's trash holds it");

  // Held items alone are a pass that did something: 0 of 0, not in step.
  Stream h(true);
  filesync::Result held;
  held.Held = 3;
  h.rep.result(p, held);
  EXPECT_EQ(h.events().at(0)["code"], "pass.done");
  EXPECT_EQ(h.events().at(0)["message"], "0 of 0 changes made");
  Stream one(true);
  filesync::Result single;
  single.Planned = single.Applied = 1;
  one.rep.result(p, single);
  EXPECT_EQ(one.events().at(0)["message"], "1 of 1 change made");
  Stream none(true, "tr");
  none.rep.result(p, filesync::Result{});
  EXPECT_EQ(none.events().at(0)["code"], "pass.in_step");
  EXPECT_EQ(none.events().at(0)["message"], "Zaten eşit");
}

TEST(SyncReport, APassInPlainLines) {
  std::ostringstream out, err;
  writeResult(out, err, "pair-1", someResult());
  EXPECT_EQ(out.str(),
            "pair-1: 4/5 done - 2 up, 1 down, 1 removed here, 0 removed on the server, 1 kept as both versions, 1 "
            "failed  (1.235s)\n"
            "pair-1: note: Synced to this computer as CON~1: the server's name CON cannot be used here\n"
            "pair-1: ~ download b.txt: changed on this computer while it was being synced - both versions are kept on "
            "the next pass\n"
            "pair-1: 1 item(s) deleted here because they were deleted on the server - restore them from the server's "
            "trash\n");
  EXPECT_EQ(err.str(),
            "pair-1: ! upload a.txt: HTTP 507: the storage is full\n"
            "pair-1: ! Could not download Readme.md: a file with the same name already exists here (README.md)\n"
            "pair-1: note: skipped 2 unreadable or non-regular item(s), e.g. fifo\n");
  std::ostringstream quiet, none;
  writeResult(quiet, none, "pair-2", filesync::Result{});
  EXPECT_EQ(quiet.str(), "pair-2: already in step\n");
  filesync::Result r;
  r.Planned = r.Applied = 3;
  r.Identical = 1;
  r.Held = 2;
  r.Duration = std::chrono::milliseconds(350);
  std::ostringstream o2;
  writeResult(o2, none, "p", r);
  EXPECT_EQ(o2.str(),
            "p: 3/3 done - 0 up, 0 down, 0 removed here, 0 removed on the server, 1 already identical, 2 held for a "
            "decision  (350ms)\n");
  EXPECT_EQ(none.str(), "");
}

TEST(SyncReport, Discards) {
  filesync::DiscardResult d;
  d.Deleted = {{"a.txt", "trash: Files://old/a.txt", "", ""}};
  d.Kept = {{"b.txt", "", "no_copy", ""}, {"c.txt", "", "unchecked", "HTTP 503: busy"}};
  d.StillHeld = 2;
  Stream plain(false);
  plain.rep.discardResult("pair-1", d);
  EXPECT_EQ(plain.out.str(),
            "  b.txt - the server has no identical copy of it\n"
            "  c.txt - the server could not be asked whether it has a copy: HTTP 503: busy\n"
            "pair-1: deleted 1 held file(s) from this computer - the server holds an identical copy of each; 2 item(s) "
            "stay here and are still held (above: why).\n");
  Stream json(true);
  json.rep.discardResult("pair-1", d);
  auto evs = json.events();
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[0]["message"], "a.txt: deleted from this computer - the server holds the same file (trash: Files://old/a.txt)");
  EXPECT_FALSE(evs[1]["params"].contains("error"));
  EXPECT_EQ(evs[2]["code"], "discard.kept_unchecked");
  EXPECT_EQ(evs[2]["params"]["error"], "HTTP 503: busy");
  EXPECT_EQ(evs[3]["message"],
            "1 held file deleted from this computer - the server holds an identical copy of it. 2 items stay here and "
            "still wait for a decision.");
  Stream nothing(false);
  nothing.rep.discardResult("pair-1", filesync::DiscardResult{});
  EXPECT_EQ(nothing.out.str(),
            "pair-1: deleted 0 held file(s) from this computer - the server holds an identical copy of each.\n");
}

TEST(SyncReport, LocksLiveAndWindows) {
  filesync::BusyError b{"pair-1", {812, "/usr/local/bin/tavmo", {}}};
  base::Error busy = b.AsError();
  Stream plain(false);
  plain.rep.lockBusy(true, "pair-1", base::Wrap(busy, "lock"));
  EXPECT_EQ(plain.err.str(), "pair-1: lock: busy - " + b.Error() + "\n");
  plain.rep.local("pair-1",
                  base::Error("too large to watch: 120000 folders, more than the budget of 8192").WithSentinel(errTooLargeToWatch),
                  std::chrono::seconds(30));
  plain.rep.local("pair-2", base::Error("inotify: no space left on device"), std::chrono::seconds(30));
  plain.rep.live("offline", "connect: refused; retrying in 4s", std::chrono::seconds(30));
  syncWindow w{22 * 60, 7 * 60};
  plain.rep.window("window.outside", w, base::Now());
  EXPECT_EQ(plain.out.str(),
            "pair-1: local: poll-only - too-large - 120000 folders, more than the budget of 8192\n"
            "pair-2: local: poll-only - unavailable - inotify: no space left on device\n"
            "live: offline - connect: refused; retrying in 4s\n"
            "sync: outside the sync window 22:00-07:00; nothing was done\n");
  Stream json(true);
  json.rep.local("pair-1", std::nullopt, std::chrono::seconds(30));
  json.rep.live("polling", "no change stream", std::chrono::seconds(45));
  json.rep.window("window.closed", w, base::Now());
  auto evs = json.events();
  EXPECT_EQ(evs[0]["code"], "local.watched");
  EXPECT_EQ(evs[1]["message"], "Polling - this server does not announce changes; checked every 45 s");
  EXPECT_EQ(evs[1]["params"]["interval_seconds"], 45);
  EXPECT_EQ(evs[2]["params"]["window"], "22:00-07:00");
  EXPECT_TRUE(evs[2]["params"].contains("opens_at"));
  EXPECT_EQ(evs[2]["message"], "The sync window 22:00-07:00 closed; the rest continues when it opens");
}

TEST(SyncReport, FinalEvents) {
  base::Error signedOut = withExit(3, base::Error(errSignedOut));
  Stream plain(false);
  base::Error same = plain.rep.fatal(signedOut);
  EXPECT_EQ(plain.out.str(), "");
  EXPECT_EQ(base::As<reportedError>(same), nullptr);
  EXPECT_EQ(exitCodeOf(same), 3);

  struct Case {
    base::Error err;
    const char* code;
    int exit;
    const char* message;
  } cases[] = {
      {signedOut, "signed_out", 3, "The server no longer accepts this sign-in; sign in again to keep syncing"},
      {withExit(4, newPairsBusyError({"pair-1", "pair-3"})), "pairs_busy", 4,
       "2 folders were not synced: another tavmo on this computer is syncing them"},
      {base::Error(errNoPairs), "no_pairs", 1, "No folders are synced yet"},
      {parseSyncWindow("25:00-01:00").error(), "window.bad", 1,
       "25:00-01:00 is not a sync window: write it as HH:MM-HH:MM, for example 22:00-07:00"},
      {parseSyncWindow("1:00-01:00").error(), "window.empty", 1,
       "1:00-01:00 starts where it ends; leave it empty to sync at any time"},
      {newPairsReadError(base::Error("pairs.json: permission denied")), "pairs_unreadable", 1,
       "The list of synced folders could not be read: pairs.json: permission denied"},
      {base::Error("disk on fire"), "fatal", 1, "The sync engine stopped: disk on fire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    Stream s(true);
    base::Error got = s.rep.fatal(c.err);
    EXPECT_NE(base::As<reportedError>(got), nullptr);
    EXPECT_EQ(exitCodeOf(got), c.exit);
    EXPECT_EQ(got.message(), c.err.message());
    (void)s.rep.fatal(got);  // already told: nothing more
    auto evs = s.events();
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["event"], "fatal");
    EXPECT_EQ(evs[0]["code"], c.code);
    EXPECT_EQ(evs[0]["params"]["exit"], c.exit);
    EXPECT_EQ(evs[0]["params"]["error"], c.err.message());
    EXPECT_EQ(evs[0]["message"], c.message);
  }
  Stream s(true);
  (void)s.rep.fatal(withExit(4, newPairsBusyError({"pair-1", "pair-3"})));
  EXPECT_EQ(s.events().at(0)["params"]["pairs"], nlohmann::json({"pair-1", "pair-3"}));
  EXPECT_EQ(newPairsBusyError({"pair-2"}).message(),
            "1 pair was not synced (pair-2): another tavmo on this computer is syncing it - run again once that one "
            "has stopped (in the desktop app: Pause sync, or quit it)");
  EXPECT_EQ(newPairsBusyError({"a", "b"}).message(),
            "2 pairs were not synced (a, b): another tavmo on this computer is syncing them - run again once that one "
            "has stopped (in the desktop app: Pause sync, or quit it)");
}

TEST(SyncReport, Languages) {
  EXPECT_EQ(packCandidates("  pt_BR "), (std::vector<std::string>{"pt-br", "pt"}));
  EXPECT_EQ(packCandidates("de"), (std::vector<std::string>{"de"}));
  EXPECT_TRUE(packCandidates(" ").empty());
  ::setenv("TAVMO_LANG", " tr ", 1);
  EXPECT_EQ(langWant("  "), "tr");
  EXPECT_EQ(langWant(" en "), "en");
  ::unsetenv("TAVMO_LANG");
  EXPECT_EQ(langWant(""), "");
  // Without a server, an unknown language speaks English.
  EXPECT_EQ(syncLanguage(base::Background(), "pt_BR", nullptr), "en");
  EXPECT_EQ(syncLanguage(base::Background(), "TR", nullptr), "tr");
  EXPECT_EQ(syncText("tr", "hold", 2, {}), "Bu bilgisayardaki 2 öğe sunucuda yok - bir karar bekleniyor");
}

}  // namespace
}  // namespace tavmo::cmd
