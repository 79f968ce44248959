// The executable on each remote storage driver against its real peer
// (Apache mod_dav, s3rver, sshd, smbd, vsftpd, all private instances from
// scripts/*-private.sh), the way people meet it: a file replaced through
// the file manager again and again keeps one version per replacement and
// is replaced with versions off too; an upload whose peer is frozen
// (SIGSTOP on the peer's own processes) mid-transfer ends within the
// storage's settings with a sentence and no address or path; and the
// temporary it left goes once the peer answers again.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/door_clients.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
namespace testcmd = tavmo::testcmd;
using namespace std::chrono_literals;

const std::string kFaultScripts = (fs::path(__FILE__).parent_path() / "../scripts").lexically_normal().string();
constexpr const char* kAdminPassword = "remote faults admin password";
constexpr int kAttemptSeconds = 3;

std::string Trimmed(const fs::path& p) {
  std::string s = testproc::ReadText(p);
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// The process in a pid file and everything it started (per-connection
// workers serve the transfer, not the listener).
std::vector<pid_t> Tree(pid_t pid) {
  std::vector<pid_t> out{pid};
  for (size_t i = 0; i < out.size(); ++i) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(out[i]) + "/task", ec)) {
      std::ifstream in(task.path() / "children");
      pid_t c;
      while (in >> c) out.push_back(c);
    }
  }
  return out;
}

// A private peer of one driver, serving a folder the test can look into
// (none for s3rver, whose objects are its own files).
struct FaultPeer {
  std::string driver;
  std::string script;
  fs::path dir;       // the script's folder
  fs::path files;     // where the storage's root lands on disk
  fs::path pid_file;  // the peer's own process
  nlohmann::json config;
  std::string skip;
  std::vector<pid_t> frozen;

  ~FaultPeer() {
    Thaw();
    if (!script.empty()) testcmd::Run({"bash", script, "stop", dir.string()}, "", 120s);
  }
  void Freeze() {
    pid_t pid = std::stoi(Trimmed(pid_file));
    ASSERT_GT(pid, 0);
    frozen = Tree(pid);
    for (pid_t p : frozen) ::kill(p, SIGSTOP);
  }
  void Thaw() {
    for (pid_t p : frozen) ::kill(p, SIGCONT);
    frozen.clear();
  }
  // Freezes the peer's processes that are busy reading (those serving a
  // transfer under way), leaving the listener and idle connections alone;
  // how many it froze.
  size_t FreezeBusy() {
    pid_t pid = std::stoi(Trimmed(pid_file));
    // Bytes read and written by any means, so a server that writes the
    // file with calls that do not count as reads is seen as well.
    auto readBytes = [](pid_t p) -> int64_t {
      std::ifstream in("/proc/" + std::to_string(p) + "/io");
      std::string key;
      int64_t value = 0, sum = 0;
      int seen = 0;
      while (in >> key >> value) {
        if (key == "rchar:" || key == "wchar:") {
          sum += value;
          ++seen;
        }
      }
      return seen == 2 ? sum : -1;
    };
    // Looked at in half-second windows for a while: on a loaded machine
    // (or a peer that takes one call at a time) the transfer may pause.
    for (int window = 0; window < 10 && frozen.empty(); ++window) {
      std::vector<std::pair<pid_t, int64_t>> before;
      for (pid_t p : Tree(pid))
        if (p != pid) before.emplace_back(p, readBytes(p));
      std::this_thread::sleep_for(500ms);
      for (auto [p, was] : before) {
        int64_t now = readBytes(p);
        if (was >= 0 && now - was > (1 << 20)) frozen.push_back(p);
      }
    }
    for (pid_t p : frozen) ::kill(p, SIGSTOP);
    return frozen.size();
  }
};

