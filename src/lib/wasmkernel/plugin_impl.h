// The kernel's state behind kernel.h, shared by its files. Private to
// lib/wasmkernel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/wasm.h"
#include "lib/wasmkernel/kernel.h"
#include "lib/wasmkernel/log.h"
#include "lib/wasmkernel/manifest.h"
#include "lib/wasmkernel/memory.h"

namespace tavmo::wasmkernel {

inline constexpr int64_t kDefaultMaxHttpResponseBytes = 52428800;
inline constexpr int64_t kDefaultMaxVarBytes = 1048576;

struct CompiledPlugin::State {
  Manifest manifest;  // without its sources
  std::shared_ptr<const wasm::Module> main;
  std::map<std::string, std::shared_ptr<const wasm::Module>> modules;
  // namespace -> name -> function
  std::map<std::string, std::map<std::string, HostFunction, std::less<>>, std::less<>> functions;
  std::shared_ptr<const std::map<std::string, std::string>> config;
  bool hasWasi = false;
  bool keepResponseHeaders = false;
  int64_t maxHttp = kDefaultMaxHttpResponseBytes;
  int64_t maxVar = kDefaultMaxVarBytes;
  uint32_t maxPages = 0;
  std::atomic<uint64_t> instanceCount{0};
  std::atomic<bool> closed{false};
};

// One instance (kernel.h's Plugin).
struct PluginState {
  std::shared_ptr<CompiledPlugin::State> compiled;
  uint64_t number = 0;
  Plugin* owner = nullptr;
  KernelMemory kernel;
  std::map<std::string, std::unique_ptr<wasm::Instance>> modules;
  std::unique_ptr<wasm::Instance> main;
  // Export name -> number of results, for the main module.
  std::map<std::string, size_t, std::less<>> mainExports;
  bool closed = false;

  base::Duration timeout{0};
  std::shared_ptr<const std::map<std::string, std::string>> config;
  std::map<std::string, std::string> vars;
  uint32_t lastStatusCode = 0;
  std::optional<std::map<std::string, std::string>> lastResponseHeaders;
  int64_t maxHttp = kDefaultMaxHttpResponseBytes;
  int64_t maxVar = kDefaultMaxVarBytes;
  LogFunc log;

  // The call under way: its context and its input's offset.
  const base::Context* callCtx = nullptr;
  uint64_t inputOffset = 0;

  explicit PluginState(uint32_t maxPages) : kernel(maxPages) {}

  void Log(LogLevel level, std::string_view text) const {
    if (log && LogPasses(level)) log(level, text);
  }
};

// The environment function of that name bound to the instance, or an
// empty one when the environment has none (env.cpp).
wasm::HostFunction EnvFunction(PluginState* st, std::string_view name);

}  // namespace tavmo::wasmkernel
