// Looking at many entries of one folder in batches through io_uring: one
// system call looks at up to kBatch entries, one more opens, reads the first
// bytes of and closes the regular files among them. A listing of a large
// folder is mostly system-call overhead otherwise.
#include <fcntl.h>
#include <liburing.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "backends/storage/drivers/local/ops.h"

namespace tavmo::storage::local {

namespace {

constexpr unsigned kBatch = 64;

void fromStatx(const struct statx& sx, struct stat& st) {
  std::memset(&st, 0, sizeof(st));
  st.st_mode = sx.stx_mode;
  st.st_size = static_cast<off_t>(sx.stx_size);
  st.st_mtim.tv_sec = sx.stx_mtime.tv_sec;
  st.st_mtim.tv_nsec = sx.stx_mtime.tv_nsec;
  st.st_dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  st.st_ino = sx.stx_ino;
}

class Ring {
 public:
  bool init() {
    if (io_uring_queue_init(4 * kBatch, &ring_, 0) != 0) return false;
    ready_ = true;
    int fds[kBatch];
    for (auto& f : fds) f = -1;
    return io_uring_register_files(&ring_, fds, kBatch) == 0;
  }
  ~Ring() {
    if (ready_) io_uring_queue_exit(&ring_);
  }
  io_uring* get() { return &ring_; }

  // Submits what was queued and waits for n completions, handing each to fn.
  template <class F>
  bool run(unsigned n, F&& fn) {
    if (io_uring_submit_and_wait(&ring_, n) < 0) return false;
    unsigned seen = 0;
    while (seen < n) {
      io_uring_cqe* cqe;
      if (io_uring_wait_cqe(&ring_, &cqe) != 0) return false;
      fn(cqe->user_data, cqe->res);
      io_uring_cqe_seen(&ring_, cqe);
      ++seen;
    }
    return true;
  }

 private:
  io_uring ring_{};
  bool ready_ = false;
};

}  // namespace

bool peekAll(const base::Context& ctx, int dirfd, const std::vector<std::string>& names, std::vector<Peek>& out) {
  Ring ring;
  if (!ring.init()) return false;
  out.assign(names.size(), Peek{});
  std::vector<struct statx> sx(kBatch);
  std::vector<std::string> heads(kBatch);
  for (size_t base = 0; base < names.size(); base += kBatch) {
    if (ctx.Done()) return true;  // the caller reports the cancellation
    unsigned n = static_cast<unsigned>(std::min<size_t>(kBatch, names.size() - base));
    for (unsigned j = 0; j < n; ++j) {
      io_uring_sqe* s = io_uring_get_sqe(ring.get());
      io_uring_prep_statx(s, dirfd, names[base + j].c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx[j]);
      s->user_data = j;
    }
    bool ok = ring.run(n, [&](uint64_t j, int res) {
      Peek& p = out[base + j];
      p.looked = res == 0;
      if (p.looked) fromStatx(sx[j], p.st);
    });
    if (!ok) return false;
    unsigned ops = 0;
    for (unsigned j = 0; j < n; ++j) {
      Peek& p = out[base + j];
      if (!p.looked || !S_ISREG(p.st.st_mode) || p.st.st_size == 0) continue;
      heads[j].resize(512);
      // The name was a regular file a moment ago; O_NOFOLLOW and O_NONBLOCK
      // keep a link or pipe swapped in meanwhile from being followed or
      // waited on.
      io_uring_sqe* s = io_uring_get_sqe(ring.get());
      io_uring_prep_openat_direct(s, dirfd, names[base + j].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0,
                                  j);
      s->flags |= IOSQE_IO_LINK;
      s->user_data = (uint64_t{j} << 2) | 1;
      s = io_uring_get_sqe(ring.get());
      io_uring_prep_read(s, static_cast<int>(j), heads[j].data(), 512, 0);
      s->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
      s->user_data = (uint64_t{j} << 2) | 2;
      s = io_uring_get_sqe(ring.get());
      io_uring_prep_close_direct(s, j);
      s->user_data = (uint64_t{j} << 2) | 3;
      ops += 3;
    }
    if (ops == 0) continue;
    ok = ring.run(ops, [&](uint64_t tag, int res) {
      if ((tag & 3) != 2) return;
      size_t j = tag >> 2;
      if (res >= 0) {
        out[base + j].head.assign(heads[j].data(), static_cast<size_t>(res));
        out[base + j].headRead = true;
      }
    });
    if (!ok) return false;
  }
  return true;
}

}  // namespace tavmo::storage::local
