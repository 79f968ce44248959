// What the benchmarks of the document server's exchanges share: a large
// document of random bytes, the editor configuration the server gives for
// one file, and the server's resident size sampled while a run goes on.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"

namespace tavmo::bench {

// Writes size bytes (a whole number of MiB) drawn from a generator seeded
// with seed, the first of them replaced by head (a file signature).
inline void WriteRandomDocument(const std::filesystem::path& p, int64_t size, uint64_t seed,
                                std::string_view head = {}) {
  std::mt19937_64 rng(seed);
  std::string block(1 << 20, '\0');
  std::ofstream out(p, std::ios::binary);
  for (int64_t done = 0; done < size; done += static_cast<int64_t>(block.size())) {
    for (auto& c : block) c = static_cast<char>(rng());
    if (done == 0) block.replace(0, head.size(), head);
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// The editor configuration the server answers for path ("s://name") to the
// session of cookie: its "config" member is there, or the answer was said on
// stderr and the result is not an object.
inline nlohmann::json OfficeConfig(int port, const std::string& cookie, const std::string& path) {
  auto cfg = tavmo::testproc::Send(port, "POST", "/api/files/onlyoffice/config",
                                   cookie + "Content-Type: application/json\r\n", nlohmann::json{{"path", path}}.dump());
  auto cj = nlohmann::json::parse(cfg.body, nullptr, false);
  if (cfg.status == 200 && cj.is_object() && cj.contains("config")) return cj;
  std::fprintf(stderr, "the configuration answered %d %s\n", cfg.status, cfg.body.c_str());
  return nullptr;
}

// The resident size of a process, taken when made (idle) and sampled every
// 10 ms from then until Stop for its peak.
class ResidentPeak {
 public:
  explicit ResidentPeak(const tavmo::testproc::Process& p) : proc_(p), idleKiB_(p.Usage().second), peakKiB_(idleKiB_) {
    sampler_ = std::thread([this] {
      while (!done_) {
        int64_t now = proc_.Usage().second;
        if (now > peakKiB_) peakKiB_ = now;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~ResidentPeak() { Stop(); }
  ResidentPeak(const ResidentPeak&) = delete;
  ResidentPeak& operator=(const ResidentPeak&) = delete;

  void Stop() {
    done_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  int64_t IdleKiB() const { return idleKiB_; }
  // How far the peak rose above the idle size.
  double GrowthMiB() const { return static_cast<double>(peakKiB_ - idleKiB_) / 1024.0; }

 private:
  const tavmo::testproc::Process& proc_;
  const int64_t idleKiB_;
  std::atomic<int64_t> peakKiB_;
  std::atomic<bool> done_{false};
  std::thread sampler_;
};

}  // namespace tavmo::bench
