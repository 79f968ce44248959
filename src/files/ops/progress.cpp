#include "files/ops/progress.h"

#include "base/strings.h"

namespace tavmo::ops {

namespace {
constexpr int64_t kMeasureBudget = 200000;
constexpr int kMaxDepth = 64;
}  // namespace

base::Result<size_t> byteCounter::Read(char* buf, size_t n) {
  auto got = inner_->Read(buf, n);
  if (!got) return got;
  if (*got > 0) {
    pos_ += static_cast<int64_t>(*got);
    if (pos_ > high_) {
      if (report_) report_(pos_ - high_);
      high_ = pos_;
    }
  }
  return got;
}

base::Result<int64_t> seekableByteCounter::Seek(int64_t offset, base::Whence whence) {
  auto* s = dynamic_cast<base::Seeker*>(inner_.get());
  auto at = s->Seek(offset, whence);
  if (at) pos_ = *at;
  return at;
}

std::unique_ptr<base::ReadCloser> countBytes(std::unique_ptr<base::ReadCloser> r, std::function<void(int64_t)> report) {
  if (dynamic_cast<base::Seeker*>(r.get()) != nullptr) {
    return std::make_unique<seekableByteCounter>(std::move(r), std::move(report));
  }
  return std::make_unique<byteCounter>(std::move(r), std::move(report));
}

bool skipName(std::string_view name) {
  std::string_view n = base::TrimSpace(name);
  return n == ".thumbs" || n == ".versions" || n == ".tavmo-open" || n == ".tavmo-trash" || n == ".tavmo-drafts";
}

Measure measureDir(const base::Context& ctx, storage::Driver& d, const std::string& folder, int64_t& budget,
                   std::set<std::string>& visited, int depth) {
  auto entries = d.List(ctx, folder);
  if (!entries) return {};
  int64_t sum = 0;
  for (const auto& e : *entries) {
    if (ctx.Done()) return {};
    if (--budget < 0) return {};
    if (skipName(e.Name)) continue;
    if (e.Kind != storage::KindDir) {
      sum += e.Size;
      continue;
    }
    if (depth + 1 >= kMaxDepth) continue;
    if (auto it = e.Metadata.find("link_target"); it != e.Metadata.end() && !it->second.empty()) {
      if (!visited.insert(it->second).second) continue;
    }
    std::string child = folder.empty() ? e.Name : folder + "/" + e.Name;
    Measure m = measureDir(ctx, d, child, budget, visited, depth + 1);
    if (!m.ok) return {};
    sum += m.bytes;
  }
  return {sum, true};
}

Measure measureSources(const base::Context& ctx, storage::Driver& d, const std::vector<std::string>& sources) {
  int64_t budget = kMeasureBudget;
  int64_t sum = 0;
  for (const auto& src : sources) {
    auto st = d.Stat(ctx, src);
    if (!st) return {};
    if (st->Kind == storage::KindDir) {
      std::set<std::string> visited;
      Measure m = measureDir(ctx, d, src, budget, visited, 0);
      if (!m.ok) return {};
      sum += m.bytes;
    } else {
      sum += st->Size;
    }
  }
  return {sum, true};
}

}  // namespace tavmo::ops
