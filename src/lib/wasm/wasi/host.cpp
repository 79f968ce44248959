// The host of preview 1 (wasi.h): the descriptor table, the standard
// streams, arguments, environment, clocks, randomness, polling and exit.
// Descriptors and paths are in files.cpp.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "lib/crypto/random.h"
#include "lib/wasm/wasi/host_impl.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasi {

namespace {

// How long one wait for input lasts before the call's context is asked
// again.
constexpr int kPollSliceMs = 50;

using Fn = Answer (*)(Host::Impl&, GuestMemory&, Args);


// Writes the texts as a table of pointers at vec and their bytes (each
// ending with a NUL) at buf.
Answer putStrings(GuestMemory& m, const std::vector<std::string>& list, uint64_t vec, uint64_t buf) {
  if (!m.ok(vec, 4 * list.size())) return Done(kEfault);
  uint64_t at = buf;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& s = list[i];
    if (!m.ok(at, s.size() + 1)) return Done(kEfault);
    m.put32(vec + 4 * i, static_cast<uint32_t>(at));
    std::memcpy(m.at(at), s.data(), s.size());
    m.put8(at + s.size(), 0);
    at += s.size() + 1;
  }
  return Done();
}

Answer putSizes(GuestMemory& m, const std::vector<std::string>& list, uint64_t countAt, uint64_t sizeAt) {
  if (!m.ok(countAt, 4) || !m.ok(sizeAt, 4)) return Done(kEfault);
  uint64_t total = 0;
  for (const std::string& s : list) total += s.size() + 1;
  m.put32(countAt, static_cast<uint32_t>(list.size()));
  m.put32(sizeAt, static_cast<uint32_t>(total));
  return Done();
}

Answer argsGet(Host::Impl& h, GuestMemory& m, Args a) { return putStrings(m, h.cfg.Args, a[0], a[1]); }
Answer argsSizesGet(Host::Impl& h, GuestMemory& m, Args a) { return putSizes(m, h.cfg.Args, a[0], a[1]); }
Answer environGet(Host::Impl& h, GuestMemory& m, Args a) { return putStrings(m, h.cfg.Env, a[0], a[1]); }
Answer environSizesGet(Host::Impl& h, GuestMemory& m, Args a) { return putSizes(m, h.cfg.Env, a[0], a[1]); }

int64_t systemClock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

std::optional<clockid_t> cpuClock(uint64_t id) {
  if (id == 2) return CLOCK_PROCESS_CPUTIME_ID;
  if (id == 3) return CLOCK_THREAD_CPUTIME_ID;
  return std::nullopt;
}

Answer clockResGet(Host::Impl& h, GuestMemory& m, Args a) {
  if (!m.ok(a[1], 8)) return Done(kEfault);
  uint64_t res = 0;
  if (a[0] == 0) {
    res = static_cast<uint64_t>(h.cfg.WallClock ? h.cfg.WallResolutionNs : 1);
  } else if (a[0] == 1) {
    res = static_cast<uint64_t>(h.cfg.MonotonicClock ? h.cfg.MonotonicResolutionNs : 1);
  } else if (auto c = cpuClock(a[0])) {
    timespec ts{};
    clock_getres(*c, &ts);
    res = static_cast<uint64_t>(ts.tv_sec) * 1000000000 + static_cast<uint64_t>(ts.tv_nsec);
  } else {
    return Done(kEinval);
  }
  m.put64(a[1], res);
  return Done();
}

Answer clockTimeGet(Host::Impl& h, GuestMemory& m, Args a) {
  if (!m.ok(a[2], 8)) return Done(kEfault);
  int64_t t = 0;
  if (a[0] == 0) {
    t = h.cfg.WallClock ? h.cfg.WallClock() : systemClock(CLOCK_REALTIME);
  } else if (a[0] == 1) {
    t = h.cfg.MonotonicClock ? h.cfg.MonotonicClock() : systemClock(CLOCK_MONOTONIC);
  } else if (auto c = cpuClock(a[0])) {
    t = systemClock(*c);
  } else {
    return Done(kEinval);
  }
  m.put64(a[2], static_cast<uint64_t>(t));
  return Done();
}

Answer randomGet(Host::Impl& h, GuestMemory& m, Args a) {
  if (!m.ok(a[0], a[1])) return Done(kEfault);
  std::span<uint8_t> out(m.at(a[0]), a[1]);
  if (h.cfg.Random) {
    if (!h.cfg.Random(out)) return Done(kEio);
    return Done();
  }
  auto bytes = crypto::RandomBytes(out.size());
  if (!bytes) return Done(kEio);
  std::memcpy(out.data(), bytes->data(), out.size());
  return Done();
}

