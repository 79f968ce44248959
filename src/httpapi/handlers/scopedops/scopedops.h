// The scoped file-operation core: operations on the files of the storages
// made as the calling user (the account and API token on the context),
// each refusal worded so that a person or an agent can act on it. The AI
// file API, the one-shot upload tickets and the other upload endpoints are
// built on it.
//
// A core is built once, completed by its owner's Attach calls and only read
// afterwards: one core serves any number of requests at once. Each
// operation keeps its own state (loaded access sets, encryption roots).
//
// Addresses on the wire are "<storage>://<path>" with no slash around the
// path; the storage root is "<storage>://".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "catalogue/model/fwd.h"
#include "access/writegate/writegate.h"
#include "httpapi/handlers/kit/tickets.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/uploads.h"
#include "lib/http/handler.h"

namespace tavmo::search {
class Index;
struct Filter;
}
namespace tavmo::thumb {
class Pipeline;
}
namespace tavmo::filebody {
class Resolver;
}
namespace tavmo::stagedupload {
class Service;
}
namespace tavmo::quota {
class Service;
}
namespace tavmo::e2epolicy {
class Service;
}
namespace tavmo::tenanturl {
class Resolver;
}
namespace tavmo::callerfs {
struct Services;
class Session;
}
namespace tavmo::share {
class Service;
}

