// Whole passes over a folder and a server kept in a folder: the first run
// merges, conflicts keep both versions, same bytes are kept once, races
// overwrite nothing, a folder meeting a file touches nothing, halts and
// cancels still save the baseline, and kill -9 at any moment loses no file.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "base/strings.h"
#include "cmd/filesync/dirremote_test.h"
#include "cmd/filesync/engine.h"
#include "cmd/filesync/errors.h"
#include "cmd/filesync/files_test.h"
#include "cmd/filesync/lock.h"
#include "cmd/filesync/pass_fixture_test.h"
#include "cmd/filesync/pass_impl.h"

namespace tavmo::filesync {
namespace {

namespace fs = std::filesystem;
using namespace testfiles;

class FilesyncPass : public PassFixture {
 protected:
  const char* prefix() const override { return "filesync-pass"; }
  // A pass in a child process, to be killed.
  pid_t passInAChild() {
    pid_t child = ::fork();
    if (child == 0) {
      Engine e = engine();
      e.Log = nullptr;
      (void)e.Run(base::Background());
      ::_exit(0);
    }
    return child;
  }
};

TEST_F(FilesyncPass, FirstRunMergesAndTheNextFindsNothingToDo) {
  put(local_ / "here.txt", "made here");
  put(local_ / "docs/a.md", "a");
  put(srv("there.txt"), "made there");
  put(srv("pics/p.jpg"), "jpeg");
  put(local_ / "both.txt", "same size");
  put(srv("both.txt"), "same size");
  put(local_ / "different.txt", "mine");
  put(srv("different.txt"), "theirs, longer");
  Result r = runOK();
  EXPECT_TRUE(r.FirstRun);
  EXPECT_TRUE(r.Full);
  EXPECT_EQ(r.Uploaded, 4);  // here.txt, docs/a.md, and for different.txt its server copy and the local version
  EXPECT_EQ(r.Downloaded, 2);
  EXPECT_EQ(r.Conflicts, 1);
  EXPECT_EQ(r.DeletedLocal + r.DeletedRemot, 0);
  EXPECT_EQ(slurp(local_ / "there.txt"), "made there");
  EXPECT_EQ(slurp(local_ / "pics/p.jpg"), "jpeg");
  EXPECT_EQ(slurp(srv("here.txt")), "made here");
  EXPECT_EQ(slurp(srv("docs/a.md")), "a");
  EXPECT_EQ(modeOf(local_ / "there.txt"), 0600u);
  EXPECT_EQ(r.LocalFingerprint.size(), 32u);
  auto b = store_.LoadBaseline("pair-1");
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->Found);
  EXPECT_TRUE(b->Rows.contains("both.txt"));
  EXPECT_TRUE(b->Rows.contains("pics"));
  EXPECT_TRUE(b->Rows.at("pics").IsDir);

  Result again = runOK();
  EXPECT_FALSE(again.FirstRun);
  EXPECT_EQ(again.Planned, 0) << base::Join(log_, "\n");
  auto fp = LocalFingerprint(engine().Pair);
  ASSERT_TRUE(fp);
  EXPECT_EQ(again.LocalFingerprint, *fp);
}

TEST_F(FilesyncPass, BothSidesEditedKeepsBothVersions) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  put(local_ / "notes.txt", "v1");
  runOK();
  put(local_ / "notes.txt", "edited here, longer");
  put(srv("notes.txt"), "edited on the server");
  Engine e = engine();
  e.Now = [] { return base::FromUnixSeconds(1772442300); };  // 2026-03-02 09:05 UTC
  auto [r, st] = run(e);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.Conflicts, 1);
  EXPECT_EQ(r.Uploaded, 2);
  const std::string copy = "notes (server copy 2026-03-02 09-05).txt";
  EXPECT_EQ(slurp(local_ / "notes.txt"), "edited here, longer");
  EXPECT_EQ(slurp(local_ / copy), "edited on the server");
  EXPECT_EQ(slurp(srv("notes.txt")), "edited here, longer");
  EXPECT_EQ(slurp(srv(copy)), "edited on the server");
  EXPECT_TRUE(logHas("!! notes.txt  (changed in both places) - keeping both"));
  // Both recorded: the next pass has nothing to do.
  EXPECT_EQ(runOK().Planned, 0);

  // Both sides edited to the same bytes: one file, nothing kept twice.
  put(local_ / "notes.txt", "the same new text");
  put(srv("notes.txt"), "the same new text");
  Result same = runOK();
  EXPECT_EQ(same.Identical, 1);
  EXPECT_EQ(same.Conflicts, 0);
  EXPECT_TRUE(logHas("=  notes.txt  (changed in both places, but the same bytes on both sides - nothing to keep twice)"));
  EXPECT_EQ(tree(local_).size(), 2u);
  EXPECT_EQ(runOK().Planned, 0);
  ::unsetenv("TZ");
  ::tzset();
}

