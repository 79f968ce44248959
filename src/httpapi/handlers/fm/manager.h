// The web file manager's service record: the collaborators every
// file-manager handler reaches through, the rights questions they share,
// and the read side of GET /api/files/manager (storages, folder listings,
// entries, node rows, bodies).
//
// A Manager is built once at start and only read afterwards; every
// operation may run on many request threads at once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "httpapi/routes/handler_set.h"
#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/areas/nodes.h"
#include "catalogue/db/store_fwd.h"
#include "content/filebody/filebody.h"
#include "httpapi/handlers/filekit/paths.h"
#include "httpapi/handlers/filekit/thumb_signer.h"
#include "httpapi/handlers/fm/manager_access.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/handlers/kit/uploads.h"
#include "lib/http/handler.h"
#include "catalogue/model/files.h"
#include "content/quota/quota.h"
#include "content/realtime/changelog.h"
#include "content/search/index.h"
#include "backends/storage/storage.h"
#include "content/thumb/pipeline.h"
#include "content/writepath/writepath.h"

namespace tavmo::ops {
class CatalogueMirror;
}

namespace tavmo::stagedupload {
class Service;
}

namespace tavmo::callerfs {
struct Services;
}

namespace tavmo::handlers::fm {

// Renders public pages (the "preparing" wait page) with the request's
// branding; writes the whole answer.
class PageRenderer {
 public:
  virtual ~PageRenderer() = default;
  // Renders template with data under title and status, followed by an
  // inline script that carries the page's nonce.
  virtual base::Status WritePublicPage(http::ResponseWriter& w, const http::Request& r, int status,
                                       std::string_view tmpl, std::string_view title, const nlohmann::json& data,
                                       std::string_view script) = 0;
};

// Offers a file's thumbnail for a fresh generation when it went stale.
class ThumbRefresher {
 public:
  virtual ~ThumbRefresher() = default;
  virtual bool Consider(const model::Node& node, const model::Thumbnail* thumb) = 0;
};

// Free-space figures.
struct Figures {
  uint64_t Total = 0;
  uint64_t Used = 0;
  uint64_t Free = 0;
  bool Known = false;
};
nlohmann::json figuresJSON(const Figures& f);

class FreeSpace {
 public:
  virtual ~FreeSpace() = default;
  // Summed over storages.
  virtual Figures Root(const base::Context& ctx, const std::vector<model::Storage>& storages) = 0;
  // One storage at path, limited by the caller's quota.
  virtual Figures Storage(const base::Context& ctx, const model::Storage& storage, std::string_view path) = 0;
};

// The lazy catalogue of the sync worker.
class LazyCatalogue {
 public:
  virtual ~LazyCatalogue() = default;
  // The coverage record, or nullopt.
  virtual std::optional<nlohmann::json> CatalogueCoverage(const base::Context& ctx, const model::Storage& st) = 0;
  // {lazy, current}.
  virtual std::pair<bool, bool> CatalogueCurrent(int64_t storage_id, std::string_view folder) = 0;
  virtual void CatalogueOpened(int64_t storage_id, std::string_view folder) = 0;
  virtual std::map<std::string, bool> CatalogueSizePartial(const base::Context& ctx, int64_t storage_id,
                                                           const std::vector<std::string>& folders) = 0;
  virtual void CatalogueSubtree(int64_t storage_id, std::string_view path) = 0;
  virtual void NoteActivity(int64_t storage_id) = 0;
};

// Services the write side holds; declared here, built by their packages.
class AppDocRegistry;
class OpsService;
class E2EPolicyService;
class DownloadLift;

// Services of whole-file writes (handlers/fm/upload_kit.h).
class E2EWriteGuard;
// The write context of an upload at path in storage: marked when a
// converting client's encrypted body (head: its first bytes) replaces a
// plain file, so that no version of the plain one is kept.
using ConversionContextFunc = std::function<base::Context(const base::Context& ctx, int64_t storage_id,
                                                          std::string_view path, bool convert, std::string_view head)>;
struct newDocPlan;

// The tag filter of a query's tag terms (none when there are none) and the
// nodes that carry every included tag, most recently updated first.
struct TagMatch {
  std::optional<search::Filter> Filter;
  std::vector<model::Node> Nodes;
};
// Resolves a query's tag terms for the caller of ctx.
using TagFilterFunc = std::function<base::Result<TagMatch>(const base::Context& ctx, std::string_view text,
                                                            const std::vector<std::string>& include,
                                                            const std::vector<std::string>& exclude)>;

// One visible storage as listings describe it.
struct storageInfo {
  std::string name;
  bool read_only = false;
  std::shared_ptr<const nlohmann::json> coverage;  // the catalogue's coverage; null: none
  std::optional<int64_t> sort_order;
  std::string perm;
};
nlohmann::ordered_json storageInfoJSON(const storageInfo& s);

// The rights name of set's level at path; "" without a set.
std::string permString(const kit::AccessSet* set, std::string_view path);

class Manager {
 public:
  std::shared_ptr<PageRenderer> Templates;
  std::shared_ptr<db::Store> Store;
  // Tells of comments; null: nobody is told.
  kit::StorageResolverFunc StorageResolver;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  std::shared_ptr<kit::ACLResolver> ACL;
  std::shared_ptr<ThumbRefresher> ThumbRefresh;
  std::function<bool()> FolderPreviews;
  std::shared_ptr<ThumbURLSigner> ThumbSigner;
  // Large single streams go through the staging area.
  std::shared_ptr<stagedupload::Service> Staged;
  std::shared_ptr<filebody::Resolver> Body;
  std::shared_ptr<realtime::ChangeLog> Changes;
  std::shared_ptr<quota::Service> Quota;
  std::shared_ptr<FreeSpace> Space;
  std::shared_ptr<AppDocRegistry> AppDocs;
  std::shared_ptr<LazyCatalogue> Lazy;
  std::shared_ptr<OpsService> Ops;
  std::shared_ptr<E2EPolicyService> E2EPolicy;
  std::shared_ptr<DownloadLift> DownloadLifts;
  // The tag terms of searches (none: a query with tag terms finds nothing
  // by tags).
  TagFilterFunc TagFilter;
  // The setting "drafts.limit" in force (none: its default, 50).
  std::function<int64_t(const base::Context& ctx)> DraftsLimit;
  // Counts a guard's refusal ("quota") in the metrics registry.
  std::function<void(std::string_view guard)> GuardRefused;