namespace tavmo::handlers::scopedops {

// Sentinels the core's errors unwrap to.
inline const base::Sentinel kErrNoStorage{"no storage configured"};
inline const base::Sentinel kErrAccessDenied{"access denied: insufficient permission"};
inline const base::Sentinel kErrWrongTicketStorage{
    "upload ticket: the destination storage is not the one it was minted on"};
inline const base::Sentinel kErrEncryptedContent{"end-to-end encrypted"};
inline const base::Sentinel kErrPlaintextIntoEncrypted{"plaintext into an encrypted folder"};
inline const base::Sentinel kErrNothingPreserved{"could not preserve one or more existing files; nothing was written"};
inline const base::Sentinel kErrBadRequest{"bad request"};

// A worded refusal: its text is message, and it matches sentinel.
base::Error deniedErr(std::string message, const base::Sentinel& sentinel);

// A context that carries the caller's consent to store plain content
// inside an end-to-end encrypted folder.
base::Context WithPlaintextConsent(const base::Context& ctx);
bool plaintextConsented(const base::Context& ctx);

struct aiLeftBehind {
  std::string path;
  std::string reason;
};

// One file or folder in an answer.
struct AIEntry {
  std::string path;
  std::string name;
  std::string type;  // "dir" or "file"
  int64_t size = 0;
  std::string mime;
  int64_t last_modified = 0;  // ms since the epoch; 0 left out
  std::vector<aiLeftBehind> left_behind;
  bool source_kept = false;
  bool encrypted = false;
  std::string e2e_root;
  bool unavailable = false;
  std::string unavailable_reason;
};
void to_json(nlohmann::json& j, const AIEntry& e);

struct aiRootInfo {
  bool confined = false;
  std::string root;
  std::string adapter;
  std::vector<std::string> storages;
  std::string hint;
};
void to_json(nlohmann::json& j, const aiRootInfo& r);

// The upload tickets minted by the core: one store per server, in memory.
struct UploadTicket {
  int64_t StorageID = 0;
  std::string Rel;
  std::string Path;
  int64_t OwnerID = 0;
  int64_t TokenID = 0;
  bool Scoped = false;
  int64_t TenantID = 0;
  int64_t MaxBytes = 0;
  base::Time ExpiresAt;
  bool AllowPlaintext = false;
  base::Time claimedAt;
};

inline constexpr int64_t kTicketDefaultLifetime = 1800;
inline constexpr int64_t kTicketMaxLifetime = 86400;
inline constexpr int64_t kTicketDefaultMaxBytes = 536870912;
inline constexpr base::Duration kTicketClaimWindow = std::chrono::hours(2);

// Live upload tickets: at most kUploadTicketsPerOwner of one account and
// kUploadTicketsTotal in all; a claim holds a ticket for two hours at most.
inline constexpr size_t kUploadTicketsPerOwner = 100;
inline constexpr size_t kUploadTicketsTotal = 10000;
class UploadTicketStore : public kit::TicketTable<UploadTicket> {
 public:
  UploadTicketStore()
      : kit::TicketTable<UploadTicket>(kit::TicketLimits{24, kUploadTicketsPerOwner, kUploadTicketsTotal, kTicketClaimWindow}) {}
};

struct uploadTicketInfo {
  std::string url, ticket, path;
  int64_t max_bytes = 0;
  std::string expires_at, curl, powershell, next;
};
void to_json(nlohmann::json& j, const uploadTicketInfo& t);

// The effective lifetime (seconds) and size limit of a mint request.
int64_t ticketLifetime(int64_t asked);
int64_t ticketMaxBytes(int64_t asked);

// The answer of CreateShare.
struct aiShareResult {
  std::string url, token, path;
  bool has_pin = false;
  std::string pin;  // the PIN in clear when this call made one
  std::optional<base::Time> expires_at;
  std::optional<int64_t> max_downloads;
  bool encrypted = false;
  std::shared_ptr<const nlohmann::ordered_json> download_command;
};
void to_json(nlohmann::json& j, const aiShareResult& r);
// The download command of a new link (shares::DownloadCommandFor), or null.
std::shared_ptr<const nlohmann::ordered_json> aiDownloadCommand(std::string_view url, std::string_view pin,
                                                                std::string_view name, bool folder);

// A skipped member of an extraction: its name as decoded (before
// cleaning) and a reason code ("unsafe_path", "name_not_allowed",
// "name_too_long").
struct skippedMember {
  std::string Name;
  std::string Reason;
};
// The skips of one extraction: the first kListed of them, then a count.
struct MemberSkips {
  static constexpr size_t kListed = 100;
  std::vector<skippedMember> List;
  int64_t More = 0;
  void add(std::string name, std::string reason);
};
void to_json(nlohmann::json& j, const MemberSkips& s);
// The skip reason a failed member write carries: "name_too_long" (the
// storage refused the name's length), "name_not_allowed" (a name rule), or
// "" (no skip).
std::string ReasonOfWrite(const base::Error& err);

// The answer of Unzip. err is set when the extraction failed as a whole.
struct aiUnzipResult {
  int64_t extracted = 0;
  int64_t refused = 0;
  MemberSkips skipped;
  std::optional<base::Error> err;
};

// A zip archive open for reading, its members in archive order with their
// names decoded for the caller. Used by one task.
class AIZipArchive {
 public:
  struct member {
    std::string raw;   // the name as stored; a trailing "/" marks a folder
    std::string name;  // decoded for the caller
    int64_t size = 0;  // uncompressed
  };
  virtual ~AIZipArchive() = default;
  virtual const std::vector<member>& Members() const = 0;
  virtual base::Result<std::unique_ptr<base::ReadCloser>> Open(const base::Context& ctx, size_t index) = 0;
};

// Names the members of one new archive: safe member names, each given
// once; a path named before gets its earlier name back, marked seen.
class AIMemberNamer {
 public:
  struct named {
    std::string name;
    bool seen = false;
  };
  virtual ~AIMemberNamer() = default;
  virtual base::Result<named> name(std::string_view path) = 0;
};

// What Zip and Unzip take from the archive service: the member-path rule,
// member namers and the zip reader. Safe for concurrent use.
class AIArchiveKit {
 public:
  // The archive policy's extraction limits.
  struct limits {
    int64_t MaxEntries = 20000;
    int64_t MaxExpandedBytes = 21474836480;
  };
  virtual ~AIArchiveKit() = default;
  virtual limits Limits(const base::Context& ctx) const = 0;
  // The cleaned member path, or why the name is unsafe.
  virtual base::Result<std::string> CleanMemberPath(std::string_view name) const = 0;
  virtual std::unique_ptr<AIMemberNamer> NewNamer() const = 0;
  // The zip at file (a local path), names decoded for the caller on ctx.
  virtual base::Result<std::unique_ptr<AIZipArchive>> OpenZip(const base::Context& ctx,
                                                              const std::string& file) const = 0;
};

// A tag as the AI doors show it: key is the identity two spellings of one
// name share (answered, ignored when sent).
struct aiTagItem {
  std::string name;
  std::string kind;  // "personal" or "team"
  std::string key;
};
void to_json(nlohmann::json& j, const aiTagItem& t);

// The tags of one file or folder as the caller sees them.
struct aiTagsResult {
  std::string path;
  std::vector<aiTagItem> tags;
  bool can_edit_team = false;
};
void to_json(nlohmann::json& j, const aiTagsResult& t);

// What Tags takes from the file manager's tag service: the caller's level
// on a node, the tags it sees there and their replacement. Safe for
// concurrent use.
class AITagService {
 public:
  virtual ~AITagService() = default;
  // 0 none, 1 viewer, 2 editor, 3 owner; an editor whose token lacks
  // "write" counts as a viewer.
  virtual int Level(const base::Context& ctx, const model::Node& node) const = 0;
  // The caller's personal tags and its tenant's team tags on the node,
  // unique and sorted.
  virtual base::Result<std::vector<aiTagItem>> Visible(const base::Context& ctx, const model::Node& node) const = 0;
  // Replaces what Visible shows by items; the new visible list. A team tag
  // added or removed below level 2 fails with the service's refusal.
  virtual base::Result<std::vector<aiTagItem>> Replace(const base::Context& ctx, const model::Node& node, int level,
                                                       const std::vector<aiTagItem>& items) const = 0;
  // A refusal of the tag input itself (kind, empty, too long, control
  // character).
  virtual bool BadInput(const base::Error& err) const = 0;
  // The refusal of a team tag change below edit permission.
  virtual bool TeamRefusal(const base::Error& err) const = 0;
};

// The answer of a hand-over to a handler of the file manager: its status
// and JSON body, unchanged.
struct doorAnswer {
  int status = 200;
  std::string body;
};

// The file manager's handlers the door operations hand work to, filled at
// start from the handlers the server has; an empty one means the feature
// is not on this server.
struct AIDoors {
  http::Handler SubmitCopy;  // Ops.SubmitCopy
  http::Handler OpsList;     // Ops.List
  http::Handler OpsStatus;   // Ops.Status
  http::Handler OpsCancel;   // Ops.Cancel
  http::Handler TrashList;   // Trash.List
  http::Handler TrashRestore;
  http::Handler VersionsList;  // Versions.*, present only with kept versions
  http::Handler VersionsRestore;
  http::Handler VersionsSnapshot;
  http::Handler ArchiveCreate;  // Archive.Create
  http::Handler ArchiveExtract;
  http::Handler SharesList;  // SharesMine.List
  http::Handler ShareCreate;  // Share.HandleCreate
  http::Handler NotificationsList;  // Notifications.*
  http::Handler NotificationRead;
  http::Handler NotificationsReadAll;
  http::Handler SetStar;  // Meta.SetStar
  http::Handler CommentsList;  // Comments.*
  http::Handler CommentCreate;
  http::Handler CommentDelete;
  http::Handler GrantsList;  // Grants.*
  http::Handler GrantsSearchUsers;
  http::Handler GrantsCreate;
  http::Handler GrantsDelete;
  http::Handler GrantsDeleteGroup;
  http::Handler AppActions;  // AppPlugins.Actions
  http::Handler AppRun;      // AppPlugins.Run
};

// The archive a door operation asks the archive handler to build.
struct aiArchiveCreate {
  std::vector<std::string> sources;
  std::string dest, format, password;
  bool encrypt_filenames = false;
  std::optional<int64_t> compression;  // absent and 0 differ
};
// The extraction a door operation asks the archive handler for.
struct aiArchiveExtract {
  std::string path, dest;
  std::vector<std::string> members;
  std::string password;
};
// A file request (a drop link) for a folder.
struct aiFileRequest {
  std::string path;
  int64_t max_uploads = 0;
  std::string drop_settings;  // raw JSON text, "" for none
  int64_t expires_in_days = 0;
  bool pin = false;
};

// 503 {"error": feature + " is not available on this server"}.
doorAnswer doorsOff(std::string_view feature);
// ctx with what a door's request keeps of r: its host, TLS state and the
// X-Forwarded-Proto, X-Forwarded-Host and Accept-Language fields.
base::Context WithDoorOrigin(const base::Context& ctx, const http::Request& r);

// Zip and Unzip without an archive kit.
inline const base::Sentinel kErrNoArchives{"zip archives are not available on this server"};
// An archive past the policy's entry or byte limit.
inline const base::Sentinel kErrExtractionLimit{"extraction limit exceeded"};

class AIOps {
 public:
  // The core over the store and drivers, with origin "ai".
  AIOps(std::shared_ptr<db::Store> store, kit::StorageResolverFunc resolver, std::string public_url);

