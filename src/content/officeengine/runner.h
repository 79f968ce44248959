// The office engine runner: the server side of the office engine an app
// brings. It holds at most one engine package, prepares it once (a
// preparation child compiles and warms the engine; a marker file in the
// cache folder remembers the success across restarts), and serves
// conversions and page images through pools of serving children, one pool
// per purpose ("convert", "thumbnail"), each child the server's own
// executable started with the hidden command office-engine.
//
// Children get only an allow-listed environment (never the server's
// secrets), run in a process group of their own with their resident size
// watched, and are reused for up to JobsPerProcess requests; idle ones are
// ended after IdleTimeout. Every failure is a sentinel below, the caller's
// context error, an Error (protocol.h) or a plain error of the local file
// system.
//
// All members are safe to call from any thread. One lock guards the state;
// it is never held while a child starts, a request is written, an answer
// is awaited or a child is ended. Destroying the runner closes it and
// waits for its tasks; no request may still be running then.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"

namespace tavmo::officeengine {

inline const base::Sentinel ErrEngineNoApp{"office engine: no app brings one"};
inline const base::Sentinel ErrEnginePreparing{"office engine: being prepared"};
inline const base::Sentinel ErrEngineNotPrepared{"office engine: could not be prepared"};
inline const base::Sentinel ErrEngineClosed{"office engine: closed"};

// The longest answer line read from a child; a longer one ends the child.
inline constexpr size_t kMaxAnswerLine = 1 << 20;

struct Options {
  // Program and arguments of a child; empty: this executable and
  // "office-engine".
  std::vector<std::string> Command;
  // Extra "NAME=value" entries of a child's environment, added last.
  std::vector<std::string> Env;
  // Shared by every child; holds the preparation markers. Empty: no marker
  // is read or written.
  std::string CacheDir;
  // Where each child and each page image get a fresh folder; empty: the
  // system's temporary folder.
  std::string WorkDir;
  // The engine's memory budget in MiB, asked at every child start (2048).
  std::function<int()> MaxMB;
  // Most children alive per purpose, asked when no idle child is found
  // (1; below 1 counts as 1).
  std::function<int()> Slots;
  // A child's memory limit in bytes; absent: twice the clamped budget. A
  // preparation child gets 2 GiB more per compiler it may run at once.
  std::function<int64_t()> ProcessLimit;
  base::Duration IdleTimeout{};     // 3 minutes
  int JobsPerProcess = 0;           // 50
  base::Duration StartTimeout{};    // 2 minutes
  base::Duration PrepareTimeout{};  // 30 minutes
  base::Duration RetryPrepare{};    // 30 minutes
  std::optional<base::Logger> Log;  // the default logger
};

// The engine of one app. Equal when every field is.
struct Package {
  std::string App;
  std::string Version;
  std::string Engine;
  std::string EngineSHA256;
  std::string UI;
  std::string UISHA256;
  std::string EditorDir;
  std::string HostVersion;

  bool operator==(const Package&) const = default;
  // 32 hex digits over the digests, the editor folder, the host version and
  // the build's system and processor; not the app's name or version.
  std::string key() const;
};

// A copy of the runner's state. State is "absent", "preparing", "ready" or
// "failed"; Error is the failure text of "failed"; Since is when the state
// or its text last changed.
struct Status {
  std::string State;
  std::string App;
  std::string Version;
  std::string Error;
  base::Time Since;
};

// {"state":…,"app":…,"version":…,"error":…,"since":…}, empty texts left out.
std::string Encode(const Status& s);

struct Conversion {
  std::string Src;
  std::string From;
  std::string To;
  int Delimiter = 0;
  int CodePage = 0;
  std::string Dst;  // must not exist; holds the result only on success
  int64_t MaxBytes = 0;
};

struct Thumbnail {
  std::string Src;
  std::string From;
  int Size = 0;
  std::string Params;  // JSON text, may be empty
  int64_t MaxBytes = 0;
};

class Runner {
 public:
  // A runner with no package (state "absent"); its reaper runs until Close.
  static std::unique_ptr<Runner> New(Options o);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  ::tavmo::officeengine::Status Status() const;
  // A package is set, ready, and the runner open.
  bool Ready() const;
  // Makes p the current package (none removes it). The same package again
  // changes nothing; another ends every child of the old one.
  void SetPackage(std::optional<Package> p);
  // Removes the current package when it is that app's.
  void Release(std::string_view app);
  // Ends everything; later requests fail with ErrEngineClosed.
  void Close();

  // Converts Src into Dst, which holds the whole result on success and is
  // never created on failure.
  base::Status Convert(const base::Context& ctx, const Conversion& c);
  // The PNG bytes of the first page.
  base::Result<std::string> DrawThumbnail(const base::Context& ctx, const Thumbnail& t);

  struct state;

 private:
  explicit Runner(Options o);
  std::unique_ptr<state> s_;
};

// A child's environment: from env, in its order, only the allow-listed
// entries (PATH, HOME, TMPDIR, LANG and the like), then the configuration
// variable, then extra.
std::vector<std::string> childEnv(const std::vector<std::string>& env, std::string_view config,
                                  const std::vector<std::string>& extra);

// tail when it is at most 400 bytes, else "…" and its last 400 bytes.
std::string clipTail(std::string_view tail);

}  // namespace tavmo::officeengine
