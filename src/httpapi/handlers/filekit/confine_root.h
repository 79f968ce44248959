// What the file handlers ask of the confinement service: the folder a
// request is confined to (the access set and permissions are the handler
// kit's, httpapi/handlers/kit/access.h). The file manager installs the
// confinement package behind it (fm/manager_access.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "httpapi/handlers/kit/access.h"

namespace tavmo::handlers::filekit {

// The folder a request may reach: a storage name and a folder inside it
// (empty: the whole storage).
struct ConfineRoot {
  std::string Adapter;
  std::string Rel;
  // A root that admits nothing (an API token whose root cannot be read).
  bool Nothing = false;
  // Whether storage name and path lie inside the root.
  bool Within(std::string_view storage_name, std::string_view path) const;
};

// Where the caller's root comes from: the confinement middleware's context
// value, else the API token's root. nullopt: not confined.
using CallerRootFunc = std::function<std::optional<ConfineRoot>(const base::Context&)>;

// Places a root in a context the way the confinement middleware does; the
// default CallerRoot reads it back.
base::Context WithConfineRoot(const base::Context& ctx, ConfineRoot root);
std::optional<ConfineRoot> RootFromContext(const base::Context& ctx);

}  // namespace tavmo::handlers::filekit
