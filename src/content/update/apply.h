// The pieces of an installation that tests reach on their own: taking the
// executable out of a release archive, the smoke test of a new build, and
// finding the service-manager unit that runs the process.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "content/update/manifest.h"

namespace tavmo::update {

// The most bytes a download or an extracted executable may have.
inline constexpr size_t kMaxReleaseBytes = 256u << 20;

// The executable of asset out of its archive bytes: a zip when the asset's
// address ends with ".zip" (any case), else gzip-compressed tar; the first
// regular member whose base name is the asset's binary ("tavmo", or
// "tavmo.exe" for windows, when it names none).
base::Result<std::string> extractBinary(std::string_view archive, const Asset& asset);

// Runs path --version within 30 s: it must exit 0 and print expected (one
// leading "v" dropped).
base::Status smokeTest(const base::Context& ctx, const std::string& path, std::string_view expected);

// The service manager's unit of this process (only under INVOCATION_ID):
// TAVMO_SYSTEMD_UNIT, else the first ".service" of cgroup; "" for none.
std::string systemdUnit(const std::function<std::string(std::string_view)>& getenv, std::string_view cgroup);
std::string systemdUnit();

}  // namespace tavmo::update
