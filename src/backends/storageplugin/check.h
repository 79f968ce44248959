// The one-shot check of a storage plug-in executable, outside any
// manager: started once, its handshake awaited, asked to describe itself
// and for a self-test instance, and its claims probed there. Nothing is
// registered and no catalogue row is read or written.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "backends/storageplugin/conformance.h"
#include "backends/storageplugin/protocol.h"
#include "base/context.h"
#include "base/log.h"
#include "base/time.h"
#include "lib/proc/proc.h"

namespace tavmo::storageplugin {

// What a check found. Code names the first step that failed: "start_failed",
// "timeout", "handshake", "refused", "describe_invalid", "no_selftest" or
// "conformance_failed"; empty when OK.
struct CheckResult {
  bool OK = false;
  std::string Code;
  std::string Message;
  std::optional<DescribeResponse> Describe;
  std::optional<Report> Conformance;
};
void to_json(nlohmann::ordered_json& j, const CheckResult& r);

// Runs the executable at path once in work (its socket folder goes in
// work/run) as the plug-in name ("" : "plugin"), with tune adjusting its
// command, within limit (not positive: 30 seconds) until it is up. Never
// fails: every failure is a result with its code.
CheckResult CheckBinary(const base::Context& ctx, const std::string& path, const std::string& work,
                        std::string_view name, std::optional<base::Logger> logger,
                        std::function<void(proc::Command&)> tune, base::Duration limit);

}  // namespace tavmo::storageplugin
