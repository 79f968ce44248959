// Extracted text reaches the index through one writer task that batches
// what arrives within 25 ms (up to 64 writes or 8 MiB of text), after each
// write has waited until the process is back under the indexing memory
// budget.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/log.h"
#include "content/search/disk_index.h"
#include "kit/sysmem/sysmem.h"

namespace tavmo::search {

namespace {

base::Logger queueLog() { return base::DefaultLogger(); }

constexpr size_t kBatchWrites = 64;
constexpr size_t kBatchBytes = 8 << 20;
constexpr uint64_t kMiB = 1 << 20;

}  // namespace

void memoryGate::collectNow() {
  if (collect) {
    collect();
  } else {
    (void)::malloc_trim(0);
  }
}

uint64_t memoryGate::used() const { return inUse ? inUse() : sysmem::InUse(); }

base::Status memoryGate::waitForRoom(const base::Context& ctx) {
  uint64_t ceiling = limit.load();
  if (ceiling == 0 || used() <= ceiling) return base::Ok();
  bool expected = false;
  bool logs = holding.compare_exchange_strong(expected, true);
  if (logs) {
    queueLog().Info("search: over the memory budget, indexing waits for the merges to finish",
               {{"in_use_mb", used() / kMiB}, {"limit_mb", ceiling / kMiB}});
  }
  collectNow();
  if (onHold) onHold();
  struct release {
    memoryGate& g;
    bool logs;
    ~release() {
      if (g.onRelease) g.onRelease();
      if (logs) g.holding.store(false);
    }
  } done{*this, logs};
  const auto began = std::chrono::steady_clock::now();
  auto collected = began;
  for (;;) {
    if (used() <= limit.load()) return base::Ok();
    auto now = std::chrono::steady_clock::now();
    if (now - began >= maxWait) {
      queueLog().Warn("search: still over the memory budget after a minute; letting one write through",
                 {{"in_use_mb", used() / kMiB}, {"limit_mb", limit.load() / kMiB}});
      return base::Ok();
    }
    if (auto st = base::Sleep(ctx, tick); !st) return st;
    if (std::chrono::steady_clock::now() - collected >= std::chrono::seconds(5)) {
      collectNow();
      collected = std::chrono::steady_clock::now();
    }
  }
}

base::Status DiskIndex::IndexNodeContent(const base::Context& ctx, const model::Node& node, std::string_view text) {
  std::vector<NodeText> one;
  one.push_back(NodeText{node, std::string(text)});
  return IndexNodeContents(ctx, std::move(one));
}

base::Status DiskIndex::IndexNodeContents(const base::Context& ctx, std::vector<NodeText> docs) {
  if (!Enabled() || docs.empty()) return base::Ok();
  TRY(mem_.waitForRoom(ctx));
  std::vector<std::shared_ptr<contentWrite>> writes;
  writes.reserve(docs.size());
  for (auto& nt : docs) {
    auto w = std::make_shared<contentWrite>();
    w->id = nt.Node.ID;
    w->d = docFor(nt.Node);
    w->d.Content = std::move(nt.Text);
    w->d.ContentSig = nt.Node.ContentFingerprint();
    writes.push_back(std::move(w));
  }
  {
    std::lock_guard lock(cq_.mu);
    for (const auto& w : writes) cq_.pending.push_back(w);
    if (!cq_.running) {
      cq_.running = true;
      cq_.tasks.Go("search-content-writer", [this] { writeContentLoop(); });
    }
  }
  base::Status out = base::Ok();
  for (const auto& w : writes) {
    std::unique_lock lock(w->mu);
    while (!w->done) {
      if (ctx.Done()) return ctx.Err();
      w->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    if (!w->result && out) out = w->result;
  }
  return out;
}

void DiskIndex::writeContentLoop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (cq_.beforeDrain) cq_.beforeDrain();
    std::vector<std::shared_ptr<contentWrite>> taken;
    {
      std::lock_guard lock(cq_.mu);
      if (cq_.pending.empty()) {
        cq_.running = false;
        return;
      }
      size_t bytes = 0;
      while (!cq_.pending.empty() && (taken.empty() || (taken.size() < kBatchWrites && bytes < kBatchBytes))) {
        bytes += cq_.pending.front()->d.Content.size();
        taken.push_back(std::move(cq_.pending.front()));
        cq_.pending.pop_front();
      }
    }
    std::vector<std::pair<int64_t, doc>> docs;
    docs.reserve(taken.size());
    for (const auto& w : taken) docs.emplace_back(w->id, w->d);
    base::Status st = base::Ok();
    {
      std::shared_lock lock(mu_);
      st = writeDocsLocked(docs, false);
    }
    for (const auto& w : taken) {
      std::lock_guard lock(w->mu);
      w->result = st;
      w->done = true;
      w->cv.notify_all();
    }
  }
}

void DiskIndex::SetMemoryBudget(uint64_t bytes) {
  bool expected = false;
  if (mem_.based.compare_exchange_strong(expected, true)) mem_.baseline.store(mem_.used());
  mem_.limit.store(bytes == 0 ? 0 : bytes + mem_.baseline.load());
}

uint64_t DiskIndex::MemoryLimit() const { return mem_.limit.load(); }

MemoryBudget DiskIndex::ApplyMemoryPercent(int64_t percent) {
  int64_t asked = percent == 0 ? 25 : percent;
  int64_t inForce = std::clamp<int64_t>(asked, 1, 50);
  sysmem::Allocation given = allocated_ ? allocated_() : sysmem::Allocated();
  uint64_t budget = given.Bytes == 0 ? 0 : static_cast<uint64_t>(inForce) * (given.Bytes / 100);
  if (budget > 0) {
    SetMemoryBudget(budget);
    if (asked != inForce) {
      queueLog().Info("search: indexing memory budget", {{"percent", inForce},
                                                    {"budget_mb", budget / kMiB},
                                                    {"given_mb", given.Bytes / kMiB},
                                                    {"from", given.Source},
                                                    {"asked", asked}});
    } else {
      queueLog().Info("search: indexing memory budget", {{"percent", inForce},
                                                    {"budget_mb", budget / kMiB},
                                                    {"given_mb", given.Bytes / kMiB},
                                                    {"from", given.Source}});
    }
  } else {
    queueLog().Warn("search: the memory tavmo was given could not be read; indexing runs without a memory budget",
               {{"source", given.Source}});
    SetMemoryBudget(0);
  }
  MemoryBudget out{inForce, budget, given.Bytes, given.Source};
  std::lock_guard lock(budgetMu_);
  budget_ = out;
  return out;
}

MemoryBudget DiskIndex::AppliedMemoryBudget() const {
  std::lock_guard lock(budgetMu_);
  return budget_;
}

void DiskIndex::SetExtractionWorkers(int n) { extractWorkers_.store(n); }

std::pair<uint64_t, bool> DiskIndex::ExtractMemory(const base::Context& ctx, dbsetting::Getter* settings,
                                                   const dbsetting::IntSpec& spec) const {
  int64_t mb = spec.Resolve(ctx, settings);
  if (mb > 0) return {static_cast<uint64_t>(std::max<int64_t>(mb, 64)) * kMiB, false};
  MemoryBudget b = AppliedMemoryBudget();
  if (b.Bytes == 0) return {512 * kMiB, true};
  int n = extractWorkers_.load();
  if (n <= 0) n = 1;
  return {std::clamp<uint64_t>(b.Bytes / static_cast<uint64_t>(n), 256 * kMiB, 1024 * kMiB), true};
}

}  // namespace tavmo::search