Answer fdClose(Host::Impl& h, GuestMemory&, Args a) {
  auto it = h.fds.find(static_cast<uint32_t>(a[0]));
  if (it == h.fds.end()) return Done(kEbadf);
  h.fds.erase(it);
  return Done();
}

Answer fdRenumber(Host::Impl& h, GuestMemory&, Args a) {
  uint32_t from = static_cast<uint32_t>(a[0]), to = static_cast<uint32_t>(a[1]);
  auto f = h.fds.find(from);
  auto t = h.fds.find(to);
  if (f == h.fds.end() || t == h.fds.end()) return Done(kEbadf);
  if (from == to) return Done();
  t->second = std::move(f->second);
  h.fds.erase(f);
  return Done();
}

Answer fdPrestatGet(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr || !e->preopen) return Done(kEbadf);
  if (!m.ok(a[1], 8)) return Done(kEfault);
  m.put8(a[1], 0);  // a folder
  m.put32(a[1] + 4, static_cast<uint32_t>(e->preopen->size()));
  return Done();
}

Answer fdPrestatDirName(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr || !e->preopen) return Done(kEbadf);
  if (a[2] < e->preopen->size()) return Done(kEnametoolong);
  if (!m.ok(a[1], e->preopen->size())) return Done(kEfault);
  std::memcpy(m.at(a[1]), e->preopen->data(), e->preopen->size());
  return Done();
}

// Standard input: the given bytes, or a descriptor read in slices so that
// the call's context can end the wait.
Answer readStdin(Host::Impl& h, GuestMemory& m, uint64_t iovs, uint64_t count, uint64_t nreadAt) {
  std::vector<std::span<uint8_t>> bufs;
  if (!m.iovecs(iovs, count, &bufs) || !m.ok(nreadAt, 4)) return Done(kEfault);
  const Stream& s = h.cfg.Stdin;
  uint64_t got = 0;
  if (s.Type == Stream::Kind::kBytes && !h.stdinClosed) {
    for (auto& b : bufs) {
      size_t n = std::min(b.size(), s.Bytes.size() - h.stdinPos);
      std::memcpy(b.data(), s.Bytes.data() + h.stdinPos, n);
      h.stdinPos += n;
      got += n;
      if (n < b.size()) break;
    }
  } else if (s.Type == Stream::Kind::kFd && !h.stdinClosed) {
    std::vector<iovec> vec;
    for (auto& b : bufs) vec.push_back({b.data(), b.size()});
    while (true) {
      pollfd p{s.Fd, POLLIN, 0};
      int r = ::poll(&p, 1, kPollSliceMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Done(FromErrno(errno));
      if (r == 0) {
        if (h.ctx != nullptr && h.ctx->Done()) return base::Fail(h.ctx->Err().error());
        continue;
      }
      ssize_t n = ::readv(s.Fd, vec.data(), static_cast<int>(vec.size()));
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n < 0) return Done(FromErrno(errno));
      got = static_cast<uint64_t>(n);
      break;
    }
  }
  m.put32(nreadAt, static_cast<uint32_t>(got));
  return Done();
}

// Writes all of data to the descriptor, waiting while a pipe is full.
uint16_t writeAllFd(Host::Impl& h, int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, kPollSliceMs);
      if (h.ctx != nullptr && h.ctx->Done()) return kEintr;
      continue;
    }
    if (n < 0) return FromErrno(errno);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return kSuccess;
}

Answer writeStream(Host::Impl& h, const Stream& s, GuestMemory& m, uint64_t iovs, uint64_t count,
                   uint64_t nwrittenAt) {
  std::vector<std::span<uint8_t>> bufs;
  if (!m.iovecs(iovs, count, &bufs) || !m.ok(nwrittenAt, 4)) return Done(kEfault);
  uint64_t total = 0;
  for (auto& b : bufs) {
    std::string_view piece(reinterpret_cast<const char*>(b.data()), b.size());
    switch (s.Type) {
      case Stream::Kind::kNone:
      case Stream::Kind::kBytes:
        break;
      case Stream::Kind::kBuffer:
        if (s.Buffer && s.Buffer->size() < s.BufferCap)
          s.Buffer->append(piece.substr(0, s.BufferCap - s.Buffer->size()));
        break;
      case Stream::Kind::kFd:
        if (uint16_t e = writeAllFd(h, s.Fd, piece); e != kSuccess) {
          if (e == kEintr && h.ctx != nullptr && h.ctx->Done()) return base::Fail(h.ctx->Err().error());
          return Done(e);
        }
        break;
      case Stream::Kind::kSink:
        if (s.Sink && !piece.empty()) s.Sink(piece);
        break;
    }
    total += b.size();
  }
  m.put32(nwrittenAt, static_cast<uint32_t>(total));
  return Done();
}