  void AttachOps(std::shared_ptr<OpsService> ops) { Ops = std::move(ops); }
  void AttachStaged(std::shared_ptr<stagedupload::Service> staged) { Staged = std::move(staged); }
  void AttachBody(std::shared_ptr<filebody::Resolver> body) { Body = std::move(body); }
  void AttachThumbPipeline(std::shared_ptr<thumb::Pipeline> p) { Thumbs = std::move(p); }
  void AttachSearchIndex(std::shared_ptr<search::Index> index) { Index = std::move(index); }
  void AttachACL(std::shared_ptr<kit::ACLResolver> acl) { ACL = std::move(acl); }
  void AttachChangeLog(std::shared_ptr<realtime::ChangeLog> log) { Changes = std::move(log); }
  void AttachLazy(std::shared_ptr<LazyCatalogue> lazy) { Lazy = std::move(lazy); }

  // ---- routes -----------------------------------------------------------
  // GET /api/files/manager.
  void List(http::ResponseWriter& w, http::Request& r);
  // GET /api/files/stat.
  void Stat(http::ResponseWriter& w, http::Request& r);
  // GET /api/files/pdf/{name}.
  void PDF(http::ResponseWriter& w, http::Request& r);
  // GET /api/files/read.
  void Read(http::ResponseWriter& w, http::Request& r);
  // POST /api/files/manager: the write actions.
  void Mutate(http::ResponseWriter& w, http::Request& r);
  // Streams a single file for a download link, as its owner.
  void ServeLinkedFile(http::ResponseWriter& w, http::Request& r, const model::Storage& st, std::string_view path);

