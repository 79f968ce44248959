// The host's state and the preview 1 ABI (numbers, layouts) shared by its
// files. Private to lib/wasm/wasi.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasi {

// errno of preview 1.
enum : uint16_t {
  kSuccess = 0,
  kE2big = 1,
  kEacces = 2,
  kEagain = 6,
  kEbadf = 8,
  kEbusy = 10,
  kEexist = 20,
  kEfault = 21,
  kEfbig = 22,
  kEintr = 27,
  kEinval = 28,
  kEio = 29,
  kEisdir = 31,
  kEloop = 32,
  kEmfile = 33,
  kEmlink = 34,
  kEnametoolong = 37,
  kEnfile = 41,
  kEnoent = 44,
  kEnomem = 48,
  kEnospc = 51,
  kEnosys = 52,
  kEnotdir = 54,
  kEnotempty = 55,
  kEnotsup = 58,
  kEnotty = 59,
  kEnxio = 60,
  kEoverflow = 61,
  kEperm = 63,
  kEpipe = 64,
  kErofs = 69,
  kEspipe = 70,
  kExdev = 75,
  kEnotcapable = 76,
};

enum : uint8_t {
  kFiletypeUnknown = 0,
  kFiletypeBlockDevice = 1,
  kFiletypeCharacterDevice = 2,
  kFiletypeDirectory = 3,
  kFiletypeRegularFile = 4,
  kFiletypeSocketDgram = 5,
  kFiletypeSocketStream = 6,
  kFiletypeSymbolicLink = 7,
};

// Rights.
inline constexpr uint64_t kRightFdDatasync = 1 << 0, kRightFdRead = 1 << 1, kRightFdSeek = 1 << 2,
                          kRightFdFdstatSetFlags = 1 << 3, kRightFdSync = 1 << 4, kRightFdTell = 1 << 5,
                          kRightFdWrite = 1 << 6, kRightFdAdvise = 1 << 7, kRightFdAllocate = 1 << 8,
                          kRightPathCreateDirectory = 1 << 9, kRightPathCreateFile = 1 << 10,
                          kRightPathLinkSource = 1 << 11, kRightPathLinkTarget = 1 << 12, kRightPathOpen = 1 << 13,
                          kRightFdReaddir = 1 << 14, kRightPathReadlink = 1 << 15,
                          kRightPathRenameSource = 1 << 16, kRightPathRenameTarget = 1 << 17,
                          kRightPathFilestatGet = 1 << 18, kRightPathFilestatSetSize = 1 << 19,
                          kRightPathFilestatSetTimes = 1 << 20, kRightFdFilestatGet = 1 << 21,
                          kRightFdFilestatSetSize = 1 << 22, kRightFdFilestatSetTimes = 1 << 23,
                          kRightPathSymlink = 1 << 24, kRightPathRemoveDirectory = 1 << 25,
                          kRightPathUnlinkFile = 1 << 26, kRightPollFdReadwrite = 1 << 27,
                          kRightSockShutdown = 1 << 28, kRightSockAccept = 1 << 29;
inline constexpr uint64_t kRightsAll = (uint64_t{1} << 30) - 1;
// What changes a folder or a file: refused under a read-only preopen.
inline constexpr uint64_t kRightsWriting =
    kRightFdDatasync | kRightFdWrite | kRightFdAllocate | kRightPathCreateDirectory | kRightPathCreateFile |
    kRightPathLinkSource | kRightPathLinkTarget | kRightPathRenameSource | kRightPathRenameTarget |
    kRightPathFilestatSetSize | kRightPathFilestatSetTimes | kRightFdFilestatSetSize | kRightFdFilestatSetTimes |
    kRightPathSymlink | kRightPathRemoveDirectory | kRightPathUnlinkFile | kRightFdSync;

// oflags, fdflags, lookupflags, fstflags.
inline constexpr uint16_t kOflagCreat = 1, kOflagDirectory = 2, kOflagExcl = 4, kOflagTrunc = 8;
inline constexpr uint16_t kFdflagAppend = 1, kFdflagDsync = 2, kFdflagNonblock = 4, kFdflagRsync = 8,
                          kFdflagSync = 16;
inline constexpr uint32_t kLookupSymlinkFollow = 1;
inline constexpr uint16_t kFstAtim = 1, kFstAtimNow = 2, kFstMtim = 4, kFstMtimNow = 8;

// The guest's memory as it is during one host call: every access is
// checked, and a range outside it is EFAULT.
class GuestMemory {
 public:
  explicit GuestMemory(std::span<uint8_t> m) : m_(m) {}
  bool ok(uint64_t at, uint64_t n) const { return at <= m_.size() && m_.size() - at >= n; }
  uint8_t* at(uint64_t p) { return m_.data() + p; }
  uint32_t u32(uint64_t p) const {
    uint32_t v;
    std::memcpy(&v, m_.data() + p, 4);
    return v;
  }
  void put8(uint64_t p, uint8_t v) { m_[p] = v; }
  void put16(uint64_t p, uint16_t v) { std::memcpy(m_.data() + p, &v, 2); }
  void put32(uint64_t p, uint32_t v) { std::memcpy(m_.data() + p, &v, 4); }
  void put64(uint64_t p, uint64_t v) { std::memcpy(m_.data() + p, &v, 8); }
  uint64_t u64(uint64_t p) const {
    uint64_t v;
    std::memcpy(&v, m_.data() + p, 8);
    return v;
  }
  std::string_view text(uint64_t p, uint64_t n) const {
    return std::string_view(reinterpret_cast<const char*>(m_.data() + p), n);
  }

