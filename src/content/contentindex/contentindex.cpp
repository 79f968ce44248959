#include "content/contentindex/contentindex.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/strings.h"
#include "content/e2e/e2e.h"

namespace tavmo::contentindex {

namespace {

constexpr uint64_t kDefaultCeiling = uint64_t(512) << 20;

// The bytes already read, then the rest of the body, cut at a cap.
class headThenBody final : public base::Reader {
 public:
  headThenBody(std::string head, base::Reader& rest, int64_t cap) : head_(std::move(head)), rest_(rest), left_(cap) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (left_ <= 0) return size_t{0};
    n = std::min<size_t>(n, static_cast<size_t>(left_));
    size_t k = 0;
    if (at_ < head_.size()) {
      k = std::min(n, head_.size() - at_);
      std::copy_n(head_.data() + at_, k, buf);
      at_ += k;
    } else {
      auto got = rest_.Read(buf, n);
      if (!got) return got;
      k = *got;
    }
    left_ -= static_cast<int64_t>(k);
    return k;
  }

 private:
  std::string head_;
  size_t at_ = 0;
  base::Reader& rest_;
  int64_t left_;
};

}  // namespace

base::Result<Slots::Release> Slots::Take(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (free_ == 0) {
    if (ctx.Done()) {
      auto st = ctx.Err();
      return base::Fail(st ? base::Error(base::kErrCanceled) : st.error());
    }
    cv_.wait_for(lock, std::chrono::milliseconds(20));
  }
  --free_;
  auto once = std::make_shared<std::once_flag>();
  return Release([this, once] {
    std::call_once(*once, [this] {
      {
        std::lock_guard l(mu_);
        ++free_;
      }
      cv_.notify_one();
    });
  });
}

int Slots::Free() const {
  std::lock_guard lock(mu_);
  return free_;
}

std::string nodeExt(std::string_view name) {
  if (auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return base::ToLower(name.substr(dot + 1));
}

int64_t payloadInt64(const nlohmann::json& payload, std::string_view key) {
  if (!payload.is_object()) return 0;
  auto it = payload.find(std::string(key));
  if (it == payload.end()) return 0;
  if (it->is_number_integer()) return it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>())
                                                                : it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return 0;
    return static_cast<int64_t>(std::trunc(d));
  }
  if (it->is_string()) {
    std::string_view s = base::TrimSpace(it->get_ref<const std::string&>());
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc() && p == s.data() + s.size()) return v;
    // A JSON number written as text ("1e3", "12.0").
    auto j = nlohmann::json::parse(s, nullptr, false);
    if (j.is_number()) return payloadInt64(nlohmann::json{{"v", j}}, "v");
    return 0;
  }
  return 0;
}

std::vector<int64_t> JobNodes(const nlohmann::json& payload) {
  std::vector<int64_t> out;
  if (!payload.is_object()) return out;
  if (auto it = payload.find("node_ids"); it != payload.end() && it->is_array()) {
    for (const auto& v : *it) {
      if (int64_t id = payloadInt64(nlohmann::json{{"v", v}}, "v"); id != 0) out.push_back(id);
    }
    return out;
  }
  if (int64_t id = payloadInt64(payload, "node_id"); id != 0) out.push_back(id);
  return out;
}

int64_t ContentIndexer::cap(const base::Context& ctx) const {
  if (MaxBytesFn) {
    int64_t v = MaxBytesFn(ctx);
    if (v > 0) return v;
  }
  return MaxBytes;
}

bool ContentIndexer::on(const base::Context& ctx) const { return !OnFn || OnFn(ctx); }

bool ContentIndexer::Eligible(const base::Context& ctx, const model::Node* node) const {
  return eligible(node, cap(ctx));
}

bool ContentIndexer::eligible(const model::Node* node, int64_t limit) const {
  if (node == nullptr) return false;
  if (node->Type != model::NodeTypeFile || node->DeletedAt || node->Size <= 0) return false;
  if (node->Size > limit) return false;
  if (node->Name == ".tavmo-e2e.json") return false;
  return extract::For(node->Mime, nodeExt(node->Name)) != nullptr;
}

int ContentIndexer::Enqueue(const base::Context& ctx, queue::Driver* drv, const std::vector<model::Node>& nodes) const {
  if (drv == nullptr || nodes.empty() || !on(ctx)) return 0;
  int64_t limit = cap(ctx);
  int queued = 0;
  auto put = [&](std::vector<int64_t>& ids) {
    if (ids.empty()) return;
    queue::Op op;
    op.Type = std::string(kJobType);
    op.Payload = ids.size() == 1 ? nlohmann::json{{"node_id", ids[0]}} : nlohmann::json{{"node_ids", ids}};
    if (auto id = drv->Enqueue(ctx, std::move(op)); !id) {
      base::DefaultLogger().Warn("content-index: enqueue failed", {{"node", ids.front()},
                                                                   {"files", static_cast<int64_t>(ids.size())},
                                                                   {"err", id.error()}});
    } else {
      ++queued;
    }
    ids.clear();
  };
  std::vector<int64_t> shared;
  int64_t bytes = 0;
  for (const auto& node : nodes) {
    if (!eligible(&node, limit)) continue;
    const extract::Extractor* e = extract::For(node.Mime, nodeExt(node.Name));
    if (e != nullptr && e->Isolated()) {
      std::vector<int64_t> alone{node.ID};
      put(alone);
      continue;
    }
    if (!shared.empty() && (shared.size() >= kJobFiles || bytes + node.Size > kJobBytes)) {
      put(shared);
      bytes = 0;
    }
    shared.push_back(node.ID);
    bytes += node.Size;
  }
  put(shared);
  return queued;
}

