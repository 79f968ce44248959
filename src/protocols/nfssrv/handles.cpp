#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "catalogue/db/store.h"
#include "content/writepath/writepath.h"
#include "kit/pathkey/pathkey.h"
#include "lib/crypto/hmac.h"
#include "lib/crypto/random.h"
#include "protocols/nfssrv/internal.h"

namespace tavmo::nfssrv {

namespace {

// A handle: "tvh1", the export, storage and row ids (8 bytes each, little
// end first), then the first 16 bytes of their HMAC-SHA256 under the key.
constexpr std::string_view kMagic = "tvh1";
constexpr size_t kBody = 4 + 3 * 8;
constexpr size_t kMac = 16;
constexpr size_t kKeySize = 32;

void putU64(std::string& out, int64_t v) {
  auto u = static_cast<uint64_t>(v);
  for (int i = 0; i < 8; i++) out.push_back(static_cast<char>((u >> (8 * i)) & 0xff));
}

int64_t getU64(std::string_view in) {
  uint64_t u = 0;
  for (int i = 7; i >= 0; i--) u = (u << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return static_cast<int64_t>(u);
}

}  // namespace

base::Result<std::string> handleKey(const std::string& file) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(file).parent_path(), ec);
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    auto key = TRY(crypto::RandomBytes(kKeySize));
    int w = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (w >= 0) {
      bool ok = ::write(w, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(w) == 0;
      ::close(w);
      if (!ok) {
        ::unlink(file.c_str());
        return base::Fail(base::ErrnoError("write", file, errno));
      }
      return key;
    }
    if (errno != EEXIST) return base::Fail(base::ErrnoError("create", file, errno));
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) return base::Fail(base::ErrnoError("open", file, errno));
  std::string key(kKeySize, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeySize)) {
    return base::Fail(base::Errorf("nfssrv: the handle key {} is not {} bytes", file, kKeySize));
  }
  return key;
}

std::string signedHandle(const std::string& key, int64_t export_id, int64_t storage_id, int64_t node_id) {
  std::string h(kMagic);
  putU64(h, export_id);
  putU64(h, storage_id);
  putU64(h, node_id);
  h += crypto::HmacSha256(key, h).substr(0, kMac);
  return h;
}

std::optional<handleRef> openHandle(const std::string& key, std::string_view handle) {
  if (key.empty() || handle.size() != kBody + kMac || !handle.starts_with(kMagic)) return std::nullopt;
  std::string_view body = handle.substr(0, kBody);
  if (!crypto::ConstantTimeEqual(crypto::HmacSha256(key, body).substr(0, kMac), handle.substr(kBody))) {
    return std::nullopt;
  }
  return handleRef{getU64(body.substr(4)), getU64(body.substr(12)), getU64(body.substr(20))};
}

uint64_t fs::ID() const {
  // FNV-1a of the export and the folder mounted in it.
  std::string key = std::to_string(export_.ID) + "/" + rootStorage_ + "/" + rootPrefix_;
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h == 0 ? 1 : h;
}

std::optional<std::pair<int64_t, int64_t>> fs::stableRef(const std::string& path) {
  auto t = resolve(path);
  if (!t) return std::nullopt;
  if (t->root()) return std::make_pair(int64_t{0}, int64_t{0});
  if (t->rel.empty()) return std::make_pair(t->storage->ID, int64_t{0});
  if (!srv_->cfg.Store) return std::nullopt;
  std::string normal = writepath::NormalizePath(t->rel);
  auto node = srv_->cfg.Store->GetNodeByPath(ctx_, t->storage->ID, pathkey::Hash(t->storage->ID, normal));
  if (!node || node->DeletedAt) return std::nullopt;
  return std::make_pair(t->storage->ID, node->ID);
}

std::optional<std::string> fs::pathOfRow(int64_t storage_id, int64_t node_id) {
  std::string rel;
  if (node_id != 0) {
    if (!srv_->cfg.Store) return std::nullopt;
    auto node = srv_->cfg.Store->GetNode(ctx_, node_id);
    if (!node || node->DeletedAt || node->StorageID != storage_id) return std::nullopt;
    rel = callerfs::CleanRel(node->Path);
  }
  if (rootStorage_.empty()) {
    // The virtual root: the storage's name leads.
    if (storage_id == 0) return node_id == 0 ? std::optional<std::string>("") : std::nullopt;
    auto st = srv_->cfg.Store->GetStorage(ctx_, storage_id);
    if (!st) return std::nullopt;
    return callerfs::JoinRel(st->Name, rel);
  }
  if (storage_id == 0) return std::nullopt;
  // The row must lie in the mounted folder (and the storage be the one
  // mounted: its path resolves there to the same row).
  if (!rootPrefix_.empty()) {
    if (rel != rootPrefix_ && !rel.starts_with(rootPrefix_ + "/")) return std::nullopt;
    rel = rel.size() == rootPrefix_.size() ? std::string() : rel.substr(rootPrefix_.size() + 1);
  }
  auto again = stableRef(rel);
  if (!again || again->first != storage_id || again->second != node_id) return std::nullopt;
  return rel;
}

}  // namespace tavmo::nfssrv
