// The REST client of one running server: its address, the token it sends
// as a bearer token, the HTTP client with the command line's timeouts, and
// the transfer settings later calls read.
//
// A Client is set up once (New, then the transfer fields) and then shared
// read-only by any number of threads: the HTTP client is safe for
// concurrent use and no field changes after set-up. It keeps no session
// state beyond its token and caches nothing between calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "base/url.h"
#include "cmd/cliclient/apps.h"
#include "cmd/cliclient/e2e.h"
#include "cmd/cliclient/history.h"
#include "cmd/cliclient/listing.h"
#include "cmd/cliclient/progress.h"
#include "cmd/cliclient/ratelimit.h"
#include "cmd/cliclient/records.h"
#include "cmd/cliclient/remote_path.h"
#include "cmd/cliclient/upload.h"
#include "lib/http/client.h"

namespace tavmo::cliclient {

// The connection settings Resolve gives and New takes.
struct Settings {
  std::string URL;
  std::string Token;
  std::string Realm;
  // The address of a saved session that belongs to another server, else "".
  std::string StaleURL;
  bool InsecureSkipTLSVerify = false;
};

class Client {
 public:
  // Server address without a trailing "/"; every route is appended to it.
  std::string BaseURL;
  // API key or session token; sent as a bearer token when not empty.
  std::string Token;
  std::shared_ptr<const http::Client> HTTP;
  // Size from which an upload goes staged: 0 means 8 MiB, negative never.
  int64_t StagedThreshold = 0;
  // Chunk size asked of the server for a staged upload; 0: its choice.
  int64_t ChunkSize = 0;
  // Folder of upload resume records; empty keeps none.
  std::string ResumeDir;
  // Pacing of downloads and of uploads; none runs unpaced.
  std::shared_ptr<RateLimiter> DownLimit;
  std::shared_ptr<RateLimiter> UpLimit;
  // Interval between polls of a server operation; 0: 500 ms.
  base::Duration OpPollInterval{0};

  // Whether server certificates go unchecked, for connections made outside
  // HTTP (a change stream) to make the same choice.
  bool SkipTLSVerify() const { return skipTLSVerify_; }

  struct LoginRequest {
    std::string Email;
    std::string Password;
    std::string TOTP;
    std::string Realm;
  };
  struct LoginResponse {
    std::string Token;
    // The address the token belongs to (the tenant's own after a hand-off).
    std::string URL;
    bool HandedOff = false;
    std::string Raw;
  };

  // Password sign-in (POST /api/auth/login), following a hand-off to a
  // tenant's own address; a token already held is sent too.
  base::Result<LoginResponse> Login(const base::Context& ctx, const LoginRequest& req) const;
  // The signed-in account's language ("" when the answer names none).
  base::Result<std::string> AccountLanguage(const base::Context& ctx) const;
  // The browser app's texts in a language, or none when the server has no
  // such pack (or the code is empty).
  base::Result<std::optional<std::map<std::string, std::string>>> UILocale(const base::Context& ctx,
                                                                            std::string_view code) const;

  // ---- files (remote paths as "storage://path") ----

  // A folder's listing; "" gives the caller's default listing, whose
  // Storages name every storage the caller sees.
  base::Result<ListResult> List(const base::Context& ctx, std::string_view remote) const;
  // One entry, found in its parent's listing; a storage root without a
  // request. A name the parent does not list is a 404 "no such path".
  base::Result<struct Stat> StatPath(const base::Context& ctx, std::string_view remote) const;
  base::Result<std::vector<struct Stat>> ListStats(const base::Context& ctx, std::string_view remote) const;
  // Makes the folder (its parent must exist); the answer body.
  base::Result<std::string> Mkdir(const base::Context& ctx, std::string_view remote) const;
  // Moves the entry to the server's trash; the answer body.
  base::Result<std::string> Remove(const base::Context& ctx, std::string_view remote) const;
  // scope: "", "name", "content" or "all"; storage_id and limit when above 0.
  base::Result<SearchResult> Search(const base::Context& ctx, std::string_view query, std::string_view scope,
                                    int64_t storage_id, int limit) const;
  // Search with more query values; the last non-empty value of a key wins.
  base::Result<SearchResult> SearchFiltered(const base::Context& ctx, std::string_view query, std::string_view scope,
                                            int64_t storage_id, int limit, const base::Values& extra) const;
  // A share link of the entry; a PIN the server chooses when pin, expiring
  // after days when above 0.
  base::Result<ShareResult> Share(const base::Context& ctx, std::string_view remote, bool pin, int days) const;
  // Free space of the storage the path lies on ("" for the default).
  base::Result<struct Space> Space(const base::Context& ctx, std::string_view remote) const;

