#include "backends/staging/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/defer.h"
#include "base/io.h"
#include "base/log.h"
#include "base/strings.h"
#include "kit/diskfree/diskfree.h"
#include "kit/keylock/keylock.h"
#include "lib/crypto/hash.h"
#include "kit/tempfile/tempfile.h"

namespace tavmo::staging {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kManifestName = "manifest.json";
// Uploads of fixed-size parts (manifest version 2) keep every part at its
// offset in this one file, so that a complete upload is one file already.
constexpr std::string_view kDataName = "data";
constexpr int kVersionParts = 1;
constexpr int kVersionData = 2;
constexpr int64_t kWritebackStep = 1 << 20;

std::string partName(int n) { return fmt::format("{:06d}.part", n); }

bool idChar(char c, bool first) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return !first && (c == '_' || c == '-');
}

std::map<int, int64_t> sizesByNumber(const std::vector<Part>& parts) {
  std::map<int, int64_t> m;
  for (const auto& p : parts) m[p.N] = p.Size;
  return m;
}

base::Status mkdirs(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  ::chmod(dir.c_str(), 0755);
  return base::Ok();
}

base::Result<base::Time> modTime(const fs::path& p) {
  struct stat sb {};
  if (::stat(p.c_str(), &sb) != 0) {
    int err = errno;
    base::Error e = base::ErrnoError("stat", p.string(), err);
    if (err == ENOENT) e = e.WithSentinel(ErrUploadNotFound);
    return base::Fail(e);
  }
  return base::Time(std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec));
}

// Copies body into f and the digest, reading at most limit bytes.
base::Result<int64_t> copyHashed(base::Reader& body, base::File& f, crypto::Hasher& md5, int64_t limit) {
  std::string buf(base::kCopyBufferSize, '\0');
  int64_t total = 0;
  while (total < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit - total));
    size_t n = TRY(body.Read(buf.data(), want));
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    TRY(f.Write(chunk));
    TRY(md5.Write(chunk));
    total += static_cast<int64_t>(n);
  }
  return total;
}

}  // namespace

bool ValidID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    if (!idChar(id[i], i == 0)) return false;
  }
  return true;
}

// ---- manifest ----

int64_t Manifest::PartCount() const {
  if (Variable) return static_cast<int64_t>(Parts.size());
  if (ChunkSize <= 0) return 0;
  return (TotalSize + ChunkSize - 1) / ChunkSize;
}

int64_t Manifest::ExpectedPartSize(int64_t n) const {
  if (Variable || n < 1 || ChunkSize <= 0 || n > PartCount()) return 0;
  return std::min(ChunkSize, TotalSize - ChunkSize * (n - 1));
}

std::optional<staging::Part> Manifest::Part(int n) const {
  for (const auto& p : Parts) {
    if (p.N == n) return p;
  }
  return std::nullopt;
}

int64_t Manifest::Offset() const {
  auto sizes = sizesByNumber(Parts);
  int64_t off = 0;
  for (int n = 1;; ++n) {
    auto it = sizes.find(n);
    if (it == sizes.end()) return off;
    off += it->second;
  }
}

int64_t Manifest::Received() const {
  int64_t sum = 0;
  for (const auto& p : Parts) sum += p.Size;
  return sum;
}

bool Manifest::Complete() const {
  if (Variable) return !Parts.empty() && Offset() == Received();
  return TotalSize >= 0 && Offset() == TotalSize && static_cast<int64_t>(Parts.size()) == PartCount();
}

std::string Manifest::CompositeETag() const {
  if (Parts.empty()) return "";
  std::vector<staging::Part> sorted = Parts;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.N < b.N; });
  crypto::Hasher h = crypto::Hasher::Md5();
  for (const auto& p : sorted) {
    auto raw = base::HexDecode(p.MD5);
    if (!raw || raw->size() != crypto::kMd5Size) return "";
    (void)h.Write(*raw);
  }
  return fmt::format("{}-{}", base::HexEncode(h.Sum()), sorted.size());
}