TEST_F(FilesyncPass, DeletionsGoWhereNothingChanged) {
  put(local_ / "gone-here.txt", "1");
  put(local_ / "gone-there.txt", "22");
  put(local_ / "edited-there.txt", "333");
  put(local_ / "dir/inner.txt", "4444");
  runOK();
  fs::remove(local_ / "gone-here.txt");
  fs::remove(srv("gone-there.txt"));
  fs::remove(local_ / "edited-there.txt");
  put(srv("edited-there.txt"), "edited on the server meanwhile");
  fs::remove_all(local_ / "dir");
  Result r = runOK();
  EXPECT_EQ(r.DeletedRemot, 3);  // gone-here.txt, dir/inner.txt, dir
  EXPECT_EQ(r.DeletedLocal, 1);
  EXPECT_FALSE(fs::exists(srv("gone-here.txt")));
  EXPECT_FALSE(fs::exists(local_ / "gone-there.txt"));
  EXPECT_FALSE(fs::exists(srv("dir")));
  EXPECT_EQ(slurp(local_ / "edited-there.txt"), "edited on the server meanwhile");
  // The server keeps what it deleted.
  std::set<std::string> trashed;
  for (auto& t : tree(server_->trash())) trashed.insert(t.second);
  EXPECT_TRUE(trashed.contains("1"));
  EXPECT_TRUE(trashed.contains("4444"));
}

TEST_F(FilesyncPass, ADownloadRacedByALocalEdit) {
  put(local_ / "notes.txt", "v1");
  runOK();
  put(srv("notes.txt"), "v2 from the server");
  Engine e = engine();
  e.beforeStep = [&](const Action& a, std::string_view moment) {
    if (a.Kind == kDownload && moment == "install") put(local_ / "notes.txt", "edited here while it downloaded");
  };
  auto [r, st] = run(e);
  ASSERT_TRUE(st);
  ASSERT_EQ(r.Raced.size(), 1u);
  EXPECT_EQ(r.Raced[0], "download notes.txt: changed on this computer while it was being synced");
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_TRUE(r.Retry.empty());
  EXPECT_EQ(slurp(local_ / "notes.txt"), "edited here while it downloaded");
  for (auto& [name, _] : tree(local_)) EXPECT_FALSE(name.starts_with(".tavmo-part-")) << name;
  // The next pass sees both sides changed: both versions kept.
  Result next = runOK();
  EXPECT_EQ(next.Conflicts, 1);
  EXPECT_EQ(slurp(srv("notes.txt")), "edited here while it downloaded");
  std::set<std::string> contents;
  for (auto& [_, c] : tree(local_)) contents.insert(c);
  EXPECT_TRUE(contents.contains("v2 from the server"));
}

TEST_F(FilesyncPass, AnUploadRacedByAServerEdit) {
  put(local_ / "notes.txt", "v1");
  runOK();
  put(local_ / "notes.txt", "v2 from here");
  Engine e = engine();
  e.beforeStep = [&](const Action& a, std::string_view moment) {
    if (a.Kind == kUpload && moment == "upload") put(srv("notes.txt"), "v2 from the server meanwhile");
  };
  auto trashedBefore = tree(server_->trash()).size();
  auto [r, st] = run(e);
  ASSERT_TRUE(st);
  ASSERT_EQ(r.Raced.size(), 1u);
  EXPECT_TRUE(r.Raced[0].starts_with("upload notes.txt: changed on the server while it was being synced")) << r.Raced[0];
  EXPECT_EQ(slurp(srv("notes.txt")), "v2 from the server meanwhile");
  EXPECT_EQ(tree(server_->trash()).size(), trashedBefore) << "no new version on the server";
  Result next = runOK();
  EXPECT_EQ(next.Conflicts, 1);
}

