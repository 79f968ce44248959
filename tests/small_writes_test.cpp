// Small files written through a door of the real executable, as the disk
// and a user see them: the syncs one WebDAV PUT or file-manager upload
// costs before its answer (strace attached to the running server), a
// search right after each upload finding the file, text files written
// together sharing their content-index jobs, and files uploaded right
// before a kill -9 all there after the restart, rows lost with the
// machine's power found again by the scan a start after an unclean stop
// runs.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/fm_server.h"
#include "support/within.h"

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

// Waits until every thread of the traced server was seen out of a tracing
// stop since the call, for at most 30 s. A traced thread stops at each of
// its calls and goes on only once strace has written it, so a thread seen
// running has all the syncs it began before in the trace (one still
// running as its start): a window that ended before the call is then
// complete, however far strace fell behind. Threads made after the first
// look began nothing before it.
bool traceCaughtUp(pid_t server) {
  const fs::path tasks = "/proc/" + std::to_string(server) + "/task";
  // Each thread: whether it sits in a tracing stop ("tid (name) state ...",
  // the name may hold spaces and parentheses).
  auto stopped = [&] {
    std::map<std::string, bool> out;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      std::ifstream in(task.path() / "stat");
      std::string stat((std::istreambuf_iterator<char>(in)), {});
      size_t close = stat.rfind(')');
      if (close != std::string::npos && close + 2 < stat.size()) {
        out[task.path().filename().string()] = stat[close + 2] == 't';
      }
    }
    return out;
  };
  std::set<std::string> behind;
  for (const auto& [tid, inStop] : stopped()) {
    if (inStop) behind.insert(tid);
  }
  return tavmo::testproc::Within(30s, [&] {
    const auto now = stopped();
    std::erase_if(behind, [&](const std::string& tid) {
      auto it = now.find(tid);
      return it == now.end() || !it->second;
    });
    return behind.empty();
  });
}

// Waits until the trace in out saw no sync for a second and a half and
// idle() holds, for at most 30 s (the server's own work may go on longer
// on a busy machine: the callers allow for it).
void traceQuiet(const fs::path& out, const std::function<bool()>& idle) {
  auto last = fs::exists(out) ? fs::file_size(out) : 0;
  auto still = std::chrono::steady_clock::now();
  for (auto until = still + 30s; std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
    auto now = fs::exists(out) ? fs::file_size(out) : 0;
    if (now != last) {
      last = now;
      still = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - still >= 1500ms && idle()) {
      return;
    }
  }
}

// Waits until the server has no job waiting or running and its trace in
// out saw no sync for a second and a half (work of its own: a scan pass at
// start, what the last write left for after its answer, which a busy
// machine can hold back for a while), for at most 30 s.
void traceQuietAndIdle(FmServer& srv, const fs::path& out) {
  traceQuiet(out, [&] {
    return srv.SQL("SELECT count(*) FROM ops_queue WHERE status IN ('pending', 'running')") == "0";
  });
}

