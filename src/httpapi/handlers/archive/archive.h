// The archive endpoints of the file manager (/api/files/archive/...): here
// the download tickets. A selection of files and folders is minted into a
// short-lived ticket (POST /api/files/archive/download) and fetched once at
// /z/{ticket} as a zip streamed while it is read, each member checked again
// as it is read; the same ticket store carries single-file download links
// ("mode": "file"), served by the file manager as the link's owner and
// audited.
//
// The Archive record is built once at server assembly and only read after;
// the ticket store holds its own lock.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/archivecli/archivecli.h"
#include "content/notify/event.h"
#include "content/quota/quota.h"
#include "content/search/index.h"
#include "content/thumb/pipeline.h"
#include "files/ops/service.h"
#include "content/filebody/filebody.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/tickets.h"
#include "httpapi/handlers/kit/uploads.h"
#include "httpapi/handlers/fm/upload_kit.h"

namespace tavmo::callerfs {
struct Services;
}
namespace tavmo::principal {
class Principal;
}

namespace tavmo::handlers::kit {
class MemberRule;
}

namespace tavmo::handlers::archive {

// One member of a zip ticket.
struct archiveMember {
  int64_t StorageID = 0;
  std::string Path;  // storage-relative
  std::string Name;  // inside the zip
  int64_t Size = 0;
  base::Time Mtime;
};

// The file of a single-file link.
struct fileLink {
  int64_t StorageID = 0;
  std::string Path;    // storage-relative, cleaned
  std::string Target;  // "<storage>://<path>", for the audit log
  int64_t NodeID = 0;  // 0: not catalogued
  int64_t OwnerID = 0;
  int64_t TokenID = 0;
  int64_t HostProvider = 0;
};

struct archiveTicket {
  std::string Name;
  std::vector<archiveMember> Members;
  int64_t Bytes = 0;
  int64_t OwnerID = 0;
  int64_t TokenID = 0;
  base::Time ExpiresAt;
  base::Time claimedAt;
  std::optional<fileLink> File;
};

inline constexpr size_t kArchiveMaxMembers = 20000;
inline constexpr size_t kArchiveTicketsPerOwner = 20;
inline constexpr size_t kArchiveTicketsTotal = 5000;
inline constexpr base::Duration kArchiveTicketLife = std::chrono::minutes(10);
inline constexpr int64_t kFileLinkMaxSeconds = 60;

// Live tickets: 32 random bytes of text; at most kArchiveTicketsPerOwner of
// one account (each holding up to kArchiveMaxMembers members) and
// kArchiveTicketsTotal in all. A claim holds until the ticket is consumed,
// released or expired.
// Removes what extractions, creations and listings left in the archive
// work folder dir when a run ended without its clean-up (killed); called
// once at start, before any archive work. The number of entries removed.
size_t RemoveLeftoverWork(const std::string& dir);

class ArchiveTicketStore : public kit::TicketTable<archiveTicket> {
 public:
  ArchiveTicketStore()
      : kit::TicketTable<archiveTicket>(kit::TicketLimits{32, kArchiveTicketsPerOwner, kArchiveTicketsTotal, {}}) {}
};

// Serves one file of a link as its owner: the file manager's download
// path (internal trees refused, the download right checked, ranges).
using FileLinkStreamer =
    std::function<void(http::ResponseWriter&, http::Request&, const model::Storage&, std::string_view path)>;

struct archiveRequest;
struct landing;
// What inspection found: whether the archive service is needed, and how
// many file members will land.
struct archiveExtractPlan {
  bool external = false;
  int64_t files = 0;
};

// The packing options of a creation, checked.
struct archiveCreateOptions {
  std::string format, password;
  bool encryptNames = false;
  int compression = 5;
  std::optional<bool> solid;
  int dictionary = 0;
};

class Archive {
 public:
  std::shared_ptr<db::Store> Store;
  kit::StorageResolverFunc StorageResolver;
  std::shared_ptr<kit::ACLResolver> ACL;  // may be null: level checks pass
  std::shared_ptr<filebody::Resolver> Body;
  std::shared_ptr<ArchiveTicketStore> Tickets;
  FileLinkStreamer Files;
  bool MultiTenant = false;
  std::shared_ptr<archivecli::Service> Engine;  // may be null: zips in process only
  std::shared_ptr<ops::Service> Ops;            // may be null: extractions run in the request
  // What extracted members count against; none: no quota is held.
  std::shared_ptr<quota::Service> Quota;
  std::shared_ptr<search::Index> Index;
  std::shared_ptr<thumb::Pipeline> Thumbs;
  // End-to-end refusals of plain writes; none: no encrypted folders.
  std::shared_ptr<fm::E2EWriteGuard> E2EWrites;
  // The caller's file system extracted members are written through.
  std::shared_ptr<const callerfs::Services> Layer;
  // Where file events go; none: not sent.
  std::function<void(const base::Context&, notify::Event)> Events;

  void AttachOps(std::shared_ptr<ops::Service> o) { Ops = std::move(o); }
  void AttachSearchIndex(std::shared_ptr<search::Index> i) { Index = std::move(i); }
  void AttachThumbs(std::shared_ptr<thumb::Pipeline> t) { Thumbs = std::move(t); }

  void AttachArchiveEngine(std::shared_ptr<archivecli::Service> e) { Engine = std::move(e); }
  void AttachACL(std::shared_ptr<kit::ACLResolver> acl) { ACL = std::move(acl); }
  void AttachBody(std::shared_ptr<filebody::Resolver> body) { Body = std::move(body); }
  void AttachDownloadTickets(std::shared_ptr<ArchiveTicketStore> t) { Tickets = std::move(t); }
  void AttachFileLinks(FileLinkStreamer files, bool multi_tenant) {
    Files = std::move(files);
    MultiTenant = multi_tenant;
  }

