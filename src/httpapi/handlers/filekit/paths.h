// What file handlers read from a request: numeric ids, "<storage>://<path>"
// texts, folder-relative names, and the signed-in user's id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"

namespace tavmo::handlers::filekit {

// (storage name, path inside it): "docs://a/b/" gives ("docs", "a/b").
std::pair<std::string, std::string> SplitAdapterPath(std::string_view text);
// A base-10 integer, the whole text; nullopt otherwise.
std::optional<int64_t> ParseID(std::string_view s);
// Storage-relative folder joined with name.
std::string JoinRel(std::string_view folder, std::string_view name);
// The signed-in user's id; 0 without one.
int64_t CurrentUserID(const base::Context& ctx);

}  // namespace tavmo::handlers::filekit
