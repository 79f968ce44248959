#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "content/update/install.h"

namespace tavmo::update {
namespace {

TEST(UpdateInstall, DetectsHowTheExecutableWasInstalled) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string exe;
    std::string os;
    bool container;
    Install want;
  };
  const Install binary{};
  const Install docker{InstallMode::kDocker, PackageManager::kNone, "", false};
  const Install distro{InstallMode::kPackage, PackageManager::kNone, "", false};
  auto pkg = [](PackageManager m, std::string p, bool cask = false) {
    return Install{InstallMode::kPackage, m, std::move(p), cask};
  };
  const std::vector<Case> cases = {
      {"the variable beats the container", {{"TAVMO_INSTALL_MODE", " Binary "}}, "/usr/bin/tavmo", "linux", true,
       binary},
      {"container variable", {{"TAVMO_INSTALL_MODE", "container"}}, "/opt/tavmo", "linux", false, docker},
      {"container probe beats the path", {}, "/usr/bin/tavmo", "linux", true, docker},
      {"plain file", {}, "/opt/tavmo/tavmo", "linux", false, binary},
      {"distribution folder", {}, "/usr/bin/tavmo", "linux", false, distro},
      {"/usr/local/bin is no distribution folder", {}, "/usr/local/bin/tavmo", "linux", false, binary},
      {"cellar", {}, "/opt/homebrew/Cellar/tavmo/0.63.0/bin/tavmo", "darwin", false,
       pkg(PackageManager::kHomebrew, "tavmo")},
      {"cask", {}, "/usr/local/Caskroom/tavmo/0.63.0/tavmo", "darwin", false,
       pkg(PackageManager::kHomebrew, "tavmo", true)},
      {"cellar too short", {}, "/opt/homebrew/Cellar/tavmo/bin", "darwin", false, binary},
      {"linuxbrew", {}, "/home/linuxbrew/.linuxbrew/Cellar/tavmo/1.0.0/bin/tavmo", "linux", false,
       pkg(PackageManager::kHomebrew, "tavmo")},
      {"winget package",
       {},
       "C:\\Users\\a\\AppData\\Local\\Microsoft\\WinGet\\Packages\\Norvale.tavmo_Microsoft.Winget.Source_8wekyb3d8bbwe"
       "\\tavmo.exe",
       "windows", false, pkg(PackageManager::kWinget, "Norvale.tavmo")},
      {"winget link", {}, "C:\\Users\\a\\AppData\\Local\\Microsoft\\WinGet\\Links\\tavmo.exe", "windows", false,
       pkg(PackageManager::kWinget, "Norvale.tavmo")},
      {"winget folder without an id", {}, "C:\\x\\WinGet\\Packages\\_x\\tavmo.exe", "windows", false, binary},
      {"winget folder with an underscore", {}, "C:\\x\\WinGet\\Packages\\Acme.tool_1.2\\tavmo.exe", "windows", false,
       pkg(PackageManager::kWinget, "Acme.tool")},
      {"snap", {{"SNAP", "/snap/tavmo/12"}, {"SNAP_NAME", "tavmo"}}, "/snap/tavmo/12/bin/tavmo", "linux", false,
       pkg(PackageManager::kSnap, "tavmo")},
      {"snap instance",
       {{"SNAP", "/snap/tavmo/12"}, {"SNAP_NAME", "tavmo"}, {"SNAP_INSTANCE_NAME", "tavmo_beta"}},
       "/snap/tavmo/12/bin/tavmo", "linux", false, pkg(PackageManager::kSnap, "tavmo_beta")},
      {"snap at the root finds nothing", {{"SNAP", "/"}, {"SNAP_NAME", "tavmo"}}, "/snap/tavmo/12/bin/tavmo",
       "linux", false, binary},
      {"winget variable", {{"TAVMO_INSTALL_MODE", "winget"}}, "/opt/tavmo", "linux", false,
       pkg(PackageManager::kWinget, "Norvale.tavmo")},
      {"brew variable", {{"TAVMO_INSTALL_MODE", "brew"}}, "/opt/tavmo", "linux", false,
       pkg(PackageManager::kHomebrew, "tavmo", true)},
      {"brew variable keeps the cellar's package", {{"TAVMO_INSTALL_MODE", "homebrew"}},
       "/opt/homebrew/Cellar/tavmo-beta/1.0.0/bin/tavmo", "darwin", false, pkg(PackageManager::kHomebrew, "tavmo-beta")},
      {"package variable on a distribution folder", {{"TAVMO_INSTALL_MODE", "package"}}, "/usr/bin/tavmo", "linux",
       false, distro},
      {"unknown variable falls through", {{"TAVMO_INSTALL_MODE", "weird"}}, "/opt/tavmo", "linux", false, binary},
      {"unknown system", {}, "/usr/bin/tavmo", "plan9", false, binary},
  };
  for (const Case& c : cases) {
    auto env = [&](std::string_view k) {
      auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    Install got = detectInstall(env, c.exe, c.os, [&] { return c.container; });
    EXPECT_EQ(got, c.want) << c.name << ": " << Name(got.Mode) << " " << Name(got.Manager) << " " << got.Package;
  }
}

TEST(UpdateInstall, RefusalsNameTheWayToUpgrade) {
  Install brew{InstallMode::kPackage, PackageManager::kHomebrew, "tavmo", false};
  EXPECT_EQ(brew.UpgradeCommand(), "brew upgrade tavmo");
  EXPECT_EQ(Install({InstallMode::kPackage, PackageManager::kHomebrew, "tavmo", true}).UpgradeCommand(),
            "brew upgrade --cask tavmo");
  EXPECT_EQ(Install({InstallMode::kPackage, PackageManager::kSnap, "tavmo", false}).UpgradeCommand(),
            "snap refresh tavmo");
  EXPECT_EQ(Install({InstallMode::kPackage, PackageManager::kWinget, "Norvale.tavmo", false}).UpgradeCommand(),
            "winget upgrade Norvale.tavmo");
  EXPECT_EQ(Install({InstallMode::kDocker, PackageManager::kSnap, "tavmo", false}).UpgradeCommand(), "");

  auto r = brew.Refusal();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "this tavmo was installed with Homebrew, which owns its binary - upgrade it with: brew upgrade tavmo");
  EXPECT_TRUE(base::Is(r.error(), ErrCannotSelfUpgrade));
  ASSERT_NE(base::As<PackageManagedError>(r.error()), nullptr);
  EXPECT_EQ(base::As<PackageManagedError>(r.error())->Install, brew);

  Install distro{InstallMode::kPackage, PackageManager::kNone, "", false};
  EXPECT_EQ(Label(distro.Manager), "");
  EXPECT_EQ(distro.Refusal().error().message(),
            "this tavmo was installed by a package manager, which owns its binary - upgrade it with that package "
            "manager");
  auto docker = Install{InstallMode::kDocker, PackageManager::kNone, "", false}.Refusal();
  EXPECT_TRUE(base::Is(docker.error(), ErrCannotSelfUpgrade));
  EXPECT_EQ(base::As<PackageManagedError>(docker.error()), nullptr);
  EXPECT_TRUE(Install{}.Refusal().has_value());
}

}  // namespace
}  // namespace tavmo::update
