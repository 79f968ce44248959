// Store build keys: every key of use "artifact" a trusted store has
// published, remembered per store origin so that a storage plug-in build
// signed by one of them can be traced to the stores that vouch for it.
// A record only grows, and it stays when its store is no longer trusted.
//
// Safe from any thread; recording reads, merges and writes back without a
// lock of its own (two stores' records never share a key).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::appstore {

class StateStore;

// The state key prefix of build-key records.
inline constexpr std::string_view kBuildKeysPrefix = "buildkeys:";

// The record kept under "buildkeys:" and the store's origin.
struct buildKeys {
  std::string Origin;             // "origin"
  std::vector<std::string> Keys;  // "keys": raw key bytes in lower-case hex, sorted, each once
};

void to_json(nlohmann::json& j, const buildKeys& v);
void from_json(const nlohmann::json& j, buildKeys& v);

// The origins of the stores whose records hold the key (32 raw bytes),
// sorted; none for no store or an empty key.
base::Result<std::vector<std::string>> BuildKeyStores(const base::Context& ctx, StateStore* store,
                                                      std::string_view public_key);

// A version as builds and catalogues compare it: trimmed, without one
// leading "v".
std::string normalVersion(std::string_view text);

}  // namespace tavmo::appstore
