// The WebDAV storage driver: a storage's files on a remote WebDAV server
// (RFC 4918) reached over HTTP or HTTPS with Basic authentication.
//
// Every request is one exchange under the storage's stall and retry
// policy: an attempt is repeated only when its failure can pass and the
// request can safely be sent again, and each attempt is watched so that a
// server that stops answering is cut instead of hanging the caller.
// Redirects are never followed. A Driver is configured once by Init (which
// does not contact the server) and is then safe for concurrent use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "backends/storage/registry.h"
#include "backends/storage/stall/stall.h"
#include "backends/storage/storage.h"
#include "lib/crypto/secret.h"
#include "lib/http/client.h"

namespace tavmo::storage::webdav {

// The descriptor "webdav" publishes.
storage::Descriptor WebDAVDescriptor();
// Registers the factory and the descriptor (once).
void Register();

// The parts of a multistatus answer the driver reads (elements matched by
// local name, whatever their namespace).
struct Prop {
  std::string DisplayName, ContentLen, LastModified, ETag, ContentType;
  bool Collection = false;
};
struct Response {
  std::string Href;
  Prop Propstat;  // every propstat fills the same record, in order
};
// Parses a PROPFIND answer whose root must be multistatus.
base::Result<std::vector<Response>> ParseMultistatus(std::string_view text);

class Driver final : public storage::Driver,
                     public storage::RangeReader,
                     public storage::Writer,
                     public storage::Mover,
                     public storage::Copier,
                     public storage::Deleter,
                     public storage::Mkdirer,
                     public storage::SpaceReporter {
 public:
  storage::Capabilities Capabilities() const override;
  base::Status Init(const base::Context& ctx, const Config& config) override;
  base::Result<std::vector<Object>> List(const base::Context& ctx, std::string_view folder) override;
  std::string Name() const override { return "webdav"; }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view path) override;
  base::Result<Object> Stat(const base::Context& ctx, std::string_view path) override;
  base::Result<storage::Reader> ReadRange(const base::Context& ctx, std::string_view path, int64_t offset,
                                          int64_t length) override;
  base::Status Write(const base::Context& ctx, std::string_view path, base::Reader& r, int64_t size) override;
  base::Status Move(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Copy(const base::Context& ctx, std::string_view from, std::string_view to) override;
  base::Status Delete(const base::Context& ctx, std::string_view path) override;
  base::Status Mkdir(const base::Context& ctx, std::string_view path) override;
  base::Result<storage::Space> Space(const base::Context& ctx, std::string_view path) override;

  // The request address of a storage path (also the Destination of MOVE
  // and COPY).
  std::string urlFor(std::string_view path) const;

  struct request;
  struct answer;

 private:
  base::Result<answer> exchange(const base::Context& ctx, request& req);
  base::Result<answer> attempt(const base::Context& ctx, request& req);
  bool retryable(const request& req, const base::Error& err) const;
  // PROPFIND with the listing body, read in full.
  base::Result<answer> propfind(const base::Context& ctx, std::string_view path, std::string_view depth,
                                std::string_view body);
  // Makes the missing collections above path, top down.
  base::Status makeParents(const base::Context& ctx, std::string_view path);
  base::Status transfer(const base::Context& ctx, std::string_view method, std::string_view from,
                        std::string_view to);

  std::string scheme_;
  std::string host_;  // host and port as configured
  std::string basePath_;
  std::string user_;
  crypto::Secret authorization_;  // "Basic ..."
  std::unique_ptr<http::Client> client_;
  stall::Policy policy_;
  std::string what_;
  bool skipTLSVerify_ = false;
};

}  // namespace tavmo::storage::webdav
