// The file cache: whole local copies of large bodies of slow storages,
// kept under one byte cap.
//
// Only storages measured as slow (or flagged slow and not measured fast)
// are admitted; each key is copied once by one background task that every
// later request joins; the cap is kept by evicting the least recently
// used entries that nobody reads or recently asked for. A copy is written
// to a temporary and renamed into place only when complete, so a
// half-copied body is never served. Copies run under the context given to
// New (the server's root): Close cancels them and waits. A Cache is safe
// for concurrent use; Entry and Fill may be shared between threads.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include <thread>
#include "base/time.h"

namespace tavmo::filecache {

inline const base::Sentinel ErrNoRoom{"filecache: no room under the global cap"};
inline const base::Sentinel ErrChangedSize{"filecache: object changed size during fetch"};

inline constexpr int64_t kDefaultMinSize = 64LL << 20;
inline constexpr int64_t kDefaultMaxBytes = 20LL << 30;
inline constexpr int64_t kDefaultSlowBPS = 10LL << 20;
inline constexpr base::Duration kDefaultPinTTL = base::seconds(60);
// Read samples smaller than this say nothing about a storage's speed.
inline constexpr int64_t kMinSampleBytes = 4LL << 20;

// Measured read speed of storages (the server's throughput meter).
struct ReadStat {
  int64_t Samples = 0;
  double BytesPerSec = 0;
};
class ReadSpeed {
 public:
  virtual ~ReadSpeed() = default;
  // Samples of at least min_bytes read from the storage; none when the
  // meter has no such sample.
  virtual std::optional<ReadStat> StatAbove(int64_t storage_id, int64_t min_bytes) const = 0;
};

// "e"+etag (quotes trimmed), else "s<size>-m<unix seconds>", else "".
std::string Signature(std::string_view etag, int64_t size, base::Time mtime);
// "<node>-<16 hex of SHA-256(signature)>", or "" for node <= 0 or no
// signature.
std::string Key(int64_t node_id, std::string_view signature);

using Stream = std::unique_ptr<base::ReadCloser>;
using OpenFunc = std::function<base::Result<Stream>(const base::Context& ctx)>;

// Progress of one copy, shared by everyone waiting for it.
class Fill {
 public:
  explicit Fill(int64_t total) : total_(total) {}
  // 0..99; a finished copy still says at most 99 (test Done first).
  int Percent() const;
  int64_t Written() const { return written_.load(); }
  int64_t Total() const { return total_; }
  bool Done() const;
  // Waits for the end of the copy (its error) or of ctx (ctx's error).
  base::Status Wait(const base::Context& ctx) const;
  std::optional<base::Error> Err() const;

  void add(int64_t n) { written_.fetch_add(n); }
  void finish(std::optional<base::Error> err);

 private:
  int64_t total_;
  std::atomic<int64_t> written_{0};
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool finished_ = false;
  std::optional<base::Error> err_;
};
using FillPtr = std::shared_ptr<Fill>;

class Cache;

// A reader's hold on a ready entry; the entry is not evicted while held.
class Entry {
 public:
  ~Entry();
  int64_t Size() const;
  std::filesystem::path Path() const;
  // Gives the hold back; only the first call counts.
  void Release();
  // The whole body; closing it releases the hold.
  base::Result<Stream> Reader();
  // length < 0: to the end. The hold passes to the stream.
  base::Result<Stream> RangeReader(int64_t offset, int64_t length);

 private:
  friend class Cache;
  struct record;
  Entry(std::shared_ptr<Cache> c, std::shared_ptr<record> rec) : c_(std::move(c)), rec_(std::move(rec)) {}
  std::shared_ptr<Cache> c_;
  std::shared_ptr<record> rec_;
  std::atomic<bool> done_{false};
};

class Cache : public std::enable_shared_from_this<Cache> {
 public:
  // Arguments of 0 or less take their defaults; an empty dir disables the
  // cache. The start-up scan adopts finished entries and removes leftover
  // temporaries. root ends the copies; meter may be null (nothing then
  // counts as measured).
  static std::shared_ptr<Cache> New(std::filesystem::path dir, int64_t min_size, int64_t max_bytes,
                                    int64_t slow_bps, base::Duration pin_ttl, base::Context root = base::Background(),
                                    std::shared_ptr<const ReadSpeed> meter = nullptr);
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  bool Enabled() const { return !dir_.empty(); }
  int64_t MinSize() const { return minSize_; }
  int64_t MaxBytes() const { return maxBytes_; }
  int64_t Bytes() const;
  size_t Len() const;
  bool Slow(int64_t storage_id, bool flagged) const;
  bool Qualifies(int64_t storage_id, int64_t size, bool flagged) const;
  // A ready entry exists; it is touched and pinned for the pin time.
  bool Ready(const std::string& key);
  // The copy of key while one runs.
  FillPtr Filling(const std::string& key) const;
  // A hold on a ready entry, or null.
  std::unique_ptr<Entry> Acquire(const std::string& key);
  // Starts or joins the copy of key (declared size); ErrNoRoom when it
  // cannot be cached.
  base::Result<FillPtr> StartOrGet(const base::Context& ctx, const std::string& key, int64_t size, OpenFunc open);
  // Removes a ready entry nobody uses.
  bool Drop(const std::string& key);
  // Cancels running copies and waits for them.
  void Close();

  std::filesystem::path pathFor(const std::string& key) const;

 private:
  friend class Entry;
  using record = Entry::record;
  Cache() = default;
  void load();
  bool evictLocked(int64_t size);
  void pruneFailuresLocked();
  void run(base::Context ctx, std::shared_ptr<record> rec, FillPtr fill, OpenFunc open);
  base::Status fetch(const base::Context& ctx, const record& rec, Fill& fill, const OpenFunc& open);
  void release(record& rec);

  std::filesystem::path dir_;
  int64_t minSize_ = kDefaultMinSize;
  int64_t maxBytes_ = 0;
  base::Duration pinTTL_ = kDefaultPinTTL;
  int64_t slowBPS_ = kDefaultSlowBPS;
  std::shared_ptr<const ReadSpeed> meter_;
  base::Context root_;
  base::CancelFunc cancelRoot_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<record>> records_;
  int64_t total_ = 0;
  std::map<std::string, base::Time> failUntil_;
  int copies_ = 0;  // running copy tasks, under mu_
  std::condition_variable copiesDone_;
};

}  // namespace tavmo::filecache