TEST_F(FilesyncPass, AFolderMeetingAFileTouchesNothing) {
  put(local_ / "x/inside.txt", "in a folder here");
  put(srv("x"), "a file there");
  auto [r, st] = run(engine());
  ASSERT_TRUE(st);
  // The folder's contents are items of their own: their upload fails
  // while a file stands in the way.
  EXPECT_NE(std::find(r.Errors.begin(), r.Errors.end(),
                      "conflict x: a folder on one side and a file on the other: nothing was touched, rename one of them"),
            r.Errors.end())
      << base::Join(r.Errors, "\n");
  EXPECT_EQ(r.Retry, (std::vector<std::string>{"", "x"}));
  EXPECT_EQ(slurp(local_ / "x/inside.txt"), "in a folder here");
  EXPECT_EQ(slurp(srv("x")), "a file there");
}

TEST_F(FilesyncPass, HaltsCancelsAndMissingFolders) {
  // A halting error: nothing after it starts, the baseline is still saved.
  for (int i = 0; i < 5; ++i) put(local_ / ("f" + std::to_string(i)), "x");
  Engine e = engine();
  e.Transfers = 1;
  server_->onUpload = [](const std::string&) {};
  int uploads = 0;
  e.StopOn = [](const base::Error& err) { return err.message().find("HTTP 401") != std::string::npos; };
  DirRemote* s = server_.get();
  struct Refusing : DirRemote {
    using DirRemote::DirRemote;
    int* n;
    base::Result<std::optional<ListedFile>> Upload(const base::Context&, const std::string&, const std::string&,
                                                   const std::string&) override {
      ++*n;
      return base::Fail("HTTP 401: invalid token");
    }
  } refusing(dir_ / "server");
  refusing.n = &uploads;
  (void)s;
  e.API = &refusing;
  auto [r, st] = run(e);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "HTTP 401: invalid token");
  EXPECT_EQ(uploads, 1);
  EXPECT_EQ(r.Errors.size(), 1u) << base::Join(r.Errors, "\n");
  EXPECT_TRUE(store_.LoadBaseline("pair-1")->Found);
  // The lock went with the pass.
  auto lock = store_.LockPair("pair-1");
  ASSERT_TRUE(lock);
  (*lock)->Release();

  // A cancel from outside during the transfers: "stopped: ", no error.
  server_->chunkDelay = std::chrono::milliseconds(5);
  for (int i = 0; i < 6; ++i) put(srv("big" + std::to_string(i)), std::string(4 << 20, 'b'));
  auto [ctx, cancel] = base::WithCancel(base::Background());
  Engine c = engine();
  c.beforeStep = [&](const Action&, std::string_view) { cancel(); };
  auto [cr, cst] = c.Run(ctx);
  EXPECT_TRUE(cst) << cst.error().message();
  ASSERT_FALSE(cr.Errors.empty());
  EXPECT_EQ(cr.Errors.back(), "stopped: context canceled");
  server_->chunkDelay = std::chrono::milliseconds(0);

  // A folder with history that is gone is not made again.
  fs::rename(local_, dir_ / "unplugged");
  auto [mr, mst] = run(engine());
  ASSERT_FALSE(mst);
  EXPECT_EQ(mst.error().message(), "sync folder " + local_.string() +
                                       " is missing but pair pair-1 has history; nothing was touched. If the folder "
                                       "moved: tavmo sync move pair-1 <new-path>. If its drive is unplugged: plug it "
                                       "back in. To stop syncing it: tavmo sync remove pair-1");
  EXPECT_FALSE(fs::exists(local_));

  // A server folder that does not exist is made once.
  fs::rename(dir_ / "unplugged", local_);
  Engine other = engine();
  other.Pair.ID = "pair-2";
  other.Pair.Remote = "Srv://fresh";
  other.Pair.Local = (dir_ / "local2").string();
  auto [fr, fst] = run(other);
  EXPECT_TRUE(fst) << fst.error().message();
  EXPECT_TRUE(fs::is_directory(server_->files() / "fresh"));
  EXPECT_TRUE(logHas("+> created Srv://fresh on the server"));
}

