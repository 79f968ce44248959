// GET and POST /api/files/search: the file manager's search box. Free
// text goes to the full-text index (when one is attached), tag terms to the
// caller's visible tags, and a search in one storage that the index cannot
// answer falls back to the catalogue's names; every result is then held to
// the caller's confinement root, tenant and access set.
//
// A Search is built once at start and only read afterwards; requests share
// it from many threads.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/db/store_fwd.h"
#include "catalogue/model/files.h"
#include "content/search/index.h"
#include "lib/http/handler.h"
#include "httpapi/routes/handler_set.h"
#include "httpapi/handlers/fm/manager.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::meta {

// The largest page a search answers.
inline constexpr int64_t kSearchMaxLimit = 1000;

class Search {
 public:
  std::shared_ptr<search::Searcher> Index;  // may be null
  std::shared_ptr<db::Store> Store;
  std::shared_ptr<kit::ACLResolver> ACL;  // may be null: no access filtering

  void Handle(http::ResponseWriter& w, http::Request& r);
};

// The tag filter of a query's tag terms (tagFilter, with the file
// manager's search), from the caller's visible tags.
base::Result<fm::TagMatch> ResolveTagFilter(const base::Context& ctx, db::Store* store, std::string_view text,
                                         const std::vector<std::string>& include,
                                         const std::vector<std::string>& exclude);

// Registers "Search.Search".
void RegisterSearch(routes::HandlerSet& set, std::shared_ptr<Search> s);

}  // namespace tavmo::handlers::meta
