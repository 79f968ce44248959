#include "kit/fswatch/fswatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "base/errno.h"
#include "base/io.h"

namespace tavmo::fswatch {

namespace {

constexpr uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_DELETE_SELF | IN_MOVED_FROM | IN_MOVED_TO |
                           IN_MOVE_SELF | IN_ATTRIB | IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// One read's worth of events; the kernel queue keeps the rest.
constexpr size_t kReadBuffer = 64 * 1024;

base::Error systemError(std::string_view op, std::string_view path, int err) {
  base::Error e = base::ErrnoError(op, path, err);
  if (err == ENOSPC || err == EMFILE) return base::Wrap(e, kErrNoRoom.message()).WithSentinel(kErrNoRoom);
  return e;
}

uint32_t opsOf(uint32_t mask) {
  uint32_t ops = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) ops |= Create;
  if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) ops |= Write;
  if (mask & (IN_DELETE | IN_DELETE_SELF | IN_UNMOUNT)) ops |= Remove;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) ops |= Rename;
  if (mask & IN_ATTRIB) ops |= Chmod;
  return ops;
}

}  // namespace

base::Result<std::unique_ptr<Watcher>> Watcher::New() {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return base::Fail(systemError("inotify_init1", "", errno));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(systemError("eventfd", "", err));
  }
  return std::unique_ptr<Watcher>(new Watcher(fd, wake));
}

Watcher::Watcher(int fd, int wakeFd) : fd_(fd), wakeFd_(wakeFd) {}

Watcher::~Watcher() {
  if (fd_ >= 0) ::close(fd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

base::Status Watcher::Add(const std::string& path) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(kErrClosed);
  int wd = inotify_add_watch(fd_, path.c_str(), kMask);
  if (wd < 0) return base::Fail(systemError("inotify_add_watch", path, errno));
  auto it = byWd_.find(wd);
  if (it != byWd_.end() && it->second != path) byPath_.erase(it->second);
  byWd_[wd] = path;
  byPath_[path] = wd;
  return base::Ok();
}

void Watcher::Remove(const std::string& path) {
  std::lock_guard lock(mu_);
  auto it = byPath_.find(path);
  if (it == byPath_.end()) return;
  int wd = it->second;
  if (!closed_) inotify_rm_watch(fd_, wd);
  byPath_.erase(it);
  byWd_.erase(wd);
}

bool Watcher::Watching(const std::string& path) const {
  std::lock_guard lock(mu_);
  return byPath_.contains(path);
}

std::vector<std::string> Watcher::Paths() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  out.reserve(byPath_.size());
  for (const auto& [path, wd] : byPath_) out.push_back(path);
  return out;
}

size_t Watcher::Count() const {
  std::lock_guard lock(mu_);
  return byPath_.size();
}

void Watcher::forget(int wd) {
  auto it = byWd_.find(wd);
  if (it == byWd_.end()) return;
  byPath_.erase(it->second);
  byWd_.erase(it);
}

void Watcher::readEvents() {
  alignas(inotify_event) char buf[kReadBuffer];
  ssize_t n = ::read(fd_, buf, sizeof buf);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) errors_.push_back(base::ErrnoError("read inotify", "", errno));
    return;
  }
  for (char* p = buf; p < buf + n;) {
    auto* ie = reinterpret_cast<inotify_event*>(p);
    p += sizeof(inotify_event) + ie->len;
    if (ie->mask & IN_Q_OVERFLOW) {
      errors_.push_back(base::Error(kErrOverflow));
      continue;
    }
    auto it = byWd_.find(ie->wd);
    if (it == byWd_.end()) continue;
    if (ie->mask & IN_IGNORED) {
      forget(ie->wd);
      continue;
    }
    Event ev;
    ev.Path = it->second;
    if (ie->len > 0 && ie->name[0] != '\0') {
      if (ev.Path.empty() || ev.Path.back() != '/') ev.Path += '/';
      ev.Path += ie->name;
      ev.Dir = (ie->mask & IN_ISDIR) != 0;
    } else {
      ev.Dir = true;
    }
    ev.Ops = opsOf(ie->mask);
    if (ie->mask & IN_MOVE_SELF) {
      // The watch follows the folder, whose path now names something else.
      inotify_rm_watch(fd_, ie->wd);
      forget(ie->wd);
    } else if (ie->mask & (IN_DELETE_SELF | IN_UNMOUNT)) {
      forget(ie->wd);
    }
    if (ev.Ops != 0) queued_.push_back(std::move(ev));
  }
}

Got Watcher::Next(Event& ev, base::Error& err, base::Duration timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return Got::Closed;
    if (!errors_.empty()) {
      err = std::move(errors_.front());
      errors_.pop_front();
      return Got::Error;
    }
    if (!queued_.empty()) {
      ev = std::move(queued_.front());
      queued_.pop_front();
      return Got::Event;
    }
    int waitMs = -1;
    if (timeout >= base::Duration::zero()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Got::Timeout;
      waitMs = left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    // The descriptors stay open while the lock is released: Close only
    // marks the watcher and wakes the reader; the destructor closes them.
    lock.unlock();
    int r = ::poll(fds, 2, waitMs);
    int perr = errno;
    lock.lock();
    if (r < 0) {
      if (perr == EINTR) continue;
      err = base::ErrnoError("poll inotify", "", perr);
      return Got::Error;
    }
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t got = ::read(wakeFd_, &v, sizeof v);
      if (closed_) return Got::Closed;
      return Got::Woken;
    }
    if (fds[0].revents & POLLIN) readEvents();
  }
}

void Watcher::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void Watcher::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Dropping every watch frees the kernel's watches at once; the
    // descriptor itself goes with the watcher.
    for (auto& [wd, path] : byWd_) inotify_rm_watch(fd_, wd);
    byWd_.clear();
    byPath_.clear();
    queued_.clear();
    errors_.clear();
  }
  Wake();
}

}  // namespace tavmo::fswatch
