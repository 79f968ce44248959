// The pieces of the file commands that need no server: the progress line's
// text and its drawing rules, the local file a download writes, and the
// help every command prints.
#include "cmd/tavmo/client_files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "base/testdir.h"
#include "cmd/cliclient/progress.h"
#include "cmd/tavmo/client_progress.h"
#include "cmd/tavmo/root.h"

namespace tavmo::cmd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ProgressText, NameBytesRateAndTimeLeft) {
  struct Case {
    std::string name;
    int64_t done, total;
    double rate;
    int files_done, files_seen;
    size_t width;
    std::string want;
  };
  const int64_t MB = 1 << 20;
  const Case cases[] = {
      {"report.pdf", 13 * MB, 40 * MB, 8.1 * MB, 0, 0, 80, "report.pdf  13.0 MB / 40.0 MB  8.1 MB/s  0:04"},
      // No rate yet: neither rate nor time left.
      {"report.pdf", 0, 40 * MB, 0, 0, 0, 80, "report.pdf  0 B / 40.0 MB"},
      // No total: the bytes and the rate.
      {"stream", 5 * MB, -1, 1.0 * MB, 0, 0, 80, "stream  5.0 MB  1.0 MB/s"},
      {"a.bin", 0, 7200 * MB, 1.0 * MB, 0, 0, 80, "a.bin  0 B / 7.0 GB  1.0 MB/s  2:00:00"},
      {"one.txt", 3, 3, 0, 2, 12, 80, "2 of 12 files  one.txt  3 B / 3 B"},
      // A name too long for the line loses its start.
      {"a-very-long-name-of-a-file.tar.gz", 0, 10, 0, 0, 0, 28, "…f-a-file.tar.gz  0 B / 10 B"},
  };
  for (const auto& c : cases) {
    std::string got = progressText(c.name, c.done, c.total, c.rate, c.files_done, c.files_seen, c.width);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_LE(codePoints(got), c.width) << got;
  }
  EXPECT_EQ(fmtLeft(0), "0:00");
  EXPECT_EQ(fmtLeft(61), "1:01");
  EXPECT_EQ(fmtLeft(3723), "1:02:03");
}

TEST(TransferBar, DrawsAtMostTenTimesASecondAndClearsBeforeOtherLines) {
  std::ostringstream err, out;
  transferBar bar(err, true);
  auto t0 = transferBar::clock::now();
  bar.update("/local/big.bin", 0, 100, t0);
  std::string first = err.str();
  EXPECT_EQ(first, "\rbig.bin  0 B / 100 B");
  // Steps within 100 ms of the last drawing draw nothing.
  bar.update("/local/big.bin", 10, 100, t0 + 30ms);
  bar.update("/local/big.bin", 20, 100, t0 + 90ms);
  EXPECT_EQ(err.str(), first);
  bar.update("/local/big.bin", 50, 100, t0 + 1s);
  EXPECT_EQ(err.str(), first + "\rbig.bin  50 B / 100 B  50 B/s  0:01");

  // A line printed meanwhile finds the bar gone and the bar back after it.
  err.str("");
  bar.Print(out, "Uploaded x -> y\n");
  EXPECT_EQ(out.str(), "Uploaded x -> y\n");
  const std::string blank = "\r" + std::string(35, ' ') + "\r";
  EXPECT_EQ(err.str(), blank + "\rbig.bin  50 B / 100 B  50 B/s  0:01");

  // Cleared for good: later steps draw nothing.
  err.str("");
  bar.Clear();
  EXPECT_EQ(err.str(), blank);
  bar.update("/local/big.bin", 90, 100, t0 + 5s);
  EXPECT_EQ(err.str(), blank);
}

TEST(TransferBar, OffItWritesNothingAndLeavesTheContextAlone) {
  std::ostringstream err, out;
  transferBar bar(err, false);
  base::Context ctx = bar.Watch(base::Background());
  EXPECT_EQ(cliclient::ByteProgressOf(ctx), nullptr);
  bar.update("x", 1, 2, transferBar::clock::now());
  bar.Files(1, 2);
  bar.Print(out, "line\n");
  bar.Clear();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), "line\n");

  transferBar on(err, true);
  base::Context watched = on.Watch(base::Background());
  ASSERT_NE(cliclient::ByteProgressOf(watched), nullptr);
  (*cliclient::ByteProgressOf(watched))("Files://in/a.bin", 1, 2);
  EXPECT_EQ(err.str(), "\ra.bin  1 B / 2 B");
}

