#include "content/e2ecrypt/vaultread.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/errors.h"
#include "kit/e2eformat/vault.h"
#include "lib/crypto/aead.h"

namespace tavmo::e2ecrypt {
namespace {

namespace fs = std::filesystem;

base::Error Damage(std::string_view path, std::string_view reason) {
  return Corrupt(path, base::Wrap(base::Error(kErrVaultDamaged), reason));
}

}  // namespace

// --- the folder source ------------------------------------------------------------

base::Result<std::vector<VaultObject>> DirVaultSource::List(std::string_view folder, int kind) {
  std::vector<VaultObject> out;
  std::error_code ec;
  fs::path dir = root_ / std::string(folder);
  fs::directory_iterator it(dir, ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return base::Fail(base::Errorf("read {}: {}", folder, ec.message()));
  for (const auto& entry : it) {
    std::error_code e2;
    if (entry.is_directory(e2)) continue;
    std::string name = entry.path().filename().string();
    auto p = e2eformat::ParseVaultPath(std::string(folder) + "/" + name);
    if (static_cast<int>(p.Kind) != kind) continue;
    VaultObject o;
    o.Generation = p.Generation;
    o.Pack = p.ID;
    o.Size = static_cast<int64_t>(entry.file_size(e2));
    if (e2) return base::Fail(base::Errorf("stat {}/{}: {}", folder, name, e2.message()));
    auto mt = entry.last_write_time(e2);
    if (!e2) o.ModTime = std::chrono::time_point_cast<base::Duration>(std::chrono::file_clock::to_sys(mt));
    out.push_back(std::move(o));
  }
  return out;
}

base::Result<std::vector<VaultObject>> DirVaultSource::ListIndexes(const base::Context&) {
  return List("v/idx", static_cast<int>(e2eformat::VaultPathKind::Index));
}

base::Result<std::vector<VaultObject>> DirVaultSource::ListPacks(const base::Context&) {
  std::vector<VaultObject> out;
  std::error_code ec;
  fs::directory_iterator it(root_ / "v/p", ec);
  if (ec == std::errc::no_such_file_or_directory) return out;
  if (ec) return base::Fail(base::Errorf("read v/p: {}", ec.message()));
  for (const auto& entry : it) {
    std::error_code e2;
    if (!entry.is_directory(e2)) continue;
    auto some = TRY(List("v/p/" + entry.path().filename().string(), static_cast<int>(e2eformat::VaultPathKind::Pack)));
    out.insert(out.end(), std::make_move_iterator(some.begin()), std::make_move_iterator(some.end()));
  }
  return out;
}

base::Result<std::string> DirVaultSource::ReadIndex(const base::Context&, uint64_t generation) {
  std::string path = e2eformat::VaultIndexPath(generation);
  std::error_code ec;
  if (!fs::exists(root_ / path, ec) && !ec) return base::Fail(base::Wrap(base::Error(kErrNotInVault), path));
  auto f = base::File::Open(root_ / path);
  if (!f) return base::Fail(f.error());
  int64_t size = TRY((*f)->Size());
  if (size > static_cast<int64_t>(e2eformat::kMaxIndexFileRead)) {
    return base::Fail(Damage(path, fmt::format("{} bytes, more than an index file may hold", size)));
  }
  std::string out(static_cast<size_t>(size), '\0');
  TRY(base::ReadFull(**f, out.data(), out.size()));
  return out;
}

base::Status DirVaultSource::CheckPack(std::string_view pack) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = checked_.find(std::string(pack)); it != checked_.end()) {
    if (it->second) return base::Fail(*it->second);
    return base::Ok();
  }
  std::string path = e2eformat::VaultPackPath(pack);
  auto f = TRY(base::File::Open(root_ / path));
  int64_t size = TRY(f->Size());
  int64_t want = int64_t{1} << packLog2_;
  std::optional<base::Error> outcome;
  if (size != want) {
    outcome = Damage(path, fmt::format("{} bytes, a pack of this vault is {}", size, want));
  } else {
    char head[e2eformat::kPackHeaderSize];
    TRY(base::ReadFull(*f, head, sizeof head));
    auto st = CheckPackHeaderOrDamaged(std::string_view(head, sizeof head), packLog2_, pack);
    if (!st) outcome = st.error();
  }
  checked_[std::string(pack)] = outcome;
  if (outcome) return base::Fail(*outcome);
  return base::Ok();
}

