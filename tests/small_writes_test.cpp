// Small files written through a door of the real executable, as the disk
// and a user see them: the syncs one WebDAV PUT costs before its answer
// (strace attached to the running server), a search right after each
// upload finding the file, and files uploaded right before a kill -9 all
// there after the restart, rows lost with the machine's power found again
// by the scan a start after an unclean stop runs.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/fm_server.h"

using tavmo::testproc::FmServer;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int smallRun(const std::string& cmd) {
  int st = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool smallHave(const std::string& prog) { return smallRun("command -v " + prog) == 0; }

double wallNow() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

std::string curlAuth() { return std::string("-u 'admin:") + FmServer::kPassword + "' "; }

// curl's answer code of one request, as a user's shell runs it.
std::string curlCode(const std::string& args) {
  FILE* p = ::popen(("curl -s -o /dev/null -w '%{http_code}' " + args).c_str(), "r");
  if (p == nullptr) return "";
  char buf[64] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  return std::string(buf, n);
}

std::vector<std::string> searched(FmServer& srv, const std::string& cookie, const std::string& q) {
  auto a = srv.Get("/api/files/search?q=" + q, cookie);
  EXPECT_EQ(a.status, 200) << q << ": " << a.body;
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  if (j.is_object() && j["results"].is_array())
    for (const auto& r : j["results"]) out.push_back(r.value("name", ""));
  return out;
}

// One sync strace saw: when it began and the file it synced.
struct syncCall {
  double at = 0;
  std::string file;
};

std::vector<syncCall> readTrace(const fs::path& out) {
  std::vector<syncCall> calls;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string pid, at, call;
    if (!(words >> pid >> at) || !std::getline(words, call)) continue;
    size_t open = call.find('<'), close = call.find('>', open);
    if ((call.find("fdatasync(") == std::string::npos && call.find("fsync(") == std::string::npos) ||
        open == std::string::npos || close == std::string::npos) {
      continue;
    }
    calls.push_back({std::atof(at.c_str()), call.substr(open + 1, close - open - 1)});
  }
  return calls;
}

// strace following every thread of pid, its syncs written to out; stopped
// when the object goes.
struct SyncTrace {
  pid_t pid = -1;
  std::string skip;