  void AttachTenants(std::shared_ptr<const tenanturl::Resolver> t) { tenants_ = std::move(t); }
  void AttachACL(std::shared_ptr<kit::ACLResolver> acl) { acl_ = std::move(acl); }
  void AttachE2EPolicy(std::shared_ptr<e2epolicy::Service> p) { e2e_ = std::move(p); }
  void AttachThumbs(std::shared_ptr<thumb::Pipeline> t) { thumbs_ = std::move(t); }
  void AttachSearchIndex(std::shared_ptr<search::Index> i) { index_ = std::move(i); }
  void AttachStaged(std::shared_ptr<stagedupload::Service> s) { staged_ = std::move(s); }
  void AttachBody(std::shared_ptr<filebody::Resolver> b) { body_ = std::move(b); }
  void AttachQuota(std::shared_ptr<quota::Service> q) { quota_ = std::move(q); }
  void AttachTickets(std::shared_ptr<UploadTicketStore> t) { tickets_ = std::move(t); }
  void AttachShares(std::shared_ptr<share::Service> s) { share_ = std::move(s); }
  void AttachArchives(std::shared_ptr<const AIArchiveKit> a) { archives_ = std::move(a); }
  void AttachTags(std::shared_ptr<const AITagService> t) { tags_ = std::move(t); }
  void AttachDoors(std::shared_ptr<const AIDoors> d) { doors_ = std::move(d); }
  const std::shared_ptr<const AIDoors>& Doors() const { return doors_; }
  // The caller's file system whole files are written through.
  void AttachLayer(std::shared_ptr<const callerfs::Services> l) { layer_ = std::move(l); }
  void SetOrigin(std::string origin) { origin_ = std::move(origin); }
  const std::string& Origin() const { return origin_; }
  const std::shared_ptr<db::Store>& Store() const { return store_; }
  const kit::StorageResolverFunc& resolver() const { return resolver_; }
  kit::ACLResolver* acl() const { return acl_.get(); }
  const std::shared_ptr<const tenanturl::Resolver>& tenants() const { return tenants_; }
  // The public base address of a storage (its tenant's), no trailing "/".
  std::string storageBaseURL(const base::Context& ctx, int64_t storage_id) const;