// A new small file written by WebDAV PUT or the file manager's upload
// waits for at most one sync of the catalogue (none: its rows commit
// without waiting for the disk) and for none of the search index, whether
// its bytes are text (whose content is indexed after the answer) or not;
// a search right after the answer finds the file, by a word of its name
// and with a typo.
TEST(SmallWrites, AWriteWaitsForNoSearchIndexSyncAndAtMostOneCatalogueSync) {
  for (const char* prog : {"curl", "strace"}) {
    if (!smallHave(prog)) GTEST_SKIP() << prog << " is not installed";
  }
  FmServer srv("small-writes-syncs");
  // A thumbnail is tried on threads of its own once the rows are in, and on
  // a busy machine its state row can be written before the answer leaves:
  // work the write does not wait for, kept out of the count.
  srv.Start({}, {"TAVMO_THUMBS_ENABLED=false"});
  const std::string admin = srv.SignIn("admin");
  std::string cookie = admin.substr(0, admin.find("\r\n"));
  fs::path binary = srv.root() / "body.bin", text = srv.root() / "body.txt";
  // Bytes no content extractor reads, and text the content index reads.
  std::string bytes(4096, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xff);
  std::ofstream(binary, std::ios::binary) << bytes;
  std::ofstream(text) << std::string(4000, 's') << " harbourword\n";
  const std::string base = "http://127.0.0.1:" + std::to_string(srv.port());
  const std::string dav = base + "/dav/Files/";
  ASSERT_EQ(curlCode(curlAuth() + "-X MKCOL " + dav + "small"), "201");
  ASSERT_EQ(curlCode(curlAuth() + "-T " + binary.string() + " " + dav + "small/warm.bin"), "201");
  // Once a start, not per write: the file manager's first visit of the
  // folder reconciles it with the storage, and the first signed-in request
  // on a worker thread proves the sign-in change counter by a commit.
  ASSERT_EQ(curlCode("-H '" + cookie + "' -F 'path=Files://small' -F 'file[]=@" + text.string() +
                     ";filename=warm.txt' '" + base + "/api/files/manager?q=upload'"),
            "200");

  fs::path out = srv.root() / "syncs.txt";
  SyncTrace trace(srv.pid(), out);
  if (!trace.skip.empty()) GTEST_SKIP() << trace.skip;
  auto quiet = [&] { traceQuietAndIdle(srv, out); };
  // Each write is sent by a client of the test's own, so the window ends
  // when the answer arrives (curl's own exit would let the work the server
  // does after answering into it).
  const std::string basic =
      "Authorization: Basic " + tavmo::base::Base64Encode(std::string("admin:") + FmServer::kPassword) + "\r\n";
  std::string textBytes;
  {
    std::ifstream in(text);
    textBytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  struct Write {
    std::string word;
    std::string name;
    std::function<tavmo::testproc::Answer()> send;
    int answer = 0;
  };
  auto put = [&](const std::string& word, bool isText) {
    std::string name = word + "-report" + (isText ? ".txt" : ".bin");
    return Write{word, name,
                 [&, name, isText] {
                   return tavmo::testproc::Send(srv.port(), "PUT", "/dav/Files/small/" + name, basic,
                                                isText ? textBytes : bytes);
                 },
                 201};
  };
  auto upload = [&](const std::string& word) {
    std::string name = word + "-report.txt";
    std::string form = "--cntB0x7e\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://small\r\n"
                       "--cntB0x7e\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" +
                       name + "\"\r\n\r\n" + textBytes + "\r\n--cntB0x7e--\r\n";
    return Write{word, name,
                 [&, form] {
                   return tavmo::testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                                                admin + "Content-Type: multipart/form-data; boundary=cntB0x7e\r\n",
                                                form);
                 },
                 200};
  };
  const std::vector<std::pair<std::string, std::function<Write(const std::string&)>>> writes = {
      {"alpha", [&](const std::string& w) { return put(w, false); }},
      {"bravo", [&](const std::string& w) { return put(w, false); }},
      {"charlie", [&](const std::string& w) { return put(w, true); }},
      {"delta", [&](const std::string& w) { return put(w, true); }},
      {"echo", upload},
      {"foxtrot", upload},
  };
  // The server's own background work (a reconcile, a job) may sync while a
  // write waits on a busy machine: a write is tried again, under a new
  // name, up to twice; a write that always syncs more fails every time.
  for (const auto& [word, make] : writes) {
    std::string seen;
    bool held = false;
    for (int attempt = 0; attempt < 3 && !held; ++attempt) {
      Write w = make(attempt == 0 ? word : word + std::to_string(attempt));
      quiet();
      double t0 = wallNow();
      auto sent = w.send();
      double t1 = wallNow();
      ASSERT_EQ(sent.status, w.answer) << w.name << ": " << sent.body;
      auto hits = searched(srv, admin, w.word);
      EXPECT_NE(std::find(hits.begin(), hits.end(), w.name), hits.end()) << w.name << ": a search right after";
      ASSERT_TRUE(traceCaughtUp(srv.pid())) << "strace did not catch up with the server within 30 s";
      int catalogue = 0, index = 0;
      seen.clear();
      for (const auto& c : readTrace(out)) {
        if (c.at < t0 || c.at > t1) continue;
        if (c.file.find("instance.sqlite") != std::string::npos) catalogue++;
        if (c.file.find("search-index") != std::string::npos) index++;
        seen += " " + c.file;
      }
      held = catalogue <= 1 && index == 0;
    }
    EXPECT_TRUE(held) << word << ": syncs before the answer (at most one of the catalogue, none of the index):"
                      << seen;
  }
  auto typo = searched(srv, admin, "charlee");
  EXPECT_NE(std::find(typo.begin(), typo.end(), "charlie-report.txt"), typo.end()) << "a typo";
  quiet();
  trace.Stop();
  int indexAfter = 0;
  for (const auto& c : readTrace(out)) indexAfter += c.file.find("search-index") != std::string::npos ? 1 : 0;
  // The trace saw the server: the index was written after the answers.
  EXPECT_GE(indexAfter, 1) << "no sync of the search index traced at all";
}

