// Small file helpers the engine's tests share.
#pragma once

#include <sys/stat.h>
#include <sys/time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/testdir.h"

namespace tavmo::filesync::testfiles {

// Writes data at p, making its folders.
inline void put(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

// The file's bytes, or "<missing>".
inline std::string slurp(const std::filesystem::path& p) {
  auto s = base::ReadFile(p);
  return s ? *s : std::string("<missing>");
}

inline mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Sets the modification time to ms (plus a sub-millisecond part that the
// sync drops); false on failure.
inline bool stamp(const std::filesystem::path& p, int64_t ms) {
  struct timeval tv[2];
  tv[0].tv_sec = tv[1].tv_sec = ms / 1000;
  tv[0].tv_usec = tv[1].tv_usec = (ms % 1000) * 1000 + 123;
  return ::utimes(p.c_str(), tv) == 0;
}

// A fresh folder per test (dir_), removed afterwards even where a test took
// its permissions away.
class ScratchDirTest : public ::testing::Test {
 protected:
  virtual const char* prefix() const = 0;
  void SetUp() override {
    dir_ = base::MakeTestDir(prefix());
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    for (auto& e : std::filesystem::recursive_directory_iterator(dir_, ec)) {
      std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace tavmo::filesync::testfiles