  // ---- reading ----
  aiRootInfo RootInfo(const base::Context& ctx) const;
  base::Result<std::vector<AIEntry>> List(const base::Context& ctx, std::string_view path) const;
  base::Result<std::vector<AIEntry>> ListSorted(const base::Context& ctx, std::string_view path,
                                                std::string_view order, bool descending) const;
  base::Result<AIEntry> Info(const base::Context& ctx, std::string_view path) const;
  struct opened {
    std::unique_ptr<base::ReadCloser> body;
    std::string mime;
    int64_t size = 0;
  };
  base::Result<opened> Read(const base::Context& ctx, std::string_view path) const;
  struct bytes {
    std::string data;
    std::string mime;
  };
  base::Result<bytes> ReadBytes(const base::Context& ctx, std::string_view path) const;
  // Catalogue nodes of the path's storage whose names match, at most 200,
  // kept to what the caller may see.
  base::Result<std::vector<AIEntry>> Search(const base::Context& ctx, std::string_view path,
                                            const search::Filter* filter, const model::NameMatch& query) const;
  base::Result<std::vector<AIEntry>> Listed(const base::Context& ctx, std::string_view path,
                                            const std::vector<model::Node>& nodes,
                                            const search::Filter* filter) const;
  // Full-text hits of text on the path's storage that filter keeps, at
  // most 200 in the index's order, kept to what the caller may see; none
  // without an index (or when it fails, which is logged).
  struct contentHit {
    AIEntry entry;
    std::string snippet;
    std::string matched;
  };
  base::Result<std::vector<contentHit>> ContentHits(const base::Context& ctx, std::string_view path,
                                                    std::string_view text, const search::Filter& filter) const;

