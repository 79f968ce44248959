// What the co-editing routes and socket both read from a page's JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tavmo::handlers {

// An unsigned whole number that fits 63 bits; false for anything else.
bool coeditU64(const nlohmann::json& v, int64_t& out);
// Standard Base64, padded or not.
std::optional<std::string> coeditBase64(std::string_view text);

}  // namespace tavmo::handlers
