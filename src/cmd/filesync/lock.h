// One sync per pair on this computer: an exclusive, non-blocking flock on
// locks/<id>.lock in the sync store. The kernel drops the lock when its
// holder closes the file or dies, so a lock file left by a killed process
// blocks nobody. While held, the file carries a record of its holder
// (process id, executable, time) only so that a refused process can say who
// holds the pair; it is never trusted to decide anything.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "base/time.h"
#include "cmd/filesync/store.h"

namespace tavmo::filesync {

inline const base::Sentinel ErrPairBusy{"another tavmo on this computer is syncing this pair"};
inline const base::Sentinel errLockUnsupported{"file locking is not supported here"};

struct LockHolder {
  int64_t PID = 0;
  std::string Exe;  // "" when the system cannot tell
  base::Time Since{};

  // "process 812, /usr/local/bin/tavmo"; "" for an empty record.
  std::string String() const;
};

// The refusal when another process (or another lock of this one) holds the
// pair; the payload of an error that is ErrPairBusy (base::As<BusyError>).
struct BusyError {
  std::string Pair;
  LockHolder Holder;

  std::string Error() const;
  bool Is(const base::Sentinel& target) const { return &target == &ErrPairBusy; }
  base::Error AsError() const;
};

class PairLock {
 public:
  std::string PairID;

  // Empties the holder record, unlocks and closes; safe to repeat.
  void Release();
  // Granted on a file system that refuses advisory locks: nothing keeps a
  // second process out.
  bool Unenforced();
  // Whether this lock may stand for a pass of pair id in store s.
  base::Status covers(const Store& s, std::string_view id);

  // (Store::LockPair makes locks.)
  PairLock(std::string pair, std::string dir, base::OwnedFd f) : PairID(std::move(pair)), dir_(std::move(dir)), f_(std::move(f)) {}
  void writeHolder();

 private:
  std::string dir_;
  std::mutex mu_;
  base::OwnedFd f_;
  bool released_ = false;
};

// The record in a lock file; all zero when it cannot be read.
LockHolder readHolder(const std::string& path);
// flock exclusive and non-blocking: ErrPairBusy, errLockUnsupported, or the
// system's error.
base::Status lockFile(int fd);
base::Status unlockFile(int fd);

std::string encodeHolder(const LockHolder& h);

}  // namespace tavmo::filesync
