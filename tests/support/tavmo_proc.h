// Runs the real tavmo executable for tests: a loopback port the system
// picks (TAVMO_LISTEN=127.0.0.1:0, the port read from the server's
// "listening" line), its own folder and data directory, standard error kept
// in a file, one request at a time over plain sockets.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavmo::testproc {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port nobody listens on right now. Another process may take it
// before the caller binds it: only for a test that must know a port before
// its server starts, and that starts again on a fresh one when the server's
// log says the port was taken (PortWasTaken). A server of the tests listens on port 0
// and names its port in its log instead (Process::LoggedPort).
inline int FreePort() {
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

// The folder of test scratch files: $TAVMO_TEST_TMP, else the system's.
inline fs::path TestTmp() {
  const char* tmp = std::getenv("TAVMO_TEST_TMP");
  return tmp ? fs::path(tmp) : fs::temp_directory_path();
}

// TestTmp() / "<name>_<pid>", emptied and made.
inline fs::path FreshDir(const std::string& name) {
  fs::path p = TestTmp() / (name + "_" + std::to_string(::getpid()));
  fs::remove_all(p);
  fs::create_directories(p);
  return p;
}

inline std::string ReadText(const fs::path& p) {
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
// A chunked body is decoded.
inline Answer SendAs(int port, const std::string& host, const std::string& method, const std::string& path,
                     const std::string& extra_headers = "", const std::string& body = "");
inline Answer Send(int port, const std::string& method, const std::string& path,
                   const std::string& extra_headers = "", const std::string& body = "") {
  return SendAs(port, "127.0.0.1:" + std::to_string(port), method, path, extra_headers, body);
}

// Send with the given Host header.
inline Answer SendAsWithin(int seconds, int port, const std::string& host, const std::string& method,
                           const std::string& path, const std::string& extra_headers, const std::string& body);
inline Answer SendAs(int port, const std::string& host, const std::string& method, const std::string& path,
                     const std::string& extra_headers, const std::string& body) {
  return SendAsWithin(10, port, host, method, path, extra_headers, body);
}

// SendAs waiting up to seconds for each read of the answer.
inline Answer SendAsWithin(int seconds, int port, const std::string& host, const std::string& method,
                           const std::string& path, const std::string& extra_headers, const std::string& body) {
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
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host +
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

// In a child between fork and exec: every signal at its default
// disposition and none blocked, the way a shell or an init system starts
// the server. A parent test that ignores SIGPIPE (or blocks a signal)
// would otherwise hand that on through exec and hide what the server
// itself does with it. Only async-signal-safe calls.
inline void DefaultSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int s = 1; s < NSIG; ++s) {
    if (s != SIGKILL && s != SIGSTOP) (void)::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The port of the address in the first log line with message msg
// (msg="tavmo listening" addr=127.0.0.1:40123), or 0 when there is none.
inline int PortInLog(const std::string& log, std::string_view msg) {
  const std::string key = "msg=\"" + std::string(msg) + "\"";
  size_t at = log.find(key);
  if (at == std::string::npos) return 0;
  size_t end = log.find('\n', at);
  std::string line = log.substr(at, end == std::string::npos ? std::string::npos : end - at);
  size_t addr = line.find(" addr=");
  if (addr == std::string::npos) return 0;
  std::string value = line.substr(addr + 6);
  value = value.substr(0, value.find(' '));
  if (!value.empty() && value.front() == '"') value = value.substr(1, value.find('"', 1) - 1);
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return 0;
  return std::atoi(value.c_str() + colon + 1);
}

// The catalogue migrations a start applied, summed over the
// "catalogue: N migrations applied in M ms" lines of its log (none when
// the catalogue was current).
inline size_t MigrationsApplied(const std::string& log) {
  size_t total = 0;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("msg=\"catalogue: ") == std::string::npos || line.find(" applied in ") == std::string::npos) continue;
    size_t at = line.find(" count=");
    if (at == std::string::npos) continue;
    total += std::stoul(line.substr(at + 7));
  }
  return total;
}

// Whether a server's log says its bind failed because the port was taken.
inline bool PortWasTaken(const std::string& log) {
  return log.find("ddress already in use") != std::string::npos;
}

// How long a start may take before it counts as failed: everything up to
// the bind (a fresh catalogue's migrations, the first account) runs first,
// and on a loaded machine that alone takes tens of seconds. A start that
// must fail (a taken port, a bad setting) fails only after the same work.
inline constexpr std::chrono::seconds kStartWithin{60};

struct Options {
  std::vector<std::string> env{};          // added to HOME, TAVMO_DATA_DIR, TAVMO_LISTEN and PATH
  std::vector<std::string> args{"serve"};  // after the executable's path
  std::string name = "tavmo";              // prefix of the test folder
  std::optional<rlim_t> file_limit{};      // RLIMIT_NOFILE of the child
  std::optional<fs::path> data_dir{};      // kept across processes; the test removes it
  // RLIMIT_FSIZE of the child, with SIGXFSZ ignored: a write past it fails
  // with EFBIG, the way a full disk fails a write.
  std::optional<rlim_t> file_size_limit{};
};

// The executable at bin, started at once; killed and its folder removed
// when the object goes.
class Process {
 public:
  Process(const std::string& bin, Options o) {
    dir_ = FreshDir(o.name + "_" + std::to_string(counter_++));
    log_ = dir_ / "stderr.log";
    std::vector<std::string> env = std::move(o.env);
    // A listen address the test gives wins (the first of a name counts),
    // and port() is its port; without one the server listens on a port the
    // system picks, and port() reads it from the log.
    bool listens = false;
    for (const auto& e : env) {
      if (!e.starts_with("TAVMO_LISTEN=")) continue;
      listens = true;
      port_ = std::atoi(e.c_str() + e.rfind(':') + 1);
      break;
    }
    env.push_back("HOME=" + dir_.string());
    data_ = o.data_dir ? *o.data_dir : dir_ / "data";
    env.push_back("TAVMO_DATA_DIR=" + data_.string());
    if (!listens) env.push_back("TAVMO_LISTEN=127.0.0.1:0");
    env.push_back("PATH=/usr/bin:/bin");
    // No virus scan unless a test names its scanner (the first of a name
    // counts): the host's clamscan has no signatures here.
    env.push_back("TAVMO_CLAMAV_BIN=/nonexistent/clamscan");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_s{bin};
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      DefaultSignals();
      if (o.file_limit) {
        rlimit rl{*o.file_limit, *o.file_limit};
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
      if (o.file_size_limit) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit rl{*o.file_size_limit, *o.file_size_limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
      }
      int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int out = ::open("/dev/null", O_WRONLY);
      ::dup2(err, 2);
      ::dup2(out, 1);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Process() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until the health route answers from this process's own listener
  // or the process ends, for at most kStartWithin. A port the test chose
  // was free when it was chosen, but another process may take it before
  // this one binds it: an answer from there proves nothing.
  bool WaitReady() {
    auto until = std::chrono::steady_clock::now() + kStartWithin;
    if (port() == 0) return false;
    do {
      if (Exited(0ms)) return false;
      if (ListensOn(port_) && Send(port_, "GET", "/healthz").status == 200) return true;
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return false;
  }
  // The port named by the server's log line with message msg ("tavmo
  // listening", "sftp: listening"), waiting for that line while the
  // process lives, for at most kStartWithin; 0 when it never comes.
  int LoggedPort(std::string_view msg) {
    auto until = std::chrono::steady_clock::now() + kStartWithin;
    while (true) {
      bool ended = Exited(0ms);  // before reading, so a last line is seen
      if (int p = PortInLog(Log(), msg); p != 0) return p;
      if (ended || std::chrono::steady_clock::now() >= until) return 0;
      std::this_thread::sleep_for(20ms);
    }
  }
  // Whether a listening TCP socket on port is one of this process's
  // descriptors (from /proc).
  bool ListensOn(int port) const {
    std::vector<std::string> inodes;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
        f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
        auto colon = local.rfind(':');
        if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
        if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.push_back("socket:[" + inode + "]");
      }
    }
    if (inodes.empty()) return false;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::error_code lec;
      std::string target = fs::read_symlink(it->path(), lec).string();
      for (const auto& s : inodes)
        if (!lec && target == s) return true;
    }
    return false;
  }
  // Whether the process ended within d; its exit status in ExitCode().
  bool Exited(std::chrono::milliseconds d) {
    if (exited_) return true;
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
  bool Alive() { return !Exited(0ms); }
  int ExitCode() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // The signal that ended the process, 0 when it exited by itself.
  int TermSignal() const { return WIFSIGNALED(status_) ? WTERMSIG(status_) : 0; }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t Pid() const { return pid_; }
  // Threads and resident KiB from /proc.
  std::pair<int, int64_t> Usage() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    int threads = 0;
    int64_t rss = 0;
    while (f >> key) {
      if (key == "Threads:") f >> threads;
      else if (key == "VmRSS:") f >> rss;
    }
    return {threads, rss};
  }
  // Open descriptors, from /proc.
  int OpenFiles() const {
    std::error_code ec;
    int n = 0;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      n++;
    }
    return n;
  }
  // User and system CPU seconds used so far, from /proc.
  double CPUSeconds() const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field && i <= 15; i++)
      if (i >= 14) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  std::string Log() const { return ReadText(log_); }
  // Whether the log holds text, waiting for it while the process lives, for
  // at most kStartWithin (a start line of a service that comes up last).
  bool WaitForLog(std::string_view text) {
    auto until = std::chrono::steady_clock::now() + kStartWithin;
    while (true) {
      bool ended = Exited(0ms);
      if (Log().find(text) != std::string::npos) return true;
      if (ended || std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(20ms);
    }
  }
  // The HTTP port: the one the test gave, or the one the server logged
  // (waited for; 0 when the server never listened).
  int port() {
    if (port_ == 0) port_ = LoggedPort("tavmo listening");
    return port_;
  }
  fs::path data() const { return data_; }
  fs::path dir() const { return dir_; }

 private:
  static inline int counter_ = 0;
  fs::path dir_, log_, data_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

}  // namespace tavmo::testproc
