// The sync store: pairs and their checks, ids, baselines, holds, names,
// local deletions and the old trash; state files that a kill -9 in the
// middle of a rewrite never leaves half written.
#include "cmd/filesync/store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/io.h"
#include "base/testdir.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/files_test.h"
#include "cmd/filesync/snapshot.h"
#include "lib/json/fields.h"
#include "lib/json/json.h"

namespace tavmo::filesync {
namespace {

namespace fs = std::filesystem;
using namespace testfiles;

class FilesyncStore : public ScratchDirTest {
 protected:
  const char* prefix() const override { return "filesync-store"; }
  void SetUp() override {
    ScratchDirTest::SetUp();
    store_.Dir = (dir_ / "store").string();
  }
  Pair pair(std::string local, std::string remote, bool file = false) {
    Pair p;
    p.Local = std::move(local);
    p.Remote = std::move(remote);
    p.File = file;
    return p;
  }
  Store store_;
};

TEST_F(FilesyncStore, AddingPairsAndTheirRefusals) {
  // Nothing stored yet: no pairs, no folder made by reading.
  auto none = store_.LoadPairs();
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(fs::exists(store_.Dir));

  auto docs = store_.AddPair(pair("/Users/a/Docs", "local://team"));
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(docs->ID, "pair-1");
  EXPECT_EQ(modeOf(store_.Dir), 0700u);
  EXPECT_EQ(modeOf(store_.pairsPath()), 0600u);

  struct Case {
    Pair p;
    std::string err;  // "" when accepted
  };
  const std::vector<Case> cases = {
      {pair("/users/a/docs", "local://x1"), "folder overlaps the existing pair pair-1 (/Users/a/Docs)"},
      {pair("/Users/a/Docs/Sub", "local://x2"), "folder overlaps the existing pair pair-1 (/Users/a/Docs)"},
      {pair("/Users/a", "local://x3"), "folder overlaps the existing pair pair-1 (/Users/a/Docs)"},
      {pair("/USERS/A", "local://x3"), "folder overlaps the existing pair pair-1 (/Users/a/Docs)"},
      {pair("/Users/a/Docs/../Docs/", "local://x4"), "folder overlaps the existing pair pair-1 (/Users/a/Docs)"},
      {pair("/Users/a/Other", "local://team"), "local://team is already synced to /Users/a/Docs"},
      {pair("/Users/a/Other", "team"), "remote must look like adapter://path, got \"team\""},
      {pair("/Users/a/Other", "local://a/../b"), "remote path may not contain a \"..\" segment: \"local://a/../b\""},
      {pair("/home/u/report.pdf", "local://docs/Report.pdf", true),
       "a file pair keeps its name: local \"report.pdf\" vs remote \"Report.pdf\""},
      {pair("/home/u/report.pdf", "local://", true), "a file pair needs a file path, not a storage root"},
      {pair("/home/u/report.pdf", "local:///", true), "a file pair needs a file path, not a storage root"},
      {pair("/Users/a/Documents", "local://team/"), ""},
      {pair("/Users/a/Documents2", "local://team/sub"), ""},
      {pair("/home/u/report.pdf", "local://docs/report.pdf", true), ""},
      // Two file pairs in one folder do not overlap.
      {pair("/home/u/other.pdf", "local://docs/other.pdf", true), ""},
  };
  for (const Case& c : cases) {
    auto got = store_.AddPair(c.p);
    if (c.err.empty()) {
      EXPECT_TRUE(got) << c.p.Local << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.p.Local;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  auto pairs = store_.LoadPairs();
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 5u);
  EXPECT_EQ((*pairs)[3].ID, "pair-4");
  EXPECT_TRUE((*pairs)[3].File);

  // A relative local path is made absolute against the current folder.
  fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  auto rel = store_.AddPair(pair("some/./where/", "local://rel"));
  fs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_EQ(rel->Local, (fs::canonical(dir_) / "some/where").string());
}

TEST_F(FilesyncStore, PairsFileFormIdsAndRemoval) {
  for (const char* l : {"/p/one", "/p/two", "/p/three"}) ASSERT_TRUE(store_.AddPair(pair(l, std::string("s://") + l)));
  // The file: an indented array, keys in field order, the hold fields never.
  ASSERT_TRUE(store_.saveHold("pair-2", true, {{"x.txt", "1:2"}}));
  auto loaded = store_.LoadPairs();
  ASSERT_TRUE(loaded);
  (*loaded)[0].Paused = true;
  (*loaded)[0].Account = "me@there";
  ASSERT_TRUE(store_.SavePairs(*loaded));
  EXPECT_EQ(slurp(store_.pairsPath()),
            "[\n  {\n    \"id\": \"pair-1\",\n    \"local\": \"/p/one\",\n    \"remote\": \"s:///p/one\",\n"
            "    \"account\": \"me@there\",\n    \"paused\": true\n  },\n"
            "  {\n    \"id\": \"pair-2\",\n    \"local\": \"/p/two\",\n    \"remote\": \"s:///p/two\"\n  },\n"
            "  {\n    \"id\": \"pair-3\",\n    \"local\": \"/p/three\",\n    \"remote\": \"s:///p/three\"\n  }\n]");
  loaded = store_.LoadPairs();
  ASSERT_TRUE(loaded);
  EXPECT_TRUE((*loaded)[1].HoldNew);
  EXPECT_EQ((*loaded)[1].Held, 1);

  // Ids: the first free number.
  ASSERT_TRUE(store_.RemovePair("pair-2"));
  auto again = store_.AddPair(pair("/p/four", "s://four"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, "pair-2");
  Pair one, three;
  one.ID = "pair-1";
  three.ID = "pair-3";
  EXPECT_EQ(newPairID({one, three}), "pair-2");

  // Removal takes the pair's files (not its lock) and refuses a second time.
  ASSERT_TRUE(store_.SaveBaseline("pair-3", {{"a", {"dir", "dir", true}}}));
  ASSERT_TRUE(store_.SaveNames("pair-3", {{"a:b", "a_b"}}));
  ASSERT_TRUE(store_.saveHold("pair-3", true, {}));
  put(fs::path(store_.Dir) / "locks/pair-3.lock", "");
  ASSERT_TRUE(store_.RemovePair("pair-3"));
  EXPECT_FALSE(fs::exists(store_.pairFile("baseline", "pair-3")));
  EXPECT_FALSE(fs::exists(store_.pairFile("names", "pair-3")));
  EXPECT_FALSE(fs::exists(store_.pairFile("held", "pair-3")));
  EXPECT_TRUE(fs::exists(fs::path(store_.Dir) / "locks/pair-3.lock"));
  auto twice = store_.RemovePair("pair-3");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "no such pair: pair-3");

  // A hand-edited file: unknown keys ignored, hold fields replaced by the
  // hold file's, damage reported.
  put(store_.pairsPath(), R"([{"id":"pair-9","local":"/q","remote":"s://q","hold_new":true,"held":7,"extra":1}])");
  loaded = store_.LoadPairs();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_FALSE((*loaded)[0].HoldNew);
  EXPECT_EQ((*loaded)[0].Held, 0);
  put(store_.pairsPath(), R"([{"id":"pair-9","local":5}])");
  auto bad = store_.LoadPairs();
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("read pairs.json: ")) << bad.error().message();
}

TEST_F(FilesyncStore, MovingAPair) {
  fs::path a = dir_ / "a", b = dir_ / "b", f = dir_ / "f";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(f);
  put(f / "report.pdf", "x");
  put(dir_ / "elsewhere/report.pdf", "x");
  put(dir_ / "elsewhere/Report.pdf", "x");
  fs::create_directories(dir_ / "elsewhere/dir/report.pdf");
  ASSERT_TRUE(store_.AddPair(pair(a.string(), "s://a")));
  ASSERT_TRUE(store_.AddPair(pair((f / "report.pdf").string(), "s://f/report.pdf", true)));
  ASSERT_TRUE(store_.SaveBaseline("pair-1", {{"x", {"1:1", "1:1", false}}}));

  auto moved = store_.MovePairLocal("pair-1", b.string());
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(moved->Local, b.string());
  auto kept = store_.LoadBaseline("pair-1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Found);

  struct Case {
    std::string id;
    fs::path to;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"pair-1", dir_ / "gone",
       "new path " + (dir_ / "gone").string() + ": stat " + (dir_ / "gone").string() +
           ": No such file or directory (move the folder there first; the pair keeps pointing at its current "
           "location)"},
      {"pair-1", f, "new path overlaps the existing pair pair-2 (" + (f / "report.pdf").string() + ")"},
      {"pair-7", a, "no such pair: pair-7"},
      {"pair-2", dir_ / "elsewhere/Report.pdf", "a file pair keeps its name: \"report.pdf\" vs \"Report.pdf\""},
      {"pair-2", dir_ / "elsewhere/dir/report.pdf",
       "pair-2 is a file pair but " + (dir_ / "elsewhere/dir/report.pdf").string() + " is not a regular file"},
      {"pair-1", dir_ / "elsewhere/report.pdf",
       "pair-1 is a folder pair but " + (dir_ / "elsewhere/report.pdf").string() + " is not a folder"},
      {"pair-2", dir_ / "elsewhere/report.pdf", ""},
  };
  for (const Case& c : cases) {
    auto got = store_.MovePairLocal(c.id, c.to.string());
    if (c.err.empty()) {
      EXPECT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.to;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

TEST_F(FilesyncStore, BaselinesAndNames) {
  auto none = store_.LoadBaseline("pair-1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Found);

  Baseline b{{"b/x.txt", {"10:1000", "10:1001", false}}, {"a", {"dir", "dir", true}}, {"ü", {"1:1", "1:1", false}}};
  ASSERT_TRUE(store_.SaveBaseline("pair-1", b));
  // Compact, keys in byte order, fields in their own order.
  EXPECT_EQ(slurp(store_.pairFile("baseline", "pair-1")),
            R"({"a":{"local":"dir","remote":"dir","is_dir":true},"b/x.txt":{"local":"10:1000","remote":"10:1001",)"
            R"("is_dir":false},"ü":{"local":"1:1","remote":"1:1","is_dir":false}})");
  EXPECT_EQ(modeOf(fs::path(store_.Dir) / "baseline"), 0700u);
  EXPECT_EQ(modeOf(store_.pairFile("baseline", "pair-1")), 0600u);
  auto back = store_.LoadBaseline("pair-1");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Found);
  EXPECT_EQ(back->Rows, b);

  // A damaged baseline is no baseline (the next pass deletes nothing);
  // null is an empty one.
  put(store_.pairFile("baseline", "pair-1"), R"({"a":{"local":)");
  back = store_.LoadBaseline("pair-1");
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->Found);
  EXPECT_TRUE(back->Rows.empty());
  put(store_.pairFile("baseline", "pair-1"), "null");
  back = store_.LoadBaseline("pair-1");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Found);

  // A name that is not UTF-8 still gives a readable file.
  ASSERT_TRUE(store_.SaveBaseline("pair-2", {{std::string("bad\xff"), {"1:1", "1:1", false}}}));
  EXPECT_TRUE(json::Parse(slurp(store_.pairFile("baseline", "pair-2"))));

  ASSERT_TRUE(store_.SaveNames("pair-1", {{"a:b.txt", "a_b.txt"}}));
  EXPECT_EQ(slurp(store_.pairFile("names", "pair-1")), R"({"names":{"a:b.txt":"a_b.txt"}})");
  auto names = store_.LoadNames("pair-1");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->at("a:b.txt"), "a_b.txt");
  for (const char* damaged : {"{", R"({"names":null})", R"({"other":{}})", R"({"names":[1]})"}) {
    put(store_.pairFile("names", "pair-1"), damaged);
    names = store_.LoadNames("pair-1");
    ASSERT_TRUE(names) << damaged;
    EXPECT_TRUE(names->empty()) << damaged;
  }
}

TEST_F(FilesyncStore, Holds) {
  // Not holding: recording without the start flag writes nothing.
  ASSERT_TRUE(store_.recordHold("pair-1", false, false, {{"a", "1:1"}}));
  EXPECT_FALSE(fs::exists(store_.pairFile("held", "pair-1")));
  EXPECT_FALSE(store_.Holding("pair-1").Holding);
  auto zero = store_.ConfirmHeld("pair-1");
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);

  ASSERT_TRUE(store_.recordHold("pair-1", true, false, {{"a", "1:1"}, {"b", "2:2"}}));
  EXPECT_EQ(slurp(store_.pairFile("held", "pair-1")), R"({"hold_new":true,"held":{"a":"1:1","b":"2:2"}})");
  ASSERT_TRUE(store_.recordHold("pair-1", false, false, {{"b", "3:3"}, {"c", "4:4"}}));
  auto held = store_.LoadHeld("pair-1");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (HeldItems{{"a", "1:1"}, {"b", "3:3"}, {"c", "4:4"}}));
  ASSERT_TRUE(store_.recordHold("pair-1", false, true, {{"d", "5:5"}}));
  held = store_.LoadHeld("pair-1");
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, (HeldItems{{"d", "5:5"}}));
  ASSERT_TRUE(store_.recordHold("pair-1", false, false, {{"e", "6:6"}, {"f", "7:7"}}));
  auto n = store_.ConfirmHeld("pair-1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3);
  EXPECT_FALSE(fs::exists(store_.pairFile("held", "pair-1")));

  // The earlier bare form holds; the next save writes the record.
  put(store_.pairFile("held", "pair-2"), R"({"docs/a.txt":"10:1000"})");
  auto bare = store_.loadHold("pair-2");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Holding);
  EXPECT_EQ(bare->Items.size(), 1u);
  ASSERT_TRUE(store_.recordHold("pair-2", false, false, {}));
  EXPECT_EQ(slurp(store_.pairFile("held", "pair-2")), R"({"hold_new":true,"held":{"docs/a.txt":"10:1000"}})");
  put(store_.pairFile("held", "pair-2"), R"({"hold_new":true,"held":null})");
  bare = store_.loadHold("pair-2");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Items.empty());

  // A damaged hold file: an error, holding, and a start begins afresh.
  put(store_.pairFile("held", "pair-3"), "[1,2");
  auto damaged = store_.loadHold("pair-3");
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().message().starts_with("read held items of pair-3: ")) << damaged.error().message();
  auto holding = store_.Holding("pair-3");
  EXPECT_TRUE(holding.Holding);
  EXPECT_TRUE(holding.Err.has_value());
  EXPECT_FALSE(store_.recordHold("pair-3", false, false, {{"x", "1:1"}}));
  ASSERT_TRUE(store_.recordHold("pair-3", true, false, {{"x", "1:1"}}));
  EXPECT_EQ(*store_.LoadHeld("pair-3"), (HeldItems{{"x", "1:1"}}));
}

