// What the file manager's writes of whole files share (beyond the upload
// names and precondition of the handler kit): MIME sniffing, the
// services a write consults (end-to-end refusals, app document types,
// transfer figures), the caller's file system they are stored through and
// its refusals in the file manager's words. A finished body lands by
// storage::Landing.
//
// Functions here are stateless; the service interfaces are implemented by
// their own packages and must be safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/uploads.h"
#include "lib/http/handler.h"
#include "catalogue/model/files.h"
#include "content/newdoc/newdoc.h"
#include "backends/storage/storage.h"
#include "content/writehook/writehook.h"

namespace tavmo::callerfs {
class Session;
}

namespace tavmo::handlers::fm {

// Six lower-case hexadecimal characters from the system's random source.
std::string randHex6();

// ---- content -------------------------------------------------------------------
// The sniffed content type of the first bytes, refined for office names;
// "" when head is empty.
std::string SniffUploadMime(std::string_view head, std::string_view name);

// ---- services --------------------------------------------------------------------
// End-to-end encryption refusals of writes. Each Refuse answers and
// returns true when it refuses. The caller's file system asks the
// encryption policy itself (and spends an approval once), so only the
// writes that land past it (archives, drafts saved as files) ask
// RefuseWrite and RefuseCreate.
class E2EWriteGuard {
 public:
  virtual ~E2EWriteGuard() = default;
  // A write of an encrypted folder's key file (head: its first bytes).
  virtual bool RefuseKeyFile(http::ResponseWriter& w, const http::Request& r, int64_t storage_id,
                             std::string_view path, std::string_view head) = 0;
  // A write at path: a new key file or standalone encrypted file the
  // encryption policy does not allow (a file already there is overwritten
  // without asking).
  virtual bool RefuseWrite(http::ResponseWriter& w, const http::Request& r, int64_t storage_id,
                           std::string_view path) = 0;
  // A new file at path, whatever is there: the policy's create gate.
  virtual bool RefuseCreate(http::ResponseWriter& w, const http::Request& r, int64_t storage_id,
                            std::string_view path) = 0;
};


// The document types app plug-ins offer.
class AppDocRegistry {
 public:
  virtual ~AppDocRegistry() = default;
  // The type of key ("app:..."), or nullopt when no plug-in offers it.
  virtual std::optional<newdoc::Type> NewDocument(const base::Context& ctx, std::string_view key) = 0;
  // Its blank contents (empty when the plug-in gives none).
  virtual base::Result<std::string> NewDocumentBytes(const base::Context& ctx, std::string_view key) = 0;
};

// Figures of finished transfers ("write", bytes, how long it took).
using ThroughputFunc = std::function<void(std::string_view direction, int64_t bytes, base::Duration took)>;

// The overwrite guard the router installed (a version of the file at path
// is kept before it is replaced): the hold to keep until the new content's
// row is written; an empty one when no guard is installed.
base::Result<writehook::Hold> GuardOverwrite(const base::Context& ctx, int64_t storage_id, std::string_view path);

// ---- the caller's file system ---------------------------------------------------------
// The caller's file system (files/callerfs) of the request's signed-in
// caller over the files of the storage named storage (paths are relative
// to it), its storage calls under ctx; finish: a store that has begun ends
// even when the request does. nullptr when no account signed in or the
// layer is not wired.
std::unique_ptr<callerfs::Session> WriteSession(const Manager& m, const base::Context& ctx, const std::string& storage,
                                                bool finish = false);

// ---- the caller's file system's refusals ---------------------------------------------
// A refusal by the caller's file system (files/callerfs) of a write of
// path on st in the file manager's words: the permission lacking with
// where the refusal comes from, the encryption policy, a folder of that
// name, a refused name, a replaced file that could not be kept. False
// (nothing written) for any other fault, which the door words itself.
bool WriteLayerRefusal(const Manager& m, http::ResponseWriter& w, const http::Request& r, const model::Storage& st,
                       std::string_view path, const base::Error& err);

// ---- landing ------------------------------------------------------------------------
// A fresh tag for the temporary a body lands under (storage::Landing).
std::string LandingTag();

}  // namespace tavmo::handlers::fm
