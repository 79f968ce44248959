// What the WebAssembly benches share: the build's test guests, files read
// whole, and the load average they ran under.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tavmo::bench {

inline std::string WasmFileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// "1.20 0.80 0.50" from /proc/loadavg.
inline std::string WasmLoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// The build folder of this bench executable (bench/ sits in it).
inline std::filesystem::path WasmBuildDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
}

}  // namespace tavmo::bench
