#include "protocols/protofs/conns.h"

#include <pthread.h>
#include <unistd.h>

#include <exception>
#include <memory>

namespace tavmo::protofs {

namespace {
constexpr size_t kConnStack = 2 * 1024 * 1024;
}  // namespace

struct ConnThreads::task {
  ConnThreads* self;
  Serve serve;
  tcp::Accepted conn;
};

ConnThreads::ConnThreads(std::string origin, base::Logger log, size_t max)
    : origin_(std::move(origin)), log_(std::move(log)), max_(max == 0 ? tcp::AutoConnectionCap() : max) {}

void* ConnThreads::run(void* arg) {
  std::unique_ptr<task> t(static_cast<task*>(arg));
  ConnThreads& self = *t->self;
  try {
    t->serve(std::move(t->conn));
  } catch (const std::exception& e) {
    self.log_.Error(self.origin_ + ": connection failed", {{"err", e.what()}});
  } catch (...) {
    self.log_.Error(self.origin_ + ": connection failed", {{"err", "unknown exception"}});
  }
  {
    std::lock_guard lock(self.mu_);
    self.running_--;
  }
  self.cv_.notify_all();
  // The task (and what serve holds) goes only now: whoever waits for the
  // threads may still need it.
  return nullptr;
}

bool ConnThreads::start(const Serve& serve, tcp::Accepted a) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* t = new task{this, serve, std::move(a)};
  {
    std::lock_guard lock(mu_);
    running_++;
  }
  pthread_t th;
  int rc = pthread_create(&th, &attr, run, t);
  pthread_attr_destroy(&attr);
  if (rc == 0) return true;
  ::close(t->conn.FD);
  delete t;
  std::lock_guard lock(mu_);
  running_--;
  cv_.notify_all();
  return false;
}

void ConnThreads::AcceptLoop(tcp::Listener& ln, const std::function<bool()>& closed, const Serve& serve) {
  for (;;) {
    auto a = ln.Accept();
    if (!a) {
      if (closed()) return;
      log_.Warn(origin_ + ": accept", {{"err", a.error()}});
      // Out of descriptors, most likely: give the connections a moment.
      ::usleep(50 * 1000);
      continue;
    }
    bool full;
    {
      std::lock_guard lock(mu_);
      full = running_ >= max_;
    }
    if (full || !start(serve, std::move(*a))) {
      if (full) ::close(a->FD);
      base::Time now = base::Now();
      std::lock_guard lock(mu_);
      if (now - lastRefusal_ > base::seconds(1)) {
        lastRefusal_ = now;
        log_.Warn(origin_ + ": connection refused at the connection limit", {{"limit", static_cast<int64_t>(max_)}});
      }
    }
  }
}

void ConnThreads::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

void ConnThreads::Drain() {
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, kShutdownDeadline, [&] { return running_ == 0; })) return;
  log_.Warn(origin_ + ": connections still running at the shutdown deadline are left to end with the process",
            {{"connections", static_cast<int64_t>(running_)}});
}

size_t ConnThreads::Running() {
  std::lock_guard lock(mu_);
  return running_;
}

}  // namespace tavmo::protofs
