// Starts the real tavmo executable on a free loopback port with its own
// data directory and talks to it over sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Answer {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
  bool HasHeader(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// One request over a fresh connection; "Connection: close" ends the answer.
Answer Send(int port, const std::string& method, const std::string& path, const std::string& extra_headers = "",
            const std::string& body = "") {
  Answer a;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return a;
  }
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
                    extra_headers + "\r\n" + body;
  (void)!::write(fd, req.data(), req.size());
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return a;
  a.head = raw.substr(0, end + 2);
  a.body = raw.substr(end + 4);
  if (a.head.size() > 12) a.status = std::atoi(a.head.c_str() + 9);
  if (a.head.find("Transfer-Encoding: chunked") != std::string::npos) {
    std::string plain;
    size_t pos = 0;
    while (pos < a.body.size()) {
      size_t eol = a.body.find("\r\n", pos);
      if (eol == std::string::npos) break;
      size_t len = std::stoul(a.body.substr(pos, eol - pos), nullptr, 16);
      if (len == 0) break;
      plain += a.body.substr(eol + 2, len);
      pos = eol + 2 + len + 2;
    }
    a.body = plain;
  }
  return a;
}

class Tavmo {
 public:
  explicit Tavmo(std::vector<std::string> env, std::vector<std::string> args = {"serve"}) {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    dir_ = fs::path(tmp ? tmp : fs::temp_directory_path().string()) /
           ("serve_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    port_ = FreePort();
    log_ = dir_ / "stderr.log";
    env.push_back("HOME=" + dir_.string());
    env.push_back("TAVMO_DATA_DIR=" + (dir_ / "data").string());
    env.push_back("TAVMO_LISTEN=127.0.0.1:" + std::to_string(port_));
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s{TAVMO_BIN};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 2, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Tavmo() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  // Waits until the health route answers or the process ends.
  bool WaitReady() {
    for (int i = 0; i < 200; i++) {
      if (Exited(0ms)) return false;
      if (Send(port_, "GET", "/healthz").status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Whether the process ended within d; its exit status in status().
  bool Exited(std::chrono::milliseconds d) {
    auto until = std::chrono::steady_clock::now() + d;
    do {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = st;
        return true;
      }
      if (d.count() == 0) return false;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  void Signal(int sig) { ::kill(pid_, sig); }
  std::string Log() const { return ReadText(log_); }
  int port() const { return port_; }
  fs::path data() const { return dir_ / "data"; }
  fs::path dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_, log_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

int CountTables(const fs::path& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return -1;
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(h, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'", -1, &st,
                     nullptr);
  int n = -1;
  if (sqlite3_step(st) == SQLITE_ROW) n = sqlite3_column_int(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

TEST(Serve, StartsServesAndStopsInOrder) {
  Tavmo t({"TAVMO_DEMO_MODE=1"});
  ASSERT_TRUE(t.WaitReady()) << t.Log();
  EXPECT_GT(CountTables(t.data() / "instance.sqlite"), 90);

  Answer health = Send(t.port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"ok"})");

  Answer nope = Send(t.port(), "GET", "/api/nope");
  EXPECT_EQ(nope.status, 404);
  EXPECT_TRUE(nope.HasHeader("Cache-Control: no-store")) << nope.head;
  EXPECT_EQ(nope.body, "404 page not found\n");

  Answer cross = Send(t.port(), "POST", "/api/files/manager",
                      "Sec-Fetch-Site: cross-site\r\nOrigin: https://evil.example\r\n", "{}");
  EXPECT_EQ(cross.status, 403);
  EXPECT_NE(cross.body.find("cross_origin_refused"), std::string::npos) << cross.body;

  Answer demo = Send(t.port(), "POST", "/api/admin/users", "Sec-Fetch-Site: same-origin\r\n", "{}");
  EXPECT_EQ(demo.status, 403);
  EXPECT_NE(demo.body.find("\"demo\":\"read-only\""), std::string::npos) << demo.body;
  EXPECT_EQ(Send(t.port(), "GET", "/api/admin/users").status, 404);

  Answer head = Send(t.port(), "DELETE", "/healthz");
  EXPECT_EQ(head.status, 405);
  EXPECT_TRUE(head.HasHeader("Allow: GET")) << head.head;

  t.Signal(SIGTERM);
  ASSERT_TRUE(t.Exited(12s)) << t.Log();
  EXPECT_EQ(t.ExitCode(), 0) << t.Log();
  std::string log = t.Log();
  size_t listening = log.find("msg=\"tavmo listening\"");
  size_t down = log.find("msg=\"shutting down\"");
  EXPECT_NE(listening, std::string::npos) << log;
  EXPECT_NE(down, std::string::npos) << log;
  EXPECT_LT(listening, down);
  EXPECT_NE(log.find("msg=http method=GET path=/healthz status=200"), std::string::npos) << log;
}

TEST(Serve, RefusesBadTLSModeAndTakenPort) {
  {
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    fs::path cfg = fs::path(tmp ? tmp : "/tmp") / ("tls_" + std::to_string(::getpid()) + ".yaml");
    std::ofstream(cfg) << "tls:\n  mode: ACME\n";
    Tavmo t({}, {"--config", cfg.string(), "serve"});
    ASSERT_TRUE(t.Exited(20s));
    EXPECT_NE(t.ExitCode(), 0);
    EXPECT_NE(t.Log().find("tavmo: TAVMO_TLS_MODE: \"ACME\" is neither \"proxy\" nor \"acme\""), std::string::npos)
        << t.Log();
    fs::remove(cfg);
  }
  {
    Tavmo first({});
    ASSERT_TRUE(first.WaitReady()) << first.Log();
    Tavmo second({"TAVMO_LISTEN=127.0.0.1:" + std::to_string(first.port())});
    ASSERT_TRUE(second.Exited(20s));
    EXPECT_NE(second.ExitCode(), 0);
    EXPECT_NE(second.Log().find("tavmo: "), std::string::npos) << second.Log();
  }
}

}  // namespace
