// Holds: a first run into a server folder with content holds a pile of
// local-only items instead of uploading it; a holding pass withholds only
// those; a discard deletes a held file only when a server copy has its
// bytes and the file is still as it was held.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "cmd/filesync/pass_fixture_test.h"
#include "cmd/filesync/pass_impl.h"
#include "lib/crypto/hash.h"

namespace tavmo::filesync {
namespace {

namespace fs = std::filesystem;
using namespace testfiles;

class FilesyncHold : public PassFixture {
 protected:
  const char* prefix() const override { return "filesync-hold"; }
  // n local files f000.txt ... that the server lacks.
  void localPile(int n, const fs::path& at) {
    for (int i = 0; i < n; ++i) put(at / fmt::format("pile/f{:03}.txt", i), fmt::format("local file {}", i));
  }
  HeldItems held() {
    auto h = store_.LoadHeld("pair-1");
    EXPECT_TRUE(h) << h.error().message();
    return h ? *h : HeldItems{};
  }
};

TEST_F(FilesyncHold, WhenAFirstRunHolds) {
  struct Case {
    const char* name;
    int uploads;      // local-only files, in one local-only folder
    bool serverFile;  // the server folder holds a file (else only a folder)
    bool holds;
  } cases[] = {
      {"100 uploads", 100, true, false},
      {"101 uploads", 101, true, true},
      {"only folders there", 150, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path at = dir_ / c.name;
    fs::create_directories(at / "L");
    DirRemote server(at / "S");
    fs::create_directories(server.files() / "s/there");
    if (c.serverFile) put(server.files() / "s/there/t.txt", "on the server");
    Store store{(at / "store").string()};
    localPile(c.uploads, at / "L");
    Engine e = engine();
    e.Pair.Local = (at / "L").string();
    e.API = &server;
    e.Store = &store;
    std::vector<ProgressEvent> events;
    e.OnProgress = [&](const ProgressEvent& ev) { events.push_back(ev); };
    Result r = ok(e.Run(base::Background()));
    auto h = store.loadHold("pair-1");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->Holding, c.holds);
    bool holdEvent = false;
    for (const auto& ev : events) holdEvent |= ev.Phase == "hold";
    EXPECT_EQ(holdEvent, c.holds);
    if (c.holds) {
      EXPECT_EQ(r.Uploaded, 0);
      EXPECT_EQ(r.Held, c.uploads + 1);  // the files and their folder
      EXPECT_EQ(h->Items.size(), static_cast<size_t>(c.uploads + 1));
      EXPECT_EQ(h->Items.at("pile"), "dir");
      EXPECT_FALSE(fs::exists(server.files() / "s/pile"));
      EXPECT_EQ(slurp(at / "L/there/t.txt"), "on the server");  // downloads go on
      EXPECT_EQ(events.back().Phase, "settling");
    } else {
      EXPECT_EQ(r.Uploaded, c.uploads);
      EXPECT_EQ(r.Held, 0);
    }
  }
}

TEST_F(FilesyncHold, AHoldingPassWithholdsOnlyWhatIsHereAlone) {
  put(srv("shared.txt"), "on the server first");
  put(local_ / "mine.txt", "synced before the hold");
  put(srv("mine.txt"), "synced before the hold");
  ASSERT_TRUE(stamp(local_ / "mine.txt", 1700000000000));
  ASSERT_TRUE(stamp(srv("mine.txt"), 1700000000000));
  localPile(101, local_);
  // Different bytes on both sides and no history: held, both kept as they are.
  put(local_ / "clash.txt", "here");
  put(srv("clash.txt"), "there, other bytes");
  Result first = ok(run(engine()));
  EXPECT_EQ(first.Held, 103);  // 101 files, their folder, clash.txt
  EXPECT_TRUE(held().contains("clash.txt"));
  EXPECT_EQ(slurp(local_ / "shared.txt"), "on the server first");

  // Three more passes while holding: the held items stay on this computer
  // alone, untouched; a change to a synced file goes up; a new file here
  // joins the hold, a new file there comes down.
  put(local_ / "mine.txt", "edited here while holding");
  put(local_ / "new-here.txt", "new while holding");
  put(srv("new-there.txt"), "new on the server");
  std::map<std::string, std::string> pileBefore = tree(local_ / "pile");
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ok(run(engine()));
    EXPECT_FALSE(fs::exists(srv("pile")));
    EXPECT_FALSE(fs::exists(srv("new-here.txt")));
    EXPECT_EQ(slurp(srv("clash.txt")), "there, other bytes");
    EXPECT_EQ(slurp(local_ / "clash.txt"), "here");
    EXPECT_EQ(tree(local_ / "pile"), pileBefore);
  }
  EXPECT_EQ(slurp(srv("mine.txt")), "edited here while holding");
  EXPECT_EQ(slurp(local_ / "new-there.txt"), "new on the server");
  HeldItems h = held();
  EXPECT_TRUE(h.contains("new-here.txt"));
  EXPECT_TRUE(h.contains("clash.txt"));
  EXPECT_EQ(h.size(), 104u);

