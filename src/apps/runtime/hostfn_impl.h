// The handlers of the file handle functions and the input readers the
// table's handlers share. Private to apps/runtime.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/hostfn.h"
#include "base/error.h"

namespace tavmo::runtime {

// A handler's input: a JSON object ("invalid", "bad json" otherwise).
base::Result<nlohmann::json> DecodeInput(std::string_view input);
// A member of it: absent or null gives 0 / ""; another type is "bad json".
base::Result<int64_t> IntField(const nlohmann::json& in, std::string_view key);
base::Result<std::string> TextField(const nlohmann::json& in, std::string_view key);

JSONHandler FileOpen();
RawHandler FileRead();
JSONHandler FileCreate();
RawHandler FileWrite();
JSONHandler FileClose();

}  // namespace tavmo::runtime
