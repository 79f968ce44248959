// Row gates: per-storage ordering of catalogue changes against scan
// judgements.
//
// A change (rename, move, delete, restore, purge) first changes the storage
// and then the rows; a judgement (a scan's decision about a directory or a
// batch) compares a listing with the rows. A judgement runs only while no
// change is in flight and nobody waits; changes wait only while a judgement
// actually holds the gate, and once they wait no new judgement starts until
// they are through. A long change may fence path prefixes instead of taking
// the whole storage: judgements still run and the scan skips the fenced
// subtrees. A coming change can be announced (Want) to hold judgements back.
//
// Every function is keyed by the storage id, may be called from any thread,
// and never holds two gates' locks. Every take returns a Release that acts
// once; a failed take returns one that does nothing, with its error, so a
// caller may release on every way out. The read side (Fences, Moves,
// FenceSet) takes no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::rowgate {

// A change held this long or longer counts in LongChanges and is logged.
inline constexpr base::Duration LongHold = base::seconds(60);
// Life of an announcement whose duration is not positive.
inline constexpr base::Duration WantFor = base::seconds(10);

inline const base::Sentinel kErrDeferred{"rowgate: the storage is being changed; its judgement is deferred"};

// Undoes one take; later calls do nothing.
using Release = std::function<void()>;

// Holds a take until End or the end of its scope.
struct Held {
  Release release;
  Held() = default;
  explicit Held(Release r) : release(std::move(r)) {}
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  ~Held() { End(); }
  void End() {
    if (release) std::exchange(release, nullptr)();
  }
};

// The published set of fenced prefixes of one storage, immutable once
// built. A default-constructed (null) set covers nothing.
class FenceSet {
 public:
  FenceSet() = default;

  explicit operator bool() const { return d_ != nullptr; }
  // True for a null set or one without prefixes.
  bool Empty() const;
  // Whether the path is a fenced prefix or lies under one.
  bool Covers(std::string_view path) const;
  // The fenced prefixes whose parent is that directory, in byte order.
  std::vector<std::string> Kids(std::string_view dir) const;
  // Every distinct fenced prefix, in byte order.
  const std::vector<std::string>& List() const;

  struct Data {
    std::vector<std::string> list;
    std::vector<std::string> under;  // list[i] + "/"
    std::unordered_map<std::string, std::vector<std::string>> kids;
  };
  explicit FenceSet(std::shared_ptr<const Data> d) : d_(std::move(d)) {}

 private:
  std::shared_ptr<const Data> d_;
};

// One gate's figures, for metrics.
struct State {
  int64_t StorageID = 0;
  int Changes = 0;
  base::Duration OldestChange{};
  bool Judged = false;
  int Waiting = 0;
  int Fences = 0;
  base::Duration OldestFence{};
  uint64_t LongChanges = 0;
  uint64_t DeferredJudgements = 0;
  uint64_t LapsedWants = 0;
};

// "/" followed by p, lexically cleaned; the root is "/".
std::string Clean(std::string_view path);

// Registers a whole-storage change, waiting while a judgement holds.
base::Result<Release> MoveCtx(const base::Context& ctx, int64_t storage);
// MoveCtx with a context that never ends.
Release Move(int64_t storage);
// Registers a fence hold on the prefixes; a list that is blank or covers
// the root is a whole-storage change instead.
base::Result<Release> FenceCtx(const base::Context& ctx, int64_t storage, const std::vector<std::string>& prefixes);
// An empty list: MoveCtx; otherwise FenceCtx.
base::Result<Release> HoldCtx(const base::Context& ctx, int64_t storage, const std::vector<std::string>& prefixes);

using DoFunc = std::function<base::Status()>;
using AfterFunc = std::function<void()>;
// Runs do, and after when do succeeded, under a change; released on every
// way out (also when either throws).
base::Status ChangeCtx(const base::Context& ctx, int64_t storage, const DoFunc& fn, const AfterFunc& after);
base::Status FencedChangeCtx(const base::Context& ctx, int64_t storage, const std::vector<std::string>& prefixes,
                             const DoFunc& fn, const AfterFunc& after);

// Takes the gate for a judgement once it is open. The context is looked at
// only while waiting.
base::Result<Release> JudgeCtx(const base::Context& ctx, int64_t storage);
// JudgeCtx that gives up with kErrDeferred when its own limit runs out.
base::Result<Release> JudgeWithin(const base::Context& ctx, int64_t storage, base::Duration limit);
// Whether a judgement holds the gate now.
bool Judged(int64_t storage);
// Whether a change holds, waits for or has announced the gate: a
// judgement that spans several steps ends early for it.
bool ChangeWanted(int64_t storage);
// Returns once no judgement holds; takes nothing.
base::Status Await(const base::Context& ctx, int64_t storage);
// Announces a coming change for d (WantFor when not positive); returns the
// cancel.
Release Want(int64_t storage, base::Duration d);
// The published fence set (null while no fence hold stands).
FenceSet Fences(int64_t storage);
// Releases of changes and fence holds so far.
uint64_t Moves(int64_t storage);
// One row per gate, ascending by storage id.
std::vector<State> Snapshot();

}  // namespace tavmo::rowgate
