#include "lib/wasm/emscripten.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasm::emscripten {

namespace {

constexpr std::string_view kInvoke = "invoke_";

// Calls the first of the exports the instance has; none when it has none.
base::Result<std::optional<uint64_t>> callFirst(Instance& inst, const base::Context& ctx,
                                                std::initializer_list<std::string_view> names,
                                                std::span<const uint64_t> args) {
  for (std::string_view n : names) {
    if (inst.HasFunction(n)) return inst.Call(ctx, n, args);
  }
  return std::optional<uint64_t>{};
}

}  // namespace

bool Serves(std::string_view name) {
  return name.starts_with(kInvoke) || name == "_emscripten_throw_longjmp" || name == "emscripten_notify_memory_growth";
}

HostFunction Function(std::string_view name, const FunctionType& t, const base::Context& ctx) {
  if (name == "_emscripten_throw_longjmp")
    return [](Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> { return base::Fail(kErrLongjmp); };
  if (name == "emscripten_notify_memory_growth")
    return [](Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> { return 0; };
  if (!name.starts_with(kInvoke) || t.Params.empty() || t.Params[0] != ValueType::I32) return {};
  FunctionType callee{std::vector<ValueType>(t.Params.begin() + 1, t.Params.end()), t.Results};
  const base::Context* c = &ctx;
  return [callee, c](Instance& caller, std::span<const uint64_t> args) -> base::Result<uint64_t> {
    auto sp = callFirst(caller, *c, {"stackSave", "emscripten_stack_get_current"}, {});
    if (!sp) return base::Fail(sp.error());
    auto r = caller.CallTable(*c, static_cast<uint32_t>(args[0]), callee, args.subspan(1));
    if (r) return r->value_or(0);
    if (*sp) {
      std::vector<uint64_t> at = {**sp};
      auto restored = callFirst(caller, *c, {"stackRestore", "_emscripten_stack_restore"}, at);
      if (!restored) return base::Fail(restored.error());
    }
    if (!base::Is(r.error(), kErrLongjmp)) return base::Fail(r.error());
    std::vector<uint64_t> threw = {1, 0};
    auto set = caller.Call(*c, "setThrew", threw);
    if (!set) return base::Fail(set.error());
    return 0;
  };
}

}  // namespace tavmo::wasm::emscripten
