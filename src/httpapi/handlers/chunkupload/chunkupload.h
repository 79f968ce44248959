// The chunked upload routes: begin an upload, send its chunks (in any
// order, each addressed by Content-Range), ask how far it is, commit it or
// abort it. The staged-upload service keeps the bytes, the rows and the
// transfer; this front end checks the names and write gates, asks the
// caller's file system (files/callerfs) whether the caller may write the
// file (its rights, tenant, confinement, the encryption policy) when the
// upload begins and again when it commits, and words every refusal.
//
// An upload belongs to the user who began it: any other caller, an unknown
// id and a malformed one all get the same 404 "upload not found".
//
// Built once at start and only read afterwards; every route may run on many
// request threads at once.
#pragma once

#include <memory>
#include <optional>

#include "catalogue/model/files.h"
#include "files/stagedupload/stagedupload.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/fm/manager.h"

namespace tavmo::handlers::chunkupload {

class StagedUpload {
 public:
  // The file manager: storages, destination resolution, rights, drivers.
  std::shared_ptr<handlers::fm::Manager> Files;
  std::shared_ptr<stagedupload::Service> Service;
  // The access-set resolver (the file manager's unless attached).
  std::shared_ptr<kit::ACLResolver> ACL;

  void AttachACL(std::shared_ptr<kit::ACLResolver> acl) { ACL = std::move(acl); }

  // POST /api/files/upload/begin.
  void Begin(http::ResponseWriter& w, http::Request& r) const;
  // PUT /api/files/upload/{id}: one chunk.
  void Put(http::ResponseWriter& w, http::Request& r) const;
  // GET /api/files/upload/{id}.
  void Status(http::ResponseWriter& w, http::Request& r) const;
  // POST /api/files/upload/{id}/commit.
  void Commit(http::ResponseWriter& w, http::Request& r) const;
  // DELETE /api/files/upload/{id}.
  void Abort(http::ResponseWriter& w, http::Request& r) const;

 private:
  // Staging and the file manager are wired; else answers 501 or 503.
  bool enabled(http::ResponseWriter& w) const;
  // The caller's own upload of the route's id, still within its tenant,
  // write gate, rights and confinement root; nullopt after an answer.
  std::optional<model::StagedUpload> authorize(http::ResponseWriter& w, http::Request& r) const;
  // Whether the caller's file system would take a file at target now (the
  // rights, the name, a folder in the way, the encryption policy); false
  // after an answer. spend: an approved encryption request the write needs
  // is spent (at the commit); else it is only looked for (at the begin).
  bool judged(http::ResponseWriter& w, http::Request& r, const model::Storage& st, const std::string& target,
              bool spend) const;
};

std::shared_ptr<StagedUpload> NewStagedUpload(std::shared_ptr<fm::Manager> files,
                                              std::shared_ptr<stagedupload::Service> service);
// Registers StagedUpload.Begin, .Put, .Status, .Commit and .Abort.
void RegisterStagedUpload(routes::HandlerSet& set, const std::shared_ptr<StagedUpload>& s);

// Answers a staging-area error: 404 upload not found, 400 a bad id or part
// (with "code":"SHORT_CHUNK" for a short body), 409 incomplete, 507 no
// disk space, else 500; the body's "error" is the error's text.
void writeStagingErr(http::ResponseWriter& w, const base::Error& err);

}  // namespace tavmo::handlers::chunkupload