// A burst of small PUTs on eight keep-alive connections syncs the
// catalogue a few times in all, not once or more a file: the rows, the
// virus scan's job and the file event's notification of each file commit
// without their own wait for the disk, and a notification no webhook is
// sent for is written once. Every file still has its scan job and its
// notification.
TEST(SmallWrites, ABurstOfPutsSyncsTheCatalogueAFewTimesInAll) {
  for (const char* prog : {"curl", "strace"}) {
    if (!smallHave(prog)) GTEST_SKIP() << prog << " is not installed";
  }
  FmServer srv("small-writes-burst");
  srv.Start({}, {"TAVMO_THUMBS_ENABLED=false"});
  constexpr int kFiles = 64;
  // Bytes no content extractor reads (text files share their content
  // jobs, whose runs are the job queue's own commits).
  std::string bytes(4096, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) & 0xff);
  fs::path body = srv.root() / "body.bin";
  std::ofstream(body, std::ios::binary) << bytes;
  const std::string dav = "http://127.0.0.1:" + std::to_string(srv.port()) + "/dav/Files/";
  ASSERT_EQ(curlCode(curlAuth() + "-X MKCOL " + dav + "burst"), "201");
  ASSERT_EQ(curlCode(curlAuth() + "-T " + body.string() + " " + dav + "burst/warm.bin"), "201");
  {
    std::ofstream cfg(srv.root() / "puts.curl");
    for (int i = 0; i < kFiles; ++i) {
      cfg << "url = \"" << dav << "burst/f" << i << ".bin\"\nupload-file = \"" << body.string()
          << "\"\noutput = \"/dev/null\"\n";
    }
  }
  const std::string notified = "SELECT count(*) FROM notifications WHERE event = 'file.uploaded' AND body LIKE '/burst/f%'";
  fs::path out = srv.root() / "burst-syncs.txt";
  SyncTrace trace(srv.pid(), out);
  if (!trace.skip.empty()) GTEST_SKIP() << trace.skip;
  // The work of the start (the first pass over the storage, the index's
  // first writes) is left out: the window opens once the server synced
  // nothing for a second and a half (at most 30 s).
  traceQuiet(out, [] { return true; });
  const double t0 = wallNow();
  ASSERT_EQ(smallRun("curl -s -f -Z --parallel-max 8 " + curlAuth() + "-K " + (srv.root() / "puts.curl").string()), 0);
  // The notifications are written after the answers: the window ends once
  // all are in.
  std::string n;
  for (int i = 0; i < 600 && (n = srv.SQL(notified)) != std::to_string(kFiles); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(n, std::to_string(kFiles)) << "file events stored";
  ASSERT_TRUE(traceCaughtUp(srv.pid())) << "strace did not catch up with the server within 30 s";
  trace.Stop();
  int catalogue = 0;
  std::string seen;
  for (const auto& c : readTrace(out)) {
    if (c.at < t0 || c.file.find("instance.sqlite") == std::string::npos) continue;
    ++catalogue;
    seen += " " + std::to_string(c.at - t0).substr(0, 5) + "s";
  }
  EXPECT_LE(catalogue, kFiles / 4) << "catalogue syncs for " << kFiles << " PUTs, at:" << seen;
  EXPECT_EQ(srv.SQL("SELECT count(*) FROM notifications WHERE body LIKE '/burst/f%' AND "
                    "(webhook_status <> 'skipped' OR webhook_error <> 'no_destination')"),
            "0")
      << "notifications no webhook is sent for start skipped";
  // Where this machine has a virus scanner to call (answering or not).
  if (srv.log().find("antivirus: scanning written files") != std::string::npos) {
    EXPECT_EQ(srv.SQL("SELECT count(DISTINCT n.id) FROM nodes n JOIN ops_queue q ON q.type = 'antivirus_scan' AND "
                      "json_extract(q.payload, '$.node_id') = n.id WHERE n.path LIKE '/burst/f%'"),
              std::to_string(kFiles))
        << "files with their virus scan queued";
  }
}