TEST_F(FilesyncStore, RemovingLocalItems) {
  fs::path junk = dir_ / "junk", busy = dir_ / "busy", deep = dir_ / "deep";
  put(junk / ".DS_Store", "x");
  put(junk / (std::string(kPartPrefix) + "abc"), "x");
  fs::create_symlink("/etc", junk / "link");
  put(busy / "a.txt", "x");
  put(busy / "Thumbs.db", "x");
  put(deep / "sub/x", "x");
  put(dir_ / "plain.txt", "x");
  fs::create_symlink(busy, dir_ / "link-to-busy");

  ASSERT_TRUE(RemoveLocal(junk.string()));
  EXPECT_FALSE(fs::exists(junk));
  EXPECT_TRUE(fs::exists("/etc"));
  auto refused = RemoveLocal(busy.string());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrChangedHere));
  EXPECT_EQ(refused.error().message(),
            "changed on this computer while it was being synced: busy holds \"a.txt\", which sync does not carry");
  refused = RemoveLocal(deep.string());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("holds \"sub\""), std::string::npos);
  // A link goes, never what it leads to.
  ASSERT_TRUE(RemoveLocal((dir_ / "link-to-busy").string()));
  EXPECT_TRUE(fs::exists(busy / "a.txt"));
  ASSERT_TRUE(RemoveLocal((dir_ / "plain.txt").string()));
  ASSERT_TRUE(RemoveLocal((dir_ / "never-there").string()));
}