  // A full pass rewrites the list with what is still here alone.
  fs::remove(local_ / "pile/f000.txt");
  ok(run(engine()));
  EXPECT_FALSE(held().contains("pile/f000.txt"));

  // Confirmed: the next pass uploads them; the conflict keeps both.
  auto n = store_.ConfirmHeld("pair-1");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 103);
  Result sent = ok(run(engine()));
  EXPECT_EQ(sent.Held, 0);
  EXPECT_EQ(tree(srv("pile")).size(), 100u);
  EXPECT_EQ(slurp(srv("new-here.txt")), "new while holding");
  EXPECT_EQ(sent.Conflicts, 1);
  EXPECT_FALSE(store_.Holding("pair-1").Holding);
}

TEST_F(FilesyncHold, ADamagedHoldFileHolds) {
  put(srv("there.txt"), "x");
  put(local_ / "a.txt", "a");
  ok(run(engine()));
  put(store_.pairFile("held", "pair-1"), "{ not json");
  put(local_ / "b.txt", "new here");
  auto [r, st] = run(engine());
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(r.Errors.empty());
  EXPECT_TRUE(r.Errors[0].starts_with("read the hold: ")) << r.Errors[0];
  EXPECT_FALSE(fs::exists(srv("b.txt")));
  EXPECT_EQ(r.Held, 1);
}

// A hold that cannot be recorded when it starts stops the pass before
// anything moves: the pass runs in a child whose files may not grow past
// 512 bytes, which the list of 101 held items does.
TEST_F(FilesyncHold, AHoldThatCannotBeRecordedTransfersNothing) {
  put(srv("there/t.txt"), "on the server");
  localPile(101, local_);
  pid_t child = ::fork();
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim {512, 512};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    Engine e = engine();
    e.Log = nullptr;
    auto [r, st] = e.Run(base::Background());
    bool said = !st && st.error().message().starts_with(
                           "could not record the items held for a decision, so nothing was transferred: ");
    ::_exit(said && r.Uploaded == 0 && r.Downloaded == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(srv("pile")));
  EXPECT_FALSE(fs::exists(local_ / "there"));
  auto b = store_.LoadBaseline("pair-1");
  ASSERT_TRUE(b);
  EXPECT_FALSE(b->Found) << "the next pass is a first run again";
}

// ---- discarding ----

// A finder that knows contents by their digest; hooks play the user.
class fakeFinder : public CopyFinder {
 public:
  std::map<std::string, std::string> where;  // digest -> location
  std::map<std::string, std::function<void()>> during;  // rel -> done while the server is asked
  std::set<std::string> failing;
  std::vector<std::string> asked;
  base::Result<std::string> FindCopy(const base::Context&, const CopyCheck& c) override {
    asked.push_back(c.Rel);
    EXPECT_EQ(c.Name, std::string(relBase(c.Rel)));
    if (auto it = during.find(c.Rel); it != during.end()) it->second();
    if (failing.contains(c.Rel)) return base::Fail(base::Error("HTTP 503: the search is rebuilding"));
    auto it = where.find(c.SHA256);
    return it == where.end() ? std::string() : it->second;
  }
};

class FilesyncDiscard : public FilesyncHold {
 protected:
  // Puts the local files and holds them (folders too) as a first run would.
  void hold(const std::map<std::string, std::string>& files, const std::vector<std::string>& folders) {
    HeldItems items;
    for (const auto& [rel, body] : files) {
      put(local_ / rel, body);
      struct stat st {};
      ASSERT_EQ(::lstat((local_ / rel).c_str(), &st), 0);
      items[rel] = heldSig(st);
    }
    for (const auto& f : folders) {
      fs::create_directories(local_ / f);
      items[f] = "dir";
    }
    ASSERT_TRUE(store_.recordHold("pair-1", true, true, items));
  }
  static std::string digest(std::string_view body) { return crypto::Sha256Hex(body); }
  static std::map<std::string, std::string> byRel(const std::vector<DiscardItem>& items, bool reasons) {
    std::map<std::string, std::string> out;
    for (const auto& i : items) out[i.Rel] = reasons ? i.Reason : i.Where;
    return out;
  }
};

