// The WebDAV server's own parts (not for other packages): the handler
// record, the per-request file system the protocol handler works through,
// and the per-request values they share.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocols/dav/dav.h"
#include "protocols/davlock/davlock.h"

namespace tavmo::dav {

// Set by the file system when a storage refused a name as too long.
struct nameNote {
  std::atomic<bool> tooLong{false};
};
inline const base::ValueKey<std::shared_ptr<nameNote>> nameNoteKey{"dav.name_note"};
// True when a PROPFIND body names a quota property.
inline const base::ValueKey<bool> quotaAskedKey{"dav.quota_asked"};

// What the gate answers: 0 to go on, else a status and its message.
struct gateVerdict {
  int status = 0;
  std::string message;
};

class davFS;

class Handler {
 public:
  explicit Handler(Config c);
  void ServeHTTP(http::ResponseWriter& w, http::Request& r);

  // ---- the request gate (gate.cpp) ----
  gateVerdict preGate(http::Request& r, protocolauth::Principal& p, davFS& fs);

  Config cfg;
  std::shared_ptr<davlock::System> locks;
  std::shared_ptr<protocolauth::Resolver> auth;
  writepath::Syncer sync;
  // Where uploads are spooled.
  std::string spoolDir;

 private:
  base::Result<protocolauth::PrincipalPtr> authenticate(http::Request& r);
  gateVerdict gateWrite(const base::Context& ctx, davFS& fs, const model::Storage& st, const std::string& rel,
                        std::string_view method, bool dest);
  std::optional<std::string> newNameRefused(const base::Context& ctx, davFS& fs, const model::Storage& st,
                                            const std::string& rel, bool file);
  gateVerdict gateDownload(const base::Context& ctx, davFS& fs, const std::string& seg, const std::string& rel);
  gateVerdict gateDownloadLift(const base::Context& ctx, davFS& fs, const model::Storage& src,
                               const std::string& srcRel, const model::Storage& dst, const std::string& dstRel);
  gateVerdict gateDestination(const base::Context& ctx, http::Request& r, davFS& fs, const model::Storage& st,
                              const std::string& seg, const std::string& rel);
};

// The caller's view of the storages for one request.
class davFS final : public webdav::FileSystem {
 public:
  davFS(Handler& h, protocolauth::PrincipalPtr p) : h_(h), p_(std::move(p)) {}

  base::Status Mkdir(const base::Context& ctx, std::string_view name) override;
  base::Result<std::unique_ptr<webdav::File>> OpenFile(const base::Context& ctx, std::string_view name,
                                                       int flags) override;
  base::Status RemoveAll(const base::Context& ctx, std::string_view name) override;
  base::Status Rename(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Result<webdav::FileInfo> Stat(const base::Context& ctx, std::string_view name) override;
  bool MayHoldDeadProps(const base::Context& ctx, const webdav::FileInfo& fi) override;

  // Shared with the gate.
  // The storage a segment names (by UID or name), when it exists, is
  // enabled and lies in the caller's tenant; ErrNotExist otherwise.
  base::Result<model::Storage> findStorage(const base::Context& ctx, const std::string& seg);
  // The caller's access set on a storage, loaded once per request.
  base::Result<const acl::Set*> aclSet(const base::Context& ctx, const model::Storage& st);
  base::Result<storage::DriverPtr> driver(int64_t storage_id);
  const protocolauth::Principal& principal() const { return *p_; }

 private:
  // findStorage and visibility: ErrNotExist when the caller does not see it.
  base::Result<std::pair<model::Storage, const acl::Set*>> storageByName(const base::Context& ctx,
                                                                         const std::string& seg);
  base::Status canWrite(const model::Storage& st, const acl::Set& set, const std::string& rel,
                        std::string_view perm) const;
  base::Result<std::unique_ptr<webdav::File>> rootDir(const base::Context& ctx);
  base::Result<std::unique_ptr<webdav::File>> storageDir(const base::Context& ctx, const model::Storage& st,
                                                        const acl::Set& set, storage::Driver& drv,
                                                        const std::string& rel);

  Handler& h_;
  protocolauth::PrincipalPtr p_;
  std::map<std::string, std::optional<model::Storage>> storages_;
  std::map<int64_t, std::optional<acl::Set>> sets_;
};

// Storage errors as the protocol handler's kinds: not found → not exist,
// read-only and unsupported → permission, exists → exist.
base::Error mapErr(const base::Error& err);
// mapErr, noting a name-too-long refusal in the request's context.
base::Error noteMapErr(const base::Context& ctx, const base::Error& err);

// Whether the caller sees storage st (an administrator sees every one; on
// a storage with access control only holders of a grant do).
bool seesStorage(const acl::Set& set);
// Whether a storage lies in the caller's tenant.
bool inTenant(const base::Context& ctx, const model::Storage& st);

// Every file below folder on the driver (at most 64 levels, 50,000 files).
base::Result<std::vector<std::string>> walkFiles(const base::Context& ctx, storage::Driver& drv,
                                                 const std::string& folder);


}  // namespace tavmo::dav
