// Calls into an instance (kernel.h's Plugin).
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "lib/wasm/wasm.h"
#include "lib/wasmkernel/kernel.h"
#include "lib/wasmkernel/log.h"
#include "lib/wasmkernel/plugin_impl.h"

namespace tavmo::wasmkernel {

namespace {

// Binds the call's context to the instance while the guest runs.
class CallScope {
 public:
  CallScope(PluginState& s, const base::Context& ctx) : s_(s), saved_(s.callCtx) {
    s.callCtx = &ctx;
    if (s.wasi) s.wasi->SetContext(&ctx);
  }
  ~CallScope() {
    s_.callCtx = saved_;
    if (s_.wasi) s_.wasi->SetContext(saved_);
    // What the guests wrote without a line end yet.
    if (!s_.outLine.empty()) s_.Log(LogLevel::kInfo, s_.outLine);
    if (!s_.errLine.empty()) s_.Log(LogLevel::kWarn, s_.errLine);
    s_.outLine.clear();
    s_.errLine.clear();
  }

 private:
  PluginState& s_;
  const base::Context* saved_;
};

// Runs one module's initialiser.
base::Status initialize(PluginState& st, wasm::Instance& inst, const ModuleRuntime& rt, const base::Context& ctx) {
  switch (rt.type) {
    case ModuleRuntime::Type::kNone:
      return {};
    case ModuleRuntime::Type::kWasi: {
      st.Log(LogLevel::kDebug, fmt::format("Calling {}", rt.init));
      auto r = inst.Call(ctx, rt.init, {});
      if (!r) return base::Fail(r.error());
      return {};
    }
    case ModuleRuntime::Type::kHaskell: {
      if (rt.haskellReactor) {
        auto r = inst.Call(ctx, "_initialize", {});
        if (!r) st.Log(LogLevel::kError, fmt::format("Error running reactor _initialize: {}", r.error().message()));
      }
      auto r = inst.Call(ctx, "hs_init", std::vector<uint64_t>{0, 0});
      if (!r) return base::Fail(r.error());
      st.Log(LogLevel::kDebug, "Initialized Haskell language runtime.");
      return {};
    }
  }
  return {};
}

}  // namespace

base::Status InitializeRuntimes(PluginState& st, const base::Context& ctx) {
  for (auto& [name, rt] : st.runtimes) {
    st.Log(LogLevel::kDebug, fmt::format("Initializing runtime for module {}", name));
    auto it = st.modules.find(name);
    if (it == st.modules.end() || !it->second) continue;
    TRY(initialize(st, *it->second, rt, ctx));
  }
  st.Log(LogLevel::kDebug, "Initializing runtime for main module");
  return initialize(st, *st.main, st.mainRuntime, ctx);
}

namespace {

Plugin::Outcome failed(uint32_t code, base::Error err) {
  Plugin::Outcome o;
  o.ExitCode = code;
  o.Err = std::move(err);
  return o;
}

}  // namespace

KernelMemory& CurrentPlugin::Memory() { return plugin_.s_->kernel; }
base::Result<uint64_t> CurrentPlugin::Alloc(uint64_t length) { return plugin_.s_->kernel.Alloc(length); }
void CurrentPlugin::Free(uint64_t offset) { plugin_.s_->kernel.Free(offset); }
uint64_t CurrentPlugin::Length(uint64_t offset) { return plugin_.s_->kernel.Length(offset); }
base::Result<uint64_t> CurrentPlugin::WriteBytes(std::string_view bytes) { return plugin_.s_->kernel.WriteBytes(bytes); }
base::Result<std::string> CurrentPlugin::ReadBytes(uint64_t offset) { return plugin_.s_->kernel.ReadBytes(offset); }
void CurrentPlugin::Log(LogLevel level, std::string_view text) { plugin_.Log(level, text); }

Plugin::Plugin(std::unique_ptr<PluginState> s) : s_(std::move(s)) { s_->owner = this; }

Plugin::~Plugin() = default;

bool Plugin::FunctionExists(std::string_view name) const { return s_->mainExports.count(name) > 0; }

std::vector<wasm::ExportedFunction> Plugin::ExportedFunctions() const {
  if (!s_->main) return {};
  return s_->main->Exports();
}

void Plugin::SetLogger(LogFunc log) { s_->log = std::move(log); }
void Plugin::Log(LogLevel level, std::string_view text) const { s_->Log(level, text); }

KernelMemory& Plugin::Memory() { return s_->kernel; }
uint64_t Plugin::Number() const { return s_->number; }
std::string Plugin::MainInstanceName() const { return fmt::format("main_{}", s_->number); }
const std::map<std::string, std::string>& Plugin::Config() const { return *s_->config; }
std::map<std::string, std::string>& Plugin::Var() { return s_->vars; }
int64_t Plugin::MaxVarBytes() const { return s_->maxVar; }
int64_t Plugin::MaxHttpResponseBytes() const { return s_->maxHttp; }
uint32_t Plugin::LastStatusCode() const { return s_->lastStatusCode; }
base::Duration Plugin::Timeout() const { return s_->timeout; }

base::Status Plugin::Close(const base::Context&) {
  if (s_->closed) return {};
  s_->closed = true;
  // Kernel first, then the other modules, then main.
  s_->modules.clear();
  s_->main.reset();
  return {};
}
base::Status Plugin::Close() { return Close(base::Background()); }

base::Result<uint64_t> Plugin::SetInput(const base::Context&, std::string_view input) {
  KernelMemory& k = s_->kernel;
  auto reset = k.Reset();
  if (!reset) {
    Log(LogLevel::kError, fmt::format("reset: {}", reset.error().message()));
    return base::Fail(base::Error("reset"));
  }
  uint64_t offset = TRY(k.Alloc(input.size()));
  if (!input.empty() && offset == 0)
    return base::Fail(base::Errorf("the input of {} bytes does not fit the plug-in's kernel memory", input.size()));
  if (!input.empty()) {
    std::span<uint8_t> mem = k.Bytes();
    if (offset + input.size() > mem.size()) return base::Fail(base::Error(kErrOutOfBounds));
    std::memcpy(mem.data() + offset, input.data(), input.size());
  }
  k.InputSet(offset, input.size());
  return offset;
}
base::Result<uint64_t> Plugin::SetInput(std::string_view input) { return SetInput(base::Background(), input); }

base::Result<std::string> Plugin::GetOutput(const base::Context&) {
  KernelMemory& k = s_->kernel;
  uint64_t off = k.OutputOffset();
  uint64_t len = k.OutputLength();
  auto bytes = k.Read(off, len);
  if (!bytes) return std::string();
  return std::move(*bytes);
}
base::Result<std::string> Plugin::GetOutput() { return GetOutput(base::Background()); }

std::string Plugin::GetError(const base::Context&) {
  KernelMemory& k = s_->kernel;
  uint64_t off = k.ErrorGet();
  if (off == 0) return {};
  auto text = k.ReadBytes(off);
  return text ? std::move(*text) : std::string();
}
std::string Plugin::GetError() { return GetError(base::Background()); }

Plugin::Outcome Plugin::Call(const base::Context& parent, std::string_view name, std::string_view input) {
  if (s_->closed || s_->compiled->closed || !s_->main) return failed(0, base::Error("module is closed"));

  base::Context ctx = parent;
  base::CancelFunc cancel;
  if (s_->timeout > base::Duration::zero()) std::tie(ctx, cancel) = base::WithTimeout(parent, s_->timeout);
  struct CancelAtEnd {
    base::CancelFunc& f;
    ~CancelAtEnd() {
      if (f) f();
    }
  } cancelAtEnd{cancel};

  auto staged = SetInput(base::Background(), input);
  if (!staged) return failed(1, staged.error());
  s_->inputOffset = *staged;

  // An initialiser that failed left the modules trapped: they are made
  // afresh (the kernel memory and the variables stay) and initialised
  // again.
  if (s_->remake) {
    auto made = MakeModules(s_.get());
    if (!made) return failed(1, made.error());
  }
  auto exp = s_->mainExports.find(name);
  if (exp == s_->mainExports.end()) return failed(1, base::Errorf("unknown function: {}", name));
  if (exp->second > 1)
    return failed(1, base::Errorf("function {} has {} results, expected 0 or 1", name, exp->second));

  CallScope scope(*s_, ctx);
  if (s_->wasi) s_->wasi->ResetExit();
  if (name != "_start" && name != "_initialize" && !s_->initialized) {
    auto init = InitializeRuntimes(*s_, ctx);
    if (!init) {
      s_->remake = true;
      return failed(1, base::Errorf("failed to initialize runtime: {}", init.error().message()));
    }
    s_->initialized = true;
  }

  Log(LogLevel::kDebug, fmt::format("Calling function : {}", name));
  auto r = s_->main->Call(ctx, name, {});

  Outcome o;
  std::optional<base::Error> err;
  std::optional<uint64_t> result;
  if (r) {
    result = *r;
  } else {
    err = r.error();
  }
  // A WASI exit: its status is the result, and 0 is a success.
  bool exited = false;
  if (s_->wasi && s_->wasi->ExitCode()) {
    result = *s_->wasi->ExitCode();
    exited = true;
    if (*result == 0) err.reset();
  }
  if (result) {
    o.ExitCode = static_cast<uint32_t>(*result);
  } else {
    o.ExitCode = err ? 1 : 0;
  }
  o.Returned = exited;
  if (err) {
    o.Err = std::move(err);
    return o;
  }
  o.Returned = true;
  std::string guestError = GetError(ctx);
  if (s_->maxOutput > 0 && s_->kernel.OutputLength() > static_cast<uint64_t>(s_->maxOutput)) {
    o.Err = base::Error(kErrOutputTooLarge)
                .WithPayload(OutputTooLarge{s_->kernel.OutputLength(), s_->maxOutput});
    return o;
  }
  auto out = GetOutput(ctx);
  if (!out) {
    base::Error e = base::Errorf("failed to get output: {}", out.error().message());
    if (!guestError.empty()) e = base::Error(guestError + "\n" + e.message());
    o.Err = std::move(e);
    return o;
  }
  o.Output = std::move(*out);
  if (!guestError.empty()) o.Err = base::Error(guestError);
  return o;
}

Plugin::Outcome Plugin::Call(std::string_view name, std::string_view input) {
  return Call(base::Background(), name, input);
}

}  // namespace tavmo::wasmkernel
