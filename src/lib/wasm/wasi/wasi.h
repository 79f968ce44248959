// The standard system interface of WebAssembly guests, preview 1
// ("wasi_snapshot_preview1"), served by the host for one instance:
// arguments and environment, standard input, output and error (pipes,
// buffers or sinks), the wall and monotonic clocks, a random source, exit
// told apart from a trap, and preopened folders of two kinds.
//
// A host folder is reached only beneath itself: every path is resolved
// from the preopen's descriptor with openat2(RESOLVE_BENEATH |
// RESOLVE_NO_MAGICLINKS), so `..`, absolute paths and symlinks that lead
// out fail with ENOTCAPABLE, and a read-only one refuses every change. A
// tree is a read-only folder the program supplies (Tree). Without
// preopens a guest has the standard streams and nothing else.
//
// A read of a pipe that has nothing yet waits in slices of 50 ms and
// gives up when the call's context ends (SetContext), so a deadline ends a
// guest waiting for input too.
//
// A Host serves one instance, which serves one call at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasi {

// The import module of every function here.
inline constexpr std::string_view kModule = "wasi_snapshot_preview1";

// The guest called proc_exit: the call ended with this status, not with a
// trap. Carried as the payload of the host function's failure.
struct Exit {
  uint32_t Code = 0;
};

// Where a standard stream comes from or goes.
struct Stream {
  enum class Kind {
    kNone,    // input at its end at once; output dropped
    kBytes,   // input: Bytes, read once
    kBuffer,  // output: appended to *Buffer, at most BufferCap bytes kept
    kFd,      // a descriptor (a pipe, a file) the caller keeps open
    kSink,    // output: each write handed to Sink
  };
  Kind Type = Kind::kNone;
  std::string Bytes;
  std::shared_ptr<std::string> Buffer;
  size_t BufferCap = 64 << 20;
  int Fd = -1;
  std::function<void(std::string_view)> Sink;

  static Stream None() { return {}; }
  static Stream FromBytes(std::string b) {
    Stream s;
    s.Type = Kind::kBytes;
    s.Bytes = std::move(b);
    return s;
  }
  static Stream ToBuffer(std::shared_ptr<std::string> b) {
    Stream s;
    s.Type = Kind::kBuffer;
    s.Buffer = std::move(b);
    return s;
  }
  static Stream OfFd(int fd) {
    Stream s;
    s.Type = Kind::kFd;
    s.Fd = fd;
    return s;
  }
  static Stream ToSink(std::function<void(std::string_view)> f) {
    Stream s;
    s.Type = Kind::kSink;
    s.Sink = std::move(f);
    return s;
  }
};

// A read-only folder tree the program supplies. Paths are relative to its
// root, cleaned, with "/" between names ("" is the root).
class Tree {
 public:
  struct Entry {
    std::string Name;
    bool Dir = false;
    uint64_t Size = 0;
    int64_t ModifiedNs = 0;
  };
  class File {
   public:
    virtual ~File() = default;
    // Up to n bytes at off; 0 at the end.
    virtual base::Result<size_t> ReadAt(char* buf, size_t n, uint64_t off) = 0;
  };
  virtual ~Tree() = default;
  // Any failure reads as ENOENT to the guest.
  virtual base::Result<Entry> Stat(std::string_view path) = 0;
  virtual base::Result<std::vector<Entry>> ReadDir(std::string_view path) = 0;
  virtual base::Result<std::unique_ptr<File>> Open(std::string_view path) = 0;
};

struct Preopen {
  // The path the guest names it by ("/w").
  std::string GuestPath;
  // A host folder (HostDir) or a tree (FromTree).
  std::string HostDir;
  bool ReadOnly = false;
  std::shared_ptr<Tree> FromTree;
};

struct Config {
  std::vector<std::string> Args;
  // "NAME=value" each.
  std::vector<std::string> Env;
  Stream Stdin, Stdout, Stderr;
  // Nanoseconds since the epoch, and from any fixed point, with the
  // resolutions clock_res_get tells. Unset: the system's clocks.
  std::function<int64_t()> WallClock, MonotonicClock;
  int64_t WallResolutionNs = 1000, MonotonicResolutionNs = 1;
  // Fills the bytes; unset: the system's random source.
  std::function<base::Status(std::span<uint8_t>)> Random;
  std::vector<Preopen> Preopens;
};

class Host {
 public:
  // Opens the preopened host folders (a missing one fails).
  static base::Result<std::unique_ptr<Host>> New(Config cfg);
  ~Host();

  // The function of preview 1 of that name, bound to this host; empty for
  // a name preview 1 does not have.
  wasm::HostFunction Function(std::string_view name);

  // The context of the call under way: blocking reads end with it.
  void SetContext(const base::Context* ctx);

  // The status the guest exited with, once it called proc_exit; ResetExit
  // forgets it (before the next call).
  std::optional<uint32_t> ExitCode() const;
  void ResetExit();

  // The host's state (host_impl.h, private to this package).
  struct Impl;

 private:
  explicit Host(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavmo::wasi
