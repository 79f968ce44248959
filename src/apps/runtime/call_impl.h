// What a call into an app and a call on a warm instance share. Private to
// apps/runtime.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "apps/runtime/runtime.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "kit/appclock/appclock.h"
#include "lib/wasmkernel/kernel.h"

namespace tavmo::runtime {

// A row's name usable as a folder name (letters, digits, "_" and "-").
bool folderNameOK(std::string_view name);
// A module path a row names: relative and inside its folder.
bool modulePathOK(std::string_view rel);
// Makes dir with its parents, then holds it to 0700.
base::Status MakePrivateDir(const std::string& dir);

CallError NewCallError(std::string_view code, std::string_view name, std::string message,
                       std::optional<base::Error> cause = std::nullopt);
// The guest's lines to the app's logger, without the kernel's own chatter.
wasmkernel::LogFunc GuestLog(GuestLogger logger);
// What every app instance starts with: the app clock's clocks and random
// source, no arguments or environment, the output bound; the guests'
// standard output and error to their log when the operator asks for it.
wasmkernel::InstanceConfig AppInstanceConfig(const appclock::AppClock& clock, int64_t maxOutput);
bool DeadlinePassed(const base::Context& ctx);
// A non-zero exit's message: the guest's text for people, else "exit code N".
std::string ExitMessage(std::string_view guest_error, uint32_t exit_code);
// Whether the call broke: a trap, an interruption, a host failure or the
// output bound. An export that returned did not, whatever its exit code;
// a non-zero code or an error text the guest set makes it a plugin_error
// whose instance may serve again.
bool CallFailed(const wasmkernel::Plugin::Outcome& o);
// The call error of a call that failed: the output bound, or
// Classify with the guest's text read under after.
CallError OutcomeError(const wasmkernel::Plugin::Outcome& o, wasmkernel::Plugin& plugin, const base::Context& ctx,
                       const base::Context& after, std::string_view name, base::Duration limit);

}  // namespace tavmo::runtime