TEST_F(FilesyncDiscard, DeletesOnlyWhatTheServerProvablyHolds) {
  hold({{"copy.txt", "in the trash"},
        {"nocopy.txt", "nowhere else"},
        {"touched.txt", "same bytes, new time"},
        {"gone.txt", "deleted by the user"},
        {"synced.txt", "synced meanwhile"},
        {"link.txt", "became a link"},
        {"racing.txt", "edited while the server was asked"},
        {"failing.txt", "the server cannot say"},
        {"dir/a/x.txt", "deep copy"},
        {"keep/held.txt", "no copy"}},
       {"dir", "dir/a", "keep"});
  put(local_ / "keep/not-held.txt", "in the way of the folder");
  ASSERT_TRUE(stamp(local_ / "touched.txt", 1600000000000));
  fs::remove(local_ / "gone.txt");
  fs::remove(local_ / "link.txt");
  fs::create_symlink("copy.txt", local_ / "link.txt");
  ASSERT_TRUE(store_.SaveBaseline("pair-1", {{"synced.txt", {"x", "y", false}}}));

  fakeFinder finder;
  for (const char* body : {"in the trash", "same bytes, new time", "became a link", "synced meanwhile",
                           "edited while the server was asked", "deep copy"}) {
    finder.where[digest(body)] = std::string("trash: Srv://old/") + body;
  }
  finder.during["racing.txt"] = [&] { put(local_ / "racing.txt", "edited while the server was asked!"); };
  finder.failing.insert("failing.txt");

  auto [res, st] = store_.DiscardHeld(base::Background(), engine().Pair, &finder);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(byRel(res.Deleted, false), (std::map<std::string, std::string>{
                                           {"copy.txt", "trash: Srv://old/in the trash"},
                                           {"dir/a/x.txt", "trash: Srv://old/deep copy"},
                                       }));
  EXPECT_EQ(byRel(res.Kept, true), (std::map<std::string, std::string>{
                                        {"failing.txt", "unchecked"},
                                        {"keep/held.txt", "no_copy"},
                                        {"link.txt", "changed"},
                                        {"nocopy.txt", "no_copy"},
                                        {"racing.txt", "changed"},
                                        {"synced.txt", "synced"},
                                        {"touched.txt", "changed"},
                                    }));
  // Both lists follow the paths' order.
  EXPECT_EQ(res.Kept.front().Rel, "failing.txt");
  EXPECT_EQ(res.Kept.front().Err, "HTTP 503: the search is rebuilding");
  // Only unchanged regular files were ever hashed and asked about.
  EXPECT_EQ(finder.asked, (std::vector<std::string>{"copy.txt", "dir/a/x.txt", "failing.txt", "keep/held.txt",
                                                    "nocopy.txt", "racing.txt"}));

  EXPECT_FALSE(fs::exists(local_ / "copy.txt"));
  EXPECT_FALSE(fs::exists(local_ / "dir"));  // emptied by this discard, deepest first
  EXPECT_EQ(slurp(local_ / "racing.txt"), "edited while the server was asked!");
  EXPECT_EQ(slurp(local_ / "touched.txt"), "same bytes, new time");
  EXPECT_TRUE(fs::is_symlink(local_ / "link.txt"));
  EXPECT_EQ(slurp(local_ / "keep/not-held.txt"), "in the way of the folder");

  HeldItems left = held();
  std::set<std::string> keys;
  for (const auto& [k, _] : left) keys.insert(k);
  EXPECT_EQ(keys, (std::set<std::string>{"failing.txt", "keep", "keep/held.txt", "link.txt", "nocopy.txt",
                                         "racing.txt", "touched.txt"}));
  EXPECT_EQ(res.StillHeld, 7);
  EXPECT_EQ(left.at("keep"), "dir");
  EXPECT_TRUE(store_.Holding("pair-1").Holding);
}

TEST_F(FilesyncDiscard, TheHoldEndsWhenNothingIsLeft) {
  hold({{"a.txt", "a"}, {"b/c.txt", "c"}}, {"b"});
  fakeFinder finder;
  finder.where[digest("a")] = "Srv://elsewhere/a.txt";
  finder.where[digest("c")] = "trash: Srv://b/c.txt";
  auto [res, st] = store_.DiscardHeld(base::Background(), engine().Pair, &finder);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(res.Deleted.size(), 2u);
  EXPECT_EQ(res.StillHeld, 0);
  EXPECT_FALSE(fs::exists(local_ / "b"));
  EXPECT_FALSE(store_.Holding("pair-1").Holding);
  EXPECT_FALSE(fs::exists(store_.pairFile("held", "pair-1")));
}

TEST_F(FilesyncDiscard, WithNoOneToAskNothingIsDeleted) {
  hold({{"a.txt", "a"}, {"b.txt", "b"}}, {});
  auto [res, st] = store_.DiscardHeld(base::Background(), engine().Pair, nullptr);
  ASSERT_TRUE(st);
  ASSERT_EQ(res.Kept.size(), 2u);
  for (const auto& k : res.Kept) {
    EXPECT_EQ(k.Reason, "unchecked");
    EXPECT_EQ(k.Err, "no server to ask");
  }
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  fakeFinder finder;
  finder.where[digest("a")] = "anywhere";
  auto [late, st2] = store_.DiscardHeld(ctx, engine().Pair, &finder);
  ASSERT_TRUE(st2);
  ASSERT_EQ(late.Kept.size(), 2u);
  EXPECT_EQ(late.Kept[0].Reason, "unchecked");
  EXPECT_EQ(late.Kept[0].Err, ctx.Err().error().message());
  EXPECT_TRUE(finder.asked.empty());
  EXPECT_EQ(tree(local_).size(), 2u);
  EXPECT_EQ(held().size(), 2u);
}

}  // namespace
}  // namespace tavmo::filesync
