// The JSON forms of the protocol records: decoders of what a plug-in
// answers (a key of the wrong type is an error naming it, a missing one
// reads as empty, unknown keys are ignored) and encoders of what the host
// sends (empty optional keys left out). Pure functions, safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storageplugin/protocol.h"
#include "base/error.h"

namespace tavmo::storageplugin::wire {

base::Result<DescribeResponse> Describe(const nlohmann::json& j);
base::Result<Capabilities> Caps(const nlohmann::json& j);
base::Result<storage::Field> Field(const nlohmann::json& j);
base::Result<Object> Entry(const nlohmann::json& j);
base::Result<std::vector<Object>> Entries(const nlohmann::json& j);
base::Result<Event> WatchEvent(const nlohmann::json& j);
base::Result<PresignResponse> Presign(const nlohmann::json& j);
base::Result<MultipartInitResponse> MultipartInit(const nlohmann::json& j);
// The text member key (absent or null: "").
base::Result<std::string> Text(const nlohmann::json& j, const char* key);

nlohmann::json Caps(const Capabilities& c);

// The body of an error answer: its code and message when it is a JSON
// object with a non-empty "error"; nothing otherwise.
bool ErrorBody(std::string_view text, std::string& code, std::string& message);

}  // namespace tavmo::storageplugin::wire
