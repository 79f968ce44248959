// The host-function table: the only way a guest reaches the server. Each
// entry binds one name of the import namespace (wasmkernel's
// kAppNamespace) to a wrapper that reads the guest's input block, finds the
// call's scope in the context, applies the restrictions of thumbnail
// calls and route visits and the entry's permission, calls the handler and
// writes the answer back as a new block: JSON (or the error envelope
// {"error":{"code":...,"message":...}}) for JSON functions, the handler's
// bytes or an error frame (kind 2 and the envelope) for raw ones. Nothing
// fails into the engine: only an answer that cannot be written gives the
// guest 0.
//
// The table is data, built once per runtime: the file handle functions,
// job progress, settings and the two engine functions are served here;
// the others are served by the parts of the server that own them
// (HostHandlers), and answer "unavailable" until one is given.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "apps/runtime/scope.h"
#include "base/context.h"
#include "base/error.h"
#include "kit/appclock/appclock.h"
#include "lib/wasmkernel/kernel.h"

namespace tavmo::runtime {

// A JSON function's handler: a result value (times still times, moved to
// app time by the wrapper) or an error.
using JSONHandler =
    std::function<base::Result<appclock::Value>(const base::Context& ctx, Scope& scope, std::string_view input)>;
// Where a raw function's answer goes: a block of the guest's kernel memory
// the handler fills in place, so file contents cross into the guest with
// one copy.
class RawAnswer {
 public:
  virtual ~RawAnswer() = default;
  // Room for n bytes, the whole answer so far (an earlier room is given
  // up); valid until the handler returns.
  virtual base::Result<std::span<char>> Room(size_t n) = 0;
  // The answer is the first n bytes of the room.
  virtual void Use(size_t n) = 0;
  // The answer is the bytes.
  base::Status Put(std::string_view bytes);
};
// A raw function's handler: fills the answer, or fails (answered as an
// error frame).
using RawHandler = std::function<base::Status(const base::Context& ctx, Scope& scope, std::string_view input,
                                              RawAnswer& answer)>;

// The handlers other parts of the server give, by function name.
struct HostHandlers {
  std::map<std::string, JSONHandler, std::less<>> JSON;
};

// The host engine programs apps may run (the engine set).
class Engines {
 public:
  virtual ~Engines() = default;
  // Whether the engine is ready on this host.
  virtual bool Available(const base::Context& ctx, std::string_view name) const = 0;
  // Runs the engine request (the input of engine_run) for the call.
  virtual base::Result<appclock::Value> Run(const base::Context& ctx, Scope& scope, std::string_view request) = 0;
};

enum class HostFnKind { kJSON, kRaw };

struct HostFnEntry {
  std::string Name;
  HostFnKind Kind = HostFnKind::kJSON;
  // The grant the wrapper checks; empty: none (the handler checks its own).
  std::string Permission;
  JSONHandler JSON;  // JSON entries
  RawHandler Raw;    // raw entries
};

// What the table's own handlers reach.
struct TableServices {
  appclock::AppClock Clock;
  std::shared_ptr<Engines> EngineSet;  // none: no engine is available
  HostHandlers Handlers;
};

// The 36 entries, in their fixed order.
std::vector<HostFnEntry> HostFunctionTable(const TableServices& services);
// The entries as the kernel binds them (one 64-bit parameter, one 64-bit
// result, in kAppNamespace).
std::vector<wasmkernel::HostFunction> KernelFunctions(const std::vector<HostFnEntry>& table,
                                                      const appclock::AppClock& clock);

// The functions a thumbnail call and a route visit may use.
bool ThumbnailMayUse(std::string_view name);
bool RouteMayUse(std::string_view name);

// The error envelope of err (its host error, else "internal"), as a value
// and as JSON text.
nlohmann::json ErrEnvelope(const base::Error& err);
std::string ErrJSON(const base::Error& err);

// Frame kinds of raw answers.
inline constexpr char kFrameData = 0;
inline constexpr char kFrameEnd = 1;
inline constexpr char kFrameError = 2;
std::string Frame(char kind, std::string_view payload);

// The most bytes one file_write chunk may carry.
inline constexpr size_t kMaxChunk = 1 << 20;

}  // namespace tavmo::runtime