TEST_F(FilesyncStore, SweepingTheOldTrash) {
  fs::path trash = fs::path(store_.Dir) / "trash/pair-1";
  base::Time now = base::Now();
  base::Civil y = base::ToCivil(now - std::chrono::hours(24));
  std::string yesterday = fmt::format("{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", y.year, y.month, y.day, y.hour,
                                      y.minute, y.second);
  fs::create_directories(trash / "20200101-120000/inner");
  put(trash / "20200101-120000/inner/f", "x");
  fs::create_directories(trash / yesterday);
  fs::create_directories(trash / "keep");
  put(trash / "20200102-120000", "a plain file");
  auto n = store_.SweepLegacyTrash("pair-1", 30, now);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 1);
  EXPECT_FALSE(fs::exists(trash / "20200101-120000"));
  EXPECT_TRUE(fs::exists(trash / yesterday));
  EXPECT_TRUE(fs::exists(trash / "keep"));
  EXPECT_TRUE(fs::exists(trash / "20200102-120000"));
  auto nothing = store_.SweepLegacyTrash("pair-9", 30, now);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, 0);
}

TEST(FilesyncRecords, NameReportJSON) {
  EXPECT_EQ(json::Dump(json::OrderedJson(NameReport{"a:b.txt", "synced_as", "a_b.txt", "forbidden"})),
            R"({"rel":"a:b.txt","reason":"synced_as","other":"a_b.txt","why":"forbidden"})");
  EXPECT_EQ(json::Dump(json::OrderedJson(NameReport{"x\\y", "server_refuses", "", ""})),
            R"({"rel":"x\\y","reason":"server_refuses"})");
  auto back = json::Decode<NameReport>(R"({"rel":"r","reason":"taken","other":"o"})");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, (NameReport{"r", "taken", "o", ""}));
}

