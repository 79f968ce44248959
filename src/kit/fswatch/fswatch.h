// File-system change events over inotify: watch folders (never through a
// symbolic link), read what changed in them and in the entries directly
// inside them.
//
// An event's path is the watched folder's path joined with the entry's
// name, or the folder itself for changes of the folder. A watched folder
// that is moved away loses its watch (its path no longer names it); one
// that is removed loses it with its removal event. A kernel that refuses
// another watch for lack of room (ENOSPC, EMFILE) gives kErrNoRoom.
//
// One reader calls Next at a time; Add, Remove, Wake and Close may be
// called from any thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace tavmo::fswatch {

inline const base::Sentinel kErrNoRoom{"fswatch: the kernel has no room for another watch"};
inline const base::Sentinel kErrOverflow{"fswatch: the event queue overflowed; events were lost"};
inline const base::Sentinel kErrClosed{"fswatch: the watcher is closed"};

enum Op : uint32_t {
  Create = 1,  // created, or moved in
  Write = 2,  // written, or closed after writing
  Remove = 4,
  Rename = 8,  // moved away
  Chmod = 16,  // attributes changed
};

struct Event {
  std::string Path;
  uint32_t Ops = 0;
  bool Dir = false;  // the entry is a folder
  bool Has(Op op) const { return (Ops & op) != 0; }
};

// What Next gave.
enum class Got { Event, Error, Timeout, Woken, Closed };

class Watcher {
 public:
  static base::Result<std::unique_ptr<Watcher>> New();
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Watches the folder at path (absolute); adding it again changes nothing.
  // A link, a file or a missing path fails.
  base::Status Add(const std::string& path);
  // Stops watching path; an unwatched path changes nothing.
  void Remove(const std::string& path);
  bool Watching(const std::string& path) const;
  size_t Count() const;
  // The watched folders, in byte order.
  std::vector<std::string> Paths() const;

  // The next event or error, waiting at most timeout (forever when
  // negative). Woken: Wake was called. Closed: after Close.
  Got Next(Event& ev, base::Error& err, base::Duration timeout);
  // Makes a waiting (or the next) Next return Woken.
  void Wake();
  void Close();

 private:
  Watcher(int fd, int wakeFd);
  void readEvents();
  void forget(int wd);

  mutable std::mutex mu_;
  int fd_ = -1;
  int wakeFd_ = -1;
  bool closed_ = false;
  std::unordered_map<int, std::string> byWd_;
  std::map<std::string, int> byPath_;
  std::deque<Event> queued_;
  std::deque<base::Error> errors_;
};

}  // namespace tavmo::fswatch
