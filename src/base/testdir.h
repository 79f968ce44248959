// Test helpers: a fresh directory for a test's files, under $TAVMO_TEST_TMP
// (the build's testtmp folder when run by CTest) or the system's temporary
// folder, and the output of a shell command a test runs.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavmo::base {

// A new, empty directory named "<prefix>-XXXXXX"; empty path on failure.
inline std::filesystem::path MakeTestDir(std::string_view prefix) {
  const char* root = std::getenv("TAVMO_TEST_TMP");
  std::filesystem::path base = root ? root : std::filesystem::temp_directory_path();
  std::error_code ec;
  std::filesystem::create_directories(base, ec);
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  const char* d = mkdtemp(tmpl.data());
  return d ? std::filesystem::path(d) : std::filesystem::path();
}

// What a shell command printed on standard output (standard error too
// when the command redirects it).
inline std::string CommandOutput(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tavmo::base