Answer fdRead(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  switch (e->kind) {
    case FdEntry::Kind::kStdin:
      return readStdin(h, m, a[1], a[2], a[3]);
    case FdEntry::Kind::kStdout:
    case FdEntry::Kind::kStderr:
      return Done(kEbadf);
    default:
      return FdReadFile(h, *e, m, a[1], a[2], a[3]);
  }
}

Answer fdWrite(Host::Impl& h, GuestMemory& m, Args a) {
  FdEntry* e = h.get(static_cast<uint32_t>(a[0]));
  if (e == nullptr) return Done(kEbadf);
  switch (e->kind) {
    case FdEntry::Kind::kStdout:
      return writeStream(h, h.cfg.Stdout, m, a[1], a[2], a[3]);
    case FdEntry::Kind::kStderr:
      return writeStream(h, h.cfg.Stderr, m, a[1], a[2], a[3]);
    case FdEntry::Kind::kStdin:
      return Done(kEbadf);
    default:
      return FdWriteFile(h, *e, m, a[1], a[2], a[3]);
  }
}

// poll_oneoff: clocks wait (in slices, ending with the call's context);
// descriptors are ready at once, standard input when it has bytes.
Answer pollOneoff(Host::Impl& h, GuestMemory& m, Args a) {
  uint64_t in = a[0], out = a[1], n = a[2], neventsAt = a[3];
  if (n == 0) return Done(kEinval);
  if (!m.ok(in, 48 * n) || !m.ok(out, 32 * n) || !m.ok(neventsAt, 4)) return Done(kEfault);
  auto event = [&](uint64_t slot, uint64_t userdata, uint16_t error, uint8_t type, uint64_t nbytes) {
    uint64_t at = out + 32 * slot;
    std::memset(m.at(at), 0, 32);
    m.put64(at, userdata);
    m.put16(at + 8, error);
    m.put8(at + 10, type);
    m.put64(at + 16, nbytes);
  };
  // Relative timeouts count from here.
  const int64_t startWall = h.cfg.WallClock ? h.cfg.WallClock() : systemClock(CLOCK_REALTIME);
  const int64_t startMono = h.cfg.MonotonicClock ? h.cfg.MonotonicClock() : systemClock(CLOCK_MONOTONIC);
  while (true) {
    uint64_t events = 0;
    int64_t waitNs = -1;
    for (uint64_t i = 0; i < n; ++i) {
      uint64_t sub = in + 48 * i;
      uint64_t userdata = m.u64(sub);
      uint8_t tag = *m.at(sub + 8);
      if (tag == 0) {
        uint32_t id = m.u32(sub + 16);
        uint64_t timeout = m.u64(sub + 24);
        uint16_t flags = static_cast<uint16_t>(m.u32(sub + 40) & 0xFFFF);
        if (id > 1) {
          event(events++, userdata, kEinval, 0, 0);
          continue;
        }
        int64_t now = id == 0 ? (h.cfg.WallClock ? h.cfg.WallClock() : systemClock(CLOCK_REALTIME))
                              : (h.cfg.MonotonicClock ? h.cfg.MonotonicClock() : systemClock(CLOCK_MONOTONIC));
        int64_t deadline = (flags & 1) ? static_cast<int64_t>(timeout)
                                       : (id == 0 ? startWall : startMono) + static_cast<int64_t>(timeout);
        if (now >= deadline) {
          event(events++, userdata, kSuccess, 0, 0);
        } else if (waitNs < 0 || deadline - now < waitNs) {
          waitNs = deadline - now;
        }
      } else if (tag == 1 || tag == 2) {
        FdEntry* e = h.get(m.u32(sub + 16));
        if (e == nullptr) {
          event(events++, userdata, kEbadf, tag, 0);
        } else if (tag == 1 && e->kind == FdEntry::Kind::kStdin && h.cfg.Stdin.Type == Stream::Kind::kFd) {
          pollfd p{h.cfg.Stdin.Fd, POLLIN, 0};
          if (::poll(&p, 1, 0) > 0) {
            event(events++, userdata, kSuccess, tag, 1);
          } else if (waitNs < 0 || waitNs > int64_t{kPollSliceMs} * 1000000) {
            waitNs = int64_t{kPollSliceMs} * 1000000;
          }
        } else {
          event(events++, userdata, kSuccess, tag, 0);
        }
      } else {
        event(events++, userdata, kEinval, tag, 0);
      }
    }
    if (events > 0 || waitNs < 0) {
      m.put32(neventsAt, static_cast<uint32_t>(events));
      return Done();
    }
    if (h.ctx != nullptr && h.ctx->Done()) return base::Fail(h.ctx->Err().error());
    std::this_thread::sleep_for(std::chrono::nanoseconds(std::min<int64_t>(waitNs, int64_t{kPollSliceMs} * 1000000)));
  }
}

