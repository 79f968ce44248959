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
#include "files/callerfs/caller.h"
#include "files/callerfs/files.h"
#include "protocols/protofs/protofs.h"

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
  // The catalogue rows of stored uploads, many requests' in one commit.
  std::unique_ptr<writepath::WriteGroup> writes;
  // What the file layer works over (uploads spooled in its SpoolDir).
  protofs::Services services;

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

// The caller's view of the storages for one request, over the file layer
// every file protocol shares.
class davFS final : public webdav::FileSystem {
 public:
  davFS(Handler& h, protocolauth::PrincipalPtr p, const base::Context& ctx);

  base::Status Mkdir(const base::Context& ctx, std::string_view name) override;
  base::Result<std::unique_ptr<webdav::File>> OpenFile(const base::Context& ctx, std::string_view name,
                                                       int flags) override;
  base::Status RemoveAll(const base::Context& ctx, std::string_view name) override;
  base::Status Rename(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status CheckReplace(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Result<webdav::FileInfo> Stat(const base::Context& ctx, std::string_view name) override;
  bool MayHoldDeadProps(const base::Context& ctx, const webdav::FileInfo& fi) override;

  // Shared with the gate: storages, access sets and drivers as the caller
  // reaches them.
  callerfs::Caller& caller() { return caller_; }
  // The length the client declared for a PUT's body: the upload opened
  // next answers the quota and free space for it before its first byte.
  void Declare(int64_t length) { declared_ = length; }

 private:
  base::Result<std::unique_ptr<webdav::File>> rootDir(const base::Context& ctx);
  base::Result<std::unique_ptr<webdav::File>> storageDir(const base::Context& ctx, std::string_view name);

  Handler& h_;
  callerfs::Caller caller_;
  callerfs::Files files_;
  int64_t declared_ = -1;
};

// A file layer's error in the protocol handler's words (a name too long
// for the storage noted in the request's context).
base::Error davErr(const base::Context& ctx, const base::Error& err);

}  // namespace tavmo::dav