std::string EncodeManifest(const Manifest& m) {
  nlohmann::ordered_json j;
  j["version"] = m.Version;
  j["id"] = m.ID;
  j["total_size"] = m.TotalSize;
  j["chunk_size"] = m.ChunkSize;
  if (!m.Hash.empty()) j["hash"] = m.Hash;
  if (m.Variable) j["variable"] = true;
  j["parts"] = nlohmann::ordered_json::array();
  for (const auto& p : m.Parts) j["parts"].push_back({{"n", p.N}, {"size", p.Size}, {"md5", p.MD5}});
  j["created_at"] = base::FormatRFC3339Nano(m.CreatedAt);
  j["updated_at"] = base::FormatRFC3339Nano(m.UpdatedAt);
  return j.dump(2);
}

base::Result<Manifest> DecodeManifest(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Fail(base::Error("manifest is not an object"));
    Manifest m;
    m.Version = j.value("version", 0);
    m.ID = j.value("id", std::string());
    m.TotalSize = j.value("total_size", int64_t{0});
    m.ChunkSize = j.value("chunk_size", int64_t{0});
    m.Hash = j.value("hash", std::string());
    m.Variable = j.value("variable", false);
    if (auto it = j.find("parts"); it != j.end() && it->is_array()) {
      for (const auto& p : *it) {
        m.Parts.push_back({p.value("n", 0), p.value("size", int64_t{0}), p.value("md5", std::string())});
      }
    }
    for (auto [key, field] : {std::pair{"created_at", &m.CreatedAt}, std::pair{"updated_at", &m.UpdatedAt}}) {
      if (auto it = j.find(key); it != j.end() && it->is_string()) {
        *field = TRY(base::ParseRFC3339(it->get<std::string>()));
      }
    }
    return m;
  } catch (const std::exception& e) {
    return base::Fail(base::Error(e.what()));
  }
}

// ---- area ----

Area::Area(fs::path root) : root_(std::move(root)) {
  FreeBytes = [](const std::string& path) { return diskfree::Free(path); };
}

base::Status Area::valid(std::string_view id) const {
  if (!Enabled() || !ValidID(id)) return base::Fail(ErrInvalidUploadID);
  return base::Ok();
}

fs::path Area::Dir(std::string_view id) const {
  if (!valid(id)) return {};
  return root_ / std::string(id);
}