  // ---- shared guards and helpers -----------------------------------------
  base::Result<kit::SetPtr> aclSet(const base::Context& ctx, const model::Storage& st) const;
  base::Result<kit::SetPtr> aclSetByID(const base::Context& ctx, int64_t storage_id) const;
  bool allowed(const base::Context& ctx, const model::Storage* st, std::string_view path, int level) const;
  bool allowedByID(const base::Context& ctx, int64_t storage_id, std::string_view path, int level) const;
  // Confinement, availability, then the permission key; writes the refusal.
  bool require(http::ResponseWriter& w, const http::Request& r, const model::Storage& st, std::string_view path,
               std::string_view perm_key, std::string_view message) const;
  // checkWriteQuota with the Manager's quota service and refusal counter.
  base::Status checkQuota(const base::Context& ctx, int64_t new_size, int64_t old_size) const;
  void indexNode(const base::Context& ctx, const model::Node* node) const;
  std::optional<nlohmann::json> coverageOf(const base::Context& ctx, const model::Storage& st) const;

  // ---- write side (actions of Mutate and their kit) ----------------------
  struct adapterDir {
    model::Storage storage;
    std::string folder;               // storage-relative, no surrounding "/"
    std::vector<std::string> names;   // storages the caller may see
  };
  // Resolves a write target and checks the caller may write there
  // (perm_key, or the editor level when empty); nullopt after an answer.
  std::optional<adapterDir> resolveAdapterDir(http::ResponseWriter& w, http::Request& r, std::string_view target,
                                              std::string_view perm_key) const;
  // The folder's row id; none for the storage root.
  base::Result<std::optional<int64_t>> lookupDirID(const base::Context& ctx, int64_t storage_id,
                                                   std::string_view folder) const;
  base::Result<std::optional<int64_t>> walkDirID(const base::Context& ctx, int64_t storage_id,
                                                 std::string_view folder) const;
  // The folder's row id, making missing folder rows from the root down.
  base::Result<std::optional<int64_t>> ensureDirChain(const base::Context& ctx, int64_t storage_id,
                                                      std::string_view folder) const;
  // A folder row as the write side makes it (normal: catalogue form).
  static model::Node newFolderRow(int64_t storage_id, std::optional<int64_t> parent, std::string_view name,
                                  std::string_view normal);
  // 200 with the listing of folder, as write answers give it.
  void writeListing(http::ResponseWriter& w, http::Request& r, const adapterDir& dir, std::string_view folder);
  // The body of an action over a list of items ("path" and "items"): the
  // target folder resolved for perm_key on a writable storage and the items,
  // at least one; nullopt after an answer.
  struct itemsTarget {
    adapterDir dir;
    std::vector<std::string> items;
  };
  std::optional<itemsTarget> readItemsTarget(http::ResponseWriter& w, http::Request& r,
                                             std::string_view perm_key) const;
  // A new name in a folder, as a new folder and a rename give them: the
  // name trimmed and held to the naming rules, the folder resolved for
  // perm_key on a writable storage; nullopt after an answer.
  struct namedTarget {
    adapterDir dir;
    std::string name;
  };
  std::optional<namedTarget> newNameIn(http::ResponseWriter& w, http::Request& r, const std::string& target,
                                       std::string_view raw_name, std::string_view perm_key) const;

  void vfAllowed(http::ResponseWriter& w, http::Request& r);
  void vfNewFolder(http::ResponseWriter& w, http::Request& r);
  void vfRename(http::ResponseWriter& w, http::Request& r);
  void vfMove(http::ResponseWriter& w, http::Request& r);
  void vfDelete(http::ResponseWriter& w, http::Request& r);

