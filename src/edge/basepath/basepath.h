// Serving under a path prefix ("/tavmo") of a shared host.
//
// Normalize and FromURL check the configured prefix; Middleware removes it
// from incoming paths and puts it into the request context, from which
// handlers put it back in front of their links, redirects and cookie paths
// (Path, CookiePath). All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "lib/http/handler.h"

namespace tavmo::basepath {

// "" (none) or "/a/b": checked and trimmed.
base::Result<std::string> Normalize(std::string_view s);
// The base path from the path of a public address.
base::Result<std::string> FromURL(std::string_view public_url);

base::Context With(const base::Context& ctx, std::string_view base_path);
std::string From(const base::Context& ctx);
// The context's base path followed by p.
std::string Path(const base::Context& ctx, std::string_view p);
// The path below base_path and whether it lies under it at all.
struct StripResult {
  std::string path;
  bool ok;
};
StripResult Strip(std::string_view base_path, std::string_view path);
// The Path attribute of every cookie the server sets.
std::string CookiePath(const base::Context& ctx);

// Removes base_path from request paths; with "" it is the handler itself.
http::Middleware Middleware(std::string base_path);

}  // namespace tavmo::basepath