  // ---- downloads ----

  // The whole file into w; see DownloadSized.
  base::Result<int64_t> Download(const base::Context& ctx, std::string_view remote, base::Writer& w,
                                 int64_t* written = nullptr) const;
  // The whole file into w, refused before anything is written unless the
  // server sends all of it (200, or a 206 of the whole) and its length
  // agrees with expected (-1: none); a body that ends short or runs long
  // is an error too. On failure *written holds the bytes w was given.
  base::Result<int64_t> DownloadSized(const base::Context& ctx, std::string_view remote, base::Writer& w,
                                      int64_t expected, int64_t* written = nullptr) const;
  // At most length bytes from offset (fewer at the end of the file); ErrEOF
  // at or past the end, ErrRangeIgnored when the server ignored the range.
  base::Result<std::string> ReadRange(const base::Context& ctx, std::string_view remote, int64_t offset,
                                      int64_t length) const;
  // The file's size, for one byte of transfer.
  base::Result<int64_t> SizeOf(const base::Context& ctx, std::string_view remote) const;

  // ---- uploads ----

  // A local file to remote: into it when it is a storage root, ends in "/"
  // or is a folder, else under its last segment in its parent. Files of
  // StagedThreshold and more go staged (resumable), smaller ones in one
  // streamed request. The stored file's path and the server's answer.
  base::Result<std::pair<RemotePath, std::string>> Upload(const base::Context& ctx, std::string_view local,
                                                          std::string_view remote) const;
  // A local file into folder under name; expect ("none", or size and
  // milliseconds joined by ":") is the server's precondition, ErrChanged
  // when it does not hold.
  base::Result<std::string> UploadTo(const base::Context& ctx, const std::string& local, const RemotePath& folder,
                                     std::string_view name, std::string_view expect) const;
  // A local folder (or file) and what lies below it, folder by folder;
  // links, pipes and devices are reported and skipped, and one failed file
  // stops nothing but itself. Only the end of ctx stops the walk. *report
  // holds what was done.
  base::Status UploadTree(const base::Context& ctx, const std::string& local, std::string_view remote,
                          const TreeProgress& progress, TreeReport* report) const;

  // ---- trash, versions, tags and share links ----

  // A page of the trash; storage_id, limit and offset when above 0.
  base::Result<TrashPage> Trash(const base::Context& ctx, int64_t storage_id, int64_t limit, int64_t offset) const;
  // Whether trashed entries hold the given contents; at most 50 at a time.
  base::Result<std::vector<TrashSameAnswer>> TrashSame(const base::Context& ctx,
                                                       const std::vector<TrashSameItem>& items) const;
  base::Result<std::string> RestoreTrash(const base::Context& ctx, int64_t id) const;
  base::Result<VersionList> Versions(const base::Context& ctx, int64_t node_id) const;
  // Restores a version, keeping the current content as a version first.
  base::Result<std::string> RestoreVersion(const base::Context& ctx, int64_t node_id, int64_t version_id) const;
  base::Result<FileTags> TagsOf(const base::Context& ctx, int64_t node_id) const;
  // Replaces the node's whole tag list.
  base::Result<FileTags> SetTags(const base::Context& ctx, int64_t node_id, const std::vector<TagItem>& items) const;
  // Adds and removes names (trimmed, any case) of kind ("", "personal" or
  // "team"); the tags of the other kind travel back unchanged.
  base::Result<FileTags> EditTags(const base::Context& ctx, int64_t node_id, const std::vector<std::string>& add,
                                  const std::vector<std::string>& remove, std::string_view kind) const;
  base::Result<std::pair<std::vector<TagItem>, std::string>> AllTags(const base::Context& ctx) const;
  base::Result<std::pair<std::vector<TaggedFile>, std::string>> TaggedFiles(const base::Context& ctx,
                                                                             std::string_view tag,
                                                                             std::string_view kind, int limit) const;
  base::Result<SharePage> MyShares(const base::Context& ctx, bool active_only, int64_t limit, int64_t offset) const;
  base::Result<std::string> Unshare(const base::Context& ctx, int64_t share_id) const;

