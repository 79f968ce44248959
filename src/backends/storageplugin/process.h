// Supervision of one storage plug-in executable: the child is started
// in a process group of its own with an allow-listed environment and its
// socket folder, its handshake line awaited, the protocol client made and
// handed to OnUp, its output relayed to the log, and it is started again
// with a growing wait when it exits, until ten starts in a row failed, a
// run was refused, or Stop.
//
// The owner fills the public fields, then calls Start once. Start, Stop,
// Client, Err and Restarts are safe from any thread; the callbacks run on
// the supervision task, never under the process's lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backends/storageplugin/client.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/time.h"
#include "base/wake.h"
#include "lib/crypto/secret.h"
#include "lib/proc/proc.h"

namespace tavmo::storageplugin {

// A run ended that must not be restarted: the owner refused it, or its
// handshake named no address the host accepts.
inline const base::Sentinel ErrPluginRefused{"plugin refused by host"};
// The run ended because the process was stopped or its context ended.
inline const base::Sentinel ErrPluginStopped{"plugin stopped"};
inline const base::Sentinel ErrNoHandshake{"plugin did not print its handshake line"};
inline const base::Sentinel ErrGaveUp{"plugin failed to start 10 times in a row; not restarting until Restart"};

// What Prepare gives: the file to run, and what to do when the run ends.
struct Prepared {
  std::string Path;
  std::function<void()> Cleanup;
};

class Process {
 public:
  std::string Name;
  // The installed executable: its folder is the child's working folder;
  // it is named in start errors.
  std::string Binary;
  // Given to the child as TAVMO_PLUGIN_TOKEN and sent on every call.
  crypto::Secret Token;
  // Made (mode 0700) before each start; a short alias is passed when its
  // real path is too long for a socket address.
  std::string SockDir;
  base::Logger Log;
  // After a valid handshake, with a context limited to 30 seconds; an
  // error refuses the plug-in.
  std::function<base::Status(const base::Context&, const std::shared_ptr<storageplugin::Client>&)> OnUp;
  // After every run, with that run's error.
  std::function<void(const base::Error&)> OnDown;
  // Before every start: the file to run instead of Binary; an error
  // refuses the plug-in.
  std::function<base::Result<Prepared>()> Prepare;
  // Adjusts the command before it starts.
  std::function<void(proc::Command&)> Tune;
  // The first wait before a restart; not positive: 1 second.
  base::Duration RestartBackoff{0};
  // How long a child may take to print its handshake line.
  base::Duration HandshakeWait = std::chrono::seconds(20);
  // How long an interrupted child has before its group is killed.
  base::Duration KillGrace = std::chrono::seconds(5);
  // Waits between runs: false when ctx ended first. Unset: base::Sleep.
  std::function<bool(const base::Context&, base::Duration)> Sleep;

  Process() = default;
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Runs the supervision loop on a task of its own until ctx ends or Stop.
  void Start(const base::Context& ctx);
  // Ends the running child (SIGINT, then its whole group is killed when
  // it exits or KillGrace later) and waits up to 10 seconds for the loop
  // to end. Returns at once before Start; safe more than once.
  void Stop();
  // The client of the current run; none while the plug-in is down.
  std::shared_ptr<storageplugin::Client> Client() const;
  // The last run's error; none while the plug-in is up.
  std::optional<base::Error> Err() const;
  int64_t Restarts() const;

 private:
  void loop(base::Context ctx);
  base::Error runOnce(const base::Context& ctx);

  mutable std::mutex mu_;
  std::shared_ptr<storageplugin::Client> client_;
  std::optional<base::Error> lastErr_;
  bool stopping_ = false;
  bool cameUp_ = false;
  bool started_ = false;
  int64_t restarts_ = 0;
  base::CancelFunc cancel_;
  base::Wake stopped_;
  std::thread thread_;
};

// The child's environment: the host entries NAME=value whose NAME is not
// empty, whose upper-case form does not begin with "TAVMO_" and is on the
// allow-list (PATH, HOME, TMPDIR, TMP, TEMP, LANG, TZ, SYSTEMROOT,
// USERPROFILE, PROGRAMDATA, COMSPEC, PATHEXT) or begins with "LC_", as
// written and in the host's order, then extra in its order.
std::vector<std::string> buildEnv(const std::vector<std::string>& host, const std::vector<std::string>& extra);

// Starts cmd, trying again up to 5 times in all while the program file
// is busy (20 ms times the attempt before each retry). Runs to the
// child's end, as proc::Run.
proc::Outcome spawn(const base::Context& ctx, const proc::Command& cmd);

// The address to dial for a handshake's: a socket under the real folder
// realDir, as the same relative path under passedDir (the short alias the
// child was given); every other address unchanged.
Address dialThrough(const Address& addr, std::string_view realDir, std::string_view passedDir);

// The folder to give the child for sockDir: sockDir itself, or when its
// real path leaves fewer than 17 of the 103 bytes of a socket address, an
// alias ("s", a link to it, in a fresh folder "tvp-XXXXXX" of mode 0711 in
// $TMPDIR, else /tmp) and the clean-up that removes it.
base::Result<Prepared> shortSocketDir(std::string_view sockDir);

// The text of an error as logged: at most 1,000 bytes.
std::string logText(const base::Error& err);

}  // namespace tavmo::storageplugin