TEST_F(FilesyncStore, DefaultFolder) {
  const char* oldDir = std::getenv("TAVMO_SYNC_DIR");
  std::string saved = oldDir ? oldDir : "";
  ::setenv("TAVMO_SYNC_DIR", "/somewhere/sync", 1);
  EXPECT_EQ(*DefaultStoreDir(), "/somewhere/sync");
  ::setenv("TAVMO_SYNC_DIR", "", 1);
  EXPECT_EQ(*DefaultStoreDir(), std::string(std::getenv("HOME")) + "/.tavmo/sync");
  if (oldDir) {
    ::setenv("TAVMO_SYNC_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("TAVMO_SYNC_DIR");
  }
}

// A child rewrites pairs.json (add, move, remove) in a loop and is killed
// at random moments; 1,000 reads meanwhile and one after every kill find
// the file whole, holding the old or the new list, and no temporary file
// is left but the one the kill interrupted.
TEST_F(FilesyncStore, KilledDuringRewritesLeavesAWholeList) {
  fs::create_directories(dir_ / "m1");
  fs::create_directories(dir_ / "m2");
  ASSERT_TRUE(store_.AddPair(pair((dir_ / "fixed").string(), "s://fixed")));
  std::mt19937 gen(2520);
  int rewrites = 0, reads = 0;
  for (int kill = 0; kill < 25; ++kill) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      Store s = store_;
      for (int i = 0;; ++i) {
        auto added = s.AddPair(pair((dir_ / ("p" + std::to_string(i))).string(), "s://p" + std::to_string(i)));
        if (!added) ::_exit(2);
        if (!s.MovePairLocal(added->ID, (dir_ / ((i % 2) ? "m1" : "m2")).string())) ::_exit(3);
        if (!s.RemovePair(added->ID)) ::_exit(4);
        if (i == 0) (void)!::write(ready[1], "r", 1);
      }
    }
    ::close(ready[1]);
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    // A reader meanwhile only ever meets a whole list: the old one or the
    // new one.
    for (int r = 0; r < 40; ++r) {
      auto seen = store_.LoadPairs();
      ASSERT_TRUE(seen) << seen.error().message();
      ASSERT_GE(seen->size(), 1u);
      ASSERT_LE(seen->size(), 2u);
      ++reads;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(gen() % 20000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the rewriting child stopped on its own: " << WEXITSTATUS(status);
    auto pairs = store_.LoadPairs();
    ASSERT_TRUE(pairs) << pairs.error().message();
    ASSERT_GE(pairs->size(), 1u);
    ASSERT_LE(pairs->size(), 2u);
    EXPECT_EQ((*pairs)[0].ID, "pair-1");
    // Clean up for the next round the way a user's next command would.
    if (pairs->size() == 2) {
      ASSERT_TRUE(store_.RemovePair((*pairs)[1].ID));
    }
    int temps = 0;
    for (const auto& e : fs::directory_iterator(store_.Dir)) {
      if (e.path().filename().string().starts_with(".tmp-")) {
        ++temps;
        fs::remove(e.path());
      }
    }
    EXPECT_LE(temps, 1);
    ++rewrites;
  }
  EXPECT_EQ(rewrites, 25);
  EXPECT_EQ(reads, 1000);
}

}  // namespace
}  // namespace tavmo::filesync