TEST_F(FilesyncPass, TransfersRunInParallelAndProgressComesInOrder) {
  for (int i = 0; i < 100; ++i) put(srv(fmt::format("d/f{:03d}.txt", i)), std::string(1000 + i, 'z'));
  server_->chunkDelay = std::chrono::milliseconds(2);
  Engine e = engine();
  std::vector<ProgressEvent> events;
  e.OnProgress = [&](const ProgressEvent& ev) { events.push_back(ev); };
  std::vector<std::string> lines;
  e.Progress = [&](const std::string& l) { lines.push_back(l); };
  auto [r, st] = run(e);
  ASSERT_TRUE(st);
  EXPECT_EQ(r.Downloaded, 100);
  EXPECT_GE(server_->mostDownloads.load(), 2);
  EXPECT_LE(server_->mostDownloads.load(), 4);
  // inventory, the listing, plan, transfers, settling: in that order.
  std::vector<std::string> phases;
  int transfers = 0;
  for (const ProgressEvent& ev : events) {
    std::string p = ev.Phase + (ev.Listing ? "+listing" : "");
    if (ev.Phase == "transfer") ++transfers;
    if (phases.empty() || phases.back() != p) phases.push_back(p);
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"inventory", "inventory+listing", "plan", "transfer", "settling"}));
  EXPECT_GE(transfers, 10);
  EXPECT_LE(transfers, 10 + 1 + 20);  // every 10th and the last, plus one per 5 s at most
  EXPECT_EQ(events.back().Done, 101);
  EXPECT_EQ(lines.front(), "inventory: 0 item(s) here, listing the server\u2026");
  EXPECT_EQ(lines[2], "plan: 101 change(s) to make");
  // 50 changes make a checkpoint of their own, before the end.
  EXPECT_TRUE(logHas("checkpoint: "));
}

TEST_F(FilesyncPass, ASingleFilePair) {
  put(dir_ / "docs/report.pdf", "local report");
  Engine e = engine();
  e.Pair.File = true;
  e.Pair.Local = (dir_ / "docs/report.pdf").string();
  e.Pair.Remote = "Srv://s/Report.pdf";
  auto [r, st] = run(e);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.Uploaded, 1);
  // Planned under the local name, sent under the server's.
  EXPECT_EQ(slurp(srv("Report.pdf")), "local report");
  put(srv("Report.pdf"), "the server's newer report");
  auto [r2, st2] = run(e);
  ASSERT_TRUE(st2);
  EXPECT_EQ(r2.Downloaded, 1);
  EXPECT_EQ(slurp(dir_ / "docs/report.pdf"), "the server's newer report");
}

// A pass in a child process killed with kill -9 while it downloads a new
// version of a big file: the old local file stays whole, a part file may
// be left and is ignored, the next pass installs the new version, and the
// server's file is never taken for deleted.
TEST_F(FilesyncPass, KilledDuringADownload) {
  const std::string oldBytes(8 << 20, 'o');
  put(local_ / "big.bin", oldBytes);
  runOK();
  std::string newBytes(48 << 20, 'n');
  newBytes[12345] = 'x';
  put(srv("big.bin"), newBytes);
  // The child's download holds past three quarters, so however busy the
  // machine, the kill finds it unfinished.
  server_->stallAfter = static_cast<int64_t>(newBytes.size() * 3 / 4);
  pid_t child = passInAChild();
  server_->stallAfter = 0;
  // Until the part file is half written.
  bool half = false;
  for (int i = 0; i < 6000 && !half; ++i) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(local_, ec)) {
      if (e.path().filename().string().starts_with(".tavmo-part-") &&
          fs::file_size(e.path(), ec) > newBytes.size() / 2)
        half = true;
    }
    if (!half) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(half) << "the download never got half way";
  EXPECT_TRUE(slurp(local_ / "big.bin") == oldBytes);
  Result r = runOK();
  EXPECT_EQ(r.Downloaded, 1);
  EXPECT_EQ(r.DeletedRemot, 0);
  EXPECT_TRUE(slurp(local_ / "big.bin") == newBytes);
  EXPECT_TRUE(fs::exists(srv("big.bin")));
}