std::shared_ptr<std::mutex> Area::lockFor(const std::string& id) {
  std::lock_guard lk(mu_);
  auto& m = locks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

void Area::dropLock(const std::string& id) {
  std::lock_guard lk(mu_);
  locks_.erase(id);
}

base::Status Area::checkFree(int64_t size) {
  if (!Enabled() || size <= 0 || !FreeBytes) return base::Ok();
  if (auto st = mkdirs(root_); !st) return base::Fail(base::Wrap(st.error(), "staging: mkdir root"));
  auto free = FreeBytes(root_.string());
  if (!free) return base::Ok();
  uint64_t held = 0;
  for (const auto& [id, r] : reserved_) held += static_cast<uint64_t>(std::max<int64_t>(0, r.total - r.received));
  uint64_t have = *free > held ? *free - held : 0;
  auto need = static_cast<uint64_t>(static_cast<double>(size) * 1.2);
  if (have < need) {
    // The figures of the server's disk are for its operator: the error
    // travels to callers (answers, protocol status texts), they do not.
    base::DefaultLogger().Warn("staging: not enough free disk space for an upload",
                               {{"size", size},
                                {"need", static_cast<int64_t>(need)},
                                {"free", static_cast<int64_t>(std::min<uint64_t>(*free, INT64_MAX))},
                                {"held", static_cast<int64_t>(held)}});
    return base::Fail(base::Error(fmt::format("{} for a {} byte upload", ErrNotEnoughSpace.message(), size))
                          .WithSentinel(ErrNotEnoughSpace));
  }
  return base::Ok();
}

void Area::loadReservations() {
  if (resLoaded_) return;
  resLoaded_ = true;
  auto ids = List();
  if (!ids) return;
  for (const auto& id : *ids) {
    auto m = Manifest(id);
    if (m && !m->Variable && m->TotalSize > m->Received()) reserved_[id] = {m->TotalSize, m->Received()};
  }
}

void Area::noteReceived(const std::string& id, int64_t received) {
  std::lock_guard lk(resMu_);
  if (auto it = reserved_.find(id); it != reserved_.end()) it->second.received = received;
}

base::Status Area::EnsureFree(int64_t size) {
  std::lock_guard lk(resMu_);
  loadReservations();
  return checkFree(size);
}

base::Status Area::Reserve(std::string_view id, int64_t size) {
  TRY(valid(id));
  std::lock_guard lk(resMu_);
  loadReservations();
  if (auto it = reserved_.find(id); it != reserved_.end()) reserved_.erase(it);
  TRY(checkFree(size));
  if (size > 0) reserved_[std::string(id)] = {size, 0};
  return base::Ok();
}

void Area::Release(std::string_view id) {
  std::lock_guard lk(resMu_);
  if (auto it = reserved_.find(id); it != reserved_.end()) reserved_.erase(it);
}

int64_t Area::Reserved() {
  std::lock_guard lk(resMu_);
  loadReservations();
  int64_t held = 0;
  for (const auto& [id, r] : reserved_) held += std::max<int64_t>(0, r.total - r.received);
  return held;
}

base::Status Area::writeManifest(staging::Manifest& m) const {
  m.UpdatedAt = base::Now();
  std::stable_sort(m.Parts.begin(), m.Parts.end(), [](const auto& a, const auto& b) { return a.N < b.N; });
  std::string text = EncodeManifest(m);
  fs::path dir = root_ / m.ID;
  auto tmp = tempfile::Create(dir, ".manifest-", ".tmp");
  if (!tmp) return base::Fail(base::Wrap(tmp.error(), "staging: manifest temp"));
  tempfile::Remover cleanup(tmp->Path);
  if (auto st = tmp->File->Write(text); !st) return base::Fail(base::Wrap(st.error(), "staging: write manifest"));
  if (auto st = tmp->File->Sync(); !st) return base::Fail(base::Wrap(st.error(), "staging: sync manifest"));
  if (auto st = tmp->File->Close(); !st) return base::Fail(base::Wrap(st.error(), "staging: close manifest"));
  std::error_code ec;
  fs::rename(tmp->Path, dir / kManifestName, ec);
  if (ec) return base::Fail(base::ErrnoError("rename", (dir / kManifestName).string(), ec.value()));
  cleanup.Keep();
  return base::Ok();
}

base::Result<staging::Manifest> Area::create(staging::Manifest m) {
  m.Version = m.Variable ? kVersionParts : kVersionData;
  m.CreatedAt = base::Now();
  fs::path dir = root_ / m.ID;
  if (auto st = mkdirs(dir); !st) return base::Fail(base::Wrap(st.error(), "staging: mkdir"));
  std::lock_guard lk(*lockFor(m.ID));
  auto undo = [&](base::Error err) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    return base::Fail(std::move(err));
  };
  if (m.Version == kVersionData) {
    // A sparse file of the whole size: its blocks come as parts arrive.
    auto data = base::File::Open(dir / kDataName, base::File::kWrite | base::File::kCreate | base::File::kExclusive,
                                 0666);
    if (!data) return undo(base::Wrap(data.error(), "staging: create data file"));
    if (::ftruncate((*data)->fd(), m.TotalSize) != 0) {
      return undo(base::ErrnoError("truncate", (dir / kDataName).string(), errno));
    }
    if (auto st = (*data)->Close(); !st) return undo(base::Wrap(st.error(), "staging: create data file"));
  }
  if (auto st = writeManifest(m); !st) return undo(st.error());
  return m;
}

