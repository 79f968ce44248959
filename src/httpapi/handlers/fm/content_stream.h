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

#include "backends/storage/storage.h"
#include "base/io.h"
#include "content/filebody/filebody.h"
#include "httpapi/handlers/filekit/content.h"
#include "httpapi/handlers/kit/ranged.h"
#include "httpapi/handlers/fm/manager.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::fm {

bool wantsHTML(const http::Request& r);
bool acceptsPrepare(const http::Request& r);
void writeCachePreparing(http::ResponseWriter& w, const http::Request& r, PageRenderer* pages,
                         std::string_view name, const filebody::Prep& state);
void writeCacheStatus(http::ResponseWriter& w, const std::optional<filebody::Prep>& state);
void renderCacheWaitPage(http::ResponseWriter& w, const http::Request& r, PageRenderer* pages,
                         std::string_view name, const filebody::Prep& state);

// Sets Content-Length from the storage's size (warning when the catalogue
// disagrees); leaves it unset when the storage cannot describe the body.
void DeclareBodyLength(const base::Context& ctx, http::ResponseWriter& w, filebody::Source& src,
                       const model::Node* node);

}  // namespace tavmo::handlers::fm