  // ---- live changes ----

  // Whether anything changed under remote since cursor ("" for the first
  // question): the new cursor, to send next time, and the answer.
  // ErrNoChangeQuery when the server cannot tell.
  base::Result<std::pair<std::string, bool>> Changes(const base::Context& ctx, std::string_view remote,
                                                     std::string_view cursor) const;

  // ---- end-to-end encrypted folders ----

  // The installation's escrow public key; "" when escrow is off.
  base::Result<std::string> E2EEscrowKey(const base::Context& ctx) const;
  // Whether the folder may be encrypted: the verdict and its reason.
  // "allowed" from a server without the question.
  base::Result<std::pair<std::string, std::string>> E2EAllowed(const base::Context& ctx, std::string_view remote,
                                                               std::string_view kind) const;
  // Drops what a folder kept in plain text once it is encrypted: old
  // versions and (trash) its trashed files.
  base::Result<E2ECleanupResult> E2ECleanup(const base::Context& ctx, std::string_view remote, bool versions,
                                            bool trash) const;
  // A small file whole; more than limit bytes fails while reading.
  base::Result<std::string> ReadSmall(const base::Context& ctx, std::string_view remote, int64_t limit) const;
  // bytes as the file name in folder; expect as for UploadTo (ErrChanged).
  base::Status WriteSmall(const base::Context& ctx, std::string_view folder, std::string_view name,
                          std::string bytes, std::string_view expect) const;
  // Renames storage://rel to name in its folder.
  base::Status Rename(const base::Context& ctx, std::string_view storage, std::string_view rel,
                      std::string_view name) const;
  // A file whole, at most cap bytes (0, or above 64 MiB: 64 MiB);
  // ErrTooLarge as soon as more arrives.
  base::Result<std::string> ReadWhole(const base::Context& ctx, std::string_view remote, int64_t cap) const;

  // ---- vaults (named by their folder; refusals carry a VaultError) ----

  base::Result<struct VaultState> VaultState(const base::Context& ctx, std::string_view vault) const;
  // One page: the items and the next cursor ("" at the end).
  base::Result<std::pair<std::vector<VaultListItem>, std::string>> VaultList(const base::Context& ctx,
                                                                             std::string_view vault,
                                                                             std::string_view kind,
                                                                             std::string_view after,
                                                                             int limit) const;
  // Every page of VaultList.
  base::Result<std::vector<VaultListItem>> VaultListAll(const base::Context& ctx, std::string_view vault,
                                                        std::string_view kind) const;
  base::Result<struct VaultLock> VaultLock(const base::Context& ctx, std::string_view vault,
                                           std::string_view client_name, std::string_view label) const;
  base::Result<VaultRenewal> VaultRenew(const base::Context& ctx, std::string_view vault, std::string_view token,
                                        bool active) const;
  base::Status VaultRelease(const base::Context& ctx, std::string_view vault, std::string_view token) const;
  base::Status VaultBreak(const base::Context& ctx, std::string_view vault) const;
  base::Status VaultPutPack(const base::Context& ctx, std::string_view vault, std::string_view token,
                            std::string_view pack_id, std::string bytes) const;
  // The generation committed.
  base::Result<uint64_t> VaultPutIndex(const base::Context& ctx, std::string_view vault, std::string_view token,
                                       uint64_t generation, std::string bytes) const;
  // Packs and index generations deleted.
  base::Result<std::pair<int64_t, int64_t>> VaultDelete(const base::Context& ctx, std::string_view vault,
                                                        std::string_view token,
                                                        const std::vector<std::string>& packs,
                                                        const std::vector<uint64_t>& indexes) const;
  base::Result<int64_t> VaultIdleMinutes(const base::Context& ctx) const;