Answer procExit(Host::Impl& h, GuestMemory&, Args a) {
  h.exitCode = static_cast<uint32_t>(a[0]);
  return base::Fail(base::Errorf("exit status {}", *h.exitCode).WithPayload(Exit{*h.exitCode}));
}

Answer procRaise(Host::Impl&, GuestMemory&, Args) { return Done(kEnosys); }
Answer schedYield(Host::Impl&, GuestMemory&, Args) { return Done(); }

// No sockets are handed to guests.
Answer sockFunction(Host::Impl& h, GuestMemory&, Args a) {
  if (h.get(static_cast<uint32_t>(a[0])) == nullptr) return Done(kEbadf);
  return Done(kEnotsup);
}

struct Entry {
  std::string_view name;
  Fn fn;
  size_t params;
};

constexpr Entry kFunctions[] = {
    {"args_get", argsGet, 2},
    {"args_sizes_get", argsSizesGet, 2},
    {"environ_get", environGet, 2},
    {"environ_sizes_get", environSizesGet, 2},
    {"clock_res_get", clockResGet, 2},
    {"clock_time_get", clockTimeGet, 3},
    {"fd_advise", FdAdvise, 4},
    {"fd_allocate", FdAllocate, 3},
    {"fd_close", fdClose, 1},
    {"fd_datasync", FdDatasync, 1},
    {"fd_fdstat_get", FdFdstatGet, 2},
    {"fd_fdstat_set_flags", FdFdstatSetFlags, 2},
    {"fd_fdstat_set_rights", FdFdstatSetRights, 3},
    {"fd_filestat_get", FdFilestatGet, 2},
    {"fd_filestat_set_size", FdFilestatSetSize, 2},
    {"fd_filestat_set_times", FdFilestatSetTimes, 4},
    {"fd_pread", FdPread, 5},
    {"fd_prestat_get", fdPrestatGet, 2},
    {"fd_prestat_dir_name", fdPrestatDirName, 3},
    {"fd_pwrite", FdPwrite, 5},
    {"fd_read", fdRead, 4},
    {"fd_readdir", FdReaddir, 5},
    {"fd_renumber", fdRenumber, 2},
    {"fd_seek", FdSeek, 4},
    {"fd_sync", FdSync, 1},
    {"fd_tell", FdTell, 2},
    {"fd_write", fdWrite, 4},
    {"path_create_directory", PathCreateDirectory, 3},
    {"path_filestat_get", PathFilestatGet, 5},
    {"path_filestat_set_times", PathFilestatSetTimes, 7},
    {"path_link", PathLink, 7},
    {"path_open", PathOpen, 9},
    {"path_readlink", PathReadlink, 6},
    {"path_remove_directory", PathRemoveDirectory, 3},
    {"path_rename", PathRename, 6},
    {"path_symlink", PathSymlink, 5},
    {"path_unlink_file", PathUnlinkFile, 3},
    {"poll_oneoff", pollOneoff, 4},
    {"proc_exit", procExit, 1},
    {"proc_raise", procRaise, 1},
    {"sched_yield", schedYield, 0},
    {"random_get", randomGet, 2},
    {"sock_accept", sockFunction, 3},
    {"sock_recv", sockFunction, 6},
    {"sock_send", sockFunction, 5},
    {"sock_shutdown", sockFunction, 2},
};

}  // namespace

bool GuestMemory::iovecs(uint64_t iovs, uint64_t count, std::vector<std::span<uint8_t>>* out) {
  if (!ok(iovs, 8 * count)) return false;
  out->reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    uint32_t buf = u32(iovs + 8 * i);
    uint32_t len = u32(iovs + 8 * i + 4);
    if (!ok(buf, len)) return false;
    out->emplace_back(at(buf), len);
  }
  return true;
}