  // ---- writing ----
  base::Result<AIEntry> Write(const base::Context& ctx, std::string_view path, std::string_view data) const;
  base::Result<AIEntry> WriteStream(const base::Context& ctx, std::string_view path, base::Reader& body,
                                    int64_t size) const;
  // storage_id other than 0 binds the write to that storage.
  base::Result<AIEntry> WriteStreamOn(const base::Context& ctx, int64_t storage_id, std::string_view path,
                                      base::Reader& body, int64_t size) const;
  base::Result<AIEntry> Mkdir(const base::Context& ctx, std::string_view path) const;
  base::Status Delete(const base::Context& ctx, std::string_view path) const;
  // Moves or renames one entry; dst is its new full path.
  base::Result<AIEntry> Move(const base::Context& ctx, std::string_view src, std::string_view dst) const;

  // ---- tickets ----
  // ---- share links ----
  // A public link to a file or folder (days and max_downloads 0: none).
  base::Result<aiShareResult> CreateShare(const base::Context& ctx, std::string_view path, bool pin, int days,
                                          int64_t max_downloads) const;
  base::Status RevokeShare(const base::Context& ctx, std::string_view token) const;

  // ---- zip archives ----
  // Packs the sources (files and folders of dest's storage) into a new zip
  // file at dest; the archive is built in a temporary file first.
  base::Result<AIEntry> Zip(const base::Context& ctx, const std::vector<std::string>& sources,
                            std::string_view dest) const;
  // Extracts the zip at src into the folder dest of the same storage,
  // member by member; what was left out is reported.
  aiUnzipResult Unzip(const base::Context& ctx, std::string_view src, std::string_view dest) const;

  // ---- tags ----
  // Reads (set absent) or replaces (set present, [] clears) the tags the
  // caller sees on one file or folder.
  base::Result<aiTagsResult> Tags(const base::Context& ctx, std::string_view path,
                                  const std::optional<std::vector<aiTagItem>>& set) const;
  // Whether err refuses the tag input itself.
  bool badTagInput(const base::Error& err) const;

