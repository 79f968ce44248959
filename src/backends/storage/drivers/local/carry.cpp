#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "base/log.h"
#include "base/strings.h"
#include "lib/crypto/random.h"
#include "backends/storage/drivers/local/local.h"
#include "backends/storage/drivers/local/ops.h"

namespace tavmo::storage::local {

namespace {

std::string absOf(const Driver& drv, const std::vector<std::string>& elems) {
  std::string out = drv.Root();
  for (const auto& e : elems) out += "/" + e;
  return out;
}

bool below(const std::vector<std::string>& inner, const std::vector<std::string>& outer) {
  return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

void keepMeta(int ddir, const std::string& dname, const struct stat& st) {
  (void)::fchmodat(ddir, dname.c_str(), st.st_mode & 0777, 0);
  struct timespec ts[2] = {st.st_mtim, st.st_mtim};
  (void)::utimensat(ddir, dname.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

base::Result<Fd> openFolder(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open", name, errno));
  return Fd(fd);
}

}  // namespace

base::Status Carry::moveAcross(const Place& sp, const Place& dp) {
  if (auto st = deliver(sp, dp); !st) {
    return base::Fail(base::Wrap(st.error(), ErrCrossFilesystem.message()).WithSentinel(ErrCrossFilesystem));
  }
  return base::Ok();
}

base::Status Carry::deliver(const Place& sp, const Place& dp) {
  if (below(dst, src)) {
    return base::Fail(base::Errorf("cannot move {} into itself", base::Quote(src.back())));
  }
  if (S_ISDIR(sp.st.st_mode)) {
    if (::mkdirat(dp.dir.get(), dp.leaf.c_str(), 0700) != 0) {
      return base::Fail(ErrnoError("mkdir", absOf(drv, dst), errno));
    }
    auto run = [&]() -> base::Status {
      Fd sfd = TRY(openFolder(sp.dir.get(), sp.leaf));
      Fd dfd = TRY(openFolder(dp.dir.get(), dp.leaf));
      return carryFolder(sfd.get(), dfd.get(), sp.st, src);
    };
    if (auto st = run(); !st) {
      (void)removeTree(base::Background(), dp.dir.get(), dp.leaf);
      return st;
    }
    keepMeta(dp.dir.get(), dp.leaf, sp.st);
  } else {
    auto rnd = crypto::RandomBytes(8);
    if (!rnd) return base::Fail(rnd.error());
    std::string staging = ".tavmo-move-" + base::HexEncode(*rnd);
    if (auto st = carry(sp.dir.get(), sp.leaf, sp.st, dp.dir.get(), staging, src); !st) {
      (void)removeTree(base::Background(), dp.dir.get(), staging);
      return st;
    }
    if (::renameat(dp.dir.get(), staging.c_str(), dp.dir.get(), dp.leaf.c_str()) != 0) {
      int e = errno;
      (void)removeTree(base::Background(), dp.dir.get(), staging);
      return base::Fail(ErrnoError("rename", absOf(drv, dst), e));
    }
  }
  auto [removed, st] = removeCarried();
  if (!st) {
    if (removed == 0) (void)removeTree(base::Background(), dp.dir.get(), dp.leaf);
    return base::Fail(base::Wrap(st.error(), "remove source"));
  }
  return base::Ok();
}

base::Status Carry::carry(int sdir, const std::string& sname, const struct stat& st, int ddir,
                          const std::string& dname, const std::vector<std::string>& elems) {
  TRY(ctx.Err());
  if (S_ISDIR(st.st_mode)) {
    if (::mkdirat(ddir, dname.c_str(), 0700) != 0) return base::Fail(ErrnoError("mkdir", dname, errno));
    Fd sfd = TRY(openFolder(sdir, sname));
    Fd dfd = TRY(openFolder(ddir, dname));
    TRY(carryFolder(sfd.get(), dfd.get(), st, elems));
    keepMeta(ddir, dname, st);
    return base::Ok();
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t n = ::readlinkat(sdir, sname.c_str(), target.data(), target.size());
    if (n < 0) return base::Fail(ErrnoError("readlink", absOf(drv, elems), errno));
    target.resize(static_cast<size_t>(n));
    int rc;
    do {
      rc = ::symlinkat(target.c_str(), ddir, dname.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return base::Fail(ErrnoError("symlink", target + " " + dname, errno));
  } else if (regfile::Special(st.st_mode)) {
    return base::Fail(Detail(ErrKindMismatch, fmt::format("{} {} cannot leave its filesystem",
                                                          regfile::Kind(st.st_mode), base::Quote(sname))));
  } else {
    TallyPtr tally = TallyOf(ctx);
    if (tally) tally->Found(1);
    TRY(copyWhole(sdir, sname, ddir, dname, st.st_size));
    if (tally) tally->Done(1);
    keepMeta(ddir, dname, st);
  }
  carried.push_back({elems, false});
  return base::Ok();
}

base::Status Carry::carryFolder(int sfd, int dfd, const struct stat&, const std::vector<std::string>& elems) {
  auto names = TRY(readNames(sfd));
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(sfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return base::Fail(ErrnoError("lstat", name, errno));
    }
    std::vector<std::string> child = elems;
    child.push_back(name);
    TRY(carry(sfd, name, st, dfd, name, child));
  }
  carried.push_back({elems, true});
  return base::Ok();
}

base::Status Carry::copyWhole(int sdir, const std::string& sname, int ddir, const std::string& dname,
                              int64_t expected) {
  Fd in = TRY(openRegular(sdir, sname, O_RDONLY, 0));
  struct stat none {};
  Fd out = TRY(openTarget(ddir, dname, false, none));
  auto copied = copyFd(ctx, in.get(), out.get());
  base::Status result = base::Ok();
  if (!copied) {
    result = base::Fail(copied.error());
  } else if (*copied < expected) {
    result = base::Fail(base::Errorf("{}: read {} of {} bytes", base::Quote(sname), *copied, expected));
  } else if (::fsync(out.get()) != 0) {
    result = base::Fail(ErrnoError("sync", dname, errno));
  }
  int rc = ::close(out.release());
  if (result && rc != 0) result = base::Fail(ErrnoError("close", dname, errno));
  return result;
}

std::pair<size_t, base::Status> Carry::removeCarried() {
  size_t removed = 0;
  for (const auto& c : carried) {
    auto place = Resolve(b, c.elems, false, false);
    if (place && !place->exists) {
      ++removed;
      continue;
    }
    int rc = -1;
    int e = 0;
    if (place) {
      rc = ::unlinkat(place->dir.get(), place->leaf.c_str(), c.dir ? AT_REMOVEDIR : 0);
      e = errno;
      if (rc != 0 && e == ENOENT) rc = 0;
    }
    if (rc == 0) {
      ++removed;
      continue;
    }
    base::Error err = place ? ErrnoError("remove", absOf(drv, c.elems), e) : place.error();
    if (!c.dir) return {removed, base::Fail(err)};
    base::DefaultLogger().Warn("local: moved folder left behind", {{"path", absOf(drv, c.elems)}, {"err", err}});
  }
  return {removed, base::Ok()};
}

}  // namespace tavmo::storage::local