FdEntry::~FdEntry() {
  if (fd >= 0) ::close(fd);
}

uint32_t Host::Impl::add(std::unique_ptr<FdEntry> e) {
  uint32_t n = 0;
  // The lowest free number, as POSIX hands them out.
  for (const auto& [k, v] : fds) {
    if (k != n) break;
    ++n;
  }
  fds[n] = std::move(e);
  return n;
}

uint16_t FromErrno(int e) {
  switch (e) {
    case 0: return kSuccess;
    case E2BIG: return kE2big;
    case EACCES: return kEacces;
    case EAGAIN: return kEagain;
    case EBADF: return kEbadf;
    case EBUSY: return kEbusy;
    case EEXIST: return kEexist;
    case EFAULT: return kEfault;
    case EFBIG: return kEfbig;
    case EINTR: return kEintr;
    case EINVAL: return kEinval;
    case EIO: return kEio;
    case EISDIR: return kEisdir;
    case ELOOP: return kEloop;
    case EMFILE: return kEmfile;
    case EMLINK: return kEmlink;
    case ENAMETOOLONG: return kEnametoolong;
    case ENFILE: return kEnfile;
    case ENOENT: return kEnoent;
    case ENOMEM: return kEnomem;
    case ENOSPC: return kEnospc;
    case ENOSYS: return kEnosys;
    case ENOTDIR: return kEnotdir;
    case ENOTEMPTY: return kEnotempty;
    case EOPNOTSUPP: return kEnotsup;
    case ENOTTY: return kEnotty;
    case ENXIO: return kEnxio;
    case EOVERFLOW: return kEoverflow;
    case EPERM: return kEperm;
    case EPIPE: return kEpipe;
    case EROFS: return kErofs;
    case ESPIPE: return kEspipe;
    // Leaving the preopen (RESOLVE_BENEATH) is a capability the guest
    // lacks.
    case EXDEV: return kEnotcapable;
    default: return kEio;
  }
}

Host::Host(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Host::~Host() = default;

base::Result<std::unique_ptr<Host>> Host::New(Config cfg) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(cfg);
  auto stdio = [&](FdEntry::Kind k, uint64_t rights) {
    auto e = std::make_unique<FdEntry>();
    e->kind = k;
    e->rightsBase = rights;
    e->rightsInheriting = 0;
    impl->add(std::move(e));
  };
  stdio(FdEntry::Kind::kStdin, kRightFdRead | kRightPollFdReadwrite | kRightFdFilestatGet);
  stdio(FdEntry::Kind::kStdout, kRightFdWrite | kRightPollFdReadwrite | kRightFdFilestatGet);
  stdio(FdEntry::Kind::kStderr, kRightFdWrite | kRightPollFdReadwrite | kRightFdFilestatGet);
  for (const Preopen& p : impl->cfg.Preopens) {
    auto e = std::make_unique<FdEntry>();
    e->preopen = p.GuestPath;
    e->readOnly = p.ReadOnly;
    if (p.FromTree) {
      e->kind = FdEntry::Kind::kTreeDir;
      e->tree = p.FromTree;
      e->readOnly = true;
    } else {
      e->kind = FdEntry::Kind::kHostDir;
      e->fd = ::open(p.HostDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (e->fd < 0) return base::Fail(base::ErrnoError("wasi: preopen", p.HostDir, errno));
    }
    if (e->readOnly) {
      e->rightsBase &= ~kRightsWriting;
      e->rightsInheriting &= ~kRightsWriting;
    }
    impl->add(std::move(e));
  }
  return std::unique_ptr<Host>(new Host(std::move(impl)));
}

wasm::HostFunction Host::Function(std::string_view name) {
  for (const Entry& e : kFunctions) {
    if (e.name != name) continue;
    Impl* h = impl_.get();
    Fn fn = e.fn;
    size_t params = e.params;
    std::string_view fname = e.name;
    return [h, fn, params, fname](wasm::Instance& caller, std::span<const uint64_t> args) -> Answer {
      if (args.size() != params)
        return base::Fail(base::Errorf("{}.{} takes {} values, the module passes {}", kModule, fname, params,
                                       args.size()));
      GuestMemory m(caller.Memory());
      return fn(*h, m, args);
    };
  }
  return {};
}

void Host::SetContext(const base::Context* ctx) { impl_->ctx = ctx; }

std::optional<uint32_t> Host::ExitCode() const { return impl_->exitCode; }
void Host::ResetExit() { impl_->exitCode.reset(); }

}  // namespace tavmo::wasi