base::Result<std::optional<std::string>> ContentIndexer::textOf(const base::Context& ctx, const model::Node& node,
                                                                int64_t limit) const {
  extract::Extractor* e = extract::For(node.Mime, nodeExt(node.Name));
  if (e == nullptr) return std::optional<std::string>();
  if (KeyFiles && e2e::UnderEncrypted(ctx, *KeyFiles, node.StorageID, node.Path)) return std::optional<std::string>("");

  auto release = TRY(SlotsOf ? SlotsOf->Take(ctx) : base::Result<Slots::Release>(Slots::Release([] {})));
  struct giveBack {
    Slots::Release& r;
    ~giveBack() { r(); }
  } slotGuard{release};

  if (!Resolver) return base::Fail(base::Errorf("content-index: resolve storage {}: no storages", node.StorageID));
  auto drv = Resolver(node.StorageID);
  if (!drv) return base::Fail(base::Wrapf(drv.error(), "content-index: resolve storage {}", node.StorageID));
  if (!Body) return base::Fail(base::Errorf("content-index: resolve \"{}\": no file bodies", node.Path));
  auto src = Body->Resolve(ctx, *drv, node.StorageID, node.Path, &node);
  if (!src) return base::Fail(base::Wrapf(src.error(), "content-index: resolve \"{}\"", node.Path));
  auto body = src->Open(ctx);
  if (!body) return base::Fail(base::Wrapf(body.error(), "content-index: read \"{}\"", node.Path));
  struct closer {
    storage::Reader& r;
    ~closer() {
      if (r) (void)r->Close();
    }
  } bodyGuard{*body};

  std::string head(8, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = (*body)->Read(head.data() + got, head.size() - got);
    if (!n || *n == 0) break;
    got += *n;
  }
  head.resize(got);
  if (got == 8 && e2e::HasMagic(head)) return std::optional<std::string>("");
  headThenBody input(std::move(head), **body, limit);
  if (auto out = extract(ctx, e, node, input); out) return std::optional<std::string>(std::move(*out));
  else if (ctx.Done()) {
    auto st = ctx.Err();
    return base::Fail(st ? base::Error(base::kErrCanceled) : st.error());
  } else {
    base::DefaultLogger().Warn("content-index: extract failed; indexing without content",
                               {{"node", node.ID}, {"path", node.Path}, {"err", out.error()}});
  }
  return std::optional<std::string>("");
}

base::Result<std::string> ContentIndexer::extract(const base::Context& ctx, extract::Extractor* e,
                                                  const model::Node& node, base::Reader& r) const {
  if (e->Isolated()) {
    uint64_t ceiling = ExtractMemory ? ExtractMemory(ctx) : kDefaultCeiling;
    return extract::Extract(ctx, node.Mime, nodeExt(node.Name), r, kTextLimit, ceiling);
  }
  return e->Extract(ctx, r, kTextLimit);
}

base::Status ContentIndexer::Handle(const base::Context& ctx, const queue::Op& op) const {
  std::vector<int64_t> ids = JobNodes(*op.Payload);
  if (ids.empty() || !GetNode || !on(ctx)) return base::Ok();
  int64_t limit = cap(ctx);
  std::vector<search::DiskIndex::NodeText> texts;
  std::optional<base::Error> first;
  size_t failed = 0;
  for (int64_t id : ids) {
    if (ctx.Done()) break;
    auto found = GetNode(ctx, id);
    if (!found || !eligible(&*found, limit)) continue;
    auto text = textOf(ctx, *found, limit);
    if (!text) {
      if (!first) first = text.error();
      ++failed;
      continue;
    }
    if (*text) texts.push_back(search::DiskIndex::NodeText{std::move(*found), std::move(**text)});
  }
  if (Index && !texts.empty()) {
    size_t n = texts.size();
    int64_t one = texts.front().Node.ID;
    if (auto st = Index->IndexNodeContents(ctx, std::move(texts)); !st) {
      if (n == 1) return base::Fail(base::Wrapf(st.error(), "content-index: index node {}", one));
      return base::Fail(base::Wrapf(st.error(), "content-index: index {} files", n));
    }
  }
  if (ctx.Done()) {
    auto st = ctx.Err();
    return base::Fail(st ? base::Error(base::kErrCanceled) : st.error());
  }
  if (!first) return base::Ok();
  if (ids.size() == 1) return base::Fail(*first);
  return base::Fail(base::Wrapf(*first, "content-index: {} of {} files failed, the first", failed, ids.size()));
}

}  // namespace tavmo::contentindex
