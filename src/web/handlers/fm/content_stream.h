// Serving file bodies: headers (type, disposition, length, caching),
// byte ranges over a storage's ranged reads, and the "preparing" answers
// while a slow storage's body fills the file cache.
//
// Free functions over one request; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "content/filebody/filebody.h"
#include "web/handlers/fm/manager.h"
#include "lib/http/handler.h"

namespace tavmo::handlers {

// The type of a file name's extension (the whole name without a "."), or "".
std::string mimeByExt(std::string_view name);

bool wantsHTML(const http::Request& r);
bool acceptsPrepare(const http::Request& r);
void writeCachePreparing(http::ResponseWriter& w, const http::Request& r, PageRenderer* pages,
                         std::string_view name, const filebody::Prep& state);
void writeCacheStatus(http::ResponseWriter& w, const std::optional<filebody::Prep>& state);
void renderCacheWaitPage(http::ResponseWriter& w, const http::Request& r, PageRenderer* pages,
                         std::string_view name, const filebody::Prep& state);

// Sets Content-Length from the storage's size (warning when the catalogue
// disagrees); leaves it unset when the storage cannot describe the body.
void declareBodyLength(const base::Context& ctx, http::ResponseWriter& w, filebody::Source& src,
                       const model::Node* node);

// A positioned reader over a ranged source of known size: a read at a new
// position closes the open stream and opens a ranged read from there to
// the end. Close (or destruction) closes what is open.
class rangeSeeker final : public base::ReaderAt, public base::Closer {
 public:
  rangeSeeker(const base::Context& ctx, filebody::Source& src, int64_t size) : ctx_(ctx), src_(src), size_(size) {}
  ~rangeSeeker() override { (void)Close(); }
  // Hands over a stream already open at position 0.
  void adopt(storage::Reader r) {
    (void)Close();
    cur_ = std::move(r);
    pos_ = 0;
  }
  base::Result<size_t> ReadAt(char* buf, size_t n, int64_t off) override;
  base::Status Close() override;

 private:
  base::Context ctx_;
  filebody::Source& src_;
  int64_t size_;
  storage::Reader cur_;
  int64_t pos_ = 0;
};

}  // namespace tavmo::handlers
