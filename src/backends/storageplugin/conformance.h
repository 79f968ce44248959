// Conformance probes: a storage plug-in's declared capabilities checked
// against a live storage driver before the server relies on them. The
// probes write, read, stat, list, range-read, touch, copy, move, make
// folders, delete, presign, upload in parts and watch, each only where
// declared, through the storage driver interfaces alone, and record for
// every probe whether it passed, failed or was skipped and why.
//
// A run is one sequence of calls from the calling thread; runs share
// nothing, and random name suffixes keep concurrent runs in one storage
// apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "backends/storage/storage.h"
#include "backends/storageplugin/protocol.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace tavmo::storageplugin {

struct ProbeResult {
  std::string Name;
  // "pass", "fail" or "skip".
  std::string Status;
  // The failure's text, the reason of a skip; empty for a pass.
  std::string Detail;
  base::Duration Took{0};
  int64_t TookMS = 0;
};

struct Report {
  bool Verified = false;
  // Where the probes ran: "selftest" or "storage".
  std::string Scratch;
  std::vector<ProbeResult> Results;
  base::Time RanAt{};

  std::vector<ProbeResult> Failures() const;
  // "N passed", ", N FAILED" when any failed, ", N skipped" when any was
  // neither.
  std::string Summary() const;
  // None when nothing failed; else "plugin fails its own claims - name:
  // detail; name: detail".
  base::Status FailureError() const;
};
// The summary of a report, "not verified" when there is none.
std::string Summary(const Report* r);

void to_json(nlohmann::ordered_json& j, const ProbeResult& r);
void to_json(nlohmann::ordered_json& j, const Report& r);

// The probes over d inside scratch ("" for the storage root), labelled
// label; never fails as a whole. The whole run is limited to 90 seconds.
Report RunConformance(const base::Context& ctx, storage::Driver& d, const Capabilities& caps, std::string_view scratch,
                      std::string_view label);
// The probes inside a fresh ".tavmo-conformance-<suffix>" folder of a
// real storage (removed afterwards), labelled "storage".
Report VerifyStorage(const base::Context& ctx, storage::Driver& d, const Capabilities& caps);

// The first 1 MiB of path, read through Read.
base::Result<std::string> readAll(const base::Context& ctx, storage::Driver& d, std::string_view path);

// The 61 bytes every probe object holds.
inline constexpr std::string_view kProbeContent = "tavmo conformance probe: 0123456789abcdefghijklmnopqrstuvwxyz";

}  // namespace tavmo::storageplugin
