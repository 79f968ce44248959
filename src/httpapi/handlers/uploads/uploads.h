// Uploads by uploader key: a screenshot or upload tool sends a file to
// POST /api/uploads with a key instead of a sign-in; the key names an
// uploader (its owner's target storage and folder, public or private
// links). The owner manages uploaders under /api/auth/uploaders (a key is
// shown once; only its SHA-256 is kept), and every upload answers a
// one-use deletion link at /x/{token}.
//
// Each handler record is built once at start and only read afterwards;
// the deletion pages' limiter locks itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "catalogue/model/accounts.h"
#include "catalogue/model/sharing.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/kit/ip_limiter.h"
#include "httpapi/handlers/scopedops/scopedops.h"
#include "httpapi/webapp/public_shell.h"

namespace tavmo::webapp {
class BrandingSource;
}

namespace tavmo::handlers::uploads {

// Lower-case hex SHA-256 of a secret, its stored form.
std::string hashSecret(std::string_view secret);
// prefix and 32 random bytes as unpadded URL-safe Base64.
base::Result<std::string> newPrefixedKey(std::string_view prefix);
// The uploader key of a request: X-Tavmo-Uploader-Key, else a Bearer
// Authorization; "" for none.
std::string uploaderKeyFrom(const http::Request& r);
// A fresh stored name: 6 random hex digits, "-" and the cleaned last
// segment of the uploaded name.
std::string uploadFilename(std::string_view uploaded);
// The folder an uploader writes to: after any "<storage>://", segments
// trimmed, empty, "." and ".." segments dropped.
std::string cleanUploadFolder(std::string_view folder);
// url with "inline=1" added; "" stays "".
std::string inlineURL(std::string_view url);
// The web file manager's address of a stored file.
std::string privateFileURL(std::string_view base, std::string_view storage, std::string_view rel);
// The setup file's name (without ".sxcu").
std::string setupFileName(std::string_view name);

inline const base::Sentinel kErrNoPublicLinks{"uploads: the owner may not make public links"};

// What the upload endpoints share over the scoped core.
class UploadCore {
 public:
  explicit UploadCore(std::shared_ptr<scopedops::AIOps> ops) : ops_(std::move(ops)) {}
  scopedops::AIOps& ops() const { return *ops_; }

  struct stored {
    std::string rel, qualified, name, mime;
    int64_t nodeID = 0;
  };
  base::Status ensureFolder(const base::Context& ctx, const model::Storage& st, std::string_view folder) const;
  base::Result<std::string> freshName(const base::Context& ctx, const model::Storage& st, std::string_view folder,
                                      std::string_view uploaded) const;
  base::Result<stored> store(const base::Context& ctx, const model::Storage& st, std::string_view folder,
                             std::string_view uploaded, base::Reader& body, int64_t size, bool is_public) const;
  // The deletion link of a stored upload; only its hash is kept.
  base::Result<std::string> mintDeletion(const base::Context& ctx, const model::Uploader& u, const model::Storage& st,
                                         const stored& s, std::string_view share_token) const;

 private:
  std::shared_ptr<scopedops::AIOps> ops_;
};

class Uploads {
 public:
  std::shared_ptr<UploadCore> core;
  bool multiTenant = false;
  // A short address for an upload's link ("" for none); may be absent.
  // ip is the client address the upload came from.
  std::function<std::string(const base::Context&, const model::User&, std::string_view ip, std::string_view url,
                            std::string_view link, std::string_view name)>
      Shorten;
  // Where multipart file parts are spooled; the temporary folder when empty.
  std::string SpoolDir;

  void Upload(http::ResponseWriter& w, http::Request& r) const;
};

class Uploaders {
 public:
  std::shared_ptr<scopedops::AIOps> ops;
  std::shared_ptr<UploadCore> core;
  std::function<bool(const http::Request&)> ShortLinks;

  void List(http::ResponseWriter& w, http::Request& r) const;
  void Create(http::ResponseWriter& w, http::Request& r) const;
  void Update(http::ResponseWriter& w, http::Request& r) const;
  void RotateKey(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::optional<model::Uploader> own(http::ResponseWriter& w, const http::Request& r) const;
  std::string endpoint(const http::Request& r) const;
};

class UploadDelete {
 public:
  std::shared_ptr<scopedops::AIOps> ops;
  bool multiTenant = false;
  std::shared_ptr<webapp::BrandingSource> Branding;
  std::string DefaultLocale;
  std::shared_ptr<webapp::PageRenderer> Templates;
  // 60 requests an hour per client key.
  mutable kit::IPLimiter limiter{std::chrono::hours(1), 60};

  void Page(http::ResponseWriter& w, http::Request& r) const;
  void Delete(http::ResponseWriter& w, http::Request& r) const;

 private:
  webapp::PageRenderer* pages() const;
  void error(http::ResponseWriter& w, const http::Request& r, std::string_view key) const;
  void confirm(http::ResponseWriter& w, const http::Request& r, const model::UploadDeletion& d,
               const model::Node& node) const;
};

// The older screenshot-tool endpoint, POST /api/sharex/upload, as the
// calling user; deprecated, and every answer says so.
class ShareX {
 public:
  std::shared_ptr<scopedops::AIOps> ops;
  std::string defaultDir = "sharex";
  std::string SpoolDir;

  void Upload(http::ResponseWriter& w, http::Request& r) const;
};

std::shared_ptr<Uploads> NewUploads(std::shared_ptr<scopedops::AIOps> ops);
void RegisterUploads(routes::HandlerSet& set, std::shared_ptr<Uploads> up, std::shared_ptr<Uploaders> keys,
                     std::shared_ptr<UploadDelete> del, std::shared_ptr<ShareX> sharex);

}  // namespace tavmo::handlers::uploads
