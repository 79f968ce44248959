// The comment endpoints under /api/files/comments: list and add comments
// on a node the caller can see, delete one's own (administrators: any).
//
// Comments holds only shared, read-only collaborators; safe for
// concurrent requests.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "content/comments/comments.h"
#include "catalogue/db/store_fwd.h"
#include "httpapi/handlers/fm/manager_access.h"
#include "lib/http/handler.h"

namespace tavmo::handlers::fm {

// Whether a request's API token holds resource at level ("read" or "rw");
// answers 403 "token missing scope: <resource>:read|write" itself and
// returns false. Requests without a token pass. The token package
// installs it.
using TokenPermFunc =
    std::function<bool(http::ResponseWriter&, const http::Request&, std::string_view resource, std::string_view level)>;
void setTokenPermCheck(TokenPermFunc f);
bool AllowTokenPerm(http::ResponseWriter& w, const http::Request& r, std::string_view resource,
                    std::string_view level);

class Comments {
 public:
  std::shared_ptr<db::Store> Store;
  comments::Service Service;
  std::shared_ptr<kit::ACLResolver> ACL;

  void AttachACL(std::shared_ptr<kit::ACLResolver> acl) { ACL = std::move(acl); }

  void List(http::ResponseWriter& w, http::Request& r);
  void Create(http::ResponseWriter& w, http::Request& r);
  void Delete(http::ResponseWriter& w, http::Request& r);

  // The live node the caller may see, or nullopt after a written refusal.
  std::optional<model::Node> visibleNode(http::ResponseWriter& w, const http::Request& r, int64_t node_id);
};

}  // namespace tavmo::handlers::fm
