#include "content/update/install.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/strings.h"

namespace tavmo::update {
namespace {

std::vector<std::string> pathSegments(std::string_view path, std::string_view seps) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : path) {
    if (seps.find(c) != std::string_view::npos) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Install packaged(PackageManager m, std::string pkg, bool cask = false) {
  return Install{InstallMode::kPackage, m, std::move(pkg), cask};
}

std::optional<Install> homebrewPackage(std::string_view exe) {
  auto seg = pathSegments(exe, "/");
  if (seg.size() < 2) return std::nullopt;
  for (size_t i = seg.size() - 1; i-- > 0;) {
    size_t after = seg.size() - 1 - i;
    if (seg[i] == "Cellar" && after >= 4) return packaged(PackageManager::kHomebrew, seg[i + 1]);
    if (seg[i] == "Caskroom" && after >= 3) return packaged(PackageManager::kHomebrew, seg[i + 1], true);
  }
  return std::nullopt;
}

std::optional<std::string> wingetID(std::string_view name) {
  constexpr std::string_view kSuffix = "_microsoft.winget.source_8wekyb3d8bbwe";
  if (name.size() > kSuffix.size() && base::EqualFold(name.substr(name.size() - kSuffix.size()), kSuffix)) {
    return std::string(name.substr(0, name.size() - kSuffix.size()));
  }
  size_t u = name.find('_');
  if (u != std::string_view::npos && u != 0 && u != name.size() - 1) return std::string(name.substr(0, u));
  return std::nullopt;
}

std::optional<Install> wingetPackage(std::string_view exe) {
  auto seg = pathSegments(exe, "/\\");
  for (size_t i = 0; i + 2 < seg.size(); ++i) {
    if (!base::EqualFold(seg[i], "WinGet")) continue;
    size_t after = seg.size() - i - 1;
    if (base::EqualFold(seg[i + 1], "Packages") && after >= 3) {
      if (auto id = wingetID(seg[i + 2])) return packaged(PackageManager::kWinget, *id);
    } else if (base::EqualFold(seg[i + 1], "Links") && after == 2) {
      return packaged(PackageManager::kWinget, "Norvale.tavmo");
    }
  }
  return std::nullopt;
}

std::optional<Install> snapPackage(const std::function<std::string(std::string_view)>& getenv, std::string_view exe) {
  std::string snap = getenv("SNAP"), name = getenv("SNAP_NAME");
  if (snap.empty() || name.empty()) return std::nullopt;
  std::string dir = base::CleanPath(snap);
  if (dir == "/") return std::nullopt;
  if (!base::CleanPath(exe).starts_with(dir + "/")) return std::nullopt;
  std::string instance = getenv("SNAP_INSTANCE_NAME");
  return packaged(PackageManager::kSnap, instance.empty() ? name : instance);
}

std::optional<Install> distroPackage(std::string_view exe) {
  std::string dir = std::filesystem::path(std::string(exe)).parent_path().string();
  if (dir == "/bin" || dir == "/sbin" || dir == "/usr/bin" || dir == "/usr/sbin") {
    return Install{InstallMode::kPackage, PackageManager::kNone, "", false};
  }
  return std::nullopt;
}

std::optional<Install> packageOf(const std::function<std::string(std::string_view)>& getenv, std::string_view exe,
                                 std::string_view os) {
  if (exe.empty()) return std::nullopt;
  if (os == "darwin") return homebrewPackage(exe);
  if (os == "windows") return wingetPackage(exe);
  if (os != "linux") return std::nullopt;
  if (auto p = snapPackage(getenv, exe)) return p;
  if (auto p = homebrewPackage(exe)) return p;
  return distroPackage(exe);
}

bool inContainer() {
  std::error_code ec;
  if (std::filesystem::exists("/.dockerenv", ec)) return true;
  std::ifstream in("/proc/1/cgroup");
  if (!in) return false;
  std::stringstream text;
  text << in.rdbuf();
  const std::string s = text.str();
  return s.find("docker") != std::string::npos || s.find("containerd") != std::string::npos ||
         s.find("kubepods") != std::string::npos;
}

}  // namespace

std::string_view Name(InstallMode m) {
  switch (m) {
    case InstallMode::kPackage: return "package";
    case InstallMode::kDocker: return "docker";
    case InstallMode::kBinary: break;
  }
  return "binary";
}

std::string_view Name(PackageManager m) {
  switch (m) {
    case PackageManager::kHomebrew: return "homebrew";
    case PackageManager::kSnap: return "snap";
    case PackageManager::kWinget: return "winget";
    case PackageManager::kNone: break;
  }
  return "";
}

std::string_view Label(PackageManager m) {
  switch (m) {
    case PackageManager::kHomebrew: return "Homebrew";
    case PackageManager::kSnap: return "Snap";
    case PackageManager::kWinget: return "winget";
    case PackageManager::kNone: break;
  }
  return "";
}

std::string Install::UpgradeCommand() const {
  if (Mode != InstallMode::kPackage) return "";
  switch (Manager) {
    case PackageManager::kSnap: return "snap refresh " + Package;
    case PackageManager::kWinget: return "winget upgrade " + Package;
    case PackageManager::kHomebrew: return (Cask ? "brew upgrade --cask " : "brew upgrade ") + Package;
    case PackageManager::kNone: break;
  }
  return "";
}

base::Error PackageManaged(const Install& install) {
  std::string label(Label(install.Manager)), cmd = install.UpgradeCommand();
  std::string msg = !label.empty() && !cmd.empty()
                        ? "this tavmo was installed with " + label + ", which owns its binary - upgrade it with: " + cmd
                        : "this tavmo was installed by a package manager, which owns its binary - upgrade it with that "
                          "package manager";
  return base::Error(msg).WithPayload(PackageManagedError{install}).AlsoIs(ErrCannotSelfUpgrade);
}

base::Status Install::Refusal() const {
  switch (Mode) {
    case InstallMode::kBinary: return base::Ok();
    case InstallMode::kPackage: return base::Fail(PackageManaged(*this));
    case InstallMode::kDocker: break;
  }
  return base::Fail(ErrCannotSelfUpgrade);
}

Install detectInstall(const std::function<std::string(std::string_view)>& getenv, std::string_view exe,
                      std::string_view os, const std::function<bool()>& in_container) {
  std::optional<Install> found = packageOf(getenv, exe, os);
  std::string mode = base::ToLower(base::TrimSpace(getenv("TAVMO_INSTALL_MODE")));
  auto fromPathOr = [&](PackageManager m, Install fallback) {
    return found && found->Manager == m ? *found : fallback;
  };
  if (mode == "binary") return Install{};
  if (mode == "docker" || mode == "container") return Install{InstallMode::kDocker, PackageManager::kNone, "", false};
  if (mode == "package" || mode == "packaged") {
    return found ? *found : Install{InstallMode::kPackage, PackageManager::kNone, "", false};
  }
  if (mode == "brew" || mode == "homebrew") {
    return fromPathOr(PackageManager::kHomebrew, packaged(PackageManager::kHomebrew, "tavmo", true));
  }
  if (mode == "snap") return fromPathOr(PackageManager::kSnap, packaged(PackageManager::kSnap, "tavmo"));
  if (mode == "winget") return fromPathOr(PackageManager::kWinget, packaged(PackageManager::kWinget, "Norvale.tavmo"));
  if (in_container && in_container()) return Install{InstallMode::kDocker, PackageManager::kNone, "", false};
  return found ? *found : Install{};
}

std::string resolveExe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return "";
  auto resolved = std::filesystem::canonical(p, ec);
  return ec ? p.string() : resolved.string();
}

Install DetectInstall() {
  auto env = [](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  };
  return detectInstall(env, resolveExe(), BuildOS(), inContainer);
}

}  // namespace tavmo::update