base::Result<staging::Manifest> Area::Create(std::string_view id, int64_t total_size, int64_t chunk_size,
                                             std::string_view hash) {
  if (!Enabled()) return base::Fail(base::Error("staging: no staging directory configured"));
  TRY(valid(id));
  if (total_size < 0 || chunk_size < 1) {
    return base::Fail(base::Errorf("staging: bad size/chunk ({}/{})", total_size, chunk_size));
  }
  int64_t parts = (total_size + chunk_size - 1) / chunk_size;
  if (parts > kMaxParts) {
    return base::Fail(base::Error(fmt::format("{}: {} parts at chunk {} (max {})", ErrTooManyParts.message(), parts,
                                              chunk_size, kMaxParts))
                          .WithSentinel(ErrTooManyParts));
  }
  staging::Manifest m;
  m.ID = std::string(id);
  m.TotalSize = total_size;
  m.ChunkSize = chunk_size;
  m.Hash = std::string(hash);
  return create(std::move(m));
}

base::Result<staging::Manifest> Area::CreateVariable(std::string_view id) {
  if (!Enabled()) return base::Fail(base::Error("staging: no staging directory configured"));
  TRY(valid(id));
  staging::Manifest m;
  m.ID = std::string(id);
  m.Variable = true;
  return create(std::move(m));
}

base::Result<Area::received> Area::receive(std::string_view id, int n, base::Reader& body, int64_t limit) {
  fs::path dir = root_ / std::string(id);
  auto tmp = tempfile::Create(dir, fmt::format(".part-{:06d}-", n), ".tmp");
  if (!tmp) return base::Fail(base::Wrap(tmp.error(), "staging: part temp"));
  received got{std::move(tmp->File), tmp->Path, 0, ""};
  crypto::Hasher md5 = crypto::Hasher::Md5();
  auto copied = copyHashed(body, *got.file, md5, limit);
  if (!copied) {
    (void)got.file->Close();
    std::error_code ec;
    fs::remove(got.temp, ec);
    return base::Fail(base::Wrap(copied.error(), "staging: write part"));
  }
  got.size = *copied;
  got.md5 = base::HexEncode(md5.Sum());
  return got;
}

base::Result<staging::Manifest> Area::place(std::string_view id, int n, const received& got, bool variable) {
  std::string key(id);
  std::lock_guard lk(*lockFor(key));
  auto m = TRY(Manifest(id));
  fs::path dir = root_ / key;
  std::error_code ec;
  fs::rename(got.temp, dir / partName(n), ec);
  if (ec) return base::Fail(base::Wrap(base::ErrnoError("rename", got.temp.string(), ec.value()), "staging: place part"));
  bool replaced = false;
  for (auto& p : m.Parts) {
    if (p.N == n) {
      p.Size = got.size;
      p.MD5 = got.md5;
      replaced = true;
    }
  }
  if (!replaced) m.Parts.push_back({n, got.size, got.md5});
  if (variable) m.TotalSize = m.Received();
  TRY(writeManifest(m));
  if (!variable) noteReceived(key, m.Received());
  return m;
}

namespace {

base::Error shortPart(int n, int64_t size, int64_t got) {
  return base::Error(fmt::format("{}: part {} expected {} bytes, received {}", ErrShortPartBody.message(), n, size,
                                 got))
      .WithSentinel(ErrShortPartBody);
}

// Syncs and closes a received part's file; the caller removes it on error.
base::Status finishPart(base::File& f) {
  if (auto st = f.Sync(); !st) return base::Fail(base::Wrap(st.error(), "staging: sync part"));
  if (auto st = f.Close(); !st) return base::Fail(base::Wrap(st.error(), "staging: close part"));
  return base::Ok();
}

}  // namespace

base::Result<staging::Manifest> Area::WritePart(std::string_view id, int n, base::Reader& body, int64_t size) {
  TRY(valid(id));
  auto m = TRY(Manifest(id));
  int64_t count = m.PartCount();
  if (n < 1 || n > count) {
    return base::Fail(base::Error(fmt::format("{}: part {} outside 1..{}", ErrInvalidPart.message(), n, count))
                          .WithSentinel(ErrInvalidPart));
  }
  int64_t expected = m.ExpectedPartSize(n);
  if (size != expected) {
    return base::Fail(base::Error(fmt::format("{}: part {} must be {} bytes, got {}", ErrInvalidPart.message(), n,
                                              expected, size))
                          .WithSentinel(ErrInvalidPart));
  }
  if (m.Version >= kVersionData) return writeRegion(id, n, body, (n - 1) * m.ChunkSize, size);
  auto got = TRY(receive(id, n, body, size + 1));
  tempfile::Remover cleanup(got.temp);
  if (got.size != size) {
    (void)got.file->Close();
    return base::Fail(shortPart(n, size, got.size));
  }
  TRY(finishPart(*got.file));
  auto out = TRY(place(id, n, got, false));
  cleanup.Keep();
  return out;
}

