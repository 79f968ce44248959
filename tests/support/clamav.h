// A private ClamAV for tests: a signature database folder holding only
// hash signatures made by the test (signatures cannot be downloaded here),
// the daemon on a Unix socket and on TCP at 127.0.0.1 (a free port) in the
// foreground, and a clamscan wrapper that names the database folder.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "lib/crypto/hash.h"

namespace tavmo::testproc {

class ClamAV {
 public:
  explicit ClamAV(std::filesystem::path dir) : dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_ / "db");
  }
  ~ClamAV() { StopDaemon(); }
  ClamAV(const ClamAV&) = delete;
  ClamAV& operator=(const ClamAV&) = delete;

  static bool Installed(std::string& why) {
    if (!std::filesystem::exists("/usr/sbin/clamd")) return why = "clamd (clamav-daemon) is not installed", false;
    if (!std::filesystem::exists("/usr/bin/clamscan")) return why = "clamscan (clamav) is not installed", false;
    return true;
  }

  // A signature for exactly these bytes (MD5 and size).
  void AddSignature(const std::string& content, const std::string& name) {
    std::ofstream(dir_ / "db" / "test.hdb", std::ios::app)
        << crypto::Md5Hex(content) << ":" << content.size() << ":" << name << "\n";
  }

  // The scanner program with the test's database.
  std::filesystem::path Wrapper() {
    auto w = dir_ / "bin" / "clamscan";
    std::filesystem::create_directories(w.parent_path());
    std::ofstream(w) << "#!/bin/sh\nexec /usr/bin/clamscan -d " << (dir_ / "db").string() << " \"$@\"\n";
    std::filesystem::permissions(w, std::filesystem::perms::owner_all);
    return w;
  }

  // Starts the daemon and waits for its PONG; false with the reason.
  bool StartDaemon(std::string& why, const std::string& extra_conf = "") {
    port_ = freePort();
    sock_ = (dir_ / "clamd.sock").string();
    std::ofstream(dir_ / "clamd.conf") << "Foreground yes\nLocalSocket " << sock_ << "\nDatabaseDirectory "
                                       << (dir_ / "db").string() << "\nTCPSocket " << port_
                                       << "\nTCPAddr 127.0.0.1\nLogFile " << (dir_ / "clamd.log").string() << "\n"
                                       << extra_conf;
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execl("/usr/sbin/clamd", "clamd", "-c", (dir_ / "clamd.conf").c_str(), (char*)nullptr);
      ::_exit(127);
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      if (pong()) return true;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        pid_ = -1;
        return why = "clamd ended at start: " + logText(), false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return why = "clamd did not answer within 60 s: " + logText(), false;
  }
  void StopDaemon() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  const std::string& Socket() const { return sock_; }
  int Port() const { return port_; }
  std::filesystem::path Dir() const { return dir_; }

 private:
  static int freePort() {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    ::close(s);
    return ntohs(sa.sin_port);
  }
  bool pong() const {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, sock_.c_str(), sock_.size());
    bool ok = false;
    if (::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
      const char cmd[] = "zPING";
      (void)::send(s, cmd, sizeof cmd, MSG_NOSIGNAL);  // with its NUL
      char buf[16] = {};
      ok = ::recv(s, buf, sizeof buf - 1, 0) >= 4 && std::string(buf).starts_with("PONG");
    }
    ::close(s);
    return ok;
  }
  std::string logText() const {
    std::ifstream in(dir_ / "clamd.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path dir_;
  std::string sock_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tavmo::testproc