// Both sides edited, given new files and deletions; then twenty passes
// killed with kill -9 at random moments and one whole pass: every file
// that either side held after the edits, with that content, is on a side
// or in the server's trash, and the two sides end equal.
TEST_F(FilesyncPass, KilledAtRandomNothingIsLost) {
  // TAVMO_FILESYNC_SEED replays or varies the run.
  const char* seedText = std::getenv("TAVMO_FILESYNC_SEED");
  const unsigned seed = seedText ? static_cast<unsigned>(std::strtoul(seedText, nullptr, 10)) : 254u;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 gen(seed);
  auto rnd = [&](int n) { return static_cast<int>(gen() % static_cast<unsigned>(n)); };
  int serial = 0;
  auto write = [&](const fs::path& p) {
    // A server keeps the version an edit replaces.
    std::string rel = fs::relative(p, server_->files()).string();
    if (!rel.starts_with("..") && fs::exists(p)) {
      fs::copy_file(p, server_->trash() / fmt::format("edit-{}-{}", serial, p.filename().string()));
    }
    put(p, fmt::format("v{} of {} {}", ++serial, p.filename().string(), std::string(rnd(600000), '.')));
  };
  for (int i = 0; i < 16; ++i) write(local_ / fmt::format("f{}.txt", i));
  for (int i = 0; i < 16; ++i) write(srv(fmt::format("sub/g{}.txt", i)));
  runOK();
  // Edits on both sides (some of the same files), new files, deletions.
  for (int k = 0; k < 24; ++k) {
    bool here = rnd(2) != 0;
    fs::path side = here ? local_ : server_->files() / "s";
    std::string name = rnd(2) ? fmt::format("f{}.txt", rnd(20)) : fmt::format("sub/g{}.txt", rnd(20));
    if (rnd(4) == 0) {
      // A deletion on the server goes to its trash, as the server's own do.
      std::error_code ec;
      if (here) {
        fs::remove(side / name, ec);
      } else if (fs::exists(side / name)) {
        (void)server_->Remove(base::Background(), "Srv://s/" + name);
      }
    } else {
      write(side / name);
    }
  }
  std::set<std::string> versions;
  std::map<std::string, std::string> origin;
  for (auto& [p, c] : tree(local_)) {
    versions.insert(c);
    origin[c] = "here:" + p;
  }
  for (auto& [p, c] : tree(server_->files() / "s")) {
    versions.insert(c);
    origin[c] += " there:" + p;
  }

  server_->chunkDelay = std::chrono::milliseconds(15);
  for (int round = 0; round < 20; ++round) {
    pid_t child = passInAChild();
    std::this_thread::sleep_for(std::chrono::milliseconds(rnd(300)));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  server_->chunkDelay = std::chrono::milliseconds(0);
  runOK();
  Result last = runOK();
  EXPECT_EQ(last.Planned, 0);

  auto withoutParts = [](std::map<std::string, std::string> t) {
    std::map<std::string, std::string> out;
    for (auto& [k, v] : t) {
      if (!fs::path(k).filename().string().starts_with(".tavmo-part-")) out[k] = v;
    }
    return out;
  };
  auto here = withoutParts(tree(local_)), there = withoutParts(tree(server_->files() / "s"));
  EXPECT_EQ(here.size(), there.size());
  EXPECT_TRUE(here == there) << "the two sides end equal";
  std::set<std::string> kept;
  for (auto& [_, c] : here) kept.insert(c);
  for (auto& [_, c] : tree(server_->trash())) kept.insert(c);
  int lost = 0;
  for (const std::string& v : versions) {
    if (kept.contains(v)) continue;
    ++lost;
    ADD_FAILURE() << "lost: " << v.substr(0, 24) << " from" << origin[v];
  }
  EXPECT_EQ(lost, 0) << lost << " of " << versions.size() << " files lost their content";
}

}  // namespace
}  // namespace tavmo::filesync