base::Result<staging::Manifest> Area::writeRegion(std::string_view id, int n, base::Reader& body, int64_t offset,
                                                  int64_t size) {
  const std::string key(id);
  // One writer per part; parts of one upload are written side by side.
  keylock::Release one = partLocks_.Lock(fmt::format("{}/{}", key, n));
  base::Defer unlockPart{[&] { one(); }};
  // A part written again is first forgotten: a write that fails half way
  // leaves it missing, never recorded with bytes it no longer has.
  {
    std::lock_guard lk(*lockFor(key));
    auto m = TRY(Manifest(id));
    auto it = std::find_if(m.Parts.begin(), m.Parts.end(), [&](const auto& p) { return p.N == n; });
    if (it != m.Parts.end()) {
      m.Parts.erase(it);
      TRY(writeManifest(m));
      noteReceived(key, m.Received());
    }
  }
  const fs::path path = root_ / key / kDataName;
  auto file = base::File::Open(path, base::File::kWrite);
  if (!file) return base::Fail(base::Wrap(file.error(), "staging: open data file"));
  crypto::Hasher md5 = crypto::Hasher::Md5();
  std::string buf(base::kCopyBufferSize, '\0');
  int64_t got = 0, started = 0;
  for (;;) {
    // One byte past the part tells a body that runs on; it is never written.
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size + 1 - got));
    if (want == 0) break;
    auto k = body.Read(buf.data(), want);
    if (!k) return base::Fail(base::Wrap(k.error(), "staging: write part"));
    if (*k == 0) break;
    size_t keep = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(*k), size - got));
    if (auto wrote = (*file)->WriteAt(std::string_view(buf.data(), keep), offset + got); !wrote) {
      return base::Fail(base::Wrap(wrote.error(), "staging: write part"));
    }
    TRY(md5.Write(std::string_view(buf.data(), keep)));
    got += static_cast<int64_t>(*k);
    // Writeback starts as the part arrives, so the sync at its end waits
    // for little more than the last stretch.
    if (got - started >= kWritebackStep || got >= size) {
      int64_t upto = std::min(got, size);
      (void)::sync_file_range((*file)->fd(), offset + started, upto - started, SYNC_FILE_RANGE_WRITE);
      started = upto;
    }
  }
  if (got != size) return base::Fail(shortPart(n, size, got));
  if (::fdatasync((*file)->fd()) != 0) {
    return base::Fail(base::Wrap(base::ErrnoError("sync", path.string(), errno), "staging: sync part"));
  }
  TRY((*file)->Close());
  std::lock_guard lk(*lockFor(key));
  auto m = TRY(Manifest(id));
  m.Parts.erase(std::remove_if(m.Parts.begin(), m.Parts.end(), [&](const auto& p) { return p.N == n; }),
                m.Parts.end());
  m.Parts.push_back({n, size, base::HexEncode(md5.Sum())});
  TRY(writeManifest(m));
  noteReceived(key, m.Received());
  return m;
}

std::optional<fs::path> Area::DataFile(std::string_view id) const {
  auto m = Manifest(id);
  if (!m || m->Version < kVersionData || !m->Complete()) return std::nullopt;
  return root_ / std::string(id) / kDataName;
}

