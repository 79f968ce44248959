// The WebDAV lock store: the server's exclusive write locks, their tokens
// and expiry, kept in "dav-locks.json" so that they survive a restart.
//
// One System serves every request for the life of the process and is the
// WebDAV handler's lock system. Every operation runs under one mutex and
// every change is written to the file while it is held, so the file always
// matches a state the store had; file failures are logged and never reach
// a caller. Locks the handler takes for one request only (Transient) live
// in memory alone. A memory-only store (no folder) behaves the same
// without the file. Safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "lib/webdav/webdav.h"

namespace tavmo::davlock {

inline constexpr std::string_view kFileName = "dav-locks.json";

// One lock, as kept and as written to the file.
struct Lock {
  std::string Token;
  std::string Root;
  base::Duration Duration{-1};
  std::string OwnerXML;
  bool ZeroDepth = false;
  base::Time Expiry;  // zero: never lapses
  bool held = false;
  bool transient = false;
};

struct Limits {
  // Locks clients may hold at once (the handler's own are not counted).
  size_t MaxLocks = 10000;
  // The longest lock a client gets; longer and infinite timeouts are
  // shortened to it.
  base::Duration MaxTimeout = std::chrono::hours(24);
};

class System final : public webdav::LockSystem, public std::enable_shared_from_this<System> {
 public:
  // A store without a file.
  static std::shared_ptr<System> Memory(Limits limits = {});
  // The store of dir's lock file (dir is made, 0700), loaded.
  static base::Result<std::shared_ptr<System>> New(std::string_view dir, Limits limits = {},
                                                   base::Logger log = base::DefaultLogger());

  base::Result<std::function<void()>> Confirm(base::Time now, std::string_view name0, std::string_view name1,
                                              const std::vector<webdav::Condition>& conditions) override;
  base::Result<std::string> Create(base::Time now, webdav::LockDetails& details) override;
  base::Result<webdav::LockDetails> Refresh(base::Time now, std::string_view token, base::Duration d) override;
  base::Status Unlock(base::Time now, std::string_view token) override;
  std::vector<webdav::ActiveLock> Discover(base::Time now, std::string_view name) override;
  void Forget(base::Time now, std::string_view name) override;

  size_t Len();
  const std::string& Path() const { return path_; }

  // The lock file's text for these locks, and locks read back from it.
  static std::string Encode(const std::vector<Lock>& locks);
  static base::Result<std::vector<Lock>> Decode(std::string_view text);

 private:
  System(std::string path, Limits limits, base::Logger log);
  void load();
  void save();                  // mu_ held
  bool expire(base::Time now);  // mu_ held; true when a stored lock went
  bool canCreate(const std::string& root, bool zeroDepth) const;
  void release(const std::vector<std::string>& tokens);

  std::string path_;
  Limits limits_;
  base::Logger log_;
  std::mutex mu_;
  std::map<std::string, Lock, std::less<>> locks_;
  size_t stored_ = 0;  // locks that are not transient
};

// The cleaned, rooted form locks compare names in.
std::string SlashClean(std::string_view name);

}  // namespace tavmo::davlock
