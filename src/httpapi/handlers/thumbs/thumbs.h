// GET /api/files/thumb/{id}: a rendered thumbnail from the thumbnail
// cache, to whoever holds a valid signed address or to a signed-in reader
// of the node; and the signer the file manager's listings put on their
// thumbnail links.
//
// A Thumb is built once at start and only read afterwards; requests share
// it from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/io.h"
#include "catalogue/db/store_fwd.h"
#include "content/thumb/signer.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/filekit/thumb_signer.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::thumbs {

class Thumb {
 public:
  std::shared_ptr<db::Store> Store;
  // The folder the thumbnail pipeline renders into: "<dir>/<node id>.jpg".
  std::string CacheDir;
  std::shared_ptr<kit::ACLResolver> ACL;
  std::shared_ptr<thumb::Signer> Signer;

  void Serve(http::ResponseWriter& w, http::Request& r);

 private:
  // True to serve; false once the refusal is written.
  bool authorize(http::ResponseWriter& w, http::Request& r, int64_t node_id);
};

// Copies f to w in 32 KiB pieces, with Content-Length when f's size is
// known; the bytes written.
base::Result<int64_t> copyFileToResponse(http::ResponseWriter& w, base::File& f);

// The file manager's link signer over the thumbnail signer.
std::shared_ptr<filekit::ThumbURLSigner> ListingSigner(std::shared_ptr<thumb::Signer> s);

// Registers "Thumb.Serve".
void RegisterThumb(routes::HandlerSet& set, std::shared_ptr<Thumb> t);

}  // namespace tavmo::handlers::thumbs