base::Result<staging::Manifest> Area::WriteVariablePart(std::string_view id, int n, base::Reader& body,
                                                        int64_t max) {
  TRY(valid(id));
  auto m = TRY(Manifest(id));
  if (!m.Variable) {
    return base::Fail(base::Error(fmt::format("{}: upload {} is not a variable-part upload",
                                              ErrInvalidPart.message(), id))
                          .WithSentinel(ErrInvalidPart));
  }
  if (n < 1 || n > kMaxParts) {
    return base::Fail(base::Error(fmt::format("{}: part {} outside 1..{}", ErrInvalidPart.message(), n, kMaxParts))
                          .WithSentinel(ErrInvalidPart));
  }
  auto got = TRY(receive(id, n, body, max + 1));
  tempfile::Remover cleanup(got.temp);
  if (got.size > max) {
    (void)got.file->Close();
    return base::Fail(base::Error(fmt::format("{}: part {} exceeds {} bytes", ErrInvalidPart.message(), n, max))
                          .WithSentinel(ErrInvalidPart));
  }
  TRY(finishPart(*got.file));
  auto out = TRY(place(id, n, got, true));
  cleanup.Keep();
  return out;
}

base::Result<staging::Manifest> Area::Manifest(std::string_view id) const {
  TRY(valid(id));
  fs::path p = root_ / std::string(id) / kManifestName;
  auto text = base::ReadFile(p);
  if (!text) {
    if (!fs::exists(p)) return base::Fail(ErrUploadNotFound);
    return base::Fail(base::Wrap(text.error(), "staging: read manifest"));
  }
  auto m = DecodeManifest(*text);
  if (!m) return base::Fail(base::Wrap(m.error(), "staging: parse manifest"));
  return m;
}

base::Result<std::unique_ptr<Reader>> Area::Open(std::string_view id) const {
  auto m = TRY(Manifest(id));
  if (!m.Complete()) {
    return base::Fail(base::Error(fmt::format("{}: {} of {} bytes staged", ErrUploadIncomplete.message(), m.Offset(),
                                              m.TotalSize))
                          .WithSentinel(ErrUploadIncomplete));
  }
  auto r = std::unique_ptr<Reader>(new Reader());
  fs::path dir = root_ / std::string(id);
  if (m.Version >= kVersionData) {
    if (m.TotalSize > 0) r->segs_.push_back({dir / kDataName, 0, m.TotalSize});
    r->total_ = m.TotalSize;
    return r;
  }
  std::vector<staging::Part> parts = m.Parts;
  std::stable_sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.N < b.N; });
  for (const auto& p : parts) {
    r->segs_.push_back({dir / partName(p.N), r->total_, p.Size});
    r->total_ += p.Size;
  }
  return r;
}

base::Result<std::unique_ptr<Reader>> Area::OpenParts(std::string_view id, const std::vector<int>& numbers) const {
  auto m = TRY(Manifest(id));
  // Parts of fixed size share one data file; only variable parts stand apart.
  if (!m.Variable) return base::Fail(base::Errorf("staging: upload {} is not a variable-part upload", id));
  auto r = std::unique_ptr<Reader>(new Reader());
  fs::path dir = root_ / std::string(id);
  for (int n : numbers) {
    auto p = m.Part(n);
    if (!p) return base::Fail(base::Errorf("{}: {}", ErrPartMissing.message(), n).WithSentinel(ErrPartMissing));
    r->segs_.push_back({dir / partName(p->N), r->total_, p->Size});
    r->total_ += p->Size;
  }
  return r;
}

base::Status Area::Remove(std::string_view id) {
  TRY(valid(id));
  dropLock(std::string(id));
  Release(id);
  std::error_code ec;
  fs::remove_all(root_ / std::string(id), ec);
  if (ec) return base::Fail(base::Wrap(base::Error(ec.message()), "staging: remove"));
  return base::Ok();
}

