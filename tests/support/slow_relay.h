// A TCP relay on a loopback port in front of a server of the tests: every
// connection is passed on to the upstream port byte for byte, both ways at
// most a given rate, so that a transfer lasts long enough to be watched,
// interrupted or cut. It counts the bytes it passed from clients to the
// server, can cut every connection, and can be pointed at another upstream
// port (a server started again elsewhere) while its own port stays.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace tavmo::testrelay {

class SlowRelay {
 public:
  // bytes_per_second <= 0: no pacing.
  SlowRelay(int upstream_port, int64_t bytes_per_second) : upstream_(upstream_port), rate_(bytes_per_second) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~SlowRelay() {
    stop_ = true;
    CutAll();
    accepter_.join();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    ::close(listen_);
  }
  SlowRelay(const SlowRelay&) = delete;
  SlowRelay& operator=(const SlowRelay&) = delete;

  int port() const { return port_; }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetRate(int64_t bytes_per_second) { rate_ = bytes_per_second; }
  void SetUpstream(int port) { upstream_ = port; }
  // Bytes passed from clients to the server, and back, so far.
  int64_t Sent() const { return sent_; }
  int64_t Received() const { return received_; }
  // Ends every open connection (both sides see it closed).
  void CutAll() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu_);
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }

  void track(int fd, bool add) {
    std::lock_guard lock(mu_);
    if (add) {
      open_.insert(fd);
    } else {
      open_.erase(fd);
    }
  }

  void pump(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_.load()));
    track(client, true);
    track(server, true);
    if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      std::vector<char> buf(16 * 1024);
      // When the bytes moved so far (both ways) are due at the rate; an
      // idle spell earns no burst.
      auto due = std::chrono::steady_clock::now();
      bool open = true;
      while (open && !stop_) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
          ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
          if (n <= 0) {
            open = false;
            break;
          }
          int to = i == 0 ? server : client;
          for (ssize_t off = 0; off < n;) {
            ssize_t w = ::send(to, buf.data() + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
            if (w <= 0) {
              open = false;
              break;
            }
            off += w;
          }
          (i == 0 ? sent_ : received_) += n;
          if (int64_t rate = rate_; rate > 0) {
            due = std::max(due, std::chrono::steady_clock::now()) + std::chrono::microseconds(n * 1'000'000 / rate);
            while (!stop_ && std::chrono::steady_clock::now() < due) {
              std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                  due - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
            }
          }
        }
      }
    }
    track(client, false);
    track(server, false);
    ::close(client);
    ::close(server);
  }

  int listen_ = -1;
  int port_ = 0;
  std::atomic<int> upstream_;
  std::atomic<int64_t> rate_;
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> received_{0};
  std::atomic<bool> stop_{false};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> pumps_;
  std::set<int> open_;
};

}  // namespace tavmo::testrelay