  // The write path of the file manager's changes (origin "manager").
  writepath::Syncer rows() const;
  // Moves one item into the trash (or deletes it for good when the driver
  // has no way into the trash): the failing step's word and the error.
  std::pair<std::string, base::Status> deleteItem(const base::Context& hold_ctx, const base::Context& mctx,
                                                  const model::Storage& st, storage::Driver& d,
                                                  std::string_view path) const;
  // Ids of the live rows below a folder row, depth first, 65 levels at most.
  std::vector<int64_t> collectSubtreeIDs(const base::Context& ctx, int64_t storage_id, int64_t folder_id) const;
  // The catalogue mirror over this Manager's store, index and drivers.
  std::shared_ptr<ops::CatalogueMirror> catalogueMirror() const;

  // ---- listings ---------------------------------------------------------
  int64_t hydrateOwnerNames(const base::Context& ctx, std::vector<model::Node>& nodes) const;
  nlohmann::ordered_json e2eNodeRows(const base::Context& ctx, int64_t storage_id,
                             const std::vector<model::Node>& nodes) const;

  // ---- drafts (GET, POST /api/files/drafts ...) ----------------------------------
  void ListDrafts(http::ResponseWriter& w, http::Request& r);
  void CountDrafts(http::ResponseWriter& w, http::Request& r);
  void GetDraft(http::ResponseWriter& w, http::Request& r);
  void CreateDraft(http::ResponseWriter& w, http::Request& r);
  void SaveDraft(http::ResponseWriter& w, http::Request& r);
  void DiscardDraft(http::ResponseWriter& w, http::Request& r);
  // Whether the caller may keep drafts (a person, not an app token, not
  // confined to a folder).
  bool draftsFor(const http::Request& r) const;
  // The caller's draft of the route's key with its storage; nullopt after
  // an answer (403 unavailable, 404 "draft not found", 500).
  struct ownedDraft {
    model::Draft draft;
    model::Storage storage;
  };
  std::optional<ownedDraft> ownDraft(http::ResponseWriter& w, http::Request& r) const;
  // The caller's drafts with a live file on an enabled storage, newest first.
  base::Result<nlohmann::ordered_json> visibleDrafts(const base::Context& ctx, int64_t user_id) const;
  // Deletes a draft's folder on the storage and its rows in the catalogue.
  void dropDraftFiles(const base::Context& ctx, const model::Storage& st, storage::Driver& d,
                      std::string_view folder) const;
  int64_t draftsLimit(const base::Context& ctx) const;

  // ---- uploads and new documents ------------------------------------------
  // The caller's file system uploads are written through (the rights, the
  // names, the encryption policy, the quota, the version kept, the row and
  // the announcement are its).
  std::shared_ptr<const callerfs::Services> Layer;
  std::shared_ptr<E2EWriteGuard> E2EWrites;
  // Marks the uploads of a folder's conversion to encryption; empty: none.
  ConversionContextFunc E2EConversion;
  // Figures of finished writes ("write", bytes, time taken).
  std::function<void(std::string_view direction, int64_t bytes, base::Duration took)> Throughput;

  void vfUpload(http::ResponseWriter& w, http::Request& r);
  void vfNewFile(http::ResponseWriter& w, http::Request& r);
  // Resolves type, name, folder, rights, blank, quota and driver of a new
  // document; false once the refusal is answered.
  bool planNewDoc(http::ResponseWriter& w, http::Request& r, std::string_view target, std::string_view name,
                  std::string_view type, bool exact_name, newDocPlan& plan);