base::Result<std::string> DirVaultSource::ReadPack(const base::Context&, std::string_view pack, int64_t offset,
                                                   int64_t length) {
  std::string path = e2eformat::VaultPackPath(pack);
  std::error_code ec;
  if (!fs::exists(root_ / path, ec) && !ec) return base::Fail(base::Wrap(base::Error(kErrNotInVault), path));
  TRY(CheckPack(pack));
  if (offset < 0 || length < 0 || offset + length > (int64_t{1} << packLog2_)) {
    return base::Fail(Damage(path, "a read past the end of the pack"));
  }
  auto f = TRY(base::File::Open(root_ / path));
  std::string out(static_cast<size_t>(length), '\0');
  size_t got = 0;
  while (got < out.size()) {
    size_t k = TRY(f->ReadAt(out.data() + got, out.size() - got, offset + static_cast<int64_t>(got)));
    if (k == 0) return base::Fail(base::kErrUnexpectedEOF);
    got += k;
  }
  return out;
}

// --- loading --------------------------------------------------------------------

std::string VaultState::ReadOnly() const {
  if (DamagedLatest) {
    return fmt::format("the newest state of this vault (generation {}) is damaged; you are looking at generation {}",
                       Latest, Index.Generation);
  }
  if (RolledBack) return "the server offers an older state of this vault than it did before";
  if (Index.Generation == Latest) return Index.ReadOnly;
  return fmt::format("generation {} is an older state of this vault", Index.Generation);
}

base::Status VaultState::Writable() const {
  std::string why = ReadOnly();
  if (why.empty()) return base::Ok();
  return base::Fail(base::Error(fmt::format("{}: {}", kErrVaultReadOnly.message(), why)).WithSentinel(kErrVaultReadOnly));
}

base::Result<VaultState> LoadVault(const base::Context& ctx, VaultSource& src, const VaultKeys& keys, int packLog2,
                                   uint64_t want, uint64_t seen, const VaultSleep& sleep) {
  std::optional<std::vector<VaultObject>> listed;
  uint64_t latest = 0;
  if (auto* l = dynamic_cast<VaultLatestSource*>(&src)) {
    latest = TRY(l->LatestGeneration(ctx));
  } else {
    listed = TRY(src.ListIndexes(ctx));
    for (const auto& o : *listed) latest = std::max(latest, o.Generation);
  }
  auto open = [&](uint64_t g, bool missingIsDamage) -> base::Result<VaultIndex> {
    auto bytes = src.ReadIndex(ctx, g);
    if (!bytes) {
      if (missingIsDamage && base::Is(bytes.error(), kErrNotInVault)) {
        return base::Fail(Damage(e2eformat::VaultIndexPath(g), "it is not there"));
      }
      return base::Fail(bytes.error());
    }
    return OpenVaultIndex(keys, packLog2, g, *bytes);
  };
  VaultState st;
  if (want != 0) {
    if (latest != 0 && latest < want) {
      return base::Fail(base::Errorf("this vault has no generation {} (the latest is {})", want, latest));
    }
    auto bytes = src.ReadIndex(ctx, want);
    if (!bytes) {
      if (base::Is(bytes.error(), kErrNotInVault)) {
        return base::Fail(base::Errorf("generation {} of this vault is not kept any more", want));
      }
      return base::Fail(bytes.error());
    }
    st.Index = TRY(OpenVaultIndex(keys, packLog2, want, *bytes));
    st.Latest = std::max(latest, want);
    return st;
  }
  if (latest != 0) {
    auto idx = open(latest, true);
    if (!idx && base::Is(idx.error(), kErrVaultDamaged)) {
      VaultSleep wait = sleep ? sleep : VaultSleep(base::Sleep);
      TRY(wait(ctx, std::chrono::seconds(2)));
      idx = open(latest, true);
    }
    if (!idx && !base::Is(idx.error(), kErrVaultDamaged)) return base::Fail(idx.error());
    if (idx) {
      st.Index = std::move(*idx);
    } else {
      if (!listed) listed = TRY(src.ListIndexes(ctx));
      std::vector<uint64_t> older;
      for (const auto& o : *listed) {
        if (o.Generation < latest) older.push_back(o.Generation);
      }
      std::sort(older.begin(), older.end());
      bool found = false;
      for (auto it = older.rbegin(); it != older.rend() && !found; ++it) {
        auto prev = open(*it, false);
        if (prev) {
          st.Index = std::move(*prev);
          st.DamagedLatest = true;
          found = true;
        } else if (!base::Is(prev.error(), kErrVaultDamaged)) {
          return base::Fail(prev.error());
        }
      }
      if (!found) return base::Fail(idx.error());
    }
    st.RolledBack = latest < seen;
    st.Latest = latest;
    return st;
  }
  auto packs = TRY(src.ListPacks(ctx));
  if (!packs.empty()) return base::Fail(Damage("v/idx", "the vault holds packs but no index"));
  st.Index = EmptyVaultIndex();
  return st;
}

// --- reading files -------------------------------------------------------------------