  // ---- door operations: the file manager's own handlers, handed the
  // request the web client would send, as the caller ----
  base::Result<doorAnswer> Copy(const base::Context& ctx, std::string_view src, std::string_view dst) const;
  base::Result<doorAnswer> OpsList(const base::Context& ctx, std::string_view status) const;
  base::Result<doorAnswer> OpGet(const base::Context& ctx, int64_t id) const;
  base::Result<doorAnswer> OpCancel(const base::Context& ctx, int64_t id) const;
  base::Result<doorAnswer> TrashList(const base::Context& ctx, std::string_view storage, int64_t limit,
                                     int64_t offset) const;
  base::Result<doorAnswer> TrashRestore(const base::Context& ctx, const std::vector<int64_t>& node_ids) const;
  base::Result<doorAnswer> Versions(const base::Context& ctx, std::string_view path) const;
  base::Result<doorAnswer> VersionRestore(const base::Context& ctx, std::string_view path, int64_t version_id,
                                          bool snapshot_current) const;
  base::Result<doorAnswer> Snapshot(const base::Context& ctx, std::string_view path) const;
  // The actions of the running apps that take one file or folder: the
  // file manager's list cut to those whose applies rule takes it.
  base::Result<doorAnswer> AppActions(const base::Context& ctx, std::string_view path) const;
  // Runs an app's action on paths (params: an object, or null for none).
  base::Result<doorAnswer> AppRun(const base::Context& ctx, std::string_view plugin, std::string_view action,
                                  const std::vector<std::string>& paths, const nlohmann::json* params) const;
  // The Convert app's conversion of one file to the target format.
  base::Result<doorAnswer> Convert(const base::Context& ctx, std::string_view path, std::string_view target) const;
  base::Result<doorAnswer> ArchiveCreate(const base::Context& ctx, const aiArchiveCreate& a) const;
  base::Result<doorAnswer> ArchiveExtract(const base::Context& ctx, const aiArchiveExtract& a) const;
  base::Result<doorAnswer> SharesList(const base::Context& ctx, bool active, int64_t limit, int64_t offset) const;
  base::Result<doorAnswer> FileRequest(const base::Context& ctx, const aiFileRequest& f) const;
  base::Result<doorAnswer> NotificationsList(const base::Context& ctx, bool unread, int64_t limit,
                                             int64_t offset) const;
  base::Result<doorAnswer> NotificationRead(const base::Context& ctx, int64_t id, bool all) const;
  base::Result<doorAnswer> Star(const base::Context& ctx, std::string_view path, bool starred) const;
  base::Result<doorAnswer> Comments(const base::Context& ctx, std::string_view path) const;
  base::Result<doorAnswer> CommentAdd(const base::Context& ctx, std::string_view path, std::string_view text) const;
  base::Result<doorAnswer> CommentDelete(const base::Context& ctx, int64_t id) const;
  base::Result<doorAnswer> Permissions(const base::Context& ctx, std::string_view path) const;
  base::Result<doorAnswer> PermissionUsers(const base::Context& ctx, std::string_view q) const;
  base::Result<doorAnswer> PermissionSet(const base::Context& ctx, std::string_view path, int64_t user_id,
                                         int64_t group_id, std::string_view level) const;
  base::Result<doorAnswer> PermissionRevoke(const base::Context& ctx, int64_t id, bool group) const;
  // Hands one request to h: the door mark and the caller's origin on it,
  // h behind guards (the first runs first) and the confinement middleware.
  doorAnswer door(const base::Context& ctx, std::string_view feature, const http::Handler& h, std::string method,
                  std::string target, std::vector<std::pair<std::string, std::string>> params = {},
                  const nlohmann::json* body = nullptr, const std::vector<http::Middleware>& guards = {}) const;

  base::Result<uploadTicketInfo> CreateUploadTicket(const base::Context& ctx, std::string_view path,
                                                    int64_t expires_in, int64_t max_bytes,
                                                    bool allow_plaintext) const;

  // ---- steps shared by the operations (public for the upload handlers) ----
  struct resolved {
    model::Storage storage;
    std::string rel;
  };
  base::Result<resolved> resolveStorage(const base::Context& ctx, std::string_view path) const;
  base::Status can(const base::Context& ctx, const model::Storage& st, std::string_view rel,
                   std::string_view key) const;
  bool allow(const base::Context& ctx, const model::Storage& st, std::string_view rel, int level) const;
  std::string writeNeed(const base::Context& ctx, const model::Storage& st, std::string_view rel) const;
  base::Status gate(const base::Context& ctx, const model::Storage* st,
                    std::vector<writegate::Target> targets) const;
  base::Status encryptedRefusal(const base::Context& ctx, const model::Storage& st, std::string_view rel) const;
  base::Status plaintextRefusal(const base::Context& ctx, const model::Storage& st, std::string_view folder) const;
  base::Status checkE2E(const base::Context& ctx, const model::Storage& st, std::string_view rel) const;
  // Records a folder the storage holds in the catalogue.
  void cacheUpsertDir(const base::Context& ctx, const model::Storage& st, std::string_view rel) const;

