#include "backends/throughput/throughput.h"

namespace tavmo::throughput {

Meter::Meter(Clock now) : now_(now ? std::move(now) : Clock([] { return base::Now(); })) {}

void Meter::trim(std::vector<Sample>& s, base::Time now) const {
  size_t drop = 0;
  while (drop < s.size() && !(s[drop].at > now - kWindow)) drop++;
  s.erase(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(drop));
}

void Meter::Observe(int64_t storage, const Direction& dir, int64_t bytes, base::Duration dur) {
  if (storage < 1 || bytes < kMinSampleBytes || dur <= base::Duration::zero()) return;
  std::lock_guard lock(mu_);
  base::Time now = now_();
  auto& list = samples_[{storage, dir}];
  trim(list, now);
  list.push_back({now, bytes, dur});
  if (list.size() > kMaxSamples) list.erase(list.begin(), list.end() - kMaxSamples);
}

std::optional<Stat> Meter::aggregate(int64_t storage, const Direction& dir, const std::vector<Sample>& s,
                                     int64_t min_bytes) {
  Stat st;
  st.StorageID = storage;
  st.Dir = dir;
  base::Duration total{};
  for (const auto& x : s) {
    if (x.bytes < min_bytes) continue;
    st.Samples++;
    st.WindowBytes += x.bytes;
    total += x.dur;
    st.LastObserved = x.at;
  }
  if (st.Samples == 0 || total < std::chrono::nanoseconds(1)) return std::nullopt;
  st.BytesPerSec = static_cast<double>(st.WindowBytes) / std::chrono::duration<double>(total).count();
  return st;
}

std::optional<Stat> Meter::StatAbove(int64_t storage, const Direction& dir, int64_t min_bytes) {
  std::lock_guard lock(mu_);
  auto it = samples_.find({storage, dir});
  if (it == samples_.end()) return std::nullopt;
  trim(it->second, now_());
  return aggregate(storage, dir, it->second, min_bytes);
}

std::vector<Stat> Meter::Snapshot() {
  std::lock_guard lock(mu_);
  base::Time now = now_();
  std::vector<Stat> out;
  for (auto& [key, list] : samples_) {
    trim(list, now);
    if (auto st = aggregate(key.first, key.second, list, 0)) out.push_back(std::move(*st));
  }
  return out;
}

namespace {

std::mutex& subscribersMu() {
  static std::mutex mu;
  return mu;
}
std::vector<Observer>& subscribers() {
  static std::vector<Observer> list;
  return list;
}

class Counting final : public base::ReadCloser {
 public:
  Counting(std::unique_ptr<base::ReadCloser> rc, int64_t storage, Direction dir)
      : rc_(std::move(rc)), storage_(storage), dir_(std::move(dir)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto start = std::chrono::steady_clock::now();
    auto got = rc_->Read(buf, n);
    in_read_ += std::chrono::steady_clock::now() - start;
    if (got) n_ += static_cast<int64_t>(*got);
    return got;
  }
  base::Status Close() override {
    if (!done_) {
      done_ = true;
      throughput::Observe(storage_, dir_, n_, std::chrono::duration_cast<base::Duration>(in_read_));
    }
    return rc_->Close();
  }

 private:
  std::unique_ptr<base::ReadCloser> rc_;
  int64_t storage_;
  Direction dir_;
  int64_t n_ = 0;
  std::chrono::steady_clock::duration in_read_{};
  bool done_ = false;
};

}  // namespace

Meter& Default() {
  static Meter meter;
  return meter;
}

void Observe(int64_t storage, const Direction& dir, int64_t bytes, base::Duration dur) {
  if (storage < 1 || bytes < 1 || dur < std::chrono::nanoseconds(1)) return;
  Default().Observe(storage, dir, bytes, dur);
  std::vector<Observer> copy;
  {
    std::lock_guard lock(subscribersMu());
    copy = subscribers();
  }
  for (const auto& obs : copy) obs(storage, dir, bytes, dur);
}

std::optional<Stat> StatAbove(int64_t storage, const Direction& dir, int64_t min_bytes) {
  return Default().StatAbove(storage, dir, min_bytes);
}

std::vector<Stat> Snapshot() { return Default().Snapshot(); }

void Subscribe(Observer obs) {
  if (!obs) return;
  std::lock_guard lock(subscribersMu());
  subscribers().push_back(std::move(obs));
}

std::unique_ptr<base::ReadCloser> CountingReader(std::unique_ptr<base::ReadCloser> rc, int64_t storage,
                                                 const Direction& dir) {
  if (!rc || storage < 1) return rc;
  return std::make_unique<Counting>(std::move(rc), storage, dir);
}

}  // namespace tavmo::throughput
