// Helpers of the benchmarks that read large local files: a temporary
// folder removed however main returns, a patterned file of a given size,
// text of ordinary compressibility, and the side-by-side report line.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace tavmo::bench {

struct TempDir {
  std::filesystem::path path;
  explicit TempDir(std::string_view name) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("tavmo-bench-" + std::string(name) + "-XXXXXX")).string();
    if (char* d = ::mkdtemp(tmpl.data())) path = d;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

inline void Report(const char* what, double ours, double ref) {
  std::printf("%-44s ours %8.3f s  reference %8.3f s  ours at %5.1f%% of the reference's speed\n", what, ours, ref,
              100.0 * ref / ours);
}

// Writes bytes of words drawn at random from a small vocabulary, in lines:
// deflate takes it down to about a third, as it does ordinary text.
inline void WriteWordText(const std::filesystem::path& p, size_t bytes, std::mt19937& rng) {
  static const char* words[] = {"report", "the", "quarter", "figures", "budget", "and", "of", "north", "south",
                                "sales",  "2024", "total", "plan",    "draft",  "notes", "on", "team", "review"};
  std::string out;
  out.reserve(bytes + 64);
  std::uniform_int_distribution<int> pick(0, 17), digit(0, 9999);
  while (out.size() < bytes) {
    out += words[pick(rng)];
    out += (pick(rng) % 9 == 0) ? '\n' : ' ';
    if (pick(rng) % 5 == 0) out += std::to_string(digit(rng)) + ' ';
  }
  out.resize(bytes);
  std::ofstream(p, std::ios::binary) << out;
}

// Writes size bytes (a whole number of MiB) of a fixed pattern.
inline bool WriteBig(const std::filesystem::path& p, int64_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<char> buf(1 << 20);
  for (size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 131 + 7);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(buf.size())) {
    if (::write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
      ::close(fd);
      return false;
    }
  }
  return ::close(fd) == 0;
}

}  // namespace tavmo::bench
