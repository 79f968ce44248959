// Making a vault's next generation on top of a loaded index: folders,
// moves and deletions in a copy of the tree, new contents encrypted in
// 1 MiB chunks into fixed-size packs, each full pack handed to a sink at
// once, and at the end the sealed index file. The writer never stores the
// index: the caller stores Commit's file after the packs (under the
// vault's write lock). One task uses a writer; it never changes the base.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "content/e2ecrypt/random.h"
#include "content/e2ecrypt/vaultindex.h"
#include "content/e2ecrypt/vaultkeys.h"
#include "content/e2ecrypt/vaultread.h"
#include "content/e2ecrypt/vaulttree.h"

namespace tavmo::e2ecrypt {

inline constexpr int64_t kVaultWriterEntries = 250000;

inline const base::Sentinel kErrPackOutcomeUnknown{"the pack upload's outcome is unknown"};
inline const base::Sentinel kErrVaultFull{
    "this vault already holds the most files and folders a vault may hold (250000)"};

// Stores one whole pack under its id; an error wrapping
// kErrPackOutcomeUnknown when it cannot tell whether the pack landed.
using VaultPackSink = std::function<base::Status(const base::Context&, std::string_view id, std::string_view pack)>;
// Reads stored bytes of a pack (as VaultSource::ReadPack).
using VaultPackRead =
    std::function<base::Result<std::string>(const base::Context&, std::string_view id, int64_t offset, int64_t length)>;

struct VaultCommit {
  VaultIndex Index;
  std::string File;                  // the sealed index file
  std::vector<std::string> Written;  // the packs the sink accepted, in order
};

// The data area of a pack of 2^n bytes.
inline int64_t VaultPackDataArea(int packLog2) { return (int64_t{1} << packLog2) - 32; }

class VaultWriter {
 public:
  // base: none for an empty vault; the caller keeps it alive while the
  // writer lives. rnd: none for the system's source.
  static base::Result<std::unique_ptr<VaultWriter>> New(const VaultKeys* keys, int packLog2, const VaultIndex* base,
                                                        RandomSource* rnd, VaultPackSink sink);

  base::Status Mkdir(std::string_view path, int64_t mtime);
  base::Result<VaultNode*> Write(const base::Context& ctx, std::string_view path, int64_t mtime, base::Reader& src,
                                 int64_t size);
  base::Status Delete(std::string_view path);
  base::Status Move(std::string_view from, std::string_view to);
  base::Status Repack(const base::Context& ctx, const std::vector<std::string>& packs, const VaultPackRead& read);
  void ForgetGrave(std::string_view pack) { forget_.insert(std::string(pack)); }
  base::Result<VaultCommit> Commit(const base::Context& ctx);

  const VaultTree& Tree() const { return tree_; }
  uint64_t Generation() const { return gen_; }

 private:
  VaultWriter() = default;
  base::Status Usable() const;
  base::Status AppendBody(const base::Context& ctx, VaultContent& content, std::string_view bytes, bool merge);
  base::Status ClosePack(const base::Context& ctx, bool pad, VaultContent* writing);
  void RenamePack(VaultContent* writing, const std::string& from, const std::string& to);
  base::Status RoomInIndex(std::string_view path, int64_t size);

  const VaultKeys* keys_ = nullptr;
  int packLog2_ = 0;
  RandomSource* rnd_ = nullptr;
  VaultPackSink sink_;
  uint64_t gen_ = 1;
  std::vector<std::string> basePacks_;
  std::vector<VaultGrave> baseGrave_;
  VaultTree tree_;
  // The open pack: its id, its 2^n bytes (header and data), bytes used.
  bool open_ = false;
  std::string packID_, pack_;
  size_t used_ = 0;
  std::vector<std::string> written_;
  std::set<std::string> forget_;
  bool done_ = false;
  uint64_t bodyBound_ = 0;  // an upper bound of the next body's length
};

// A sink that stores packs in a local vault folder: written under a
// temporary name in the pack's folder, then linked to its name, which
// fails when a pack of that id is already there (packs are never
// replaced).
VaultPackSink DirVaultSink(std::filesystem::path root);
// Stores a sealed index file as generation g of a local vault folder the
// same way (a generation is never replaced).
base::Status StoreDirVaultIndex(const std::filesystem::path& root, uint64_t generation, std::string_view file);

// --- space reclaim plans ----------------------------------------------------------

struct VaultGCPlan {
  std::vector<uint64_t> Indexes;
  std::vector<std::string> Packs;
  std::vector<std::string> Forget;
  bool Empty() const { return Indexes.empty() && Packs.empty(); }
};

inline constexpr auto kVaultGCGrace = std::chrono::minutes(15);

VaultGCPlan PlanVaultGC(const VaultIndex* index, const std::vector<VaultObject>& indexes,
                        const std::vector<VaultObject>& packs, const std::set<std::string>& spare, base::Time now,
                        int limit);
// Live stored bytes of every pack of the index's table.
std::vector<std::pair<std::string, uint64_t>> VaultLiveBytes(const VaultIndex& index);
std::vector<std::string> PlanVaultRepack(const VaultIndex* index, int packLog2);

}  // namespace tavmo::e2ecrypt
