#include "content/thumb/refresher.h"
#include "catalogue/db/store.h"

#include <thread>

#include "kit/syspath/syspath.h"

namespace tavmo::thumb {

namespace {

constexpr int kDefaultCapacity = 4096;
constexpr auto kDrawLimit = std::chrono::seconds(120);

}  // namespace

bool NodeQueue::Offer(model::Node n) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || q_.size() >= cap_) return false;
    q_.push_back(std::move(n));
  }
  cv_.notify_all();
  return true;
}

bool NodeQueue::Put(const base::Context& ctx, model::Node n) {
  base::CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  bool put = false;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || q_.size() < cap_; });
    if (!closed_ && !ctx.Done()) {
      q_.push_back(std::move(n));
      put = true;
    }
  }
  reg.Unregister();
  if (put) cv_.notify_all();
  return put;
}

std::optional<model::Node> NodeQueue::Take(const base::Context& ctx) {
  base::CancelRegistration reg = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::optional<model::Node> out;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || !q_.empty(); });
    if (!q_.empty() && !ctx.Done()) {
      out = std::move(q_.front());
      q_.pop_front();
    }
  }
  reg.Unregister();
  if (out) cv_.notify_all();
  return out;
}

void NodeQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Refresher::Refresher(std::shared_ptr<Thumbnailer> p, std::shared_ptr<NodeGetter> nodes, int capacity,
                     base::Logger log)
    : p_(std::move(p)),
      nodes_(std::move(nodes)),
      log_(std::move(log)),
      jobs_(static_cast<size_t>(capacity > 0 ? capacity : kDefaultCapacity)),
      clock_(std::make_shared<const std::function<base::Time()>>(base::Now)) {}

void Refresher::SetClock(std::function<base::Time()> clock) {
  auto c = std::make_shared<const std::function<base::Time()>>(std::move(clock));
  std::lock_guard lock(clockMu_);
  clock_ = std::move(c);
}

base::Time Refresher::now() {
  std::shared_ptr<const std::function<base::Time()>> c;
  {
    std::lock_guard lock(clockMu_);
    c = clock_;
  }
  return (*c)();
}

bool Refresher::Queued(int64_t node_id) {
  std::lock_guard lock(mu_);
  return queued_.contains(node_id);
}

size_t Refresher::Len() {
  std::lock_guard lock(mu_);
  return queued_.size();
}

Verdict Refresher::Consider(const model::Node& node, const model::Thumbnail* row) {
  if (!p_) return Verdict::kLeave;
  Verdict v = p_->Assess(&node, row, now());
  if (v != Verdict::kRender) return v;
  std::lock_guard lock(mu_);
  if (queued_.contains(node.ID)) return Verdict::kRender;
  model::Node copy = node;
  copy.Thumb.reset();
  // The set is held while offering, so a worker that takes the node at
  // once finds its id there to remove.
  if (jobs_.Offer(std::move(copy))) {
    queued_.insert(node.ID);
  } else {
    dropped_.fetch_add(1);
  }
  return Verdict::kRender;
}

void Refresher::ConsiderAll(const base::Context& ctx, const std::vector<model::Node>& nodes) {
  if (!p_ || !p_->store() || nodes.empty()) return;
  db::IDs ids;
  for (const auto& n : nodes) {
    if (n.Type == model::NodeTypeFile && n.ID > 0) ids.push_back(n.ID);
  }
  if (ids.empty()) return;
  auto rows = p_->store()->GetThumbnails(ctx, ids);
  if (!rows) return;
  for (const auto& n : nodes) {
    if (n.Type != model::NodeTypeFile || n.ID <= 0 || syspath::Hidden(n.Path)) continue;
    auto it = rows->find(n.ID);
    Consider(n, it != rows->end() ? &it->second : nullptr);
  }
}

void Refresher::Run(const base::Context& ctx, int workers) {
  if (workers < 1) workers = 2;
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers));
  for (int i = 0; i < workers; i++) {
    pool.emplace_back([this, ctx] {
      while (auto n = jobs_.Take(ctx)) render(ctx, *n);
    });
  }
  for (auto& t : pool) t.join();
  if (int64_t d = dropped_.load(); d > 0) {
    log_.Debug("thumb refresher: files dropped because the queue was full", {{"dropped", d}});
  }
}

void Refresher::render(const base::Context& ctx, const model::Node& queued) {
  struct unqueue {
    Refresher* r;
    int64_t id;
    ~unqueue() {
      std::lock_guard lock(r->mu_);
      r->queued_.erase(id);
    }
  } done{this, queued.ID};
  if (!nodes_) return;
  auto stored = nodes_->GetNode(ctx, queued.ID);
  if (!stored || stored->ID == 0 || stored->DeletedAt) return;
  bool same = stored->Path == queued.Path && stored->StorageID == queued.StorageID && stored->Type == queued.Type &&
              stored->Name == queued.Name;
  model::Node node = same ? queued : *stored;
  node.Thumb.reset();
  std::optional<model::Thumbnail> row;
  if (p_->store()) {
    if (auto r = p_->store()->GetThumbnail(ctx, node.ID)) row = std::move(*r);
  }
  if (p_->Assess(&node, row ? &*row : nullptr, now()) != Verdict::kRender) return;
  {
    auto [run, cancel] = base::WithTimeout(ctx, kDrawLimit);
    (void)p_->GenerateThumb(run, node);
    cancel();
  }
  if (onDone_) onDone_(node);
}

}  // namespace tavmo::thumb
