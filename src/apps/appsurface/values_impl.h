// The value tests the checks of this package share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tavmo::appsurface {

// A yes/no, a number (of either form) or a text.
bool IsScalar(const nlohmann::json& v);
// For "int" fields: a trimmed text or a kept number parsed as a signed
// 64-bit integer, an integer, or a finite float without a fraction of
// magnitude at most 2^53.
std::optional<int64_t> WholeNumber(const nlohmann::json& v);
// For lengths and limits: a trimmed text, a kept number or a binary number
// read as a finite float of magnitude at most 2^31, truncated toward zero.
std::optional<int64_t> WholeOrTruncated(const nlohmann::json& v);
// A yes/no value, or a text that is exactly "true" or "false" once trimmed.
std::optional<bool> YesNo(const nlohmann::json& v);
// The choices of a "select" answer: a scalar's text, or with multi the
// texts of a list of scalars; none otherwise.
std::optional<std::vector<std::string>> Choices(const nlohmann::json& v, bool multi);
// The length of UTF-8 text in UTF-16 code units.
size_t UTF16Length(std::string_view s);

}  // namespace tavmo::appsurface
