// How fast each storage delivers and accepts data: finished transfers are
// reported here, a short rolling window of samples is kept per storage and
// direction, and every report is passed on to subscribers (the metrics).
//
// A Meter is safe for concurrent use; the package functions act on one
// process-wide meter made at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/io.h"
#include "base/time.h"

namespace tavmo::throughput {

// "read" (from a storage) or "write" (to a storage).
using Direction = std::string;
inline const Direction kRead = "read";
inline const Direction kWrite = "write";

inline constexpr auto kWindow = std::chrono::minutes(2);
inline constexpr size_t kMaxSamples = 64;
inline constexpr int64_t kMinSampleBytes = 64 << 10;

struct Stat {
  int64_t StorageID = 0;
  Direction Dir;
  double BytesPerSec = 0;
  int64_t Samples = 0;
  int64_t WindowBytes = 0;
  base::Time LastObserved{};
};

class Meter {
 public:
  using Clock = std::function<base::Time()>;
  explicit Meter(Clock now = nullptr);

  // Records one transfer of at least 64 KiB with a positive duration.
  void Observe(int64_t storage, const Direction& dir, int64_t bytes, base::Duration dur);
  // The duration-weighted rate over the window's samples of at least
  // min_bytes; none when no sample qualifies.
  std::optional<Stat> StatAbove(int64_t storage, const Direction& dir, int64_t min_bytes);
  // One Stat per storage and direction with samples in the window.
  std::vector<Stat> Snapshot();

 private:
  struct Sample {
    base::Time at;
    int64_t bytes;
    base::Duration dur;
  };
  void trim(std::vector<Sample>& s, base::Time now) const;
  static std::optional<Stat> aggregate(int64_t storage, const Direction& dir, const std::vector<Sample>& s,
                                       int64_t min_bytes);
  Clock now_;
  std::mutex mu_;
  std::map<std::pair<int64_t, Direction>, std::vector<Sample>> samples_;
};

using Observer = std::function<void(int64_t storage, const Direction& dir, int64_t bytes, base::Duration dur)>;

// The process-wide meter.
Meter& Default();
// Reports a finished transfer to the process-wide meter and every
// subscriber.
void Observe(int64_t storage, const Direction& dir, int64_t bytes, base::Duration dur);
std::optional<Stat> StatAbove(int64_t storage, const Direction& dir, int64_t min_bytes);
std::vector<Stat> Snapshot();
// Adds an observer for every later report; there is no unsubscribing.
void Subscribe(Observer obs);

// A stream that reports its bytes and the time spent inside its reads
// when it is closed the first time. The stream itself for none or a
// storage id below 1.
std::unique_ptr<base::ReadCloser> CountingReader(std::unique_ptr<base::ReadCloser> rc, int64_t storage,
                                                 const Direction& dir);

}  // namespace tavmo::throughput
