// How the running executable was installed: a plain file it may replace,
// a package a package manager owns, or a container image that cannot
// change. Worked out once per process; the texts here explain a refusal
// and name the command that upgrades a package instead.
//
// Pure values and functions; DetectInstall reads the environment and the
// file system and is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/platform.h"

namespace tavmo::update {

enum class InstallMode { kBinary, kPackage, kDocker };
enum class PackageManager { kNone, kHomebrew, kSnap, kWinget };

std::string_view Name(InstallMode m);
std::string_view Name(PackageManager m);
// "Homebrew", "Snap", "winget"; "" for an unknown manager.
std::string_view Label(PackageManager m);
// Only a plain binary may replace itself.
inline bool CanSelfApply(InstallMode m) { return m == InstallMode::kBinary; }

// The container image the program is published as, tagged with a version
// when a release names no image of its own.
inline constexpr std::string_view kPublishedImage = "docker.io/tavmo/tavmo";

// A container install: the image cannot change.
inline const base::Sentinel ErrCannotSelfUpgrade{
    "this install cannot upgrade itself (container image is immutable); upgrade the image instead"};

struct Install {
  InstallMode Mode = InstallMode::kBinary;
  PackageManager Manager = PackageManager::kNone;
  std::string Package;  // the name the manager's upgrade command takes
  bool Cask = false;    // a Homebrew cask

  // The manager's upgrade command for a package install; "" otherwise.
  std::string UpgradeCommand() const;
  // Ok for a binary; PackageManagedError for a package; ErrCannotSelfUpgrade
  // for a container.
  base::Status Refusal() const;

  bool operator==(const Install&) const = default;
};

// The payload of a package install's refusal (base::As<PackageManagedError>);
// the error also counts as ErrCannotSelfUpgrade.
struct PackageManagedError {
  update::Install Install;
};
base::Error PackageManaged(const Install& install);

// The operating system and processor the executable was built for, as
// release assets name them ("linux", "amd64").
using base::BuildArch;
using base::BuildOS;

// The install of the running process: TAVMO_INSTALL_MODE first, then the
// container probe, then the executable's path.
Install DetectInstall();

// The rule DetectInstall applies, over the given environment, resolved
// executable path, operating system ("darwin", "linux", "windows") and
// container probe (may be empty).
Install detectInstall(const std::function<std::string(std::string_view)>& getenv, std::string_view exe,
                      std::string_view os, const std::function<bool()>& in_container);

// The absolute path of the running executable with links resolved ("" when
// the system does not say; the unresolved path when resolving fails).
std::string resolveExe();

}  // namespace tavmo::update