 private:
  void listVuefinder(http::ResponseWriter& w, http::Request& r, const std::string& action);
  void listByIDs(http::ResponseWriter& w, http::Request& r);
  void vfIndex(http::ResponseWriter& w, http::Request& r, const model::Storage& st, const std::string& folder,
               const std::vector<std::string>& names, const std::vector<storageInfo>& infos, bool folders_only);
  // live: the storage's own listing when the entries came from it.
  void respondIndex(http::ResponseWriter& w, http::Request& r, const model::Storage& st, const std::string& folder,
                    const std::vector<std::string>& names, const std::vector<storageInfo>& infos, bool folders_only,
                    const kit::AccessSet* set, std::vector<nlohmann::json> entries,
                    const std::vector<storage::Object>* live = nullptr);
  // The answer's members before "files" and after it, each encoded as an
  // object ("adapter" to "e2e_vault_root"; "perm" to "storages").
  std::pair<std::string, std::string> indexEnvelope(const base::Context& ctx, const model::Storage& st,
                                                    const std::string& inner, const std::vector<std::string>& names,
                                                    const std::vector<storageInfo>& infos, const kit::AccessSet* set,
                                                    const std::vector<storage::Object>* live) const;
  // The folder's listing from ListFolderEntries (its rows with their
  // thumbnails, people and stars in one read), merged with the storage's
  // own listing when with_live, written as JSON text in pieces; false when
  // nothing was written (the catalogue or the storage could not be read,
  // or the order is unknown): the caller answers as before.
  bool vfIndexRows(http::ResponseWriter& w, http::Request& r, const model::Storage& st, const std::string& folder,
                   const std::vector<std::string>& names, const std::vector<storageInfo>& infos,
                   const kit::AccessSet* set, db::OptID dir_id, bool with_live);
  // Whether the catalogue's rows of folder are current (a lazy catalogue
  // is told the folder was opened).
  bool catalogueVouches(const model::Storage& st, const std::string& folder) const;
  // The folder's rows merged with its live listing; false when the storage
  // could not list it (nothing written).
  bool vfIndexMerged(http::ResponseWriter& w, http::Request& r, const model::Storage& st, const std::string& folder,
                     const std::vector<std::string>& names, const std::vector<storageInfo>& infos, bool folders_only,
                     const kit::AccessSet* set, std::vector<model::Node> rows);
  // The folder from the storage alone; false when it is not a folder there.
  bool vfIndexFromDriver(http::ResponseWriter& w, http::Request& r, const model::Storage& st,
                         const std::string& folder, const std::vector<std::string>& names,
                         const std::vector<storageInfo>& infos, bool folders_only, const kit::AccessSet* set);
  void streamBody(http::ResponseWriter& w, http::Request& r, const model::Storage& st, std::string path,
                  bool download, bool linked);
  // action "search": the matches of filter as a listing.
  void vfSearch(http::ResponseWriter& w, http::Request& r, const model::Storage& st, const std::string& folder,
                const std::string& filter, const std::vector<std::string>& names,
                const std::vector<storageInfo>& infos);
  // action "changes": whether the folder changed since the "since" cursor.
  void vfChanges(http::ResponseWriter& w, http::Request& r, const model::Storage& st, const std::string& folder);
};

// Starts a background generation of node's thumbnail (90-second limit);
// the caller does not wait.
void DispatchThumb(const std::shared_ptr<thumb::Pipeline>& pipeline, const model::Node* node);

// The catalogue row of a storage's folder: nullopt for the root; an error
// "directory not found: <segment>" for a missing one.
base::Result<std::optional<model::Node>> resolveDirNode(const base::Context& ctx, db::NodesStore& store,
                                                        int64_t storage_id, std::string_view folder);

// The Manager the server builds at start over the catalogue, the driver
// cache's lookup and the body resolver.
std::shared_ptr<Manager> NewManager(std::shared_ptr<db::Store> store, kit::StorageResolverFunc drivers,
                                    std::shared_ptr<filebody::Resolver> bodies);

// Registers the file manager's read routes ("Manager.List", ...) in set.
void RegisterManager(routes::HandlerSet& set, std::shared_ptr<Manager> m);

}  // namespace tavmo::handlers::fm