  SyncTrace(pid_t server, const fs::path& out) {
    std::string p = std::to_string(server), o = out.string();
    std::vector<std::string> argv_s = {"strace", "-f", "-ttt", "-y", "-e", "trace=fdatasync,fsync", "-o", o, "-p", p};
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid, "strace", &fa, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    if (pid <= 0) {
      skip = "strace could not be started";
      return;
    }
    // Attached once the server names a tracer.
    for (int i = 0; i < 200; ++i) {
      std::ifstream status("/proc/" + p + "/status");
      std::string l;
      while (std::getline(status, l)) {
        if (l.starts_with("TracerPid:") && std::atoi(l.c_str() + 10) != 0) return;
      }
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        skip = "strace could not attach to the server (tracing is not permitted here)";
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    skip = "strace did not attach within 10 s";
  }
  ~SyncTrace() { Stop(); }
  void Stop() {
    if (pid <= 0) return;
    ::kill(pid, SIGINT);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

// A PUT of a new small file waits for at most one sync of the catalogue
// (none: its rows commit without waiting for the disk) and for none of
// the search index; a search right after the answer finds the file, by a
// word of its name and with a typo.
TEST(SmallWrites, AWebDAVPutWaitsForNoSearchIndexSyncAndAtMostOneCatalogueSync) {
  for (const char* prog : {"curl", "strace"}) {
    if (!smallHave(prog)) GTEST_SKIP() << prog << " is not installed";
  }
  FmServer srv("small-writes-syncs");
  // A thumbnail is tried on threads of its own once the rows are in, and on
  // a busy machine its state row can be written before the answer leaves:
  // work the PUT does not wait for, kept out of the count.
  srv.Start({}, {"TAVMO_THUMBS_ENABLED=false"});
  const std::string admin = srv.SignIn("admin");
  fs::path body = srv.root() / "body.bin";
  // Bytes no content extractor reads: nothing is queued for the content
  // index after the answer.
  std::string bytes(4096, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xff);
  std::ofstream(body, std::ios::binary) << bytes;
  const std::string dav = "http://127.0.0.1:" + std::to_string(srv.port()) + "/dav/Files/";
  ASSERT_EQ(curlCode(curlAuth() + "-X MKCOL " + dav + "small"), "201");
  ASSERT_EQ(curlCode(curlAuth() + "-T " + body.string() + " " + dav + "small/warm.bin"), "201");

  fs::path out = srv.root() / "syncs.txt";
  SyncTrace trace(srv.pid(), out);
  if (!trace.skip.empty()) GTEST_SKIP() << trace.skip;
  // Waits until the server has synced nothing for a second and a half
  // (work of its own: a scan pass at start, what the last write left for
  // after its answer, which a busy machine can hold back for a while), for
  // at most 30 s.
  auto quiet = [&] {
    auto last = fs::exists(out) ? fs::file_size(out) : 0;
    auto still = std::chrono::steady_clock::now();
    for (auto until = still + 30s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
      auto now = fs::exists(out) ? fs::file_size(out) : 0;
      if (now != last) {
        last = now;
        still = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still >= 1500ms) {
        return;
      }
    }
  };
  const std::string basic =
      "Authorization: Basic " + tavmo::base::Base64Encode(std::string("admin:") + FmServer::kPassword) + "\r\n";
  const std::vector<std::string> words = {"alpha", "bravo", "charlie", "delta", "echo"};
  std::vector<std::pair<double, double>> answered;
  for (const auto& w : words) {
    std::string name = w + "-report.bin";
    quiet();
    // Timed with a client of the test's own, so the window ends when the
    // answer arrives (curl's own exit would let the work the server does
    // after answering into it).
    double t0 = wallNow();
    auto put = tavmo::testproc::Send(srv.port(), "PUT", "/dav/Files/small/" + name, basic, bytes);
    answered.emplace_back(t0, wallNow());
    ASSERT_EQ(put.status, 201) << put.body;
    EXPECT_EQ(searched(srv, admin, w), std::vector<std::string>{name}) << "a search right after the upload";
  }
  EXPECT_EQ(searched(srv, admin, "charlee"), std::vector<std::string>{"charlie-report.bin"}) << "a typo";
  std::this_thread::sleep_for(300ms);
  trace.Stop();

  std::vector<syncCall> calls = readTrace(out);
  int indexAfter = 0;
  for (size_t i = 0; i < answered.size(); ++i) {
    int catalogue = 0, index = 0;
    std::string seen;
    for (const auto& c : calls) {
      if (c.at < answered[i].first || c.at > answered[i].second) continue;
      if (c.file.find("instance.sqlite") != std::string::npos) catalogue++;
      if (c.file.find("search-index") != std::string::npos) index++;
      seen += " " + c.file;
    }
    EXPECT_LE(catalogue, 1) << words[i] << ": catalogue syncs before the answer:" << seen;
    EXPECT_EQ(index, 0) << words[i] << ": search index syncs before the answer:" << seen;
  }
  for (const auto& c : calls) indexAfter += c.file.find("search-index") != std::string::npos ? 1 : 0;
  // The trace saw the server: the index was written after the answers.
  EXPECT_GE(indexAfter, 1) << "no sync of the search index traced at all";
}

// Whether the server's log holds text within 30 s.
bool logged(FmServer& srv, const std::string& text) {
  for (int i = 0; i < 300; ++i) {
    if (srv.log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

int64_t liveFiles(FmServer& srv, const std::string& folder) {
  std::string n = srv.SQL("SELECT count(*) FROM nodes WHERE type = 'file' AND deleted_at IS NULL AND path LIKE '/" +
                          folder + "/%'");
  return std::atoll(n.c_str());
}

// Files answered just before a kill -9 are all in the catalogue and on the
// disk after the restart. Rows a power loss took (deleted here while the
// server is down) come back by themselves: the start after an unclean stop
// scans the local storages; a clean stop leaves nothing to scan.
TEST(SmallWrites, UploadsRightBeforeAKillAreThereAfterTheRestart) {
  if (!smallHave("curl")) GTEST_SKIP() << "curl is not installed";
  FmServer srv("small-writes-kill");
  srv.Start();
  constexpr int kFiles = 120;
  fs::path body = srv.root() / "body.bin";
  std::ofstream(body, std::ios::binary) << std::string(4096, 'k');
  const std::string dav = "http://127.0.0.1:" + std::to_string(srv.port()) + "/dav/Files/";
  ASSERT_EQ(curlCode(curlAuth() + "-X MKCOL " + dav + "burst"), "201");
  {
    std::ofstream cfg(srv.root() / "puts.curl");
    for (int i = 0; i < kFiles; ++i) {
      cfg << "url = \"" << dav << "burst/f" << i << ".bin\"\nupload-file = \"" << body.string()
          << "\"\noutput = \"/dev/null\"\n";
    }
  }
  // Eight connections sending one PUT after another, then the kill at once.
  ASSERT_EQ(smallRun("curl -s -f -Z --parallel-max 8 " + curlAuth() + "-K " + (srv.root() / "puts.curl").string()), 0);
  srv.Signal(SIGKILL);
  srv.Relaunch();
  EXPECT_EQ(liveFiles(srv, "burst"), kFiles);
  for (int i = 0; i < kFiles; ++i) {
    fs::path f = srv.root() / "files/burst" / ("f" + std::to_string(i) + ".bin");
    ASSERT_TRUE(fs::exists(f)) << f;
    EXPECT_EQ(fs::file_size(f), 4096u) << f;
  }

  // The machine loses its power: the last rows are gone, a file the
  // catalogue never heard of is on the disk.
  srv.Signal(SIGKILL);
  srv.AwaitExit();
  srv.SQL("DELETE FROM nodes WHERE path LIKE '/burst/f1%.bin'");
  ASSERT_LT(liveFiles(srv, "burst"), kFiles);
  srv.Write("files/burst/extra.bin", "written beside the server");
  srv.Relaunch();
  EXPECT_TRUE(logged(srv, "the last stop was not clean")) << srv.log();
  int64_t rows = 0;
  for (int i = 0; i < 300 && (rows = liveFiles(srv, "burst")) != kFiles + 1; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rows, kFiles + 1) << "the scan after the unclean stop did not bring the rows back";

  srv.Restart();
  ASSERT_TRUE(logged(srv, "tavmo started")) << srv.log();
  EXPECT_EQ(srv.log().find("the last stop was not clean"), std::string::npos) << srv.log();
  EXPECT_EQ(liveFiles(srv, "burst"), kFiles + 1);
}

}  // namespace
