// The update service: the one object through which the server and the
// self-update command see releases. It holds the settings, the detected
// install and a small state kept in update-state.json in the data folder;
// Check fetches the signed manifest and decides, Run checks on a schedule
// and installs inside the maintenance window where the decision allows,
// and Apply installs one release over the running executable.
//
// Thread-safety: Check, Decision, State, Effective and Apply may be called
// from any thread while Run works on its own. One read-write lock guards
// the state and is held only for the in-memory change; the file is written
// from a copy afterwards (saves are serialised), and OnNewRelease is
// called without the lock. Installations are serialised within the
// process and, through a lock file beside the executable, across
// processes. SetOnNewRelease and SetPreApply are called before Run starts.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "content/update/install.h"
#include "content/update/manifest.h"
#include "content/update/policy.h"
#include "kit/plugsig/plugsig.h"

namespace tavmo::http {
class Client;
}

namespace tavmo::update {

// The name of the state file inside the state folder.
inline constexpr std::string_view kStateFile = "update-state.json";
// The wait before the loop's first check.
inline constexpr base::Duration kFirstCheckDelay = std::chrono::minutes(2);

struct Config {
  bool Enabled = true;
  update::Policy Policy = update::Policy::kManual;
  std::string Channel;      // carried; selects nothing
  std::string ManifestURL;  // "" for kDefaultManifestURL
  update::Window Window;
  // 24 hours when zero or negative, at least 1 hour.
  base::Duration Interval{0};
  std::string StateDir;  // "" for no state file
  std::string CurrentVersion;
  // Detected (DetectInstall) when not given.
  std::optional<update::Install> Install;
  // The release keys: Base64 or hex of 32-byte Ed25519 public keys, comma
  // separated; "" for the key the build carries (BuiltInReleaseKey).
  std::string PublicKey;
  // The executable Apply replaces; "" for the running one.
  std::string Executable;
};

// The key a release build carries (the CMake option
// TAVMO_UPDATE_PUBLIC_KEY); "" when it carries none.
std::string_view BuiltInReleaseKey();
// The keys of a setting (BuiltInReleaseKey() when blank); no key at all is
// kErrNoReleaseKey, a text that is no key names the setting.
base::Result<std::vector<plugsig::PublicKey>> ReleaseKeys(std::string_view setting);

struct State {
  base::Time LastCheck;
  std::string LastError;
  std::string LatestSeen;
  std::string NotifiedFor;
  std::string LastApplied;
  base::Time LastAppliedAt;
  std::string LastApplyError;
};

// Runs before an installation changes anything on disk (the server's
// database snapshot); an error aborts the installation.
using PreApply = std::function<base::Status(const base::Context&, const Release&)>;

class Service {
 public:
  // Applies the defaults, takes or detects the install, reads the state
  // file (a missing or unreadable one is a fresh state). Never fails.
  static std::shared_ptr<Service> New(Config cfg);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Called with the decision whenever a check finds a release it has not
  // announced before.
  void SetOnNewRelease(std::function<void(const update::Decision&)> fn) { onNewRelease_ = std::move(fn); }
  void SetPreApply(PreApply fn) { preApply_ = std::move(fn); }
  // Told the bytes downloaded so far and the whole size (-1 when unknown)
  // while Apply downloads.
  void SetProgress(std::function<void(int64_t done, int64_t total)> fn) { progress_ = std::move(fn); }

  const Config& config() const { return cfg_; }
  const update::Install& install() const { return install_; }

  // The policy in force (a running version that does not parse counts as
  // 0.0.0).
  update::Effective Effective() const;

  // Fetches the manifest and decides. The error is set only when the
  // manifest could not be fetched (then the decision is none with the
  // reason "update check failed").
  std::pair<update::Decision, base::Status> Check(const base::Context& ctx);
  // The decision of the last successful check, and whether one succeeded
  // in this process.
  std::pair<update::Decision, bool> Decision() const;
  update::State State() const;

  // Checks kFirstCheckDelay after it starts and then every interval, and
  // installs an automatic decision inside the window. Returns when ctx
  // ends, or at once when checking is off.
  void Run(const base::Context& ctx);

  // Installs target over the running executable: downloaded, checked
  // against the manifest's SHA-256, taken out of its archive, smoke-tested,
  // the pre-upgrade step run, the old file kept as a backup, then swapped
  // in one rename. Nothing on disk changes before every check passed.
  base::Status Apply(const base::Context& ctx, const Release& target);

 private:
  explicit Service(Config cfg);
  void recordError(const std::string& message);
  void recordApplyError(const std::string& message);
  void saveState(const update::State& copy);
  void maybeAutoApply(const base::Context& ctx);
  base::Result<std::string> download(const base::Context& ctx, const Asset& asset);
  void restart(const base::Context& ctx);

  Config cfg_;
  update::Install install_;
  std::unique_ptr<http::Client> client_;
  base::Result<std::vector<plugsig::PublicKey>> keys_;
  std::function<void(const update::Decision&)> onNewRelease_;
  PreApply preApply_;
  std::function<void(int64_t, int64_t)> progress_;

  mutable std::shared_mutex mu_;
  update::State state_;
  update::Decision cached_;
  bool fresh_ = false;

  std::mutex saveMu_;
};

// The state file's JSON, and reading it back (a text that does not decode
// is an error).
std::string EncodeState(const State& s);
base::Result<State> DecodeState(std::string_view text);

}  // namespace tavmo::update
