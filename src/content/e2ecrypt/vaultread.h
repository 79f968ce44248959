// Reading a vault: choosing the index generation to trust (waiting and
// trying once more when the newest reads as damaged, falling back to older
// ones, noticing a source that offers an older state than before), and
// reading single files' chunks from the packs that hold them. The same
// code reads a vault folder on a local disk (DirVaultSource) and, through
// the VaultSource interface, a vault on the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "content/e2ecrypt/vaultindex.h"
#include "content/e2ecrypt/vaultkeys.h"

namespace tavmo::e2ecrypt {

inline const base::Sentinel kErrNotInVault{"not in the vault"};
inline const base::Sentinel kErrVaultReadOnly{"this vault is read-only here"};
// A chunk index past a file's last.
inline const base::Sentinel kErrVaultEndOfData{"EOF"};

struct VaultObject {
  uint64_t Generation = 0;  // index files
  std::string Pack;         // packs, 16 bytes
  int64_t Size = 0;
  base::Time ModTime{};
};

// Where a vault's files are. Sources may be called from several tasks at
// once.
class VaultSource {
 public:
  virtual ~VaultSource() = default;
  virtual base::Result<std::vector<VaultObject>> ListIndexes(const base::Context& ctx) = 0;
  virtual base::Result<std::vector<VaultObject>> ListPacks(const base::Context& ctx) = 0;
  // The whole index file; an error wrapping kErrNotInVault when there is none.
  virtual base::Result<std::string> ReadIndex(const base::Context& ctx, uint64_t generation) = 0;
  // length bytes from offset (readers check the length they got).
  virtual base::Result<std::string> ReadPack(const base::Context& ctx, std::string_view pack, int64_t offset,
                                             int64_t length) = 0;
};

// A source that can tell its newest generation without listing (0: none).
class VaultLatestSource {
 public:
  virtual ~VaultLatestSource() = default;
  virtual base::Result<uint64_t> LatestGeneration(const base::Context& ctx) = 0;
};

// A vault folder on the local disk; each pack's size and header are
// checked once, the outcome kept for the source's life.
class DirVaultSource final : public VaultSource {
 public:
  DirVaultSource(std::filesystem::path root, int packLog2) : root_(std::move(root)), packLog2_(packLog2) {}
  base::Result<std::vector<VaultObject>> ListIndexes(const base::Context& ctx) override;
  base::Result<std::vector<VaultObject>> ListPacks(const base::Context& ctx) override;
  base::Result<std::string> ReadIndex(const base::Context& ctx, uint64_t generation) override;
  base::Result<std::string> ReadPack(const base::Context& ctx, std::string_view pack, int64_t offset,
                                     int64_t length) override;

 private:
  base::Result<std::vector<VaultObject>> List(std::string_view folder, int kind);
  base::Status CheckPack(std::string_view pack);
  std::filesystem::path root_;
  int packLog2_;
  std::mutex mu_;
  std::map<std::string, std::optional<base::Error>> checked_;
};

struct VaultState {
  VaultIndex Index;
  uint64_t Latest = 0;
  bool DamagedLatest = false;
  bool RolledBack = false;
  // Why this state may not be written over, or "".
  std::string ReadOnly() const;
  base::Status Writable() const;
};

using VaultSleep = std::function<base::Status(const base::Context&, base::Duration)>;

// want 0: the newest; seen: the newest generation the caller saw before
// (0: none); sleep: none waits on the context.
base::Result<VaultState> LoadVault(const base::Context& ctx, VaultSource& src, const VaultKeys& keys, int packLog2,
                                   uint64_t want, uint64_t seen, const VaultSleep& sleep = nullptr);

class VaultReader {
 public:
  VaultReader(VaultSource& src, const VaultKeys& keys) : src_(src), keys_(keys) {}
  // Chunk i's plaintext; kErrVaultEndOfData outside the file.
  base::Result<std::string> ReadChunk(const base::Context& ctx, const VaultNode& file, int64_t i) const;
  // The plaintext of [from, min(to, size)).
  base::Result<std::string> ReadRange(const base::Context& ctx, const VaultNode& file, int64_t from, int64_t to) const;
  // The whole plaintext, one chunk at a time; the bytes written.
  base::Result<int64_t> WriteTo(const base::Context& ctx, const VaultNode& file, base::Writer& dst) const;

 private:
  base::Result<std::string> ReadBody(const base::Context& ctx, const VaultContent& c, uint64_t from, uint64_t to) const;
  base::Result<std::string> DecryptChunks(const VaultNode& file, std::string_view stored, int64_t first) const;
  VaultSource& src_;
  const VaultKeys& keys_;
};

}  // namespace tavmo::e2ecrypt