  // ---- app actions, archives and plug-in requests ----

  // The file actions of app plug-ins the caller may run.
  base::Result<std::pair<std::vector<AppAction>, std::string>> AppActions(const base::Context& ctx) const;
  // Runs an app's action on files (params: none when null) and waits for
  // its operation; ErrActionNeedsForm (with the answer) when it asks for a
  // form instead.
  OpResult RunAction(const base::Context& ctx, std::string_view app, std::string_view action,
                     const std::vector<std::string>& paths, const ActionParams* params) const;
  // Packs sources into a new archive on the server, waiting for the work
  // when it is queued.
  OpResult CreateArchive(const base::Context& ctx, std::string_view archive, const std::vector<std::string>& sources,
                         const ArchiveCreateOptions& opts) const;
  // Extracts an archive into target on its own storage ("" for its own
  // folder), only members when some are named; ErrArchiveEncrypted when a
  // password is missing or wrong.
  OpResult ExtractArchive(const base::Context& ctx, std::string_view archive, std::string_view target,
                          std::string_view password, const std::vector<std::string>& members) const;
  // Leaves a request to install or change a plug-in for an administrator.
  base::Result<PluginRequestAnswer> RequestPlugin(const base::Context& ctx, const PluginRequestInput& in) const;
  // Plug-in requests of a status ("": the server's default, pending).
  base::Result<std::pair<std::vector<PluginRequest>, std::string>> PluginRequests(const base::Context& ctx,
                                                                                   std::string_view status) const;

  // ---- server operations, moves and copies ----

  // One operation and its raw answer.
  base::Result<std::pair<struct Op, std::string>> GetOp(const base::Context& ctx, int64_t id) const;
  // Polls the operation until it ends ("ok" gives no error, the other ends
  // an OpError) or the context does.
  OpResult WaitOp(const base::Context& ctx, int64_t id) const;
  // Moves or copies source to target: into target when it is a folder (a
  // root, a name ending in "/", a listed folder), else under its name. On
  // a failure once the plan stands, *planned says where it was going.
  base::Result<struct Transfer> Move(const base::Context& ctx, std::string_view source, std::string_view target,
                                     struct Transfer* planned = nullptr) const;
  base::Result<struct Transfer> Copy(const base::Context& ctx, std::string_view source, std::string_view target,
                                     struct Transfer* planned = nullptr) const;
  // A storage root, or a path whose listing succeeds; only a malformed path
  // is an error.
  base::Result<bool> IsDir(const base::Context& ctx, std::string_view remote) const;
  // The catalogue id of a remote file or folder.
  base::Result<int64_t> NodeID(const base::Context& ctx, std::string_view remote) const;

 private:
  friend Client New(const Settings& s);
  bool skipTLSVerify_ = false;
};

inline const base::Sentinel ErrNoChangeQuery{"the server cannot report changes"};

// A client for the settings' address and token, its HTTP client made for
// the certificate switch; sends nothing.
Client New(const Settings& s);

// The options of a client's HTTP client: 15 s to connect (TLS included),
// TCP keep-alive every 30 s, idle connections dropped after 90 s, HTTP/2
// offered over TLS, proxies from the environment, the trusted roots of
// $SSL_CERT_FILE when it is set, redirects followed with
// credentials kept to their origin; skip turns certificate checks off
// (TLS 1.2 still the least).
http::ClientOptions newHTTPClientOptions(bool skip);

// The answer to a request must begin within this time once the request,
// body included, has been sent.
inline constexpr base::Duration kAnswerTimeout = base::seconds(60);

// $TAVMO_UPLOAD_STATE, else ~/.tavmo/uploads; "resolve home dir: ..."
// without a home folder.
base::Result<std::string> DefaultResumeDir();

// The user's home folder ($HOME, else the password database).
base::Result<std::string> homeDir();

}  // namespace tavmo::cliclient
