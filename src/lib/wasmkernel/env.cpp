// The environment functions (kernel.h's kEnvModule): the kernel memory's
// operations, the 64-bit loads and stores, configuration, variables, the
// HTTP request (always refused: the kernel makes no requests), and
// logging. Every failure traps the guest with its message.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"
#include "base/url.h"
#include "lib/json/json.h"
#include "lib/wasm/wasm.h"
#include "lib/wasmkernel/kernel.h"
#include "lib/wasmkernel/log.h"
#include "lib/wasmkernel/plugin_impl.h"

namespace tavmo::wasmkernel {

namespace {

using Args = std::span<const uint64_t>;
using Answer = base::Result<uint64_t>;
using EnvFn = Answer (*)(PluginState&, Args);

base::Error trap(std::string msg) { return base::Error(std::move(msg)); }

// Functions the kernel memory serves.
Answer envAlloc(PluginState& s, Args a) { return s.kernel.Alloc(a[0]); }
Answer envFree(PluginState& s, Args a) {
  s.kernel.Free(a[0]);
  return uint64_t{0};
}
Answer envLength(PluginState& s, Args a) { return s.kernel.Length(a[0]); }
Answer envLengthUnsafe(PluginState& s, Args a) { return s.kernel.LengthUnsafe(a[0]); }
Answer envLoadU8(PluginState& s, Args a) { return uint64_t{s.kernel.LoadU8(a[0])}; }
Answer envInputLoadU8(PluginState& s, Args a) {
  auto r = s.kernel.InputLoadU8(a[0]);
  if (!r) return base::Fail(r.error());
  return uint64_t{*r};
}
Answer envStoreU8(PluginState& s, Args a) {
  s.kernel.StoreU8(a[0], static_cast<uint32_t>(a[1]));
  return uint64_t{0};
}
Answer envInputSet(PluginState& s, Args a) {
  s.kernel.InputSet(a[0], a[1]);
  return uint64_t{0};
}
Answer envOutputSet(PluginState& s, Args a) {
  s.kernel.OutputSet(a[0], a[1]);
  return uint64_t{0};
}
Answer envInputLength(PluginState& s, Args) { return s.kernel.InputLength(); }
Answer envInputOffset(PluginState& s, Args) { return s.kernel.InputOffset(); }
Answer envOutputLength(PluginState& s, Args) { return s.kernel.OutputLength(); }
Answer envOutputOffset(PluginState& s, Args) { return s.kernel.OutputOffset(); }
Answer envReset(PluginState& s, Args) {
  TRY(s.kernel.Reset());
  return uint64_t{0};
}
Answer envErrorSet(PluginState& s, Args a) {
  s.kernel.ErrorSet(a[0]);
  return uint64_t{0};
}
Answer envErrorGet(PluginState& s, Args) { return s.kernel.ErrorGet(); }
Answer envMemoryBytes(PluginState& s, Args) { return s.kernel.MemoryBytes(); }

// Functions the host serves.

uint64_t read64(const KernelMemory& k, uint64_t at) {
  uint64_t v;
  std::memcpy(&v, k.Bytes().data() + at, 8);
  return v;
}

bool inside8(const KernelMemory& k, uint64_t at) { return at <= k.Bytes().size() && k.Bytes().size() - at >= 8; }

Answer envInputLoadU64(PluginState& s, Args a) {
  // The input's offset plus the index, not checked against the input's
  // length: only against the memory.
  uint64_t at = s.inputOffset + a[0];
  if (at < s.inputOffset || !inside8(s.kernel, at))
    return base::Fail(trap(fmt::format("could not read value at offset: {}", a[0])));
  return read64(s.kernel, at);
}

Answer envLoadU64(PluginState& s, Args a) {
  if (!inside8(s.kernel, a[0])) return base::Fail(trap(fmt::format("could not read value at offset: {}", a[0])));
  return read64(s.kernel, a[0]);
}

Answer envStoreU64(PluginState& s, Args a) {
  if (!inside8(s.kernel, a[0]))
    return base::Fail(trap(fmt::format("could not write value '{}' at offset: {}", a[1], a[0])));
  std::memcpy(s.kernel.Bytes().data() + a[0], &a[1], 8);
  return uint64_t{0};
}

Answer envConfigGet(PluginState& s, Args a) {
  auto key = s.kernel.ReadBytes(a[0]);
  if (!key) return base::Fail(trap(fmt::format("failed to read config name from memory: {}", key.error().message())));
  // The key's block stays the guest's.
  auto it = s.config->find(*key);
  if (it == s.config->end() || it->second.empty()) return uint64_t{0};
  auto off = s.kernel.WriteBytes(it->second);
  if (!off) return base::Fail(trap(fmt::format("failed to write config value to memory: {}", off.error().message())));
  return *off;
}

Answer envVarGet(PluginState& s, Args a) {
  auto name = s.kernel.ReadBytes(a[0]);
  if (!name) return base::Fail(trap(fmt::format("failed to read var name from memory: {}", name.error().message())));
  s.kernel.Free(a[0]);
  auto it = s.vars.find(*name);
  if (it == s.vars.end() || it->second.empty()) return uint64_t{0};
  auto off = s.kernel.WriteBytes(it->second);
  if (!off) return base::Fail(trap(fmt::format("failed to write var value to memory: {}", off.error().message())));
  return *off;
}

Answer envVarSet(PluginState& s, Args a) {
  if (s.maxVar == 0) return base::Fail(trap("Vars are disabled by this host"));
  auto name = s.kernel.ReadBytes(a[0]);
  if (!name) return base::Fail(trap(fmt::format("failed to read var name from memory: {}", name.error().message())));
  s.kernel.Free(a[0]);
  if (a[1] == 0) {
    s.vars.erase(*name);
    return uint64_t{0};
  }
  auto value = s.kernel.ReadBytes(a[1]);
  if (!value) return base::Fail(trap(fmt::format("failed to read var value from memory: {}", value.error().message())));
  s.kernel.Free(a[1]);
  // Every variable held now (one of the same name too) and the new one,
  // each with 40 bytes of its own, must stay below the budget.
  uint64_t size = 0;
  for (const auto& [k, v] : s.vars) size += k.size() + v.size() + 40;
  size += name->size() + value->size() + 40;
  if (size >= static_cast<uint64_t>(s.maxVar)) return base::Fail(trap("Variable store is full"));
  s.vars[*name] = std::move(*value);
  return uint64_t{0};
}

// No host is ever reached from here: the request is read and checked as
// far as the test of its host, and refused there.
Answer envHttpRequest(PluginState& s, Args a) {
  if (s.lastResponseHeaders) s.lastResponseHeaders->clear();
  s.lastStatusCode = 0;
  auto req = s.kernel.ReadBytes(a[0]);
  if (!req) return base::Fail(trap(fmt::format("failed to read http request from memory: {}", req.error().message())));
  s.kernel.Free(a[0]);
  auto parsed = json::Parse(*req);
  if (!parsed) return base::Fail(trap(fmt::format("invalid http request: {}", parsed.error().message())));
  std::string url;
  if (parsed->is_object()) {
    for (const auto& [k, v] : parsed->items()) {
      std::string lower = k;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower != "url") continue;
      if (!v.is_string()) return base::Fail(trap("invalid http request: \"url\" must be a text"));
      url = v.get<std::string>();
    }
  } else {
    return base::Fail(trap("invalid http request: the request must be an object"));
  }
  auto u = base::ParseURL(url);
  if (!u) return base::Fail(trap(fmt::format("invalid url: {}", u.error().message())));
  return base::Fail(trap(fmt::format("HTTP request to '{}' is not allowed", url)));
}

Answer envHttpStatusCode(PluginState& s, Args) { return uint64_t{s.lastStatusCode}; }

Answer envHttpHeaders(PluginState& s, Args) {
  if (!s.lastResponseHeaders) return uint64_t{0};
  json::Json j = json::Json::object();
  for (const auto& [k, v] : *s.lastResponseHeaders) j[k] = v;
  auto off = s.kernel.WriteBytes(json::Dump(j));
  if (!off) return base::Fail(off.error());
  return *off;
}

Answer envGetLogLevel(PluginState&, Args) {
  return static_cast<uint64_t>(static_cast<uint32_t>(GuestLogLevel(CurrentLogLevel())));
}

template <LogLevel L>
Answer envLog(PluginState& s, Args a) {
  if (static_cast<int32_t>(L) >= static_cast<int32_t>(CurrentLogLevel())) {
    auto msg = s.kernel.ReadBytes(a[0]);
    if (!msg) {
      s.kernel.Free(a[0]);
      return base::Fail(trap(fmt::format("failed to read log message from memory: {}", msg.error().message())));
    }
    s.Log(L, *msg);
  }
  s.kernel.Free(a[0]);
  return uint64_t{0};
}

struct EnvEntry {
  std::string_view name;
  EnvFn fn;
  // Served by the kernel memory, by the host (the 64-bit loads and
  // stores apart, as their missing context reads), or by the host without
  // needing an instance.
  enum { kKernel, kHost, kHostPlain, kFree } kind;
};

constexpr EnvEntry kEnv[] = {
    {"alloc", envAlloc, EnvEntry::kKernel},
    {"free", envFree, EnvEntry::kKernel},
    {"length", envLength, EnvEntry::kKernel},
    {"length_unsafe", envLengthUnsafe, EnvEntry::kKernel},
    {"load_u8", envLoadU8, EnvEntry::kKernel},
    {"input_load_u8", envInputLoadU8, EnvEntry::kKernel},
    {"store_u8", envStoreU8, EnvEntry::kKernel},
    {"input_set", envInputSet, EnvEntry::kKernel},
    {"output_set", envOutputSet, EnvEntry::kKernel},
    {"input_length", envInputLength, EnvEntry::kKernel},
    {"input_offset", envInputOffset, EnvEntry::kKernel},
    {"output_length", envOutputLength, EnvEntry::kKernel},
    {"output_offset", envOutputOffset, EnvEntry::kKernel},
    {"reset", envReset, EnvEntry::kKernel},
    {"error_set", envErrorSet, EnvEntry::kKernel},
    {"error_get", envErrorGet, EnvEntry::kKernel},
    {"memory_bytes", envMemoryBytes, EnvEntry::kKernel},
    {"input_load_u64", envInputLoadU64, EnvEntry::kHostPlain},
    {"load_u64", envLoadU64, EnvEntry::kHostPlain},
    {"store_u64", envStoreU64, EnvEntry::kHostPlain},
    {"config_get", envConfigGet, EnvEntry::kHost},
    {"var_get", envVarGet, EnvEntry::kHost},
    {"var_set", envVarSet, EnvEntry::kHost},
    {"http_request", envHttpRequest, EnvEntry::kHost},
    {"http_status_code", envHttpStatusCode, EnvEntry::kHost},
    {"http_headers", envHttpHeaders, EnvEntry::kHost},
    {"get_log_level", envGetLogLevel, EnvEntry::kFree},
    {"log_trace", envLog<LogLevel::kTrace>, EnvEntry::kHost},
    {"log_debug", envLog<LogLevel::kDebug>, EnvEntry::kHost},
    {"log_info", envLog<LogLevel::kInfo>, EnvEntry::kHost},
    {"log_warn", envLog<LogLevel::kWarn>, EnvEntry::kHost},
    {"log_error", envLog<LogLevel::kError>, EnvEntry::kHost},
};

}  // namespace

wasm::HostFunction EnvFunction(PluginState* st, std::string_view name) {
  for (const EnvEntry& e : kEnv) {
    if (e.name != name) continue;
    EnvFn fn = e.fn;
    auto kind = e.kind;
    return [st, fn, kind](wasm::Instance&, Args args) -> Answer {
      // Outside a call nothing is bound to serve the guest.
      if (st->callCtx == nullptr && kind != EnvEntry::kFree) {
        if (kind == EnvEntry::kKernel) return base::Fail(trap("Invalid context, `kernel` key not found"));
        if (kind == EnvEntry::kHostPlain) return base::Fail(trap("Invalid context"));
        return base::Fail(trap("Invalid context, `plugin` key not found"));
      }
      return fn(*st, args);
    };
  }
  return {};
}

}  // namespace tavmo::wasmkernel