// Starts the peer of driver under work; peer->skip says why it could not.
void StartPeer(const std::string& driver, const fs::path& work, FaultPeer& peer) {
  peer.driver = driver;
  peer.dir = work / "peer";
  fs::create_directories(peer.dir);
  auto started = [&](const std::vector<std::string>& argv, const std::vector<std::string>& env = {}) {
    auto r = testcmd::Run(argv, "", 180s, env);
    if (fs::exists(peer.dir / "skip")) peer.skip = Trimmed(peer.dir / "skip");
    else if (r.code != 0) peer.skip = fs::path(peer.script).filename().string() + " failed: " + r.out;
    return peer.skip.empty();
  };
  nlohmann::json cfg;
  if (driver == "webdav") {
    peer.script = kFaultScripts + "/apache-dav-private.sh";
    fs::create_directories(work / "served/files");
    if (!started({"bash", peer.script, "start", peer.dir.string(), (work / "served").string(), "dav-user",
                  "dav user password"}))
      return;
    peer.files = work / "served/files";
    peer.pid_file = peer.dir / "pid";
    cfg = {{"url", Trimmed(peer.dir / "url")}, {"user", "dav-user"}, {"password", "dav user password"},
           {"root", "files"}};
  } else if (driver == "s3") {
    peer.script = kFaultScripts + "/s3rver-private.sh";
    if (!started({"bash", peer.script, "start", peer.dir.string(), "bkt"})) return;
    peer.pid_file = peer.dir / "pid";
    cfg = {{"bucket", "bkt"},         {"prefix", "pre"},        {"endpoint", Trimmed(peer.dir / "endpoint")},
           {"access_key", "S3RVER"}, {"secret_key", "S3RVER"}, {"region", "us-east-1"}};
  } else if (driver == "sftp") {
    peer.script = kFaultScripts + "/sshd-private.sh";
    fs::create_directories(work / "sftproot/files");
    if (!started({"bash", peer.script, "start", peer.dir.string(), (work / "sftproot").string()})) return;
    std::string user = Trimmed(peer.dir / "user");
    testcmd::Run({"chown", "-R", user, (work / "sftproot").string()}, "", 30s);
    peer.files = work / "sftproot/files";
    peer.pid_file = peer.dir / "sshd.pid";
    cfg = {{"host", "127.0.0.1"},
           {"port", std::stoi(Trimmed(peer.dir / "port"))},
           {"user", user},
           {"private_key", testproc::ReadText(peer.dir / "client_key")},
           {"root", peer.files.string()},
           {"known_hosts", (work / "known_hosts").string()}};
  } else if (driver == "smb") {
    peer.script = kFaultScripts + "/smbd-private.sh";
    fs::create_directories(work / "share/nas");
    if (!started({"bash", peer.script, "start", peer.dir.string(), (work / "share").string()})) return;
    peer.files = work / "share/nas";
    peer.pid_file = peer.dir / "run/smbd.pid";
    cfg = {{"host", "127.0.0.1"},
           {"port", std::stoi(Trimmed(peer.dir / "port"))},
           {"share", Trimmed(peer.dir / "share")},
           {"user", Trimmed(peer.dir / "user")},
           {"password", Trimmed(peer.dir / "password")},
           {"root", "nas"}};
  } else if (driver == "ftp") {
    peer.script = kFaultScripts + "/vsftpd-private.sh";
    fs::create_directories(work / "ftproot");
    if (!started({"bash", peer.script, "start", peer.dir.string(), (work / "ftproot").string()})) return;
    peer.files = work / "ftproot/pub";
    peer.pid_file = peer.dir / "vsftpd.pid";
    cfg = {{"host", "127.0.0.1"}, {"port", std::stoi(Trimmed(peer.dir / "port"))},
           {"user", "anonymous"}, {"password", "x"},
           {"root", "pub"},       {"tls", true},
           {"insecure_skip_tls_verify", true}};
  }
  // Every storage with the same short deadline and few attempts: a silent
  // peer must end a call within seconds, not minutes.
  cfg["attempt_timeout_s"] = kAttemptSeconds;
  cfg["max_attempts"] = 2;
  cfg["total_timeout_s"] = 15;
  peer.config = cfg;
}

struct Exe {
  fs::path data;
  std::unique_ptr<testproc::Process> proc;
  std::string cookie;

