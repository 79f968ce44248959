// The file commands of `tavmo client` as a user runs them against a running
// server, with the session `tavmo client login` saved: listings and the raw
// JSON, uploads and downloads byte for byte, the progress line on a
// terminal (tmux) and never elsewhere, an upload interrupted with Ctrl-C and
// resumed, tree uploads with links, pipes and refused files, moves, copies
// across storages, the trash, search, public links, a session that is
// missing or revoked, and a server that goes away in the middle of a
// transfer. Slow transfers go through a pacing relay of the test's.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/command.h"
#include "support/fm_server.h"
#include "support/slow_relay.h"
#include "support/tavmo_proc.h"
#include "support/tmux_pane.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmo::testcli::Result;
using tavmo::testproc::FmServer;

constexpr const char* kAdmin = "admin@tavmo.invalid";
constexpr int64_t kMiB = 1 << 20;

std::string sha256Of(const fs::path& p) {
  auto r = tavmo::testcmd::Run({"sha256sum", p.string()});
  return r.out.substr(0, r.out.find(' '));
}

void writeRandom(const fs::path& p, int64_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string data(static_cast<size_t>(size), '\0');
  for (auto& ch : data) ch = static_cast<char>(gen());
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

// The token `tavmo client login` saved in home.
std::string savedToken(const fs::path& home) {
  std::string saved = tavmo::testproc::ReadText(home / ".tavmo" / "cli.yaml");
  size_t at = saved.find("token: \"");
  if (at == std::string::npos) return "";
  return saved.substr(at + 8, saved.find('"', at + 8) - at - 8);
}

// Lines of the server's log that record a request with every part.
size_t requestsLogged(const std::string& log, const std::vector<std::string>& parts) {
  std::istringstream lines(log);
  size_t n = 0;
  for (std::string line; std::getline(lines, line);) {
    bool all = line.find("msg=http ") != std::string::npos;
    for (const auto& p : parts) all = all && line.find(p) != std::string::npos;
    n += all;
  }
  return n;
}

// Files in dir whose name holds part (a download's part file).
std::vector<std::string> namesWith(const fs::path& dir, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().find(part) != std::string::npos) out.push_back(e.path().filename().string());
  }
  return out;
}

// Signs in as the administrator with `tavmo client login` into home.
bool login(const fs::path& home, const std::string& url) {
  auto r = tavmo::testcli::Run(TAVMO_BIN, {"client", "login", "--url", url, "--email", kAdmin},
                               {"HOME=" + home.string(), "PATH=/usr/bin:/bin"},
                               std::string(FmServer::kPassword) + "\n");
  EXPECT_EQ(r.code, 0) << r.err;
  return r.code == 0;
}

class ClientFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<FmServer>("client_files");
    fs::create_directories(server_->root() / "docs");
    fs::create_directories(server_->root() / "empty");
    server_->Start({FmServer::StorageRow("Docs", server_->root() / "docs", false),
                    FmServer::StorageRow("Empty", server_->root() / "empty", false)});
    home_ = tavmo::testproc::FreshDir("client_files_home");
    ASSERT_TRUE(login(home_, url()));
    token_ = savedToken(home_);
    ASSERT_FALSE(token_.empty());
  }
  static void TearDownTestSuite() {
    server_.reset();
    fs::remove_all(home_);
  }
  void SetUp() override {
    local_ = tavmo::testproc::FreshDir("client_files_local_" +
                                       std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void TearDown() override {
    std::error_code ec;
    fs::permissions(local_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(local_, ec);
  }

  static std::string url() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  static std::vector<std::string> env() { return {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"}; }
  // `tavmo client <args>` started in the test's local folder.
  Result client(std::vector<std::string> args) const {
    args.insert(args.begin(), "client");
    return tavmo::testcli::Run(TAVMO_BIN, args, env(), "", 120s, local_.string());
  }
  static std::string bearer() { return "Authorization: Bearer " + token_ + "\r\n"; }
  // The server's listing of where: name -> entry.
  static std::map<std::string, nlohmann::json> listing(const std::string& where) {
    return server_->List(bearer(), where);
  }

  static inline std::unique_ptr<FmServer> server_;
  static inline fs::path home_;
  static inline std::string token_;
  fs::path local_;
};

TEST_F(ClientFiles, ListsStoragesFoldersAndTheServersOwnJSON) {
  auto storages = client({"ls"});
  ASSERT_EQ(storages.code, 0) << storages.err;
  EXPECT_EQ(storages.out, "Files://\nDocs://\nEmpty://\n");
  EXPECT_EQ(storages.err, "");

  auto empty = client({"ls", "Empty://"});
  ASSERT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "TYPE  SIZE  MODIFIED  NAME\n");

  // --json prints what the server answered, byte for byte.
  auto raw = client({"--json", "ls", "Empty://"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  auto direct = server_->Get("/api/files/manager?action=index&path=Empty://", bearer());
  ASSERT_EQ(direct.status, 200);
  EXPECT_EQ(raw.out, direct.body);
  EXPECT_TRUE(nlohmann::json::parse(raw.out).is_object());

  server_->Write("files/ls/notes.txt", "twelve bytes");
  fs::create_directories(server_->root() / "files" / "ls" / "inner");
  auto table = client({"ls", "Files://ls"});
  ASSERT_EQ(table.code, 0) << table.err;
  std::istringstream rows(table.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(rows, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 3u) << table.out;
  EXPECT_TRUE(lines[0].starts_with("TYPE  SIZE  MODIFIED")) << table.out;
  // Folders show "-" as their size; the columns line up.
  bool dir_row = false, file_row = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].starts_with("dir   -     ")) dir_row = lines[i].ends_with("  inner");
    if (lines[i].starts_with("file  12 B  ")) file_row = lines[i].ends_with("  notes.txt");
  }
  EXPECT_TRUE(dir_row && file_row) << table.out;

  // A folder that is not there, and a path that is not one.
  for (const std::string& bad : {std::string("Files://ls/nothing-here"), std::string("no-storage-here")}) {
    auto r = client({"ls", bad});
    EXPECT_EQ(r.code, 1) << bad;
    EXPECT_EQ(r.out, "") << bad;
    EXPECT_TRUE(r.err.starts_with("tavmo: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
}

TEST_F(ClientFiles, UploadsAndDownloadsKeepEveryByte) {
  writeRandom(local_ / "big.bin", 40 * kMiB, 7);
  const std::string want = sha256Of(local_ / "big.bin");
  auto up = client({"upload", "./big.bin", "Files://in/"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out, "Uploaded ./big.bin -> Files://in/big.bin\n");
  // Standard error is no terminal: not one byte of progress.
  EXPECT_EQ(up.err, "");

  auto piped = tavmo::testcmd::Run(
      {"sh", "-c", std::string("HOME=") + home_.string() + " " + TAVMO_BIN +
                       " client download Files://in/big.bin - 2>" + (local_ / "err.txt").string() + " | sha256sum"});
  EXPECT_EQ(piped.out.substr(0, piped.out.find(' ')), want);
  EXPECT_EQ(tavmo::testproc::ReadText(local_ / "err.txt"), "");

  // No target: the base name in the current folder, which is never
  // replaced unless named.
  fs::create_directories(local_ / "get");
  auto in_cwd = tavmo::testcli::Run(TAVMO_BIN, {"client", "download", "Files://in/big.bin"}, env(), "", 120s,
                                    (local_ / "get").string());
  ASSERT_EQ(in_cwd.code, 0) << in_cwd.err;
  EXPECT_EQ(in_cwd.out, "Downloaded Files://in/big.bin -> big.bin (40.0 MB)\n");
  EXPECT_EQ(sha256Of(local_ / "get" / "big.bin"), want);
  auto again = tavmo::testcli::Run(TAVMO_BIN, {"client", "download", "Files://in/big.bin"}, env(), "", 120s,
                                   (local_ / "get").string());
  EXPECT_EQ(again.code, 1);
  EXPECT_EQ(again.err, "tavmo: big.bin exists; give a target to replace it\n");

  // A named target is replaced; a folder receives the base name; --json
  // says what was written.
  std::ofstream(local_ / "named.bin") << "old content";
  auto named = client({"download", "Files://in/big.bin", "named.bin"});
  ASSERT_EQ(named.code, 0) << named.err;
  EXPECT_EQ(sha256Of(local_ / "named.bin"), want);
  fs::create_directories(local_ / "into");
  auto into = client({"--json", "download", "Files://in/big.bin", "into"});
  ASSERT_EQ(into.code, 0) << into.err;
  EXPECT_EQ(nlohmann::json::parse(into.out),
            (nlohmann::json{{"remote", "Files://in/big.bin"}, {"local", "into/big.bin"}, {"bytes", 40 * kMiB}}));
  EXPECT_EQ(sha256Of(local_ / "into" / "big.bin"), want);
  struct stat st {};
  ASSERT_EQ(::stat((local_ / "into" / "big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // 0666 less the usual mask of 022

  // A file that is not there leaves nothing behind, not even a part file.
  auto missing = client({"download", "Files://in/not-there.bin", "into/not-there.bin"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.err.starts_with("tavmo: HTTP 404")) << missing.err;
  EXPECT_FALSE(fs::exists(local_ / "into" / "not-there.bin"));
  EXPECT_TRUE(namesWith(local_ / "into", ".tavmo-part-").empty());
  auto root = client({"download", "Files://"});
  EXPECT_EQ(root.code, 1);
  EXPECT_EQ(root.err, "tavmo: download needs a file path, not a storage root\n");

  // Small files go in one request and come back the same.
  std::ofstream(local_ / "small.txt") << "a small file\n";
  auto small = client({"upload", "small.txt", "Files://in/renamed.txt"});
  ASSERT_EQ(small.code, 0) << small.err;
  EXPECT_EQ(small.out, "Uploaded small.txt -> Files://in/renamed.txt\n");
  auto back = client({"download", "Files://in/renamed.txt", "-"});
  EXPECT_EQ(back.out, "a small file\n");
  auto json_back = client({"--json", "download", "Files://in/renamed.txt", "-"});
  EXPECT_EQ(json_back.out, "a small file\n");

  // A folder without -r, and a local file that is not there.
  auto folder = client({"upload", "into", "Files://in/"});
  EXPECT_EQ(folder.code, 1);
  EXPECT_EQ(folder.err,
            "tavmo: into is a directory - upload takes a single file (pass -r/--recursive to upload the folder)\n");
  auto absent = client({"upload", "absent.bin", "Files://in/"});
  EXPECT_EQ(absent.code, 1);
  EXPECT_NE(absent.err.find("absent.bin"), std::string::npos) << absent.err;
}

TEST_F(ClientFiles, TheProgressLineIsDrawnOnATerminalOnlyAndClearedAtTheEnd) {
  if (!tavmo::testcmd::Have("tmux")) GTEST_SKIP() << "tmux is not installed";
  writeRandom(local_ / "big.bin", 40 * kMiB, 11);
  // 8 MiB a second: the upload lasts about five seconds.
  tavmo::testrelay::SlowRelay relay(server_->port(), 8 * kMiB);
  std::string run = "cd " + local_.string() + " && env -i HOME=" + home_.string() + " TAVMO_TOKEN=" + token_ +
                    " PATH=/usr/bin:/bin TERM=xterm " + TAVMO_BIN + " client --url " + relay.URL() +
                    " upload ./big.bin Files://bar/; echo EXIT=$?; sleep 600";
  // A unix socket's path is short: the panes keep theirs in a folder of
  // their own.
  fs::path tty = tavmo::testproc::FreshDir("cf_tty");
  fs::create_directories(tty / "second");
  struct removed {
    fs::path p;
    ~removed() { fs::remove_all(p); }
  } cleanup{tty};  // after the panes, which are made below it
  tavmo::testtty::Pane pane(tty);
  ASSERT_TRUE(pane.Start(run));
  // Name, bytes of the whole, then the rate and the time left once the
  // rate is known.
  ASSERT_TRUE(pane.WaitFor("MB/s  0:")) << pane.Screen();
  std::string during = pane.Screen();
  EXPECT_NE(during.find("big.bin  "), std::string::npos) << during;
  EXPECT_NE(during.find(" / 40.0 MB  "), std::string::npos) << during;
  ASSERT_TRUE(pane.WaitFor("EXIT=")) << pane.Screen();
  std::string after = pane.Screen();
  // The line the bar held was blanked before the result took it.
  size_t result = after.find("Uploaded ./big.bin -> Files://bar/big.bin");
  ASSERT_NE(result, std::string::npos) << after;
  size_t exit_line = after.find("\nEXIT=0", result);
  ASSERT_NE(exit_line, std::string::npos) << after;
  EXPECT_EQ(after.substr(result + 41, exit_line - result - 41).find_first_not_of(' '), std::string::npos) << after;
  EXPECT_EQ(after.find(" MB / "), std::string::npos) << after;

  // A download to standard output draws on the terminal while its bytes go
  // to the pipe untouched.
  tavmo::testtty::Pane down(tty / "second");
  std::string get = "env -i HOME=" + home_.string() + " TAVMO_TOKEN=" + token_ + " PATH=/usr/bin:/bin TERM=xterm " +
                    TAVMO_BIN + " client --url " + relay.URL() + " download Files://bar/big.bin - | sha256sum; " +
                    "echo EXIT=$?; sleep 600";
  ASSERT_TRUE(down.Start(get));
  ASSERT_TRUE(down.WaitFor(" / 40.0 MB")) << down.Screen();
  ASSERT_TRUE(down.WaitFor("EXIT=")) << down.Screen();
  std::string done = down.Screen();
  EXPECT_NE(done.find(sha256Of(local_ / "big.bin")), std::string::npos) << done;
  EXPECT_EQ(done.find(" MB / "), std::string::npos) << done;

  // A tree upload counts files done of the files there; the lines it
  // prints meanwhile are not broken by the bar.
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) writeRandom(local_ / "tree" / name, 6 * kMiB, name[0]);
  fs::create_directories(tty / "third");
  tavmo::testtty::Pane tree(tty / "third");
  std::string put = "cd " + local_.string() + " && env -i HOME=" + home_.string() + " TAVMO_TOKEN=" + token_ +
                    " PATH=/usr/bin:/bin TERM=xterm " + TAVMO_BIN + " client --url " + relay.URL() +
                    " upload -r tree Files://bar/; echo EXIT=$?; sleep 600";
  ASSERT_TRUE(tree.Start(put));
  ASSERT_TRUE(tree.WaitFor("1 of 3 files  b.bin  ")) << tree.Screen();
  ASSERT_TRUE(tree.WaitFor("EXIT=")) << tree.Screen();
  std::string listed = tree.Screen();
  EXPECT_NE(listed.find("Uploaded tree/a.bin -> Files://bar/tree/a.bin"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\nUploaded tree/b.bin -> Files://bar/tree/b.bin"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\nDone: 3 file(s), 1 folder(s), 0 error(s)"), std::string::npos) << listed;
  EXPECT_NE(listed.find("EXIT=0"), std::string::npos) << listed;
  EXPECT_EQ(listed.find(" of 3 files"), std::string::npos) << listed;
}

TEST_F(ClientFiles, AnUploadInterruptedWithCtrlCResumesWhereTheServerStopped) {
  writeRandom(local_ / "big.bin", 40 * kMiB, 13);
  tavmo::testrelay::SlowRelay relay(server_->port(), 4 * kMiB);
  const std::vector<std::string> env_relay = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                                              "TAVMO_URL=" + relay.URL(), "TAVMO_TOKEN=" + token_};
  const size_t begun_before = requestsLogged(server_->log(), {"path=/api/files/upload/begin"});
  {
    tavmo::testcli::Background up(TAVMO_BIN, {"client", "upload", "./big.bin", "Files://resume/"}, env_relay,
                                  local_.string(), local_.string());
    for (auto until = std::chrono::steady_clock::now() + 120s;
         relay.Sent() < 10 * kMiB && up.Running() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(relay.Sent(), 10 * kMiB);
    up.Signal(SIGINT);
    Result stopped = up.Wait();
    EXPECT_EQ(stopped.code, 1) << stopped.err;
    EXPECT_EQ(stopped.err, "tavmo: interrupted\n");
  }
  EXPECT_FALSE(fs::is_empty(home_ / ".tavmo" / "uploads"));
  EXPECT_FALSE(fs::exists(server_->root() / "files" / "resume" / "big.bin"));

  relay.SetRate(0);
  auto again = tavmo::testcli::Run(TAVMO_BIN, {"client", "upload", "./big.bin", "Files://resume/"}, env_relay, "",
                                   120s, local_.string());
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "Uploaded ./big.bin -> Files://resume/big.bin\n");
  // One begin for both runs: the second went on from the server's offset.
  EXPECT_EQ(requestsLogged(server_->log(), {"path=/api/files/upload/begin"}), begun_before + 1);
  EXPECT_TRUE(fs::is_empty(home_ / ".tavmo" / "uploads"));
  auto got = client({"download", "Files://resume/big.bin", "back.bin"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(sha256Of(local_ / "back.bin"), sha256Of(local_ / "big.bin"));
}

TEST_F(ClientFiles, ATreeUploadSkipsLinksAndPipesAndCountsWhatFailed) {
  fs::create_directories(local_ / "tree" / "sub");
  std::ofstream(local_ / "tree" / "one.txt") << "one";
  std::ofstream(local_ / "tree" / "sub" / "two.txt") << "two";
  fs::create_symlink("one.txt", local_ / "tree" / "link");
  ASSERT_EQ(::mkfifo((local_ / "tree" / "pipe").c_str(), 0600), 0);

  auto ok = client({"upload", "-r", "./tree", "Files://"});
  ASSERT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "Uploaded ./tree/one.txt -> Files://tree/one.txt\n"
            "Uploaded ./tree/sub/two.txt -> Files://tree/sub/two.txt\n"
            "Done: 2 file(s), 2 folder(s), 0 error(s)\n");
  EXPECT_EQ(ok.err,
            "warning: skipping symlink ./tree/link\n"
            "warning: skipping ./tree/pipe: not a regular file (named pipe, socket or device)\n");
  EXPECT_TRUE(listing("Files://tree/sub").contains("two.txt"));
  EXPECT_FALSE(listing("Files://tree").contains("link"));

  auto json = client({"--json", "upload", "-r", "./tree", "Files://tree-json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(nlohmann::ordered_json::parse(json.out).dump(),
            (nlohmann::ordered_json{{"local", "./tree"},
                                    {"remote", "Files://tree-json"},
                                    {"files", 2},
                                    {"dirs", 2},
                                    {"skipped_symlinks", {"./tree/link"}},
                                    {"skipped_special", {"./tree/pipe"}}})
                .dump());

  // A name the server keeps for itself fails that file alone: the line as
  // it happens, the summary, the failure again after it, and the end.
  std::ofstream(local_ / "tree" / ".tavmo-trash") << "refused";
  // As root a mode of 000 still reads; for other users it is a second
  // failure, on this side.
  const bool unreadable_counts = ::geteuid() != 0;
  if (unreadable_counts) {
    std::ofstream(local_ / "tree" / "sub" / "secret.txt") << "secret";
    fs::permissions(local_ / "tree" / "sub" / "secret.txt", fs::perms::none);
  }
  const int failures = unreadable_counts ? 2 : 1;
  auto bad = client({"upload", "-r", "./tree", "Files://tree-bad"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.err.find("error: ./tree/.tavmo-trash: HTTP 403: "), std::string::npos) << bad.err;
  EXPECT_NE(bad.out.find("Done: 2 file(s), 2 folder(s), " + std::to_string(failures) + " error(s)\n"),
            std::string::npos)
      << bad.out;
  size_t failed_line = bad.err.find("  failed: ./tree/.tavmo-trash: HTTP 403: ");
  EXPECT_NE(failed_line, std::string::npos) << bad.err;
  EXPECT_LT(bad.err.find("error: ./tree/.tavmo-trash"), failed_line);
  EXPECT_TRUE(bad.err.ends_with("tavmo: recursive upload finished with " + std::to_string(failures) + " error(s)\n"))
      << bad.err;
  if (unreadable_counts) {
    EXPECT_NE(bad.err.find("error: ./tree/sub/secret.txt: "), std::string::npos) << bad.err;
  }
  EXPECT_TRUE(listing("Files://tree-bad").contains("one.txt"));

  auto nowhere = client({"upload", "-r", "./no-such-tree", "Files://"});
  EXPECT_EQ(nowhere.code, 1);
  EXPECT_NE(nowhere.err.find("no-such-tree"), std::string::npos) << nowhere.err;
}

TEST_F(ClientFiles, MovesAndCopiesWaitForTheServerAndRefuseAnUnclearTarget) {
  server_->Write("files/mv/a.txt", "alpha");
  server_->Write("files/mv/b.txt", "beta");
  server_->Write("files/mv/c.txt", "gamma");
  fs::create_directories(server_->root() / "files" / "mv" / "archive");

  auto into = client({"mv", "Files://mv/a.txt", "Files://mv/archive/"});
  ASSERT_EQ(into.code, 0) << into.err;
  EXPECT_EQ(into.out, "Moved Files://mv/a.txt into Files://mv/archive\n");
  EXPECT_TRUE(listing("Files://mv/archive").contains("a.txt"));
  EXPECT_FALSE(listing("Files://mv").contains("a.txt"));

  auto rename = client({"mv", "Files://mv/archive/a.txt", "Files://mv/archive/alpha.txt"});
  ASSERT_EQ(rename.code, 0) << rename.err;
  EXPECT_EQ(rename.out, "Moved Files://mv/archive/a.txt -> Files://mv/archive/alpha.txt\n");

  // Several sources need an existing folder: nothing moves otherwise.
  auto unclear = client({"mv", "Files://mv/b.txt", "Files://mv/c.txt", "Files://mv/archive/alpha.txt"});
  EXPECT_EQ(unclear.code, 1);
  EXPECT_EQ(unclear.err,
            "tavmo: Files://mv/archive/alpha.txt: with several sources the target must be an existing folder\n");
  EXPECT_TRUE(listing("Files://mv").contains("b.txt"));

  auto both = client({"mv", "Files://mv/b.txt", "Files://mv/c.txt", "Files://mv/archive"});
  ASSERT_EQ(both.code, 0) << both.err;
  EXPECT_EQ(both.out, "Moved Files://mv/b.txt into Files://mv/archive\nMoved Files://mv/c.txt into Files://mv/archive\n");

  // Across storages; a second copy into the same folder lands beside it.
  auto across = client({"cp", "Files://mv/archive/alpha.txt", "Docs://"});
  ASSERT_EQ(across.code, 0) << across.err;
  EXPECT_EQ(across.out, "Copied Files://mv/archive/alpha.txt into Docs://\n");
  EXPECT_EQ(tavmo::testproc::ReadText(server_->root() / "docs" / "alpha.txt"), "alpha");
  auto twice = client({"--json", "cp", "Files://mv/archive/alpha.txt", "Docs://"});
  ASSERT_EQ(twice.code, 0) << twice.err;
  EXPECT_EQ(nlohmann::json::parse(twice.out).value("status", ""), "ok") << twice.out;
  EXPECT_EQ(tavmo::testproc::ReadText(server_->root() / "docs" / "alpha-copy.txt"), "alpha");
  EXPECT_TRUE(listing("Files://mv/archive").contains("alpha.txt"));  // a copy leaves the source

  auto gone = client({"cp", "Files://mv/not-there.txt", "Docs://"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_TRUE(gone.err.starts_with("tavmo: cp Files://mv/not-there.txt: ")) << gone.err;
  auto root = client({"mv", "Files://", "Docs://"});
  EXPECT_EQ(root.code, 1);
  EXPECT_EQ(root.err, "tavmo: mv Files://: cannot move a storage root\n");
}

TEST_F(ClientFiles, RmTrashesInOrderAndStopsAtTheFirstFailure) {
  server_->Write("files/rm/one.txt", "1");
  server_->Write("files/rm/three.txt", "3");
  server_->Write("files/rm/big.bin", "big");

  auto root = client({"rm", "Files://"});
  EXPECT_EQ(root.code, 1);
  EXPECT_EQ(root.err, "tavmo: rm Files://: refusing to delete a storage root\n");

  auto one = client({"rm", "Files://rm/big.bin"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_EQ(one.out, "Moved Files://rm/big.bin to the trash\n");
  auto trash = nlohmann::json::parse(server_->Get("/api/files/manager/trash", bearer()).body);
  bool trashed = false;
  for (const auto& e : trash.value("entries", nlohmann::json::array())) trashed |= e.value("name", "") == "big.bin";
  EXPECT_TRUE(trashed) << trash.dump();

  // The second is not there: the first stays trashed, the third is not
  // tried, and the line names the second.
  auto three = client({"rm", "Files://rm/one.txt", "Files://rm/two.txt", "Files://rm/three.txt"});
  EXPECT_EQ(three.code, 1);
  EXPECT_EQ(three.out, "Moved Files://rm/one.txt to the trash\n");
  EXPECT_EQ(three.err, "tavmo: rm Files://rm/two.txt: HTTP 404: no such path\n");
  auto left = listing("Files://rm");
  EXPECT_FALSE(left.contains("one.txt"));
  EXPECT_TRUE(left.contains("three.txt"));
  // With --json nothing is printed when one fails.
  auto quiet = client({"--json", "rm", "Files://rm/three.txt", "Files://rm/two.txt"});
  EXPECT_EQ(quiet.code, 1);
  EXPECT_EQ(quiet.out, "");
  std::ofstream(local_ / "four.txt") << "4";
  ASSERT_EQ(client({"upload", "four.txt", "Files://rm/"}).code, 0);
  auto raw = client({"--json", "rm", "Files://rm/four.txt"});
  ASSERT_EQ(raw.code, 0) << raw.err;
  EXPECT_TRUE(nlohmann::json::parse(raw.out).is_object()) << raw.out;
}

TEST_F(ClientFiles, SearchPrintsATableAndSaysWhenMoreMatched) {
  for (int i = 0; i < 3; ++i) server_->Write("files/find/needle-" + std::to_string(i) + ".txt", "x");
  server_->Write("files/find/other.md", "y");
  // The lazy catalogue takes new files in when their folder is listed.
  (void)listing("Files://find");

  auto all = client({"search", "needle"});
  ASSERT_EQ(all.code, 0) << all.err;
  EXPECT_TRUE(all.out.starts_with("PATH  ")) << all.out;
  EXPECT_NE(all.out.find("  MATCHED  SNIPPET\n"), std::string::npos) << all.out;
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(all.out.find("Files://find/needle-" + std::to_string(i) + ".txt  name"), std::string::npos) << all.out;
  }
  EXPECT_EQ(all.out.find("More matched"), std::string::npos);

  auto few = client({"search", "needle", "--limit", "1"});
  ASSERT_EQ(few.code, 0) << few.err;
  EXPECT_TRUE(few.out.ends_with("More matched than --limit 1 showed; narrow the search or raise --limit.\n"))
      << few.out;

  auto none = client({"search", "needle", "--type", "image"});
  ASSERT_EQ(none.code, 0) << none.err;
  EXPECT_EQ(none.out, "No matches.\n");
  auto nothing = client({"search", "no-file-is-called-this"});
  EXPECT_EQ(nothing.out, "No matches.\n");

  auto raw = client({"--json", "search", "needle", "--under", "Files://find", "--type", ""});
  ASSERT_EQ(raw.code, 0) << raw.err;
  EXPECT_EQ(nlohmann::json::parse(raw.out)["results"].size(), 3u) << raw.out;

  auto scope = client({"search", "needle", "--scope", "everything"});
  EXPECT_EQ(scope.code, 1);
  EXPECT_EQ(scope.err, "tavmo: bad --scope \"everything\": want name, content or all\n");
}

TEST_F(ClientFiles, PublicLinksAreMadeListedAndRevoked) {
  fs::create_directories(server_->root() / "files" / "shared");
  server_->Write("files/shared/report.txt", "report");

  auto made = client({"share", "Files://shared", "--pin", "--expires-days", "2"});
  ASSERT_EQ(made.code, 0) << made.err;
  std::istringstream lines(made.out);
  std::string url_line, pin_line, exp_line;
  std::getline(lines, url_line);
  std::getline(lines, pin_line);
  std::getline(lines, exp_line);
  ASSERT_TRUE(url_line.starts_with("URL:     http://")) << made.out;
  ASSERT_TRUE(pin_line.starts_with("PIN:     ")) << made.out;
  EXPECT_TRUE(exp_line.starts_with("Expires: 20")) << made.out;
  const std::string link = url_line.substr(9), pin = pin_line.substr(9);
  EXPECT_FALSE(pin.empty());

  // Without the PIN the link shows the PIN page.
  auto page = tavmo::testcmd::Run({"curl", "-s", "-w", "\n%{http_code}", link});
  EXPECT_NE(page.out.find("name=\"pin\""), std::string::npos) << page.out;
  EXPECT_TRUE(page.out.ends_with("\n200")) << page.out;

  auto ls = client({"share", "ls"});
  ASSERT_EQ(ls.code, 0) << ls.err;
  EXPECT_TRUE(ls.out.starts_with("ID  KIND      PIN  EXPIRES           DOWNLOADS  ITEM")) << ls.out;
  std::string row;
  for (std::istringstream rows(ls.out); std::getline(rows, row);) {
    if (row.find(link) != std::string::npos) break;
  }
  ASSERT_NE(row.find(link), std::string::npos) << ls.out;
  EXPECT_NE(row.find("  download  yes  "), std::string::npos) << row;
  EXPECT_NE(row.find("  Files://shared  "), std::string::npos) << row;
  const std::string id = row.substr(0, row.find(' '));

  auto paged = client({"share", "ls", "--limit", "1"});
  ASSERT_EQ(paged.code, 0) << paged.err;
  auto all = nlohmann::json::parse(client({"--json", "share", "ls"}).out);
  if (all.value("total", 0) > 1) {
    EXPECT_TRUE(paged.out.ends_with("1-1 of " + std::to_string(all.value("total", 0)) +
                                    "; --offset 1 for the next page\n"))
        << paged.out;
  }

  auto bad = client({"share", "rm", "x"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "tavmo: bad id \"x\": want a number from the ID column\n");
  auto revoked = client({"share", "rm", id});
  ASSERT_EQ(revoked.code, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Revoked " + id + "\n");
  auto after = tavmo::testcmd::Run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", link});
  EXPECT_EQ(after.out, "404");
  auto twice = client({"share", "rm", "999999"});
  EXPECT_EQ(twice.code, 1);
  EXPECT_TRUE(twice.err.starts_with("tavmo: revoke 999999: HTTP 404")) << twice.err;

  auto root = client({"share", "Files://"});
  EXPECT_EQ(root.code, 1);
  EXPECT_EQ(root.err, "tavmo: share needs a file or folder path, not a storage root\n");
  auto plain = client({"share", "Files://shared/report.txt"});
  ASSERT_EQ(plain.code, 0) << plain.err;
  EXPECT_EQ(plain.out.find("PIN:"), std::string::npos) << plain.out;
}

TEST_F(ClientFiles, WithoutAWorkingSessionEveryCommandSaysHowToSignIn) {
  // No saved session and no address at all.
  fs::path nobody = local_ / "nobody";
  fs::create_directories(nobody);
  auto no_url = tavmo::testcli::Run(TAVMO_BIN, {"client", "ls"}, {"HOME=" + nobody.string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(no_url.code, 1);
  EXPECT_EQ(no_url.err, "tavmo: no server URL - pass --url, set TAVMO_URL, or run `tavmo client login`\n");
  auto no_token = tavmo::testcli::Run(TAVMO_BIN, {"client", "--url", url(), "download", "Files://x", "-"},
                                      {"HOME=" + nobody.string(), "PATH=/usr/bin:/bin"});
  EXPECT_EQ(no_token.code, 1);
  EXPECT_EQ(no_token.err, "tavmo: no token - run `tavmo client login` or set TAVMO_TOKEN\n");

  // A session of its own, signed out on the server.
  fs::path revoked = local_ / "revoked";
  fs::create_directories(revoked);
  ASSERT_TRUE(login(revoked, url()));
  auto out = server_->PostJSON("/api/auth/logout", "Cookie: tavmo_session=" + savedToken(revoked) + "\r\n",
                               nlohmann::json::object());
  ASSERT_LT(out.status, 300) << out.body;
  const std::vector<std::string> env_revoked = {"HOME=" + revoked.string(), "PATH=/usr/bin:/bin"};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"client", "ls"}, {"client", "rm", "Files://anything.txt"}, {"client", "share", "ls"}}) {
    auto r = tavmo::testcli::Run(TAVMO_BIN, args, env_revoked);
    EXPECT_EQ(r.code, 1) << args.back();
    EXPECT_TRUE(r.err.starts_with("tavmo: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with(" - token missing/expired; run `tavmo client login`\n")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  auto rm = tavmo::testcli::Run(TAVMO_BIN, {"client", "rm", "Files://anything.txt"}, env_revoked);
  EXPECT_TRUE(rm.err.starts_with("tavmo: rm Files://anything.txt: HTTP 401")) << rm.err;

  // Usage errors are the framework's, with the usage text and exit 1.
  auto extra = client({"mkdir", "Files://a", "Files://b"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_NE(extra.err.find("tavmo: "), std::string::npos) << extra.err;
  auto help = client({"upload", "--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("Usage: tavmo client upload <local-path> <adapter://path> [OPTIONS]"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("-r,--recursive"), std::string::npos) << help.out;
}

// A server of its own behind a relay whose address the saved session
// names, so that the server can be killed and started again elsewhere.
class ClientFilesOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<FmServer>("client_files_outage");
    server_->Start();
    relay_ = std::make_unique<tavmo::testrelay::SlowRelay>(server_->port(), 0);
    home_ = tavmo::testproc::FreshDir("client_files_outage_home");
    local_ = tavmo::testproc::FreshDir("client_files_outage_local");
    ASSERT_TRUE(login(home_, relay_->URL()));
  }
  void TearDown() override {
    relay_.reset();
    server_.reset();
    fs::remove_all(home_);
    fs::remove_all(local_);
  }
  std::vector<std::string> env() const { return {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"}; }
  // Kills the server with SIGKILL and starts it again on the same data;
  // the relay follows it to its new port.
  void killAndRestart() {
    server_->Signal(SIGKILL);
    server_->Relaunch();
    relay_->SetUpstream(server_->port());
  }

  std::unique_ptr<FmServer> server_;
  std::unique_ptr<tavmo::testrelay::SlowRelay> relay_;
  fs::path home_, local_;
};

TEST_F(ClientFilesOutage, AServerGoneInTheMiddleOfATransferLeavesNothingHalfDone) {
  writeRandom(local_ / "big.bin", 24 * kMiB, 17);
  auto up = tavmo::testcli::Run(TAVMO_BIN, {"client", "upload", "big.bin", "Files://"}, env(), "", 120s,
                                local_.string());
  ASSERT_EQ(up.code, 0) << up.err;

  // A download cut by the server's death: one line, exit 1, no file and no
  // part file left.
  relay_->SetRate(2 * kMiB);
  {
    const int64_t before = relay_->Received();
    tavmo::testcli::Background down(TAVMO_BIN, {"client", "download", "Files://big.bin", "copy.bin"}, env(),
                                    local_.string(), local_.string());
    for (auto until = std::chrono::steady_clock::now() + 60s;
         relay_->Received() - before < 4 * kMiB && down.Running() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    killAndRestart();
    Result r = down.Wait();
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("tavmo: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_FALSE(fs::exists(local_ / "copy.bin"));
  EXPECT_TRUE(namesWith(local_, ".tavmo-part-").empty());

  // An upload cut the same way fails after its retries and keeps its
  // record; run again, it stores the whole file.
  writeRandom(local_ / "second.bin", 24 * kMiB, 19);
  {
    const int64_t before = relay_->Sent();
    tavmo::testcli::Background again(TAVMO_BIN, {"client", "upload", "second.bin", "Files://"}, env(),
                                     local_.string(), local_.string());
    for (auto until = std::chrono::steady_clock::now() + 60s;
         relay_->Sent() - before < 10 * kMiB && again.Running() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    // The server stays away while the client tries its chunk again.
    server_->Signal(SIGKILL);
    server_->AwaitExit();
    Result r = again.Wait();
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_TRUE(r.err.starts_with("tavmo: ")) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  }
  server_->Relaunch();
  relay_->SetUpstream(server_->port());
  relay_->SetRate(0);
  EXPECT_FALSE(fs::is_empty(home_ / ".tavmo" / "uploads"));
  auto resumed = tavmo::testcli::Run(TAVMO_BIN, {"client", "upload", "second.bin", "Files://"}, env(), "", 120s,
                                     local_.string());
  ASSERT_EQ(resumed.code, 0) << resumed.err;
  EXPECT_EQ(resumed.out, "Uploaded second.bin -> Files://second.bin\n");
  EXPECT_EQ(sha256Of(server_->root() / "files" / "second.bin"), sha256Of(local_ / "second.bin"));

  // With the server down for good, a command says what failed and ends.
  server_->Signal(SIGKILL);
  server_->AwaitExit();
  auto down = tavmo::testcli::Run(TAVMO_BIN, {"client", "ls", "Files://"}, env());
  EXPECT_EQ(down.code, 1);
  EXPECT_TRUE(down.err.starts_with("tavmo: ")) << down.err;
}

}  // namespace