base::Result<std::string> VaultReader::ReadBody(const base::Context& ctx, const VaultContent& c, uint64_t from,
                                                uint64_t to) const {
  std::string out;
  out.reserve(to - from);
  uint64_t start = 0;
  for (const auto& e : c.Extents) {
    uint64_t end = start + e.Length;
    if (end > from && start < to) {
      uint64_t a = std::max(from, start), b = std::min(to, end);
      auto part = TRY(src_.ReadPack(ctx, e.Pack, static_cast<int64_t>(e.Offset + (a - start)), static_cast<int64_t>(b - a)));
      if (part.size() != b - a) {
        return base::Fail(Damage(e2eformat::VaultPackPath(e.Pack), "the pack is shorter than its extents"));
      }
      out += part;
    }
    start = end;
    if (start >= to) break;
  }
  if (out.size() != to - from) return base::Fail("e2edecrypt: the extents end before the body does");
  return out;
}

base::Result<std::string> VaultReader::DecryptChunks(const VaultNode& file, std::string_view stored,
                                                     int64_t first) const {
  const VaultContent& c = *file.Content;
  auto gcm = TRY(keys_.ContentAEAD(c.ID));
  const int64_t chunk = int64_t{1} << c.ChunkLog2;
  const int64_t chunks = (file.Size + chunk - 1) / chunk;
  std::string out;
  static const std::string kZeroPrefix(7, '\0');
  for (int64_t i = first; !stored.empty(); i++) {
    size_t want = static_cast<size_t>(std::min(file.Size - chunk * i, chunk) + 16);
    std::string_view piece = stored.substr(0, std::min(stored.size(), static_cast<size_t>(chunk + 16)));
    if (i >= chunks || piece.size() != want) {
      return base::Fail(Corrupt(file.Path(), base::Wrap(base::Error(kErrDamaged), fmt::format("chunk {} has the wrong length", i))));
    }
    auto plain = gcm.OpenWithNonce(ChunkNonce(kZeroPrefix, static_cast<uint32_t>(i), i == chunks - 1), piece);
    if (!plain) {
      return base::Fail(Corrupt(file.Path(), base::Wrap(base::Error(kErrDamaged),
                                                        fmt::format("chunk {} failed authentication (damaged, or from "
                                                                    "another vault)", i))));
    }
    out += *plain;
    stored.remove_prefix(piece.size());
  }
  return out;
}

base::Result<std::string> VaultReader::ReadChunk(const base::Context& ctx, const VaultNode& file, int64_t i) const {
  if (file.Dir || !file.Content) return base::Fail(base::Errorf("e2edecrypt: {} has no stored content", file.Path()));
  const int64_t chunk = int64_t{1} << file.Content->ChunkLog2;
  const int64_t chunks = (file.Size + chunk - 1) / chunk;
  if (i < 0 || i >= chunks) return base::Fail(kErrVaultEndOfData);
  uint64_t body = file.Content->BodyLen();
  uint64_t from = static_cast<uint64_t>(i * (chunk + 16));
  uint64_t to = std::min<uint64_t>(body, static_cast<uint64_t>((i + 1) * (chunk + 16)));
  std::string stored = TRY(ReadBody(ctx, *file.Content, from, to));
  return DecryptChunks(file, stored, i);
}

base::Result<std::string> VaultReader::ReadRange(const base::Context& ctx, const VaultNode& file, int64_t from,
                                                 int64_t to) const {
  int64_t end = std::min(to, file.Size);
  if (from < 0 || from > end) return base::Fail(base::Errorf("e2edecrypt: a bad range [{}, {})", from, end));
  if (from == end) return std::string();
  if (file.Dir || !file.Content) return base::Fail(base::Errorf("e2edecrypt: {} has no stored content", file.Path()));
  const int64_t chunk = int64_t{1} << file.Content->ChunkLog2;
  int64_t f = from / chunk, l = (end - 1) / chunk;
  uint64_t body = file.Content->BodyLen();
  std::string stored = TRY(ReadBody(ctx, *file.Content, static_cast<uint64_t>(f * (chunk + 16)),
                                    std::min<uint64_t>(body, static_cast<uint64_t>((l + 1) * (chunk + 16)))));
  std::string plain = TRY(DecryptChunks(file, stored, f));
  return plain.substr(static_cast<size_t>(from - f * chunk), static_cast<size_t>(end - from));
}

base::Result<int64_t> VaultReader::WriteTo(const base::Context& ctx, const VaultNode& file, base::Writer& dst) const {
  if (file.Size == 0) return int64_t{0};
  if (file.Dir || !file.Content) return base::Fail(base::Errorf("e2edecrypt: {} has no stored content", file.Path()));
  const int64_t chunk = int64_t{1} << file.Content->ChunkLog2;
  const int64_t chunks = (file.Size + chunk - 1) / chunk;
  int64_t written = 0;
  for (int64_t i = 0; i < chunks; i++) {
    if (ctx.Done()) return base::Fail(ctx.Err().error());
    std::string plain = TRY(ReadChunk(ctx, file, i));
    TRY(dst.Write(plain));
    written += static_cast<int64_t>(plain.size());
  }
  return written;
}

}  // namespace tavmo::e2ecrypt