TEST(TransferBar, AnotherFileOrAStepBackStartsTheRateAnew) {
  std::ostringstream err;
  transferBar bar(err, true);
  auto t0 = transferBar::clock::now();
  bar.update("a.bin", 0, 1000, t0);
  bar.update("a.bin", 500, 1000, t0 + 1s);
  EXPECT_NE(err.str().find("500 B/s"), std::string::npos) << err.str();
  // A chunk sent again steps back: no rate until it has been measured.
  err.str("");
  bar.update("a.bin", 400, 1000, t0 + 2s);
  EXPECT_EQ(err.str().find("B/s"), std::string::npos) << err.str();
  err.str("");
  bar.update("b.bin", 10, 20, t0 + 3s);
  EXPECT_NE(err.str().find("b.bin  10 B / 20 B"), std::string::npos) << err.str();
  EXPECT_EQ(err.str().find("B/s"), std::string::npos) << err.str();
}

TEST(DownloadTarget, TheBaseNameHereInsideAFolderOrTheNamedFile) {
  fs::path dir = base::MakeTestDir("download_target");
  fs::create_directories(dir / "folder");
  const std::string folder = (dir / "folder").string();
  struct Case {
    std::string target;
    std::string want;
    bool named;
  };
  const Case cases[] = {
      {"", "report.pdf", false},
      {folder, folder + "/report.pdf", false},
      {folder + "/new.pdf", folder + "/new.pdf", true},
      {"elsewhere/report.pdf", "elsewhere/report.pdf", true},
  };
  for (const auto& c : cases) {
    downloadTarget t = chooseDownloadTarget(c.target, "report.pdf");
    EXPECT_EQ(t.path, c.want) << c.target;
    EXPECT_EQ(t.named, c.named) << c.target;
  }
  fs::remove_all(dir);
}

TEST(FileCommandHelp, EachCommandShowsItsUseLineAndTheGroupsOptions) {
  struct Case {
    std::vector<std::string> cmd;
    std::string usage;
  };
  const Case cases[] = {
      {{"ls"}, "Usage: tavmo client ls [adapter://path] [OPTIONS]"},
      {{"upload"}, "Usage: tavmo client upload <local-path> <adapter://path> [OPTIONS]"},
      {{"download"}, "Usage: tavmo client download <adapter://path> [local-target] [OPTIONS]"},
      {{"mkdir"}, "Usage: tavmo client mkdir <adapter://path> [OPTIONS]"},
      {{"rm"}, "Usage: tavmo client rm <adapter://path> [more...] [OPTIONS]"},
      {{"mv"}, "Usage: tavmo client mv <adapter://source>... <adapter://target> [OPTIONS]"},
      {{"cp"}, "Usage: tavmo client cp <adapter://source>... <adapter://target> [OPTIONS]"},
      {{"search"}, "Usage: tavmo client search <query> [OPTIONS]"},
      {{"share"}, "Usage: tavmo client share <adapter://path> [OPTIONS]"},
      {{"share", "ls"}, "Usage: tavmo client share ls [OPTIONS]"},
      {{"share", "rm"}, "Usage: tavmo client share rm <id>... [OPTIONS]"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"client"};
    args.insert(args.end(), c.cmd.begin(), c.cmd.end());
    args.push_back("--help");
    std::ostringstream out, err;
    EXPECT_EQ(Execute(args, out, err), 0) << c.usage;
    EXPECT_NE(out.str().find(c.usage + "\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("The client group's options work here too"), std::string::npos) << out.str();
  }
  std::ostringstream out, err;
  ASSERT_EQ(Execute({"client", "search", "--help"}, out, err), 0);
  for (const char* flag : {"--scope", "--storage-id", "--limit", "--type", "--mime", "--modified-after",
                           "--modified-before", "--min-size", "--max-size", "--under", "--not-under", "--owner",
                           "--hidden"}) {
    EXPECT_NE(out.str().find(flag), std::string::npos) << flag;
  }
  // The group lists its commands in their order.
  std::ostringstream group, gerr;
  ASSERT_EQ(Execute({"client", "--help"}, group, gerr), 0);
  size_t at = 0;
  for (const char* name : {"login", "ls", "upload", "download", "mkdir", "rm", "mv", "cp", "search", "share"}) {
    size_t next = group.str().find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(next, std::string::npos) << name << "\n" << group.str();
    at = next + 1;
  }
}

TEST(FileCommandArgs, WrongCountsAreTheFrameworksAndIdsAreCheckedFirst) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"client", "mv", "a://x"}, "tavmo: paths: At least 2 required but received 1\n"},
      {{"client", "share"}, "tavmo: path is required\n"},
      {{"client", "ls", "a://", "b://"}, "tavmo: path: At Most 1 required but received 2\n"},
      // Ids are read before the client is even built: no address needed.
      {{"client", "share", "rm", "5", "0"}, "tavmo: bad id \"0\": want a number from the ID column\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(Execute(c.args, out, err), 1) << c.err;
    EXPECT_TRUE(err.str().ends_with(c.err)) << err.str();
  }
}

}  // namespace
}  // namespace tavmo::cmd
