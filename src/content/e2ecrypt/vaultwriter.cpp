#include "content/e2ecrypt/vaultwriter.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/vaultread.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/vault.h"
#include "kit/tempfile/tempfile.h"
#include "lib/crypto/aead.h"
#include "lib/crypto/random.h"

namespace tavmo::e2ecrypt {
namespace {

constexpr int kWriterChunkLog2 = 20;
constexpr std::string_view kCommitted = "e2edecrypt: this generation is already committed";

// What one more entry may add to a body at most: kind, parent, name,
// time, size, content kind, id, exponent, count, extents and extension.
uint64_t EntryBound(std::string_view path, int64_t size, int packLog2) {
  uint64_t extents = size <= 0 ? 0 : static_cast<uint64_t>(StreamBodySize(size, kWriterChunkLog2) /
                                                            VaultPackDataArea(packLog2)) + 2;
  return 1 + 8 + 2 + path.size() + 8 + 8 + 1 + 16 + 1 + 8 + extents * 24 + 1;
}

}  // namespace

base::Result<std::unique_ptr<VaultWriter>> VaultWriter::New(const VaultKeys* keys, int packLog2,
                                                            const VaultIndex* base, RandomSource* rnd,
                                                            VaultPackSink sink) {
  if (keys == nullptr) return base::Fail("e2edecrypt: a vault writer needs the vault's keys");
  if (packLog2 < e2eformat::kMinPackLog2 || packLog2 > e2eformat::kMaxPackLog2) {
    return base::Fail(base::Errorf("e2edecrypt: a pack size of 2^{}", packLog2));
  }
  if (!sink) return base::Fail("e2edecrypt: a vault writer needs somewhere to store packs");
  if (base != nullptr && !base->ReadOnly.empty()) {
    return base::Fail(base::Error(fmt::format("{}: {}", kErrVaultReadOnly.message(), base->ReadOnly))
                          .WithSentinel(kErrVaultReadOnly));
  }
  std::unique_ptr<VaultWriter> w(new VaultWriter());
  w->keys_ = keys;
  w->packLog2_ = packLog2;
  w->rnd_ = rnd;
  w->sink_ = std::move(sink);
  if (base != nullptr) {
    w->tree_ = base->Tree.Clone();
    w->gen_ = base->Generation + 1;
    w->basePacks_ = base->Packs;
    w->baseGrave_ = base->Grave;
    w->bodyBound_ = base->BodyLen;
  }
  return w;
}

base::Status VaultWriter::Usable() const {
  if (done_) return base::Fail(std::string(kCommitted));
  return base::Ok();
}

// Refuses a change that could take the index past 32 MiB, before any pack
// of it is uploaded: an upper bound first, the exact body when the bound
// comes near the limit.
base::Status VaultWriter::RoomInIndex(std::string_view path, int64_t size) {
  uint64_t more = EntryBound(path, size, packLog2_);
  constexpr uint64_t kLimit = e2eformat::kMaxIndexFileWritten - 56;
  if (bodyBound_ + more > kLimit) {
    auto now = TRY(EncodeVaultBody(tree_, {}));
    bodyBound_ = now.Body.size() + 17 * (baseGrave_.size() + basePacks_.size());
    if (bodyBound_ + more > kLimit) return base::Fail(kErrVaultIndexTooLarge);
  }
  bodyBound_ += more;
  return base::Ok();
}

base::Status VaultWriter::Mkdir(std::string_view path, int64_t mtime) {
  TRY(Usable());
  if (tree_.Len() >= kVaultWriterEntries) return base::Fail(kErrVaultFull);
  TRY(tree_.CheckMkdir(path));
  TRY(RoomInIndex(path, 0));
  TRY(tree_.Mkdir(path, mtime));
  return base::Ok();
}

base::Result<VaultNode*> VaultWriter::Write(const base::Context& ctx, std::string_view path, int64_t mtime,
                                            base::Reader& src, int64_t size) {
  TRY(Usable());
  if (size < 0) return base::Fail("e2edecrypt: a negative size");
  bool fresh = TRY(tree_.CheckPutFile(path));
  if (fresh && tree_.Len() >= kVaultWriterEntries) return base::Fail(kErrVaultFull);
  TRY(RoomInIndex(path, size));
  std::shared_ptr<VaultContent> content;
  if (size > 0) {
    content = std::make_shared<VaultContent>();
    auto id = RandomBytes(rnd_, 16);
    if (!id) return base::Fail(base::Wrap(id.error(), "e2edecrypt: reading random bytes"));
    content->ID = std::move(*id);
    content->ChunkLog2 = kWriterChunkLog2;
    auto gcm = TRY(keys_->ContentAEAD(content->ID));
    const int64_t chunk = int64_t{1} << kWriterChunkLog2;
    const int64_t chunks = (size + chunk - 1) / chunk;
    if (static_cast<uint64_t>(chunks) > kMaxStreamChunks) {
      return base::Fail(base::Errorf("{}: too large for one vault file", path));
    }
    std::string buf(static_cast<size_t>(chunk) + 16, '\0');
    static const std::string kZeroPrefix(7, '\0');
    for (int64_t i = 0; i < chunks; i++) {
      if (ctx.Done()) return base::Fail(ctx.Err().error());
      size_t plen = static_cast<size_t>(std::min(size - i * chunk, chunk));
      auto st = base::ReadFull(src, buf.data(), plen);
      if (!st) {
        crypto::Cleanse(buf);
        return base::Fail(base::Wrap(st.error(), fmt::format("{}: reading its contents", path)));
      }
      TRY(gcm.SealInPlace(ChunkNonce(kZeroPrefix, static_cast<uint32_t>(i), i + 1 == chunks), buf.data(), plen,
                          buf.data() + plen));
      TRY(AppendBody(ctx, *content, std::string_view(buf.data(), plen + 16), true));
    }
    crypto::Cleanse(buf);
    char extra = 0;
    auto more = src.Read(&extra, 1);
    if (more && *more > 0) return base::Fail(base::Errorf("{}: its contents are longer than {} bytes", path, size));
  }
  return tree_.PutFile(path, mtime, size, std::move(content));
}

base::Status VaultWriter::AppendBody(const base::Context& ctx, VaultContent& content, std::string_view bytes,
                                     bool merge) {
  const size_t total = size_t{1} << packLog2_;
  while (!bytes.empty()) {
    if (!open_) {
      auto id = RandomBytes(rnd_, 16);
      if (!id) return base::Fail(base::Wrap(id.error(), "e2edecrypt: reading random bytes"));
      packID_ = std::move(*id);
      pack_.assign(total, '\0');
      std::string head(e2eformat::kVaultMagic);
      head.push_back(1);
      head.push_back(static_cast<char>(e2eformat::kPackKind));
      head.push_back(static_cast<char>(packLog2_));
      head.append(5, '\0');
      head += packID_;
      pack_.replace(0, head.size(), head);
      used_ = 0;
      open_ = true;
    }
    size_t at = e2eformat::kPackHeaderSize + used_;
    size_t n = std::min(bytes.size(), total - at);
    std::memcpy(pack_.data() + at, bytes.data(), n);
    if (merge && !content.Extents.empty() && content.Extents.back().Pack == packID_ &&
        content.Extents.back().Offset + content.Extents.back().Length == at) {
      content.Extents.back().Length += n;
    } else {
      content.Extents.push_back({packID_, at, n});
    }
    used_ += n;
    bytes.remove_prefix(n);
    if (at + n == total) TRY(ClosePack(ctx, false, &content));
  }
  return base::Ok();
}

base::Status VaultWriter::ClosePack(const base::Context& ctx, bool pad, VaultContent* writing) {
  const size_t total = size_t{1} << packLog2_;
  size_t end = e2eformat::kPackHeaderSize + used_;
  if (pad && end < total) {
    std::string tail = TRY(RandomBytes(rnd_, total - end));
    pack_.replace(end, tail.size(), tail);
  }
  for (int attempt = 1;; attempt++) {
    auto st = sink_(ctx, packID_, pack_);
    if (st) break;
    if (!base::Is(st.error(), kErrPackOutcomeUnknown) || attempt == 3) return st;
    // The pack may have landed under its id: never send it again under it.
    std::string fresh = TRY(crypto::RandomBytes(16));
    RenamePack(writing, packID_, fresh);
    packID_ = fresh;
    pack_.replace(16, 16, packID_);
  }
  written_.push_back(packID_);
  open_ = false;
  pack_.clear();
  used_ = 0;
  return base::Ok();
}

void VaultWriter::RenamePack(VaultContent* writing, const std::string& from, const std::string& to) {
  if (writing != nullptr) {
    for (auto& e : writing->Extents) {
      if (e.Pack == from) e.Pack = to;
    }
  }
  (void)tree_.Walk([&](VaultNode& n, int) -> base::Status {
    if (!n.Content || n.Content.get() == writing) return base::Ok();
    bool uses = std::any_of(n.Content->Extents.begin(), n.Content->Extents.end(),
                            [&](const VaultExtent& e) { return e.Pack == from; });
    if (!uses) return base::Ok();
    auto copy = std::make_shared<VaultContent>(*n.Content);
    for (auto& e : copy->Extents) {
      if (e.Pack == from) e.Pack = to;
    }
    n.Content = std::move(copy);
    return base::Ok();
  });
}

base::Status VaultWriter::Delete(std::string_view path) {
  TRY(Usable());
  TRY(tree_.Remove(path));
  return base::Ok();
}

base::Status VaultWriter::Move(std::string_view from, std::string_view to) {
  TRY(Usable());
  TRY(tree_.Move(from, to));
  return base::Ok();
}

base::Status VaultWriter::Repack(const base::Context& ctx, const std::vector<std::string>& packs,
                                 const VaultPackRead& read) {
  TRY(Usable());
  std::set<std::string_view> moving(packs.begin(), packs.end());
  std::vector<VaultNode*> files;
  (void)tree_.Walk([&](VaultNode& n, int) -> base::Status {
    if (n.Content && std::any_of(n.Content->Extents.begin(), n.Content->Extents.end(),
                                 [&](const VaultExtent& e) { return moving.count(e.Pack) > 0; })) {
      files.push_back(&n);
    }
    return base::Ok();
  });
  for (VaultNode* n : files) {
    auto fresh = std::make_shared<VaultContent>();
    fresh->ID = n->Content->ID;
    fresh->ChunkLog2 = n->Content->ChunkLog2;
    for (const auto& e : n->Content->Extents) {
      if (!moving.count(e.Pack)) {
        fresh->Extents.push_back(e);
        continue;
      }
      std::string bytes = TRY(read(ctx, e.Pack, static_cast<int64_t>(e.Offset), static_cast<int64_t>(e.Length)));
      if (bytes.size() != e.Length) {
        return base::Fail(Corrupt(e2eformat::VaultPackPath(e.Pack),
                                  base::Wrap(base::Error(kErrVaultDamaged), "the pack is shorter than its extents")));
      }
      TRY(AppendBody(ctx, *fresh, bytes, false));
    }
    n->Content = std::move(fresh);
  }
  return base::Ok();
}

base::Result<VaultCommit> VaultWriter::Commit(const base::Context& ctx) {
  TRY(Usable());
  done_ = true;
  if (open_) TRY(ClosePack(ctx, true, nullptr));
  std::vector<std::string> live = tree_.PackTable();
  auto isLive = [&](const std::string& p) { return std::binary_search(live.begin(), live.end(), p); };
  std::vector<VaultGrave> grave;
  for (const auto& g : baseGrave_) {
    if (!forget_.count(g.Pack) && !isLive(g.Pack)) grave.push_back(g);
  }
  for (const auto& p : basePacks_) {
    if (!isLive(p) && !forget_.count(p)) grave.push_back({p, gen_});
  }
  std::sort(grave.begin(), grave.end(), [](const VaultGrave& a, const VaultGrave& b) { return a.Pack < b.Pack; });
  auto body = TRY(EncodeVaultBody(tree_, grave));
  if (e2eformat::VaultIndexFileSize(body.Body.size()) > e2eformat::kMaxIndexFileWritten) {
    return base::Fail(kErrVaultIndexTooLarge);
  }
  std::string salt = TRY(RandomBytes(rnd_, 16));
  VaultCommit c;
  c.File = TRY(SealVaultIndex(*keys_, gen_, body.Body, salt));
  c.Index.Generation = gen_;
  c.Index.Tree = std::move(tree_);
  c.Index.Packs = std::move(body.Packs);
  c.Index.Grave = std::move(grave);
  c.Index.BodyLen = body.Body.size();
  c.Index.Size = c.File.size();
  c.Written = written_;
  return c;
}

namespace {

base::Status StoreNew(const std::filesystem::path& target, std::string_view bytes) {
  std::error_code ec;
  std::filesystem::create_directories(target.parent_path(), ec);
  if (ec) return base::Fail(base::Errorf("mkdir {}: {}", target.parent_path().string(), ec.message()));
  auto t = TRY(tempfile::Create(target.parent_path(), ".tmp-", "", 0600));
  tempfile::Remover rm(t.Path);
  TRY(t.File->Write(bytes));
  TRY(t.File->Sync());
  TRY(t.File->Close());
  if (::link(t.Path.c_str(), target.c_str()) != 0) {
    return base::Fail(base::ErrnoError("link", target.string(), errno));
  }
  return base::Ok();
}

}  // namespace

VaultPackSink DirVaultSink(std::filesystem::path root) {
  return [root = std::move(root)](const base::Context&, std::string_view id, std::string_view pack) {
    return StoreNew(root / e2eformat::VaultPackPath(id), pack);
  };
}

base::Status StoreDirVaultIndex(const std::filesystem::path& root, uint64_t generation, std::string_view file) {
  return StoreNew(root / e2eformat::VaultIndexPath(generation), file);
}

// --- plans ----------------------------------------------------------------------------

VaultGCPlan PlanVaultGC(const VaultIndex* index, const std::vector<VaultObject>& indexes,
                        const std::vector<VaultObject>& packs, const std::set<std::string>& spare, base::Time now,
                        int limit) {
  VaultGCPlan plan;
  if (index == nullptr || index->Generation == 0 || !index->ReadOnly.empty() || limit <= 0) return plan;
  const uint64_t L = index->Generation;
  std::map<uint64_t, base::Time> listed;
  for (const auto& o : indexes) listed[o.Generation] = o.ModTime;
  auto aged = [&](uint64_t g) {
    auto it = listed.find(g);
    if (it == listed.end()) return true;
    return it->second != base::Time{} && it->second < now - kVaultGCGrace;
  };
  auto planned = [&] { return static_cast<int>(plan.Indexes.size() + plan.Packs.size()); };
  for (const auto& o : indexes) {
    if (static_cast<int>(plan.Indexes.size()) >= limit) break;
    if (o.Generation + 3 <= L && aged(o.Generation + 1)) plan.Indexes.push_back(o.Generation);
  }
  std::set<std::string> listedPacks;
  for (const auto& p : packs) listedPacks.insert(p.Pack);
  for (const auto& g : index->Grave) {
    if (!(g.Died >= 2 && g.Died + 2 <= L && aged(g.Died))) continue;
    if (!listedPacks.count(g.Pack)) {
      plan.Forget.push_back(g.Pack);
    } else if (planned() < limit) {
      plan.Packs.push_back(g.Pack);
      plan.Forget.push_back(g.Pack);
    }
  }
  std::set<std::string_view> graves;
  for (const auto& g : index->Grave) graves.insert(g.Pack);
  for (const auto& p : packs) {
    if (planned() >= limit) break;
    if (!std::binary_search(index->Packs.begin(), index->Packs.end(), p.Pack) && !graves.count(p.Pack) &&
        !spare.count(p.Pack)) {
      plan.Packs.push_back(p.Pack);
    }
  }
  return plan;
}

std::vector<std::pair<std::string, uint64_t>> VaultLiveBytes(const VaultIndex& index) {
  std::map<std::string, uint64_t> live;
  for (const auto& p : index.Packs) live[p] = 0;
  (void)index.Tree.Walk([&](VaultNode& n, int) -> base::Status {
    if (n.Content) {
      for (const auto& e : n.Content->Extents) live[e.Pack] += e.Length;
    }
    return base::Ok();
  });
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const auto& p : index.Packs) out.emplace_back(p, live[p]);
  return out;
}

std::vector<std::string> PlanVaultRepack(const VaultIndex* index, int packLog2) {
  if (index == nullptr || !index->ReadOnly.empty() || index->Packs.size() < 2) return {};
  const uint64_t D = static_cast<uint64_t>(VaultPackDataArea(packLog2));
  std::vector<std::string> candidates;
  uint64_t S = 0, T = 0;
  for (const auto& [pack, live] : VaultLiveBytes(*index)) {
    T += live;
    if (live * 2 < D) {
      candidates.push_back(pack);
      S += live;
    }
  }
  const uint64_t P = index->Packs.size();
  if (candidates.size() >= 2 && (S + D - 1) / D < candidates.size() && 2 * (P * D - T) > P * D) return candidates;
  return {};
}

}  // namespace tavmo::e2ecrypt
