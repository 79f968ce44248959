// For tests: running a test binary inside scripts/pam-namespace.sh (its
// accounts, PAM services and sudoers file), and sudo run as the
// namespace's unprivileged account.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace tavmo::auth::pam::testing {

// Whether this process runs inside the namespace.
inline bool InsideNamespace() { return std::getenv("TAVMO_PAM_NAMESPACE") != nullptr; }

struct NamespaceRun {
  bool skipped = false;  // the namespace could not be made (out says why)
  bool ok = false;       // exit 0, every test passed and none skipped
  std::string out;
};

// Runs this test binary with the gtest filter inside the namespace.
inline NamespaceRun RunInNamespace(const std::string& source_dir, const std::string& filter) {
  NamespaceRun run;
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string cmd =
      "bash " + source_dir + "/scripts/pam-namespace.sh " + self + " --gtest_filter='" + filter + "' 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return run;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), p)) run.out.append(buf, n);
  int rc = pclose(p);
  run.skipped = WIFEXITED(rc) && WEXITSTATUS(rc) == 77;
  run.ok = WIFEXITED(rc) && WEXITSTATUS(rc) == 0 && run.out.find("[  PASSED  ]") != std::string::npos &&
           run.out.find("SKIPPED") == std::string::npos;
  return run;
}

// A sudo that runs as the namespace's account tavmosvc (uid 1502); its path.
inline std::filesystem::path SudoAsService() {
  namespace fs = std::filesystem;
  fs::path wrapper = fs::path(std::getenv("TAVMO_PAM_NAMESPACE")) / "sudo-as-svc";
  std::ofstream(wrapper) << "#!/bin/sh\nexec /usr/bin/setpriv --reuid=1502 --regid=1502 --clear-groups /usr/bin/sudo "
                            "\"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  return wrapper;
}

// Replaces the namespace's /etc/sudoers.d/tavmo.
inline void SudoRules(const std::string& text) {
  namespace fs = std::filesystem;
  std::ofstream("/etc/sudoers.d/tavmo", std::ios::trunc) << text;
  fs::permissions("/etc/sudoers.d/tavmo", fs::perms::owner_read | fs::perms::group_read);
}

}  // namespace tavmo::auth::pam::testing
