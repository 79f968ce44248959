// File-descriptor operations shared by the local driver's files (private).
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "backends/storage/drivers/local/beneath.h"
#include "backends/storage/storage.h"

namespace tavmo::storage::local {

class Driver;

// Opens dir/name only when it is a regular file, never following a link
// and never blocking on a pipe; otherwise regfile's not-regular error.
base::Result<Fd> openRegular(int dirfd, const std::string& name, int flags, int perm);
base::Error regfileError(const std::string& name);
// Opens a write target, refusing anything but a regular file with
// ErrKindMismatch.
base::Result<Fd> openTarget(int dirfd, const std::string& leaf, bool exists, const struct stat& st);
// The sniffed media type of the first 512 bytes, refined by name.
std::string sniffFd(int fd, std::string_view name);
std::string sniffEmpty(std::string_view name);
std::string sniffAt(int dirfd, const std::string& leaf, std::string_view name);
// The entries of an open folder, sorted by name, without "." and "..".
base::Result<std::vector<std::string>> readNames(int dirfd);
// Removes parent/name and everything below it without following links.
base::Status removeTree(const base::Context& ctx, int parent, const std::string& name);
// How copyFd goes about it.
struct CopyHow {
  // Hears each step's bytes; cancellation is checked between steps (8 MiB
  // first, doubling while a step takes under 100 ms, at most 1 GiB).
  std::function<void(int64_t)> progress;
  // src's size when the caller knows it: the copy stops there.
  int64_t size = -1;
  // Set once the destination's file system refused a clone, which is then
  // not tried again.
  std::atomic<bool>* noClone = nullptr;
};
// Copies all of src into dst, both from their first byte (their offsets
// are left alone); the bytes copied.
base::Result<int64_t> copyFd(const base::Context& ctx, int src, int dst, const CopyHow& how = {});
// t as both the access and the modification time of utimensat.
void bothTimes(base::Time t, struct timespec ts[2]);
// Fills an unnamed temporary in dir from src (from its first byte) and
// names it leaf; ErrUnsupported (and nothing left) where the file system
// has no unnamed temporaries. abs names the target in errors.
base::Result<int64_t> writeFromFd(const base::Context& ctx, int dir, const std::string& leaf, int src,
                                  const LocalFileWriter::Options& opt, const std::string& abs,
                                  std::atomic<bool>* noClone);
// An unnamed temporary in dir (ErrUnsupported where the file system has
// none); abs names the target in errors.
base::Result<Fd> openTemporary(int dir, const std::string& abs);
// Gives the unnamed temporary fd the name leaf in dir; a taken name fails
// with ErrExist unless replace, which renames over it in one step.
base::Status nameTemporary(int fd, int dir, const std::string& leaf, bool replace, const std::string& abs);
// Copies the regular file sdir/sleaf to ddir/dleaf; exclusive: ddir/dleaf
// must not exist (ErrExist), and a failed copy leaves nothing there.
base::Status copyFileAt(const base::Context& ctx, int sdir, const std::string& sleaf, int ddir,
                        const std::string& dleaf, bool exclusive = false);

// What a batched look at one folder entry found.
struct Peek {
  bool looked = false;  // the entry was there
  struct stat st {};    // its own status (links not followed)
  bool headRead = false;
  std::string head;  // up to 512 first bytes of a non-empty regular file
};
// Looks at every name of dirfd (and reads the heads of its regular files)
// in batches; false when batching is not available here.
bool peekAll(const base::Context& ctx, int dirfd, const std::vector<std::string>& names, std::vector<Peek>& out);
// The sniffed media type of a file's first bytes, refined by name.
std::string sniffHead(std::string_view head, std::string_view name);

// Copy of a folder tree within the storage.
struct CopyTree {
  const base::Context& ctx;
  const Beneath& b;
  Driver& drv;
  base::Status folder(int sdir, int ddir, const std::vector<std::string>& elems);
};

// A move that has to carry data from one file system to another.
struct Carry {
  const base::Context& ctx;
  const Beneath& b;
  Driver& drv;
  std::vector<std::string> src;
  std::vector<std::string> dst;

  struct Carried {
    std::vector<std::string> elems;
    bool dir = false;
  };
  std::vector<Carried> carried;

  base::Status moveAcross(const Place& sp, const Place& dp);

  base::Status deliver(const Place& sp, const Place& dp);
  base::Status carry(int sdir, const std::string& sname, const struct stat& st, int ddir, const std::string& dname,
                     const std::vector<std::string>& elems);
  base::Status carryFolder(int sfd, int dfd, const struct stat& st, const std::vector<std::string>& elems);
  base::Status copyWhole(int sdir, const std::string& sname, int ddir, const std::string& dname, int64_t expected);
  std::pair<size_t, base::Status> removeCarried();
};

}  // namespace tavmo::storage::local
