#include "cmd/filesync/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>

#include "base/errno.h"
#include "base/io.h"
#include "base/strings.h"
#include "cmd/filesync/fs_impl.h"
#include "cmd/filesync/store_json_impl.h"
#include "lib/json/text.h"

namespace tavmo::filesync {

namespace {

// RFC 3339 in whole seconds with this machine's offset.
std::string localRFC3339(base::Time t) {
  time_t secs = static_cast<time_t>(base::UnixSeconds(t));
  struct tm lt {};
  ::localtime_r(&secs, &lt);
  long off = lt.tm_gmtoff / 60;
  std::string zone = off == 0 ? "Z" : fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::abs(off) / 60, std::abs(off) % 60);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
                     lt.tm_hour, lt.tm_min, lt.tm_sec, zone);
}

std::string selfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

std::string LockHolder::String() const {
  std::vector<std::string> parts;
  if (PID > 0) parts.push_back(fmt::format("process {}", PID));
  if (!Exe.empty()) parts.push_back(Exe);
  return base::Join(parts, ", ");
}

std::string BusyError::Error() const {
  std::string who = Holder.String();
  if (who.empty()) return std::string(ErrPairBusy.message());
  return fmt::format("{} ({})", ErrPairBusy.message(), who);
}

base::Error BusyError::AsError() const { return base::Error(Error()).WithSentinel(ErrPairBusy).WithPayload(*this); }

std::string encodeHolder(const LockHolder& h) {
  std::string out = "{";
  json::AppendKey(out, "pid");
  json::AppendValue(out, h.PID);
  if (!h.Exe.empty() && base::ValidUTF8(h.Exe)) {
    json::AppendKey(out, "exe");
    json::AppendString(out, h.Exe);
  }
  json::AppendKey(out, "since");
  json::AppendString(out, localRFC3339(h.Since));
  out += "}\n";
  return out;
}

base::Status lockFile(int fd) {
  if (fd < 0) return base::Fail(base::ErrnoError("flock", "", EINVAL));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return base::Ok();
  int err = errno;
  if (err == EWOULDBLOCK) return base::Fail(ErrPairBusy);
  if (err == ENOLCK || err == ENOTSUP || err == EOPNOTSUPP) return base::Fail(errLockUnsupported);
  return base::Fail(base::ErrnoError("flock", "", err));
}

base::Status unlockFile(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return base::Fail(base::ErrnoError("flock", "", errno));
  return base::Ok();
}

LockHolder readHolder(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return {};
  return decodeHolder(*data);
}

void PairLock::writeHolder() {
  LockHolder h{static_cast<int64_t>(::getpid()), selfExe(), base::FromUnixSeconds(base::UnixSeconds(base::Now()))};
  std::string rec = encodeHolder(h);
  if (::ftruncate(f_.get(), 0) != 0) return;
  (void)base::WriteAllAt(f_.get(), rec, 0, "lock file");
}

void PairLock::Release() {
  std::lock_guard lock(mu_);
  if (released_) return;
  released_ = true;
  if (!f_.ok()) return;
  (void)::ftruncate(f_.get(), 0);
  (void)unlockFile(f_.get());
  f_.reset();
}

bool PairLock::Unenforced() {
  std::lock_guard lock(mu_);
  return !f_.ok() && !released_;
}

base::Status PairLock::covers(const Store& s, std::string_view id) {
  std::lock_guard lock(mu_);
  if (released_) return base::Fail(base::Errorf("sync lock for {} was already released", PairID));
  if (PairID != id || base::CleanPath(dir_) != base::CleanPath(s.Dir)) {
    return base::Fail(base::Errorf("sync lock for {} does not cover pair {}", PairID, id));
  }
  return base::Ok();
}

base::Result<std::shared_ptr<PairLock>> Store::LockPair(std::string_view id) const {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\\') != std::string_view::npos) {
    return base::Fail(base::Errorf("pair id {} cannot name a lock file", base::Quote(id)));
  }
  std::string dir = Dir + "/locks";
  if (auto made = mkdirAll(dir, 0700); !made) return base::Fail(base::Wrapf(made.error(), "sync lock for {}", id));
  std::string path = dir + "/" + std::string(id) + ".lock";
  base::OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.ok()) return base::Fail(base::Wrapf(base::ErrnoError("open", path, errno), "sync lock for {}", id));
  auto locked = lockFile(fd.get());
  if (locked) {
    auto l = std::make_shared<PairLock>(std::string(id), Dir, std::move(fd));
    l->writeHolder();
    return l;
  }
  fd.reset();
  if (base::Is(locked.error(), ErrPairBusy)) return base::Fail(BusyError{std::string(id), readHolder(path)}.AsError());
  if (base::Is(locked.error(), errLockUnsupported)) {
    return std::make_shared<PairLock>(std::string(id), Dir, base::OwnedFd());
  }
  return base::Fail(base::Wrapf(locked.error(), "sync lock for {}", id));
}

}  // namespace tavmo::filesync
