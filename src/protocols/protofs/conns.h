// The accept loop of a protocol server that serves each connection on a
// thread of its own, with a small stack, at most max connections at once:
// over the cap a new connection is closed at once and the refusal logged
// (at most once a second). Safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/time.h"
#include "lib/tcp/tcp.h"

namespace tavmo::protofs {

// How long a protocol server's Close waits for its connections once their
// contexts are cancelled, whatever a storage call does.
inline constexpr base::Duration kShutdownDeadline = base::seconds(10);

class ConnThreads {
 public:
  // origin names the protocol in log lines ("sftp"); max 0: the
  // descriptor limit's share (tcp::AutoConnectionCap).
  ConnThreads(std::string origin, base::Logger log, size_t max = 0);
  ConnThreads(const ConnThreads&) = delete;
  ConnThreads& operator=(const ConnThreads&) = delete;

  using Serve = std::function<void(tcp::Accepted)>;
  // Accepts from ln until an accept fails and closed() holds; serve runs
  // each connection (and owns its descriptor). What serve throws ends that
  // connection only. A failed accept otherwise waits 50 ms (out of
  // descriptors, most likely) and goes on.
  void AcceptLoop(tcp::Listener& ln, const std::function<bool()>& closed, const Serve& serve);
  // Blocks until every connection thread has ended.
  void Wait();
  // Wait for at most kShutdownDeadline; connections still running then
  // are logged and left to end with the process.
  void Drain();
  size_t Running();
  size_t Max() const { return max_; }

 private:
  struct task;
  static void* run(void* arg);
  bool start(const Serve& serve, tcp::Accepted a);

  std::string origin_;
  base::Logger log_;
  size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t running_ = 0;
  base::Time lastRefusal_;
};

}  // namespace tavmo::protofs