 private:
  class e2eRoots;
  base::Result<kit::SetPtr> setOn(const base::Context& ctx, const model::Storage& st) const;
  AIEntry entryOf(const model::Storage& st, std::string_view rel, bool dir) const;
  std::vector<AIEntry> visibleEntries(const base::Context& ctx, const model::Storage& st,
                                      const std::vector<model::Node>& nodes, const search::Filter* filter) const;
  void withUnavailable(const base::Context& ctx, const model::Storage& st, std::string_view folder,
                       std::vector<AIEntry>& entries) const;
  void cacheUpsertFile(const base::Context& ctx, const model::Storage& st, std::string_view rel, int64_t size,
                       std::string_view mime) const;
  void dropCacheRow(const base::Context& ctx, const model::Storage& st, std::string_view rel) const;
  void statInto(const base::Context& ctx, int64_t storage_id, std::string_view rel, AIEntry& e) const;
  base::Result<AIEntry> moveAcross(const base::Context& ctx, const base::Context& mctx, const model::Storage& src,
                                   std::string_view from, const model::Storage& dst, std::string_view to) const;
  struct syncerBox;
  std::shared_ptr<syncerBox> syncer() const;
  struct zipWalk;
  base::Status zipAdd(const base::Context& ctx, zipWalk& walk, std::string_view src, std::string_view name) const;
  base::Status unzipLiftRefusal(const base::Context& ctx, const model::Storage& src, std::string_view src_rel,
                                const model::Storage& dst, std::string_view dst_folder,
                                const std::vector<AIZipArchive::member>& members) const;

  std::shared_ptr<db::Store> store_;
  kit::StorageResolverFunc resolver_;
  std::string publicURL_;
  std::shared_ptr<kit::ACLResolver> acl_;
  std::shared_ptr<thumb::Pipeline> thumbs_;
  std::string origin_ = "ai";
  std::shared_ptr<stagedupload::Service> staged_;
  std::shared_ptr<filebody::Resolver> body_;
  std::shared_ptr<UploadTicketStore> tickets_;
  std::shared_ptr<share::Service> share_;
  std::shared_ptr<const tenanturl::Resolver> tenants_;
  std::shared_ptr<search::Index> index_;
  std::shared_ptr<e2epolicy::Service> e2e_;
  std::shared_ptr<quota::Service> quota_;
  std::shared_ptr<const AIArchiveKit> archives_;
  std::shared_ptr<const AITagService> tags_;
  std::shared_ptr<const AIDoors> doors_;
  std::shared_ptr<const callerfs::Services> layer_;

  // The caller's file system of ctx's signed-in caller over st's files.
  base::Result<std::unique_ptr<callerfs::Session>> layerOn(const base::Context& ctx, const model::Storage& st) const;
  // A refusal of the caller's file system of a write at rel on st in the
  // core's words (the one table of them).
  base::Error layerRefusal(const base::Context& ctx, const model::Storage& st, std::string_view rel,
                           const base::Error& err) const;

  base::Result<model::Node> versionNode(const base::Context& ctx, std::string_view path, bool gate) const;
  // The node of a file or folder, catalogued first when it is not yet;
  // root names the refusal of a storage root.
  base::Result<model::Node> doorNode(const base::Context& ctx, std::string_view path, std::string_view root) const;
  // The storage-qualified path of path and its parts.
  struct qualifiedPath {
    model::Storage storage;
    std::string rel, address;
  };
  base::Result<qualifiedPath> qualified(const base::Context& ctx, std::string_view path) const;
};

// The refusal of putting content where the caller could download it when
// it cannot where it is.
base::Error liftDenied(std::string_view from, std::string_view to);

// The parent folder of a clean path ("" at the top).
std::string AIParent(std::string_view rel);
// Nothing, or the leaf-name refusal of the last segment for "files.create".
base::Status newLeafErr(std::string_view key, std::string_view rel);

}  // namespace tavmo::handlers::scopedops