  // The iovecs at iovs (buffer, length pairs), each checked; false when
  // one lies outside.
  bool iovecs(uint64_t iovs, uint64_t count, std::vector<std::span<uint8_t>>* out);

 private:
  std::span<uint8_t> m_;
};

// One entry of a folder listing.
struct DirEntry {
  std::string name;
  uint64_t ino = 0;
  uint8_t type = kFiletypeUnknown;
};

// An open descriptor of the guest.
struct FdEntry {
  enum class Kind { kStdin, kStdout, kStderr, kHostDir, kHostFile, kTreeDir, kTreeFile };
  Kind kind = Kind::kHostFile;
  // A host descriptor (owned, closed with the entry).
  int fd = -1;
  // Set on preopened folders: the path the guest names them by.
  std::optional<std::string> preopen;
  bool readOnly = false;
  uint64_t rightsBase = kRightsAll, rightsInheriting = kRightsAll;
  uint16_t fdflags = 0;
  // Trees: the tree, the entry's path in it, the open file, its size and
  // the position.
  std::shared_ptr<Tree> tree;
  std::string treePath;
  std::shared_ptr<Tree::File> treeFile;
  uint64_t treeSize = 0;
  uint64_t pos = 0;
  // The listing fd_readdir serves, read again when it starts at cookie 0.
  std::vector<DirEntry> listing;
  bool listed = false;

  ~FdEntry();
  FdEntry() = default;
  FdEntry(const FdEntry&) = delete;
  FdEntry& operator=(const FdEntry&) = delete;
};

struct Host::Impl {
  Config cfg;
  std::map<uint32_t, std::unique_ptr<FdEntry>> fds;
  // Standard input given as bytes: what is left to read.
  size_t stdinPos = 0;
  bool stdinClosed = false;
  const base::Context* ctx = nullptr;
  std::optional<uint32_t> exitCode;

  FdEntry* get(uint32_t fd) {
    auto it = fds.find(fd);
    return it == fds.end() ? nullptr : it->second.get();
  }
  uint32_t add(std::unique_ptr<FdEntry> e);
};

using Args = std::span<const uint64_t>;
using Answer = base::Result<uint64_t>;

// A function's answer to the guest: the errno.
inline Answer Done(uint16_t e = kSuccess) { return uint64_t{e}; }

// A host errno as preview 1's.
uint16_t FromErrno(int err);

// Preview 1's functions over descriptors and paths (files.cpp); the
// answer is the errno, or a failure that ends the call.
Answer FdAdvise(Host::Impl& h, GuestMemory& m, Args a);
Answer FdAllocate(Host::Impl& h, GuestMemory& m, Args a);
Answer FdDatasync(Host::Impl& h, GuestMemory& m, Args a);
Answer FdSync(Host::Impl& h, GuestMemory& m, Args a);
Answer FdFdstatGet(Host::Impl& h, GuestMemory& m, Args a);
Answer FdFdstatSetFlags(Host::Impl& h, GuestMemory& m, Args a);
Answer FdFdstatSetRights(Host::Impl& h, GuestMemory& m, Args a);
Answer FdFilestatGet(Host::Impl& h, GuestMemory& m, Args a);
Answer FdFilestatSetSize(Host::Impl& h, GuestMemory& m, Args a);
Answer FdFilestatSetTimes(Host::Impl& h, GuestMemory& m, Args a);
Answer FdPread(Host::Impl& h, GuestMemory& m, Args a);
Answer FdPwrite(Host::Impl& h, GuestMemory& m, Args a);
Answer FdReadFile(Host::Impl& h, FdEntry& e, GuestMemory& m, uint64_t iovs, uint64_t n, uint64_t nread);
Answer FdWriteFile(Host::Impl& h, FdEntry& e, GuestMemory& m, uint64_t iovs, uint64_t n, uint64_t nwritten);
Answer FdReaddir(Host::Impl& h, GuestMemory& m, Args a);
Answer FdSeek(Host::Impl& h, GuestMemory& m, Args a);
Answer FdTell(Host::Impl& h, GuestMemory& m, Args a);
Answer PathCreateDirectory(Host::Impl& h, GuestMemory& m, Args a);
Answer PathFilestatGet(Host::Impl& h, GuestMemory& m, Args a);
Answer PathFilestatSetTimes(Host::Impl& h, GuestMemory& m, Args a);
Answer PathLink(Host::Impl& h, GuestMemory& m, Args a);
Answer PathOpen(Host::Impl& h, GuestMemory& m, Args a);
Answer PathReadlink(Host::Impl& h, GuestMemory& m, Args a);
Answer PathRemoveDirectory(Host::Impl& h, GuestMemory& m, Args a);
Answer PathRename(Host::Impl& h, GuestMemory& m, Args a);
Answer PathSymlink(Host::Impl& h, GuestMemory& m, Args a);
Answer PathUnlinkFile(Host::Impl& h, GuestMemory& m, Args a);

}  // namespace tavmo::wasi
