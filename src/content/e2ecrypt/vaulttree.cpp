#include "content/e2ecrypt/vaulttree.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "content/e2ecrypt/names.h"

namespace tavmo::e2ecrypt {
namespace {

base::Error VaultErr(std::string_view what, const base::Sentinel& s) {
  return base::Wrap(base::Error(s), what);
}

// One leading and one trailing "/" removed; an empty segment is refused.
base::Result<std::vector<std::string>> Segments(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> out;
  if (path.empty()) return out;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg.empty()) return base::Fail(VaultErr(base::Quote(path), kErrVaultBadName));
    out.emplace_back(seg);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

VaultNode* ChildOf(const VaultNode* n, std::string_view name) {
  if (n == nullptr) return nullptr;
  if (VaultNode* c = n->Child(name)) return c;
  std::string nfc = NFC(name);
  return nfc != name ? n->Child(nfc) : nullptr;
}

}  // namespace

uint64_t VaultContent::BodyLen() const {
  uint64_t n = 0;
  for (const auto& e : Extents) n += e.Length;
  return n;
}

VaultNode* VaultNode::Child(std::string_view name) const {
  auto it = children_.find(name);
  return it == children_.end() ? nullptr : it->second.get();
}

std::vector<VaultNode*> VaultNode::Children() const {
  std::vector<VaultNode*> out;
  out.reserve(children_.size());
  for (const auto& [n, c] : children_) out.push_back(c.get());
  return out;
}

std::string VaultNode::Path() const {
  std::vector<std::string_view> names;
  for (const VaultNode* n = this; n != nullptr && n->parent_ != nullptr; n = n->parent_) names.push_back(n->Name);
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

int VaultNode::Depth() const {
  int d = 0;
  for (const VaultNode* n = this; n != nullptr; n = n->parent_) d++;
  return d;
}

int VaultNode::Height() const {
  int h = 0;
  for (const auto& [n, c] : children_) h = std::max(h, c->Height());
  return h + 1;
}

int64_t VaultNode::SubtreeLen() const {
  int64_t n = 1;
  for (const auto& [name, c] : children_) n += c->SubtreeLen();
  return n;
}

std::string VaultNameProblem(std::string_view name) {
  for (size_t i = 0; i < name.size();) {
    auto d = base::DecodeRune(name, i);
    if (base::InvalidRune(d)) return "not UTF-8";
    i += d.width;
  }
  return NameProblem(name);
}

VaultTree::VaultTree() : root_(std::make_unique<VaultNode>()) { root_->Dir = true; }
VaultTree::VaultTree(VaultTree&&) noexcept = default;
VaultTree& VaultTree::operator=(VaultTree&&) noexcept = default;
VaultTree::~VaultTree() = default;

void VaultTree::Attach(VaultNode* parent, std::unique_ptr<VaultNode> node) {
  node->parent_ = parent;
  std::string name = node->Name;
  parent->children_[std::move(name)] = std::move(node);
  count_++;
}

VaultNode* VaultTreeAccess::AttachNew(VaultTree& t, VaultNode* parent, std::unique_ptr<VaultNode> node) {
  VaultNode* raw = node.get();
  t.Attach(parent, std::move(node));
  return raw;
}

namespace {

// A copy of one node's own fields (not its children).
std::unique_ptr<VaultNode> CloneNode(const VaultNode& src) {
  auto n = std::make_unique<VaultNode>();
  n->Name = src.Name;
  n->Dir = src.Dir;
  n->MTime = src.MTime;
  n->Size = src.Size;
  n->Content = src.Content;
  n->Local = src.Local;
  return n;
}

}  // namespace

VaultTree VaultTree::Clone() const {
  VaultTree out;
  out.root_->MTime = root_->MTime;
  std::function<void(const VaultNode&, VaultNode*)> copy = [&](const VaultNode& from, VaultNode* to) {
    for (const auto& [name, c] : from.children_) {
      auto n = CloneNode(*c);
      VaultTreeAccess::SetExt(*n, c->ext_);
      VaultNode* raw = n.get();
      out.Attach(to, std::move(n));
      copy(*c, raw);
    }
  };
  copy(*root_, out.root_.get());
  return out;
}

base::Status VaultTree::Walk(const std::function<base::Status(VaultNode&, int level)>& visit) const {
  std::function<base::Status(const VaultNode&, int)> walk = [&](const VaultNode& n, int level) -> base::Status {
    for (const auto& [name, c] : n.children_) {
      TRY(visit(*c, level));
      if (c->Dir) TRY(walk(*c, level + 1));
    }
    return base::Ok();
  };
  return walk(*root_, 1);
}

VaultNode* VaultTree::Lookup(std::string_view path) const {
  auto segs = Segments(path);
  if (!segs) return nullptr;
  VaultNode* n = root_.get();
  for (const auto& s : *segs) {
    if (!n->Dir) return nullptr;
    n = ChildOf(n, s);
    if (n == nullptr) return nullptr;
  }
  return n;
}

base::Result<VaultTree::Place> VaultTree::PlaceOf(std::string_view path) const {
  auto segs = TRY(Segments(path));
  if (segs.empty()) return base::Fail(VaultErr("the vault root", kErrVaultBadName));
  VaultNode* n = root_.get();
  for (size_t i = 0; i + 1 < segs.size(); i++) {
    VaultNode* c = ChildOf(n, segs[i]);
    if (c == nullptr) return base::Fail(VaultErr(path, kErrVaultNoSuchEntry));
    if (!c->Dir) return base::Fail(VaultErr(c->Path(), kErrVaultNotFolder));
    n = c;
  }
  std::string name = NFC(segs.back());
  if (std::string p = VaultNameProblem(name); !p.empty()) {
    return base::Fail(VaultErr(fmt::format("{} ({})", base::Quote(name), p), kErrVaultBadName));
  }
  return Place{n, std::move(name)};
}

base::Status VaultTree::CheckMkdir(std::string_view path) const {
  Place p = TRY(PlaceOf(path));
  if (ChildOf(p.parent, p.name) != nullptr) return base::Fail(VaultErr(path, kErrVaultEntryExists));
  if (p.parent->Depth() > kVaultMaxDepth) return base::Fail(kErrVaultTooDeep);
  return base::Ok();
}

base::Result<VaultNode*> VaultTree::Mkdir(std::string_view path, int64_t mtime) {
  TRY(CheckMkdir(path));
  Place p = TRY(PlaceOf(path));
  auto n = std::make_unique<VaultNode>();
  n->Name = p.name;
  n->Dir = true;
  n->MTime = std::max<int64_t>(0, mtime);
  VaultNode* raw = n.get();
  Attach(p.parent, std::move(n));
  return raw;
}

base::Result<bool> VaultTree::CheckPutFile(std::string_view path) const {
  Place p = TRY(PlaceOf(path));
  if (VaultNode* c = ChildOf(p.parent, p.name)) {
    if (c->Dir) return base::Fail(VaultErr(path, kErrVaultIsFolder));
    return false;
  }
  if (p.parent->Depth() > kVaultMaxDepth) return base::Fail(kErrVaultTooDeep);
  return true;
}

base::Result<VaultNode*> VaultTree::PutFile(std::string_view path, int64_t mtime, int64_t size,
                                            std::shared_ptr<const VaultContent> content) {
  bool fresh = TRY(CheckPutFile(path));
  if (size < 0 || (size == 0 && content)) return base::Fail("e2edecrypt: a file's size and its content disagree");
  Place p = TRY(PlaceOf(path));
  VaultNode* n = fresh ? nullptr : ChildOf(p.parent, p.name);
  if (n == nullptr) {
    auto made = std::make_unique<VaultNode>();
    made->Name = p.name;
    n = made.get();
    Attach(p.parent, std::move(made));
  }
  n->MTime = std::max<int64_t>(0, mtime);
  n->Size = size;
  n->Content = std::move(content);
  n->Local.reset();
  n->ext_.clear();
  return n;
}

base::Result<std::unique_ptr<VaultNode>> VaultTree::Remove(std::string_view path) {
  VaultNode* n = Lookup(path);
  if (n == nullptr) return base::Fail(VaultErr(path, kErrVaultNoSuchEntry));
  if (n == root_.get()) return base::Fail(VaultErr("the vault root", kErrVaultBadName));
  VaultNode* parent = n->parent_;
  auto it = parent->children_.find(n->Name);
  std::unique_ptr<VaultNode> out = std::move(it->second);
  parent->children_.erase(it);
  count_ -= out->SubtreeLen();
  out->parent_ = nullptr;
  return out;
}

base::Status VaultTree::CheckMove(std::string_view from, std::string_view to) const {
  VaultNode* n = Lookup(from);
  if (n == nullptr) return base::Fail(VaultErr(from, kErrVaultNoSuchEntry));
  if (n == root_.get()) return base::Fail(VaultErr("the vault root", kErrVaultBadName));
  Place p = TRY(PlaceOf(to));
  for (const VaultNode* up = p.parent; up != nullptr; up = up->parent_) {
    if (up == n) return base::Fail(kErrVaultMoveIntoSelf);
  }
  VaultNode* there = ChildOf(p.parent, p.name);
  if (there != nullptr && there != n) return base::Fail(VaultErr(to, kErrVaultEntryExists));
  int below = 0;
  for (const auto& [name, c] : n->children_) below = std::max(below, c->Height());
  if (p.parent->Depth() + below > kVaultMaxDepth) return base::Fail(kErrVaultTooDeep);
  return base::Ok();
}

base::Result<VaultNode*> VaultTree::Move(std::string_view from, std::string_view to) {
  TRY(CheckMove(from, to));
  Place p = TRY(PlaceOf(to));
  VaultNode* n = Lookup(from);
  VaultNode* old = n->parent_;
  auto it = old->children_.find(n->Name);
  std::unique_ptr<VaultNode> owned = std::move(it->second);
  old->children_.erase(it);
  owned->Name = p.name;
  owned->parent_ = p.parent;
  p.parent->children_[p.name] = std::move(owned);
  return n;
}

std::vector<std::string> VaultTree::PackTable() const {
  std::set<std::string> packs;
  (void)Walk([&](VaultNode& n, int) -> base::Status {
    if (n.Content) {
      for (const auto& e : n.Content->Extents) packs.insert(e.Pack);
    }
    return base::Ok();
  });
  return {packs.begin(), packs.end()};
}

}  // namespace tavmo::e2ecrypt
