// The kernel manifest: what a plug-in is made of (its modules, in order)
// and the limits and tables its instances get. Module sources are bytes
// given whole or a file read when the plug-in is compiled; sources by
// address are not taken (the kernel fetches nothing).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tavmo::wasmkernel {

// One module of a plug-in: Data given whole, or read from Path.
struct ModuleSource {
  std::string Data;
  std::string Path;
  // The lower-case hexadecimal SHA-256 the bytes must have; empty: any.
  std::string Hash;
  // The name other modules import it by; see CompiledPlugin::New.
  std::string Name;

  // The bytes: Data, or the whole file (ctx's error when it has ended; the
  // read error as it is).
  base::Result<std::string> Bytes(const base::Context& ctx) const;
};

struct ManifestMemory {
  // Pages (64 KiB) every memory of the plug-in may grow to; 0: the
  // engine's own maximum.
  uint32_t MaxPages = 0;
  // The largest response body of a guest HTTP request; negative: the
  // default (52,428,800).
  int64_t MaxHttpResponseBytes = -1;
  // The size budget of an instance's variables; 0 refuses variables;
  // negative: the default (1,048,576).
  int64_t MaxVarBytes = -1;
};

struct Manifest {
  std::vector<ModuleSource> Wasm;
  std::optional<ManifestMemory> Memory;
  // Values guests read with config_get; shared by every instance.
  std::map<std::string, std::string> Config;
  // Hosts (or glob patterns) guest HTTP requests may reach; empty: none.
  std::vector<std::string> AllowedHosts;
  // Host folder to guest path; a host folder written "ro:<folder>" is
  // mounted read-only.
  std::map<std::string, std::string> AllowedPaths;
  // The limit of each call in milliseconds; 0: none.
  uint64_t TimeoutMs = 0;
};

// Decodes the JSON form: "wasm" (a list of objects with "data" in Base64,
// "path", "hash", "name"), "memory" ("max_pages",
// "max_http_response_bytes", "max_var_bytes"), "config",
// "allowed_hosts", "allowed_paths" and "timeout_ms". Memory is always
// present afterwards (absent byte limits -1). An entry with neither data
// nor a path fails with "invalid Wasm entry"; one with an address ("url")
// is refused.
base::Result<Manifest> ParseManifest(std::string_view json);

}  // namespace tavmo::wasmkernel