  // POST /api/files/archive/download.
  void DownloadTicket(http::ResponseWriter& w, http::Request& r) const;
  // GET /z/{ticket}.
  void DownloadArchive(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/archive/list.
  void List(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/archive/extract.
  void Extract(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/archive/add.
  void Add(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/archive/create.
  void Create(http::ResponseWriter& w, http::Request& r) const;
  // Copies the members into a work folder, packs and uploads them:
  // {path, size, format}. report takes rising percentages (may be null).
  base::Result<nlohmann::json> createArchive(const base::Context& ctx, const archiveCreateOptions& opt, int64_t sid,
                                             const std::string& dest, const std::vector<archiveMember>& members,
                                             std::function<void(int)> report) const;

  base::Result<archiveExtractPlan> inspectArchive(const base::Context& ctx, const std::string& temp,
                                                  const archiveRequest& req) const;
  // The result object and the error; on an early stop both.
  // The members land through the caller's file system as who.
  std::pair<nlohmann::json, base::Status> extractArchive(const base::Context& ctx, storage::DriverPtr drv,
                                                         std::shared_ptr<principal::Principal> who,
                                                         const std::string& temp, bool external,
                                                         std::function<void(int64_t)> progress,
                                                         const archiveRequest& req, int64_t sid) const;

  // Decodes the body and resolves its path: the request, storage id and
  // storage-relative path; nothing after answering 400 ("bad json",
  // missing, or the resolution's text). missing: the text for an empty
  // path (files also needed when withFiles).
  std::optional<std::tuple<archiveRequest, int64_t, std::string>> openRequest(http::ResponseWriter& w,
                                                                              http::Request& r,
                                                                              std::string_view missing,
                                                                              bool withFiles) const;
  // A local copy of a storage file (in the work folder), removed by the
  // caller.
  base::Result<std::string> fetchToTemp(const base::Context& ctx, int64_t storage_id, const std::string& rel) const;
  // A new private folder from the pattern ("tavmo-archive-extract-"),
  // removed by the caller with its content.
  base::Result<std::string> archiveWorkDir(std::string_view prefix) const;

  // (storage id, storage-relative path without outer slashes) of a request
  // path ("<storage>://<path>", or a path on storage_id when above 0, or on
  // the first enabled storage): "bad path", "no storages configured",
  // "unknown adapter: <name>" or the catalogue's error.
  base::Result<std::pair<int64_t, std::string>> resolveStorage(const base::Context& ctx, int64_t storage_id,
                                                               std::string_view path) const;

 private:
  std::pair<nlohmann::json, base::Status> extractExternal(const base::Context& ctx, storage::DriverPtr drv,
                                                          std::shared_ptr<principal::Principal> who,
                                                          const std::string& temp,
                                                          std::function<void(int64_t)> progress,
                                                          const archiveRequest& req, int64_t sid) const;
  landing newLanding(const base::Context& ctx, storage::DriverPtr drv, std::shared_ptr<principal::Principal> who,
                     std::function<void(int64_t)> progress, const archiveRequest& req, int64_t sid) const;
  void emitArchiveExtracted(const base::Context& ctx, int64_t sid, const std::string& archive,
                            const std::string& dest, int64_t count) const;
  void mintFileLink(http::ResponseWriter& w, http::Request& r, const std::vector<std::string>& paths,
                    int64_t lifetime) const;
  void redeemFileLink(http::ResponseWriter& w, http::Request& r, const std::string& text,
                      const archiveTicket& t) const;
  // The request's tenant by its host (multi-tenant installs), else 0.
  int64_t hostProvider(const http::Request& r) const;
  void auditFileLink(const http::Request& r, const fileLink& link, std::string_view action,
                     std::string_view reason) const;
};

// Packs the files below source into a new zip at output (made
// exclusively); progress gets the bytes packed so far.
base::Status CreateBuiltinZip(const base::Context& ctx, const std::string& source, const std::string& output,
                              const std::function<void(int64_t)>& progress);

// A copy of r acting as account (with token when given) and, in
// multi-tenant installs, its tenant scope.
http::Request asOwner(const http::Request& r, db::Store* store, bool multi_tenant, const model::User& account,
                      std::shared_ptr<const model::APIToken> token);

// The download's file name: the requested name cleaned, else one path's
// last segment, else the folder all paths share, else
// "tavmo-<n>-items.zip"; always ending ".zip".
std::string ArchiveName(const std::vector<std::string>& paths, std::string_view requested);
std::string sanitizeArchiveName(std::string_view name);

// The zip members for the files below a folder: "<folder's last
// segment>/<path below it>" each, leaving out what the caller may not
// download (rule); the first listing error.
base::Result<std::vector<archiveMember>> expandDir(const base::Context& ctx, storage::Driver& d, int64_t storage_id,
                                                   std::string_view folder, kit::MemberRule& rule);

// The Archive over the store and drivers; the caller attaches the rest.
std::shared_ptr<Archive> NewArchive(std::shared_ptr<db::Store> store, kit::StorageResolverFunc drivers);
// Registers the archive endpoints (and the settings endpoints when admin
// is given).
class ArchiveAdmin;
void RegisterArchive(routes::HandlerSet& set, const std::shared_ptr<Archive>& a,
                     const std::shared_ptr<ArchiveAdmin>& admin = nullptr);

}  // namespace tavmo::handlers::archive
