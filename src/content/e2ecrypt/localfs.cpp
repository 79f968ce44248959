#include "content/e2ecrypt/localfs.h"

#include <sys/stat.h>

#include <cstring>

namespace tavmo::e2ecrypt::localfs {

base::Error SysError(std::string_view what, const std::filesystem::path& p, int err) {
  return base::Errorf("{} {}: {}", what, p.string(), std::strerror(err));
}

bool Exists(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool IsRegular(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto rel = inner.lexically_relative(outer);
  return !rel.empty() && *rel.begin() != "..";
}

std::string TrimSlashes(std::string p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.pop_back();
  return p;
}

}  // namespace tavmo::e2ecrypt::localfs
