// The kit of the public link pages and the public link API: the route
// parameter and unlock-cookie readers, the live-link lookup, the choice
// between the browser application's shell and a server-rendered page, the
// writer of every server-rendered public page (a fresh script nonce per
// answer, a strict content security policy, no indexing), the rule that
// decides whether a public link may be made on a path, and the built-in
// page templates used when no template service is attached.
//
// Nothing here keeps state between requests; safe on any request thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"
#include "catalogue/model/sharing.h"
#include "lib/http/handler.h"
#include "httpapi/handlers/kit/perm_guards.h"
#include "httpapi/webapp/public_shell.h"

namespace tavmo::db {
class Store;
}
namespace tavmo::acl {
class Resolver;
}
namespace tavmo::share {
class Service;
}
namespace tavmo::webapp {
class BrandingSource;
}

namespace tavmo::handlers::kit {
class ACLResolver;
}

namespace tavmo::handlers::shares {

inline const base::Sentinel kErrRootLink{"a storage as a whole takes no public link"};
inline const base::Sentinel kErrE2EEncrypted{"end-to-end encrypted"};
inline const base::Sentinel kErrInsufficientPermission{"insufficient permission"};

std::string PathParam(const http::Request& r, std::string_view name);
// The link has no PIN, or the request carries a valid unlock cookie.
bool shareUnlocked(const share::Service* svc, const http::Request& r, const model::Share* link);
// The link of token at its door, unexpired, whose creator still allows it.
std::optional<model::Share> liveLink(const base::Context& ctx, db::Store* store, acl::Resolver* access,
                                     bool multi_tenant, std::string_view token, bool file_request);

bool acceptsHTML(std::string_view accept);
// A GET for HTML without the PIN header or any of the bypass parameters.
bool wantsPublicShell(const http::Request& r, const http::Handler& shell);
// A copy of r carrying the shell page of its link.
http::Request withShellPage(const http::Request& r, db::Store* store, acl::Resolver* access, bool multi_tenant,
                            std::string_view default_lang, std::string_view kind);

struct pageInline {
  std::string HTML;
  std::string Script;
};
// Renders and writes a public page; a render failure answers the escaped
// title as plain text with the same status.
void WritePublicPage(http::ResponseWriter& w, const http::Request& r, webapp::PageRenderer* renderer,
                     const webapp::TemplateTarget& target, std::string_view name, int status, std::string_view title,
                     const nlohmann::json* vars, const pageInline* inl);
// The Content-Security-Policy of a public page with its nonce.
std::string publicPageCSP(std::string_view nonce);

// The payload of a PublicLinkRefusal that the caller's verdict decided.
struct LinkRefusal {
  kit::PermVerdict verdict;
};
// Whether a public link may be made at path (storage-relative) with the
// permission ("share.links" or "share.upload_links"); the refusal or none.
base::Status PublicLinkRefusal(const base::Context& ctx, kit::ACLResolver* access, db::Store* store, int64_t storage_id,
                               std::string_view path, std::string_view permission);
void writeLinkRefusal(http::ResponseWriter& w, const http::Request& r, const base::Error& err);

// The catalogued end-to-end encrypted folder holding path (a folder with a
// live ".tavmo-e2e.json" directly inside), as "/"-led catalogue path.
std::optional<std::string> encryptedRootOf(const base::Context& ctx, db::Store* store, int64_t storage_id,
                                           std::string_view path);

// The built-in page templates, branded from the appearance settings when
// source is a settings branding source (may be null: no brand).
std::shared_ptr<webapp::PageRenderer> NewDefaultPages(std::shared_ptr<webapp::BrandingSource> source);

}  // namespace tavmo::handlers::shares
