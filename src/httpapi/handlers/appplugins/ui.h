// What the endpoints of app interfaces share beside the AppPlugins record
// (actions.h): the end-to-end flag of a request and what its door hands on,
// whether an encrypted name hides a file's kind, the check that a body is
// end-to-end ciphertext, the CSV declaration of a save and its answers,
// and the new-document types apps add to the file manager.
//
// Plain functions that keep no state; safe from any request task. Those
// that answer a refusal write the error envelope themselves, after which
// the caller writes nothing more.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/storage/storage.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "catalogue/db/areas/nodes.h"
#include "content/officesave/dialect.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::appplugins {

// The most bytes of a CSV save held in memory (256 MiB).
inline constexpr size_t kCSVBodyMax = size_t{256} << 20;
// The most bytes of a file read to tell its CSV dialect.
inline constexpr size_t kCSVSniffBytes = 64 << 10;

// One part of a chunked save at most (8 MiB), and how long a chunk session
// may stay untouched before the next chunk request of anyone drops it.
inline constexpr int64_t kChunkPartMax = int64_t{8} << 20;
inline constexpr base::Duration kChunkIdle = std::chrono::minutes(30);

// The target key of a chunked save: "path:" and the path, else "new:",
// the folder, a zero byte and the name; none when the request names
// neither (a value of only white space counts as absent).
std::optional<std::string> uiChunkTarget(const http::Request& r);
// Drops the chunk sessions untouched for more than kChunkIdle before now;
// answers how many.
size_t sweepUIChunks(base::Time now);

// What the end-to-end read door hands the read: the file, and whether its
// kind cannot be told from its (encrypted) name.
struct e2eHandover {
  int64_t storageID = 0;
  std::string rel;
  bool kindUnread = false;
};

// Whether the request asks for the end-to-end door: "e2e" is exactly "1".
bool wantsE2E(const http::Request& r);

// Whether the file's kind is hidden by its name: the last segment looks
// like an encrypted name and the key file of the encrypted folder above it
// says names there are encrypted. No driver, no root or an unreadable key
// file: false.
bool e2eKindUnreadable(const base::Context& ctx, db::NodesStore* store, storage::Driver* drv, int64_t storage_id,
                       std::string_view path);

// Up to n bytes of the body's start, waiting for them (a body stream may
// hand out fewer than asked): fewer only at its end or, with false, where
// reading it failed.
std::pair<std::string, bool> bodyHead(base::Reader& body, size_t n);

// Whether the body is end-to-end ciphertext: its first nine bytes are the
// content magic and a format version of 1 or 2. The body handed back
// yields those bytes again and then the rest, so nothing is lost.
std::pair<std::shared_ptr<base::Reader>, bool> encryptedBody(std::shared_ptr<base::Reader> body);

// The CSV dialect a save declares in csv_delimiter, csv_encoding, csv_bom
// and csv_eol; none when all four are absent, an error for a value tavmo
// cannot take.
base::Result<std::optional<officesave::Declared>> csvDeclaredOf(const http::Request& r);

// A new CSV file's body checked against its declaration: unchanged and
// unread without one; with one read into memory (at most kCSVBodyMax, else
// 413 too_large), checked, and handed back as it was sent. None after a
// written refusal.
std::optional<std::shared_ptr<base::Reader>> csvCheckDeclared(http::ResponseWriter& w, const http::Request& r,
                                                              std::string_view name,
                                                              std::shared_ptr<base::Reader> body);

// Answers a refused CSV save: 422 with the refusal's code, sentence and
// field, or 500 save_failed for an error that is no refusal.
void writeCSVRefusal(http::ResponseWriter& w, const http::Request& r, std::string_view path, const base::Error& err);

}  // namespace tavmo::handlers::appplugins
