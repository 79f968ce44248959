// The refresher draws thumbnails again when a listed or synced file's row
// says it is due: Consider never waits (a full queue drops the file and a
// later listing offers it again), and a node is queued at most once.
//
// A Refresher is safe for concurrent use; Run's workers draw at most as
// many files at a time as it was given.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/model/files.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {

// Where fresh node rows are read; the catalogue store is one.
class NodeGetter {
 public:
  virtual ~NodeGetter() = default;
  virtual base::Result<model::Node> GetNode(const base::Context& ctx, int64_t node_id) = 0;
};

// A first-in first-out queue of node copies with a fixed capacity, shared
// by producers that must not wait (Offer) and producers that may (Put).
class NodeQueue {
 public:
  explicit NodeQueue(size_t capacity) : cap_(capacity < 1 ? 1 : capacity) {}
  // False when the queue is full or closed.
  bool Offer(model::Node n);
  // Waits for room; false when ctx ended first or the queue was closed.
  bool Put(const base::Context& ctx, model::Node n);
  // The next node; none once the queue is closed and empty, or when ctx
  // ends first.
  std::optional<model::Node> Take(const base::Context& ctx);
  // Takers drain what is left and then get none.
  void Close();

 private:
  size_t cap_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<model::Node> q_;
  bool closed_ = false;
};

class Refresher {
 public:
  // capacity 0 or less: 4096.
  Refresher(std::shared_ptr<Thumbnailer> p, std::shared_ptr<NodeGetter> nodes, int capacity,
            base::Logger log = base::DefaultLogger());

  // The verdict for the file; a "render" verdict queues it (once).
  Verdict Consider(const model::Node& node, const model::Thumbnail* row);
  // Reads the rows of the visible files among nodes in one call and
  // considers each; a failed read considers none.
  void ConsiderAll(const base::Context& ctx, const std::vector<model::Node>& nodes);
  // Draws queued nodes on workers (fewer than 1: 2) until ctx ends.
  void Run(const base::Context& ctx, int workers);
  // Called with each node after its drawing.
  void OnRendered(std::function<void(const model::Node&)> hook) { onDone_ = std::move(hook); }
  void SetClock(std::function<base::Time()> clock);
  bool Queued(int64_t node_id);
  size_t Len();
  int64_t Dropped() const { return dropped_.load(); }

 private:
  void render(const base::Context& ctx, const model::Node& queued);
  base::Time now();

  std::shared_ptr<Thumbnailer> p_;
  std::shared_ptr<NodeGetter> nodes_;
  base::Logger log_;
  NodeQueue jobs_;
  std::mutex mu_;
  std::set<int64_t> queued_;
  std::function<void(const model::Node&)> onDone_;
  std::mutex clockMu_;
  std::shared_ptr<const std::function<base::Time()>> clock_;
  std::atomic<int64_t> dropped_{0};
};

// A NodeGetter over any object with GetNode (the catalogue store).
template <class S>
class NodesOf final : public NodeGetter {
 public:
  explicit NodesOf(std::shared_ptr<S> s) : s_(std::move(s)) {}
  base::Result<model::Node> GetNode(const base::Context& ctx, int64_t node_id) override {
    return s_->GetNode(ctx, node_id);
  }

 private:
  std::shared_ptr<S> s_;
};

}  // namespace tavmo::thumb