  void Start(const FaultPeer& peer, bool versions, const std::vector<std::string>& more = {}) {
    std::vector<std::string> env = {"TAVMO_DEFAULT_STORAGE_DRIVER=" + peer.driver,
                                    "TAVMO_DEFAULT_STORAGE_CONFIG=" + peer.config.dump(),
                                    std::string("TAVMO_ADMIN_PASSWORD=") + kAdminPassword,
                                    std::string("TAVMO_VERSIONS_ON_OVERWRITE=") + (versions ? "true" : "false")};
    env.insert(env.end(), more.begin(), more.end());
    proc = std::make_unique<testproc::Process>(
        TAVMO_BIN, testproc::Options{env, {"serve"}, peer.driver + "_faults_exe", std::nullopt, data});
    ASSERT_TRUE(proc->WaitReady()) << proc->Log();
    auto a = testproc::Send(proc->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", "admin"}, {"password", kAdminPassword}}.dump());
    ASSERT_EQ(a.status, 200) << a.body;
    cookie = "Cookie: tavmo_session=" + nlohmann::json::parse(a.body).value("token", "") + "\r\n";
  }
  testproc::Answer Upload(const std::string& name, const std::string& data) const {
    std::string form = "--rfB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n"
                       "--rfB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" +
                       name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--rfB--\r\n";
    return testproc::SendAsWithin(60, proc->port(), "127.0.0.1:" + std::to_string(proc->port()), "POST",
                                  "/api/files/manager?q=upload",
                                  cookie + "Content-Type: multipart/form-data; boundary=rfB\r\n", form);
  }
  std::string Download(const std::string& name, int within = 10) const {
    auto a = testproc::SendAsWithin(within, proc->port(), "127.0.0.1:" + std::to_string(proc->port()), "GET",
                                    "/api/files/manager?q=download&path=Files://" + name, cookie, "");
    EXPECT_EQ(a.status, 200) << a.head << a.body;
    return a.body;
  }
  std::string Versions(const std::string& name) const {
    return testproc::CatalogueSQL(data / "instance.sqlite",
                                  "SELECT COUNT(*) FROM node_versions v JOIN nodes n ON n.id = v.node_id "
                                  "WHERE n.name = ?",
                                  {name});
  }
};

// The names in a folder of the peer that are the hidden temporaries of
// uploads.
std::vector<std::string> Temporaries(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().rfind(".tavmo-upload-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// A 48 MiB upload of name through the file manager, sent by curl at rate
// in a thread of its own; done once curl has ended.
struct SlowUpload {
  testcmd::Result curl;
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point began;  // when curl was started
  std::thread client;

  SlowUpload(const Exe& exe, const fs::path& work, const std::string& name, const std::string& rate, unsigned seed) {
    std::string big(48u << 20, '\0');
    std::mt19937 rng(seed);
    for (auto& c : big) c = static_cast<char>(rng());
    fs::path form = work / ("form-" + name);
    {
      std::ofstream out(form, std::ios::binary);
      out << "--rfB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n"
             "--rfB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\""
          << name << "\"\r\nContent-Type: application/octet-stream\r\n\r\n"
          << big << "\r\n--rfB--\r\n";
    }
    std::string url = "http://127.0.0.1:" + std::to_string(exe.proc->port()) + "/api/files/manager?q=upload";
    std::string cookie = exe.cookie.substr(0, exe.cookie.size() - 2);
    began = std::chrono::steady_clock::now();
    client = std::thread([this, url, cookie, form, rate] {
      curl = testcmd::Run({"curl", "-s", "-S", "-m", "200", "--limit-rate", rate, "-H", cookie, "-H", "Expect:",
                           "-H", "Content-Type: multipart/form-data; boundary=rfB", "-H", "Accept-Language: en",
                           "--data-binary", "@" + form.string(), "-w", "\n%{http_code}", url},
                          "", 210s);
      done = true;
    });
  }
  ~SlowUpload() { Join(); }
  void Join() {
    if (client.joinable()) client.join();
  }
  // The answer's body and status code, once joined.
  std::pair<std::string, std::string> Answer() const {
    size_t cut = curl.out.rfind('\n');
    if (cut == std::string::npos) return {curl.out, ""};
    return {curl.out.substr(0, cut), curl.out.substr(cut + 1)};
  }
};

class RemoteFaults : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    work_ = testproc::FreshDir("remote_faults_" + GetParam());
    StartPeer(GetParam(), work_, peer_);
    if (!peer_.skip.empty()) GTEST_SKIP() << GetParam() << " peer: " << peer_.skip;
  }
  void TearDown() override {
    exe_.proc.reset();
    peer_.Thaw();
  }

  // Destroyed in reverse: the server, then the peer, then their folder.
  struct Folder {
    fs::path path;
    ~Folder() {
      if (!path.empty()) fs::remove_all(path);
    }
  } folder_;
  fs::path& work_ = folder_.path;
  FaultPeer peer_;
  Exe exe_;
};

TEST_P(RemoteFaults, EveryReplacementKeepsTheFileItReplacesAndReplacingWorksWithVersionsOff) {
  for (bool versions : {true, false}) {
    SCOPED_TRACE(versions ? "versions on" : "versions off");
    exe_.proc.reset();
    exe_.data = work_ / (versions ? "data-versions" : "data-plain");
    exe_.Start(peer_, versions);
    const std::string name = versions ? "kept.txt" : "plain.txt";
    std::vector<std::string> contents = {"first content\n", "second, longer content\n", "third\n", "fourth one\n"};
    for (size_t i = 0; i < contents.size(); ++i) {
      auto up = exe_.Upload(name, contents[i]);
      ASSERT_EQ(up.status, 200) << "upload " << i << ": " << up.body << exe_.proc->Log();
      EXPECT_EQ(exe_.Download(name), contents[i]) << "upload " << i;
      if (!peer_.files.empty()) {
        EXPECT_EQ(testproc::ReadText(peer_.files / name), contents[i]) << "upload " << i;
      }
      // One version per replacement, none without versions.
      EXPECT_EQ(exe_.Versions(name), std::to_string(versions ? i : 0)) << "upload " << i;
    }
    if (!peer_.files.empty()) {
      EXPECT_TRUE(Temporaries(peer_.files).empty());
    }
  }
}

TEST_P(RemoteFaults, AnUploadWhosePeerFreezesIsCutWithinItsSettingsAndItsTemporaryGoesOnceThePeerIsBack) {
  exe_.data = work_ / "data";
  exe_.Start(peer_, false);
  // Reached once, so the storage's connections exist when the peer stops.
  ASSERT_EQ(exe_.Upload("warm.txt", "warm").status, 200) << exe_.proc->Log();

  // 48 MiB sent at 12 MiB/s: the storage is still taking it when the peer
  // freezes.
  SlowUpload up(exe_, work_, "big.bin", "12M", 7);
  std::this_thread::sleep_for(1500ms);
  peer_.Freeze();
  auto frozen = std::chrono::steady_clock::now();
  up.Join();
  auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(up.done && up.curl.code == -1) << "curl ran out of time";

  // The client's own sending takes 4 s; the storage's part ends within its
  // attempts (2 of 3 s, 15 s at most in all) plus the writes still queued.
  EXPECT_LT(ended - up.began, 40s) << "the upload took "
                                << std::chrono::duration_cast<std::chrono::seconds>(ended - frozen).count()
                                << " s after the freeze\n"
                                << exe_.proc->Log();
  auto [body, status] = up.Answer();
  ASSERT_FALSE(status.empty()) << up.curl.out;
  EXPECT_EQ(status, "503") << body;
  EXPECT_EQ(body.find("127.0.0.1"), std::string::npos) << body;
  EXPECT_EQ(body.find(work_.string()), std::string::npos) << body;
  EXPECT_EQ(body.find(".tavmo-upload"), std::string::npos) << body;
  auto j = nlohmann::json::parse(body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << body;

  peer_.Thaw();
  if (peer_.files.empty()) return;
  // The running server removes what the failed upload left once the peer
  // answers, and the file never appears half-written under its name.
  bool clean = false;
  for (auto until = std::chrono::steady_clock::now() + 45s; std::chrono::steady_clock::now() < until;) {
    if (Temporaries(peer_.files).empty()) {
      clean = true;
      break;
    }
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(clean) << testing::PrintToString(Temporaries(peer_.files)) << exe_.proc->Log();
  EXPECT_FALSE(fs::exists(peer_.files / "big.bin"));
  // And the storage serves again.
  ASSERT_EQ(exe_.Upload("after.txt", "after").status, 200) << exe_.proc->Log();
  EXPECT_EQ(exe_.Download("after.txt"), "after");
}

INSTANTIATE_TEST_SUITE_P(Drivers, RemoteFaults, ::testing::Values("webdav", "s3", "sftp", "smb", "ftp"),
                         [](const auto& info) { return info.param; });

// A SIGTERM while an SFTP, an FTPS and an NFS download wait on a frozen
// peer (whose storage would wait minutes for it): the process ends within
// the servers' shutdown deadline, since each connection's storage calls
// end with its context.
class StalledShutdown : public RemoteFaults {
 protected:
  // Connections to port on this machine holding bytes its frozen server
  // has not read: the storage's requests waiting on the peer.
  static int unreadRequestsAt(int port) {
    int n = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues;
        f >> slot >> local >> remote >> state >> queues;
        auto colon = local.rfind(':'), q = queues.find(':');
        if (state != "01" || colon == std::string::npos || q == std::string::npos) continue;  // 01: ESTABLISHED
        if (std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
        if (std::stoul(queues.substr(q + 1), nullptr, 16) > 0) n++;
      }
    }
    return n;
  }
};

TEST_P(StalledShutdown, ASigtermWithDownloadsFromAFrozenPeerEndsWithinTheDeadline) {
  for (const char* p : {"sshpass", "sftp", "curl", "nfs-cp"}) {
    if (!testcmd::Have(p)) GTEST_SKIP() << p << " is not installed (scripts/deps.sh installs it)";
  }
  // The storage itself would wait long for a silent peer.
  peer_.config["attempt_timeout_s"] = 300;
  peer_.config["total_timeout_s"] = 600;
  exe_.data = work_ / "data";
  int pasv = testproc::FreePort();
  exe_.Start(peer_, false,
             {"TAVMO_SFTP=1", "TAVMO_SFTP_ADDR=127.0.0.1:0", "TAVMO_FTPS=1", "TAVMO_FTPS_ADDR=127.0.0.1:0",
              "TAVMO_FTPS_PASV_MIN=" + std::to_string(pasv), "TAVMO_FTPS_PASV_MAX=" + std::to_string(pasv + 7),
              "TAVMO_NFS=1", "TAVMO_NFS_ADDR=127.0.0.1:0"});
  int sftpPort = exe_.proc->LoggedPort("sftp: listening");
  int ftpPort = exe_.proc->LoggedPort("ftps: listening");
  int nfsPort = exe_.proc->LoggedPort("nfs: listening");
  ASSERT_TRUE(sftpPort && ftpPort && nfsPort) << exe_.proc->Log();
  std::string big(24u << 20, 'x');
  ASSERT_EQ(exe_.Upload("stalled.bin", big).status, 200) << exe_.proc->Log();
  auto made = testproc::Send(exe_.proc->port(), "POST", "/api/auth/nfs-exports",
                             exe_.cookie + "Content-Type: application/json\r\n",
                             nlohmann::json{{"label", "stalled"}, {"storage", "Files"}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::string mount = nlohmann::json::parse(made.body)["path"].get<std::string>();

  peer_.Freeze();
  fs::path out = work_ / "out";
  fs::create_directories(out);
  std::string nfsPortText = std::to_string(nfsPort);
  testcmd::Child sftpGet({"sshpass", "-p", kAdminPassword, "sftp", "-o", "BatchMode=no", "-o",
                          "PubkeyAuthentication=no", "-o", "StrictHostKeyChecking=no", "-o",
                          "UserKnownHostsFile=/dev/null", "-F", "/dev/null", "-P", std::to_string(sftpPort),
                          "admin@127.0.0.1:/Files/stalled.bin", (out / "sftp.bin").string()});
  testcmd::Child ftpGet({"curl", "-s", "-k", "--ssl-reqd", "--max-time", "200", "-u",
                         std::string("admin:") + kAdminPassword,
                         "ftp://127.0.0.1:" + std::to_string(ftpPort) + "/Files/stalled.bin", "-o",
                         (out / "ftp.bin").string()});
  testcmd::Child nfsGet({"nfs-cp",
                         "nfs://127.0.0.1" + mount + "/stalled.bin?version=3&nfsport=" + nfsPortText +
                             "&mountport=" + nfsPortText,
                         (out / "nfs.bin").string()});
  // Each download waits on the storage: its request sits unread at the
  // frozen peer.
  std::string url = peer_.config["url"].get<std::string>();
  int peerPort = std::stoi(url.substr(url.rfind(':') + 1));
  bool waiting = false;
  for (auto until = std::chrono::steady_clock::now() + 90s; !waiting && std::chrono::steady_clock::now() < until;) {
    waiting = unreadRequestsAt(peerPort) >= 3;
    if (!waiting) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(waiting) << "the downloads' requests never reached the frozen peer (" << unreadRequestsAt(peerPort)
                       << " waiting)\n"
                       << exe_.proc->Log();
  auto asked = std::chrono::steady_clock::now();
  exe_.proc->Signal(SIGTERM);
  ASSERT_TRUE(exe_.proc->Exited(120s)) << exe_.proc->Log();
  auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - asked).count();
  EXPECT_LE(took, 25) << "the process took " << took << " s to end\n" << exe_.proc->Log();
  peer_.Thaw();
}

INSTANTIATE_TEST_SUITE_P(Drivers, StalledShutdown, ::testing::Values("webdav"),
                         [](const auto& info) { return info.param; });

// The drivers that keep connections of their own: a storage serves other
// calls while one of its connections carries a long upload, and while the
// peer's side of that connection is frozen. SFTP and FTP answer on another
// connection at once; SMB's client library runs one call at a time in the
// process, so there the other call waits at most the storage's attempt
// timeout, never the whole upload.
class SessionPools : public RemoteFaults {};

TEST_P(SessionPools, AnUploadHoldsOneConnectionAndAFrozenOneNoOtherCall) {
  const bool oneCallAtATime = GetParam() == "smb";
  // A stuck call ends only after 20 s, long after the answers looked for
  // (8 s on SMB, where that is the bounded wait).
  peer_.config["attempt_timeout_s"] = oneCallAtATime ? 8 : 20;
  peer_.config["total_timeout_s"] = 60;
  exe_.data = work_ / "data";
  exe_.Start(peer_, false);
  const std::string warm = "warm bytes\n";
  ASSERT_EQ(exe_.Upload("warm.txt", warm).status, 200) << exe_.proc->Log();

  // 48 MiB at 4 MiB/s: 12 s of sending.
  SlowUpload up(exe_, work_, "long.bin", "4M", 11);
  std::this_thread::sleep_for(1500ms);

  // While the upload streams, another call is answered before it ends.
  EXPECT_EQ(exe_.Download("warm.txt"), warm);
  EXPECT_FALSE(up.done) << "the upload ended before the download was answered: " << up.curl.out;

  // The peer's side of the upload's connection stops; the storage still
  // answers, on another connection or after one bounded wait.
  ASSERT_GT(peer_.FreezeBusy(), 0u) << "no peer process was reading the upload: "
                                    << testing::PrintToString(Tree(std::stoi(Trimmed(peer_.pid_file))));
  EXPECT_EQ(exe_.Download("warm.txt", 60), warm) << exe_.proc->Log();
  if (!oneCallAtATime) {
    EXPECT_FALSE(up.done) << "the download waited for the frozen upload to end: " << up.curl.out;
  }
  peer_.Thaw();
  up.Join();
  // Cut or finished once the peer went on: either way an answer, and the
  // storage serves again.
  auto status = up.Answer().second;
  EXPECT_TRUE(status == "200" || status == "503") << up.curl.out;
  ASSERT_EQ(exe_.Upload("after.txt", "after").status, 200) << exe_.proc->Log();
  EXPECT_EQ(exe_.Download("after.txt"), "after");
}

INSTANTIATE_TEST_SUITE_P(Drivers, SessionPools, ::testing::Values("sftp", "smb", "ftp"),
                         [](const auto& info) { return info.param; });

// Every door while the storage's peer is frozen (SIGSTOP on its
// processes: its kernel still takes connections and bytes, nothing
// answers): the storage's calls end within its settings, and each door
// says the service is unavailable for now, never that the file is not
// there (the file manager and WebDAV 503 with Retry-After, S3
// ServiceUnavailable, SFTP a failure that says why, FTP 421, NFS
// JUKEBOX); the sign-ins, which need only the catalogue, still work. Once
// the peer runs on, so does every door.
class StorageDoors : public RemoteFaults {};

TEST_P(StorageDoors, AFrozenPeerIsAnOutageAtEveryDoorWithinTheStoragesDeadline) {
  for (const char* p : {"sshpass", "sftp", "curl", "nfs-ls"}) {
    if (!testcmd::Have(p)) GTEST_SKIP() << p << " is not installed (scripts/deps.sh installs it)";
  }
  tavmo::testdoors::DoorClients doors;
  testproc::Options o;
  o.name = GetParam() + "_frozen_doors";
  o.data_dir = work_ / "data";
  o.env = {"TAVMO_DEFAULT_STORAGE_DRIVER=" + peer_.driver, "TAVMO_DEFAULT_STORAGE_CONFIG=" + peer_.config.dump(),
           std::string("TAVMO_ADMIN_PASSWORD=") + kAdminPassword};
  doors.Open(o, "admin", kAdminPassword);
  if (HasFatalFailure()) return;
  const std::string& storage = doors.storage;
  testproc::Answer put = testproc::Send(doors.port(), "PUT", "/dav/" + storage + "/seen.txt", doors.basic, "seen\n");
  ASSERT_LT(put.status, 300) << put.head << put.body;
  // The storage's bucket, as S3 lists it.
  std::string buckets = doors.s3();
  size_t at = buckets.find("<Name>");
  ASSERT_NE(at, std::string::npos) << buckets;
  const std::string bucket = buckets.substr(at + 6, buckets.find("</Name>", at) - at - 6);
  ASSERT_TRUE(doors.s3(bucket + "/seen.txt").ends_with("\n200"));
  const std::string listing = "/api/files/manager?q=index&path=" + storage + "://";
  ASSERT_EQ(testproc::Send(doors.port(), "GET", listing, doors.cookie).status, 200);

  peer_.Freeze();
  // Two attempts of 3 s, 15 s in all at most, and the door's own work.
  constexpr auto kWithin = 25s;
  auto timed = [&](const char* door, auto f) {
    SCOPED_TRACE(door);
    auto start = std::chrono::steady_clock::now();
    f();
    EXPECT_LT(std::chrono::steady_clock::now() - start, kWithin) << door << " took too long";
  };
  auto expect503 = [&](const testproc::Answer& a) {
    EXPECT_EQ(a.status, 503) << a.head << a.body;
    EXPECT_NE(a.head.find("\r\nRetry-After: "), std::string::npos) << a.head;
    EXPECT_EQ(a.body.find("127.0.0.1"), std::string::npos) << a.body;
  };
  // The listing comes from the catalogue; the file's bytes from the peer.
  timed("file manager", [&] {
    expect503(testproc::Send(doors.port(), "GET", "/api/files/manager?q=download&path=" + storage + "://seen.txt",
                             doors.cookie));
  });
  timed("WebDAV listing", [&] { expect503(doors.dav(storage + "/")); });
  timed("WebDAV read", [&] {
    expect503(testproc::Send(doors.port(), "GET", "/dav/" + storage + "/seen.txt", doors.basic));
  });
  timed("S3", [&] {
    std::string got = doors.s3(bucket + "/seen.txt");
    EXPECT_TRUE(got.ends_with("\n503")) << got;
    EXPECT_NE(got.find("<Code>ServiceUnavailable</Code>"), std::string::npos) << got;
  });
  timed("SFTP", [&] {
    auto r = doors.sftp("ls /" + storage + "\n");
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_EQ(r.out.find("No such file"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Permission denied"), std::string::npos) << r.out;
  });
  timed("FTP", [&] {
    std::string last;
    auto c = doors.ftp(&last);
    ASSERT_TRUE(c) << last;
    std::string size = c->Cmd("SIZE /" + storage + "/seen.txt");
    EXPECT_TRUE(size.starts_with("421")) << size;
  });
  timed("NFS", [&] {
    auto r = doors.nfs();
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_NE(r.out.find("JUKEBOX"), std::string::npos) << r.out;
  });

  peer_.Thaw();
  bool back = false;
  for (auto until = std::chrono::steady_clock::now() + 60s; !back && std::chrono::steady_clock::now() < until;) {
    back = doors.dav(storage + "/").status == 207;
    if (!back) std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(back) << doors.proc->Log();
  doors.ExpectEveryDoorWorks();
  EXPECT_TRUE(doors.s3(bucket + "/seen.txt").ends_with("\n200"));
  if (HasFailure()) std::cout << doors.proc->Log();
}

INSTANTIATE_TEST_SUITE_P(Drivers, StorageDoors, ::testing::Values("webdav", "s3", "sftp"),
                         [](const auto& info) { return info.param; });

}  // namespace
