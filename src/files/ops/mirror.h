// The catalogue mirror of file operations: once the runner has copied,
// trashed or deleted something on a storage, the rows, the search index,
// the file events and the folder change events follow at once instead of
// waiting for the next scan (a rename or move is the file layer's,
// callerfs::Relocate, whose rows follow through Rows).
//
// The hooks return nothing: a failure is logged and the next scan repairs
// what they missed. A CatalogueMirror holds only read-only fields after it
// is built; share it between threads freely.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "files/ops/service.h"
#include "content/writepath/writepath.h"
#include "content/search/index.h"
#include "content/writehook/writehook.h"

namespace tavmo::ops {

// Catalogues everything below a copied folder (the sync engine's walk).
using TreeCataloguer = std::function<base::Status(const base::Context&, const model::Storage&, storage::Driver&,
                                                  std::string_view folder, std::optional<int64_t> folderID)>;

class CatalogueMirror final : public DBSync {
 public:
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<search::Index> Index;  // may be null
  StorageResolver Resolver;              // may be null: nothing is described from a storage
  writehook::Hooks* Hooks = nullptr;     // writehook::Default() when null
  TreeCataloguer Tree;                   // may be null: copied folders list fully after the next scan
  std::shared_ptr<writepath::Versions> Versioning;  // may be null: version bodies of dropped files stay
  base::Logger Log = base::DefaultLogger();

  void SyncCopy(const base::Context& ctx, int64_t storage, std::string_view src, std::string_view dst) override;
  void SyncCopyAcross(const base::Context& ctx, int64_t storage, std::string_view src, int64_t destStorage,
                      std::string_view dst) override;
  // The rows of a batch are written in one transaction (one commit instead
  // of one per file); the file events and change events follow the commit.
  void SyncCopiesAcross(const base::Context& ctx, int64_t storage, int64_t destStorage,
                        const std::vector<Copied>& items) override;
  void SyncHardDelete(const base::Context& ctx, int64_t storage, std::string_view path) override;
  void SyncSoftDelete(const base::Context& ctx, int64_t storage, std::string_view path,
                      std::string_view trashKey) override;

  // The write path over this mirror's store, index, drivers and versions,
  // its file events from origin.
  writepath::Syncer Rows(const std::string& origin) const;
  // Moves a path's rows and everything below them to a new path.
  void applyDBMove(const base::Context& ctx, int64_t storage, std::string_view from, std::string_view to);
  // Drops the rows of a path gone from its storage: the row's name and
  // whether one was dropped.
  writepath::NameOK dropGoneRows(const base::Context& ctx, int64_t storage, std::string_view path);

 private:
  writehook::Hooks& hooks() const { return Hooks ? *Hooks : writehook::Default(); }
  std::optional<model::Node> liveRow(const base::Context& ctx, int64_t storage, std::string_view path) const;
  bool describeLanded(const base::Context& ctx, int64_t storage, model::Node& row);
  void mirrorCopiedTree(const base::Context& ctx, int64_t storage, std::string_view folder,
                        std::optional<int64_t> folderID);
  // The file and change events of rows written inside a transaction, sent
  // once it has committed, on the context from outside it.
  struct copyTells {
    base::Context outside;
    std::vector<std::function<void()>> calls;
  };
  // With later, the events go to it instead of being sent at once.
  void copyRow(const base::Context& ctx, int64_t srcStorage, std::string_view src, int64_t dstStorage,
               std::string_view dst, bool across, copyTells* later = nullptr);
};

// The catalogue form: leading "/", cleaned, no trailing "/"; the root "".
std::string normalizeDBPath(std::string_view path);

}  // namespace tavmo::ops
