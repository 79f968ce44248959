// A vault's files and folders in memory: what an index generation records
// and what a writer changes, by slash-separated paths from the vault's
// root. Each change has a check that changes nothing, so a caller can
// refuse an operation before it spends work on it; a refused change leaves
// the tree untouched. A tree has no lock: one task changes it at a time.
//
// Children are kept in ascending byte order of their names; names are
// 1 to 255 bytes of UTF-8, brought to NFC by the change operations; no
// node lies deeper than 256 levels below the root.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavmo::e2ecrypt {

inline constexpr int kVaultMaxDepth = 256;

inline const base::Sentinel kErrVaultNoSuchEntry{"no such file or folder in the vault"};
inline const base::Sentinel kErrVaultEntryExists{"a file or folder with that name is already there"};
inline const base::Sentinel kErrVaultNotFolder{"not a folder"};
inline const base::Sentinel kErrVaultIsFolder{"is a folder"};
inline const base::Sentinel kErrVaultBadName{"not a name a vault can hold"};
inline const base::Sentinel kErrVaultMoveIntoSelf{"a folder cannot be moved into itself"};
inline const base::Sentinel kErrVaultTooDeep{"folders in a vault nest at most 256 deep"};

struct VaultExtent {
  std::string Pack;  // 16 bytes
  uint64_t Offset = 0;
  uint64_t Length = 0;
};

// Where a file's encrypted body lies. Shared between a tree and its
// clones: code that moves a content gives the node a new one.
struct VaultContent {
  std::string ID;  // 16 bytes
  int ChunkLog2 = 20;
  std::vector<VaultExtent> Extents;
  uint64_t BodyLen() const;
};

class VaultNode {
 public:
  std::string Name;
  bool Dir = false;
  int64_t MTime = 0;  // milliseconds since 1970, never negative
  int64_t Size = 0;   // a file's plaintext bytes
  std::shared_ptr<const VaultContent> Content;
  std::any Local;  // the caller's own; never stored

  VaultNode* Parent() const { return parent_; }
  VaultNode* Child(std::string_view name) const;
  std::vector<VaultNode*> Children() const;
  std::string Path() const;
  bool HasExt() const { return !ext_.empty(); }
  const std::string& Ext() const { return ext_; }

 private:
  friend class VaultTree;
  friend struct VaultTreeAccess;
  int Depth() const;
  int Height() const;
  int64_t SubtreeLen() const;
  std::string ext_;
  VaultNode* parent_ = nullptr;
  std::map<std::string, std::unique_ptr<VaultNode>, std::less<>> children_;
};

class VaultTree {
 public:
  VaultTree();
  VaultTree(VaultTree&&) noexcept;
  VaultTree& operator=(VaultTree&&) noexcept;
  ~VaultTree();

  VaultNode* Root() const { return root_.get(); }
  int64_t Len() const { return count_; }
  VaultTree Clone() const;
  // Pre-order, children in name order, the root not visited; level 1 for
  // the root's children. The first error ends the walk.
  base::Status Walk(const std::function<base::Status(VaultNode&, int level)>& visit) const;
  VaultNode* Lookup(std::string_view path) const;

  base::Status CheckMkdir(std::string_view path) const;
  base::Result<VaultNode*> Mkdir(std::string_view path, int64_t mtime);
  // Whether the path is new.
  base::Result<bool> CheckPutFile(std::string_view path) const;
  base::Result<VaultNode*> PutFile(std::string_view path, int64_t mtime, int64_t size,
                                   std::shared_ptr<const VaultContent> content);
  base::Result<std::unique_ptr<VaultNode>> Remove(std::string_view path);
  base::Status CheckMove(std::string_view from, std::string_view to) const;
  base::Result<VaultNode*> Move(std::string_view from, std::string_view to);

  // Every pack an extent uses, once, in byte order.
  std::vector<std::string> PackTable() const;

 private:
  friend struct VaultTreeAccess;
  struct Place {
    VaultNode* parent;
    std::string name;
  };
  base::Result<Place> PlaceOf(std::string_view path) const;
  void Attach(VaultNode* parent, std::unique_ptr<VaultNode> node);
  std::unique_ptr<VaultNode> root_;
  int64_t count_ = 0;
};

// The problem of a name a vault holds: "not UTF-8", or NameProblem's word;
// "" when it may.
std::string VaultNameProblem(std::string_view name);

// The index decoder's way in: attaching decoded nodes as they come and
// setting extension bytes.
struct VaultTreeAccess {
  static VaultNode* AttachNew(VaultTree& t, VaultNode* parent, std::unique_ptr<VaultNode> node);
  static void SetExt(VaultNode& n, std::string ext) { n.ext_ = std::move(ext); }
};

}  // namespace tavmo::e2ecrypt