base::Result<std::vector<std::string>> Area::List() const {
  std::vector<std::string> out;
  if (!Enabled()) return out;
  std::error_code ec;
  fs::directory_iterator it(root_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return base::Fail(base::Wrap(base::Error(ec.message()), "staging: list"));
  }
  for (const auto& e : it) {
    std::string name = e.path().filename().string();
    if (e.is_directory(ec) && ValidID(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

Area::UsageFigures Area::Usage() const {
  UsageFigures u;
  auto ids = List();
  if (!ids) return u;
  for (const auto& id : *ids) {
    ++u.Uploads;
    if (auto m = Manifest(id); m && m->Version >= kVersionData) {
      u.Bytes += m->Received();
      continue;
    }
    std::error_code ec;
    fs::directory_iterator it(root_ / id, ec);
    if (ec) continue;
    for (const auto& e : it) {
      if (!e.is_regular_file(ec) || !e.path().filename().string().ends_with(".part")) continue;
      auto sz = e.file_size(ec);
      if (!ec) u.Bytes += static_cast<int64_t>(sz);
    }
  }
  return u;
}

base::Result<base::Duration> Area::Idle(std::string_view id, base::Time now) const {
  TRY(valid(id));
  fs::path dir = root_ / std::string(id);
  auto t = modTime(dir / kManifestName);
  if (!t) {
    if (!base::Is(t.error(), ErrUploadNotFound)) return base::Fail(t.error());
    t = modTime(dir);
    if (!t) {
      if (base::Is(t.error(), ErrUploadNotFound)) return base::Fail(ErrUploadNotFound);
      return base::Fail(t.error());
    }
  }
  return now - *t;
}

base::Result<std::vector<std::string>> Area::Sweep(base::Duration max_idle, base::Time now, const KeepFunc& keep) {
  auto ids = TRY(List());
  std::vector<std::string> removed;
  for (const auto& id : ids) {
    if (keep && keep(id)) continue;
    auto idle = Idle(id, now);
    if (!idle || *idle < max_idle) continue;
    if (!Remove(id)) continue;
    removed.push_back(id);
  }
  return removed;
}

// ---- reader ----

base::Status Reader::openSeg(size_t idx) {
  if (cur_) {
    (void)cur_->Close();
    cur_.reset();
  }
  auto f = base::File::Open(segs_[idx].path);
  if (!f) return base::Fail(base::Wrap(f.error(), "staging: open part"));
  int64_t within = pos_ - segs_[idx].start;
  if (within > 0) {
    if (auto s = (*f)->Seek(within, base::Whence::kStart); !s) {
      (void)(*f)->Close();
      return base::Fail(s.error());
    }
  }
  cur_ = std::move(*f);
  curIdx_ = idx;
  return base::Ok();
}

base::Result<size_t> Reader::Read(char* buf, size_t n) {
  if (n == 0 || pos_ >= total_) return size_t{0};
  size_t idx = segs_.size();
  for (size_t i = 0; i < segs_.size(); ++i) {
    const auto& s = segs_[i];
    if (s.size > 0 && s.start <= pos_ && pos_ < s.start + s.size) {
      idx = i;
      break;
    }
  }
  if (idx == segs_.size()) return size_t{0};
  if (!cur_ || curIdx_ != idx) TRY(openSeg(idx));
  const auto& s = segs_[idx];
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), s.start + s.size - pos_));
  size_t got = TRY(cur_->Read(buf, want));
  if (got == 0) {
    // The part file is shorter than its manifest entry.
    return base::Fail(base::Error(fmt::format("{}: part file {} ends at {} of {} bytes",
                                              base::kErrUnexpectedEOF.message(), s.path.filename().string(),
                                              pos_ - s.start, s.size))
                          .WithSentinel(base::kErrUnexpectedEOF));
  }
  pos_ += static_cast<int64_t>(got);
  return got;
}

base::Result<int64_t> Reader::Seek(int64_t offset, base::Whence whence) {
  auto to = base::SeekTarget(offset, whence, pos_, total_);
  if (!to) return base::Fail(base::Wrap(to.error(), "staging"));
  const int64_t target = *to;
  pos_ = target;
  if (cur_) {
    const auto& s = segs_[curIdx_];
    if (target >= s.start && target < s.start + s.size) {
      TRY(cur_->Seek(target - s.start, base::Whence::kStart));
    } else {
      (void)cur_->Close();
      cur_.reset();
    }
  }
  return target;
}

base::Status Reader::Close() {
  if (!cur_) return base::Ok();
  auto st = cur_->Close();
  cur_.reset();
  return st;
}

}  // namespace tavmo::staging