// Text files written together share their content-index jobs (one queue
// write for many files, not one each), and the words inside every one of
// them are found.
TEST(SmallWrites, TextFilesWrittenTogetherShareTheirContentJobs) {
  if (!smallHave("curl")) GTEST_SKIP() << "curl is not installed";
  FmServer srv("small-writes-jobs");
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  constexpr int kFiles = 96;
  const std::string dav = "http://127.0.0.1:" + std::to_string(srv.port()) + "/dav/Files/";
  ASSERT_EQ(curlCode(curlAuth() + "-X MKCOL " + dav + "texts"), "201");
  {
    std::ofstream cfg(srv.root() / "puts.curl");
    for (int i = 0; i < kFiles; ++i) {
      fs::path body = srv.root() / ("t" + std::to_string(i) + ".txt");
      std::ofstream(body) << "plain words and the marker zw" << i << "q\n";
      cfg << "url = \"" << dav << "texts/t" << i << ".txt\"\nupload-file = \"" << body.string()
          << "\"\noutput = \"/dev/null\"\n";
    }
  }
  ASSERT_EQ(smallRun("curl -s -f -Z --parallel-max 8 " + curlAuth() + "-K " + (srv.root() / "puts.curl").string()), 0);
  const std::string files =
      "SELECT COALESCE(SUM(COALESCE(json_array_length(payload, '$.node_ids'), 1)), 0) FROM ops_queue "
      "WHERE type = 'content_index' AND status = 'done'";
  std::string done;
  for (int i = 0; i < 600 && (done = srv.SQL(files)) != std::to_string(kFiles); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(done, std::to_string(kFiles)) << "files whose content was indexed";
  int64_t jobs = std::atoll(srv.SQL("SELECT count(*) FROM ops_queue WHERE type = 'content_index'").c_str());
  EXPECT_LE(jobs, kFiles / 2) << "content-index jobs for " << kFiles << " files written together";
  for (int i : {0, kFiles / 2, kFiles - 1}) {
    std::string word = "zw" + std::to_string(i) + "q";
    auto a = srv.Get("/api/files/search?scope=content&q=" + word, admin);
    EXPECT_NE(a.body.find("\"t" + std::to_string(i) + ".txt\""), std::string::npos) << word << ": " << a.body;
  }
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

// A PUT over an existing file keeps the bytes it replaces as a version,
// whose row commits with its own wait for the disk, and waits for no other
// sync of the catalogue (the hold that keeps writers of one file apart is
// taken and let go without one) and none of the search index. Each version
// holds exactly the bytes its PUT replaced.
TEST(SmallWrites, AReplacingPutKeepsTheOldBytesWithOneCatalogueSync) {
  for (const char* prog : {"curl", "strace"}) {
    if (!smallHave(prog)) GTEST_SKIP() << prog << " is not installed";
  }
  FmServer srv("small-writes-replace");
  srv.Start({}, {"TAVMO_THUMBS_ENABLED=false"});
  auto content = [](int n) {
    std::string b(4096, '\0');
    for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 131 + n * 7) & 0xff);
    return b;
  };
  const std::string basic =
      "Authorization: Basic " + tavmo::base::Base64Encode(std::string("admin:") + FmServer::kPassword) + "\r\n";
  auto put = [&](int n) { return tavmo::testproc::Send(srv.port(), "PUT", "/dav/Files/kept.bin", basic, content(n)); };
  ASSERT_EQ(put(0).status, 201);
  // Once a start: the first replacement makes the history folders.
  ASSERT_EQ(put(1).status, 204);
  fs::path out = srv.root() / "replace-syncs.txt";
  SyncTrace trace(srv.pid(), out);
  if (!trace.skip.empty()) GTEST_SKIP() << trace.skip;
  auto quiet = [&] { traceQuietAndIdle(srv, out); };
  // The server's own background work may sync while a PUT waits on a busy
  // machine: a PUT whose window saw more is sent again, up to three times
  // each; one that always syncs more fails every time.
  int sent = 2;
  for (int round = 0; round < 3; ++round) {
    bool held = false;
    std::string seen;
    for (int attempt = 0; attempt < 3 && !held; ++attempt) {
      quiet();
      double t0 = wallNow();
      auto a = put(sent);
      double t1 = wallNow();
      ASSERT_EQ(a.status, 204) << a.body;
      ++sent;
      ASSERT_TRUE(traceCaughtUp(srv.pid())) << "strace did not catch up with the server within 30 s";
      int catalogue = 0, index = 0;
      seen.clear();
      for (const auto& c : readTrace(out)) {
        if (c.at < t0 || c.at > t1) continue;
        catalogue += c.file.find("instance.sqlite") != std::string::npos;
        index += c.file.find("search-index") != std::string::npos;
        seen += " " + c.file;
      }
      // The version row's own sync is always there: a trace without it
      // is not the whole window.
      held = catalogue == 1 && index == 0;
    }
    EXPECT_TRUE(held) << "replacement " << round << ": syncs before the answer (one of the catalogue, "
                      << "none of the index):" << seen;
  }
  trace.Stop();
  const std::string node = srv.SQL("SELECT id FROM nodes WHERE path = '/kept.bin' AND deleted_at IS NULL");
  ASSERT_FALSE(node.empty());
  const std::string& id = node;
  // One version for every PUT that replaced the file, each the bytes before it.
  ASSERT_EQ(srv.SQL("SELECT count(*) FROM node_versions WHERE node_id = " + id), std::to_string(sent - 1));
  for (int n = 1; n < sent; ++n) {
    std::string key = srv.SQL("SELECT storage_key FROM node_versions WHERE node_id = " + id +
                              " AND version_n = " + std::to_string(n));
    std::ifstream in(srv.root() / "files" / key, std::ios::binary);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_TRUE(kept == content(n - 1)) << "version " << n << " (" << key << ") is not the bytes it replaced";
  }
  std::ifstream live(srv.root() / "files/kept.bin", std::ios::binary);
  EXPECT_TRUE(std::string((std::istreambuf_iterator<char>(live)), {}) == content(sent - 1)) << "the live file";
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
  // Each answered file's virus scan was queued in the transaction of its
  // rows: none is lost with the kill.
  if (srv.log().find("antivirus: scanning written files") != std::string::npos) {
    EXPECT_EQ(srv.SQL("SELECT count(*) FROM nodes n WHERE n.path LIKE '/burst/f%' AND n.deleted_at IS NULL AND "
                      "NOT EXISTS (SELECT 1 FROM ops_queue q WHERE q.type = 'antivirus_scan' AND "
                      "json_extract(q.payload, '$.node_id') = n.id)"),
              "0")
        << "files whose virus scan was lost with the kill";
  }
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
