// Compiling a plug-in and making its instances (kernel.h).
#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/error.h"
#include "lib/crypto/hash.h"
#include "lib/wasm/translate.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasm/wasm.h"
#include "lib/wasmkernel/kernel.h"
#include "lib/wasmkernel/manifest.h"
#include "lib/wasmkernel/plugin_impl.h"

namespace tavmo::wasmkernel {

namespace {

base::Result<std::shared_ptr<const wasm::Module>> compileModule(const base::Context& ctx, std::string_view bytes,
                                                                const RuntimeSettings& rs) {
  if (rs.Backend == RuntimeSettings::Engine::kInterpret) return wasm::Interpret(bytes);
  return wasm::Load(ctx, bytes, rs.Translate);
}

// A program's host function as the engine binds it to an import.
wasm::HostFunction bridge(PluginState* st, const HostFunction* fn) {
  return [st, fn](wasm::Instance&, std::span<const uint64_t> args) -> base::Result<uint64_t> {
    if (st->callCtx == nullptr) return base::Fail(base::Error("Invalid context, `plugin` key not found"));
    if (args.size() != fn->Params.size())
      return base::Fail(base::Errorf("{}.{} takes {} values, the module passes {}", fn->Namespace, fn->Name,
                                     fn->Params.size(), args.size()));
    uint64_t small[8];
    std::vector<uint64_t> big;
    size_t n = std::max(args.size(), fn->Returns.size());
    std::span<uint64_t> stack;
    if (n <= 8) {
      stack = std::span<uint64_t>(small, n);
    } else {
      big.resize(n);
      stack = big;
    }
    std::copy(args.begin(), args.end(), stack.begin());
    CurrentPlugin current(*st->owner);
    TRY(fn->Callback(*st->callCtx, current, stack));
    if (fn->Returns.empty()) return uint64_t{0};
    uint64_t r = stack[0];
    return fn->Returns[0] == ValType::kI32 ? uint64_t{static_cast<uint32_t>(r)} : r;
  };
}

// Calls the export of the instance's own copy of another module.
wasm::HostFunction forward(PluginState* st, std::string module, std::string name) {
  return [st, module = std::move(module), name = std::move(name)](
             wasm::Instance&, std::span<const uint64_t> args) -> base::Result<uint64_t> {
    if (st->callCtx == nullptr) return base::Fail(base::Error("Invalid context, `plugin` key not found"));
    auto it = st->modules.find(module);
    if (it == st->modules.end() || !it->second)
      return base::Fail(base::Errorf("module {} not found in plugin", module));
    if (!it->second->HasFunction(name)) return base::Fail(base::Errorf("function {} not found in module {}", name, module));
    std::optional<uint64_t> r = TRY(it->second->Call(*st->callCtx, name, args));
    return r.value_or(0);
  };
}

// An import nothing serves: instantiation goes on, a call traps.
wasm::HostFunction missing(std::string_view module, std::string_view name) {
  std::string text = fmt::format("missing function: {}.{}", module, name);
  return [text](wasm::Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> {
    return base::Fail(base::Error(text));
  };
}

// How the imports of one module of the instance are bound.
wasm::ImportResolver resolver(PluginState* st) {
  return [st](std::string_view module, std::string_view name) -> wasm::HostFunction {
    const CompiledPlugin::State& c = *st->compiled;
    wasm::HostFunction fn;
    if (module == kEnvModule) {
      fn = EnvFunction(st, name);
    } else if (auto ns = c.functions.find(module); ns != c.functions.end()) {
      if (auto f = ns->second.find(name); f != ns->second.end()) fn = bridge(st, &f->second);
    } else if (module == wasi::kModule && st->wasi) {
      fn = st->wasi->Function(name);
    } else if (c.modules.count(std::string(module)) && name != "_start") {
      fn = forward(st, std::string(module), std::string(name));
    }
    return fn ? fn : missing(module, name);
  };
}

std::string typeText(const std::vector<wasm::ValueType>& types) {
  std::string out = "[";
  for (wasm::ValueType t : types) {
    if (out.size() > 1) out += " ";
    out += t == wasm::ValueType::I32 ? "i32" : t == wasm::ValueType::I64 ? "i64" : t == wasm::ValueType::F32 ? "f32"
         : t == wasm::ValueType::F64 ? "f64" : "other";
  }
  return out + "]";
}

// The language runtime a module was built with, told by its exports.
ModuleRuntime detectRuntime(const PluginState& st, const wasm::Instance& inst, bool hasWasi) {
  std::map<std::string, wasm::FunctionType> exports;
  for (const wasm::ExportedFunction& e : inst.Exports()) exports.emplace(e.Name, e.Type);
  ModuleRuntime rt;
  auto noParams = [&](const std::string& name) -> bool {
    auto it = exports.find(name);
    if (it == exports.end()) return false;
    if (!it->second.Params.empty()) {
      st.Log(LogLevel::kTrace, fmt::format("{} function found with type {}", name, typeText(it->second.Params)));
      return false;
    }
    return true;
  };
  if (auto hs = exports.find("hs_init"); hs != exports.end()) {
    const auto& p = hs->second.Params;
    if (p.size() != 2 || p[0] != wasm::ValueType::I32 || p[1] != wasm::ValueType::I32)
      st.Log(LogLevel::kTrace, fmt::format("hs_init function found with type {}", typeText(p)));
    st.Log(LogLevel::kTrace, "Haskell runtime detected");
    rt.type = ModuleRuntime::Type::kHaskell;
    rt.haskellReactor = exports.count("_initialize") > 0;
    return rt;
  }
  if (hasWasi) {
    if (noParams("_initialize")) {
      st.Log(LogLevel::kTrace, "WASI runtime detected");
      st.Log(LogLevel::kTrace, "Reactor module detected");
      rt.type = ModuleRuntime::Type::kWasi;
      rt.init = "_initialize";
      return rt;
    }
    if (noParams("__wasm_call_ctors")) {
      st.Log(LogLevel::kTrace, "WASI runtime detected");
      st.Log(LogLevel::kTrace, "Command module detected");
      rt.type = ModuleRuntime::Type::kWasi;
      rt.init = "__wasm_call_ctors";
      return rt;
    }
  }
  st.Log(LogLevel::kTrace, "No runtime detected");
  return rt;
}

// The lines of the guests' output, handed to the log one by one; a line
// longer than kOutputLine goes in pieces.
constexpr size_t kOutputLine = 16 << 10;

void guestOutput(PluginState* st, LogLevel level, std::string* pending, std::string_view bytes) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    size_t take = std::min(nl == std::string_view::npos ? bytes.size() : nl, kOutputLine - pending->size());
    pending->append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    bool lineEnd = !bytes.empty() && bytes[0] == '\n';
    if (lineEnd || pending->size() >= kOutputLine) {
      st->Log(level, *pending);
      pending->clear();
      if (lineEnd) bytes.remove_prefix(1);
    }
  }
}

}  // namespace

HostFunction NewHostFunction(std::string name, HostCallback callback, std::vector<ValType> params,
                             std::vector<ValType> returns) {
  HostFunction f;
  f.Name = std::move(name);
  f.Callback = std::move(callback);
  f.Params = std::move(params);
  f.Returns = std::move(returns);
  return f;
}

CompiledPlugin::~CompiledPlugin() = default;

base::Result<std::shared_ptr<CompiledPlugin>> CompiledPlugin::New(const base::Context& ctx, Manifest manifest,
                                                                 const CompileOptions& opt,
                                                                 std::vector<HostFunction> functions) {
  if (manifest.Wasm.empty()) return base::Fail(base::Error("manifest can't be empty"));
  RuntimeSettings rs = opt.Runtime.value_or(RuntimeSettings{});
  auto s = std::make_shared<State>();
  s->maxPages = manifest.Memory ? manifest.Memory->MaxPages : 0;
  if (manifest.Memory && manifest.Memory->MaxHttpResponseBytes >= 0) s->maxHttp = manifest.Memory->MaxHttpResponseBytes;
  if (manifest.Memory && manifest.Memory->MaxVarBytes >= 0) s->maxVar = manifest.Memory->MaxVarBytes;
  s->hasWasi = opt.Wasi;
  s->keepResponseHeaders = opt.KeepResponseHeaders;

  for (HostFunction& f : functions) {
    if (!f.Callback) return base::Fail(base::Errorf("building host module: {}.{} has no callback", f.Namespace, f.Name));
    if (f.Returns.size() > 1)
      return base::Fail(base::Errorf("building host module: {}.{} answers more than one value", f.Namespace, f.Name));
    if (f.Namespace == kEnvModule)
      return base::Fail(base::Errorf("building host module: {} is the kernel's own namespace", f.Namespace));
    auto& ns = s->functions[f.Namespace];
    if (ns.count(f.Name))
      return base::Fail(base::Errorf("building host module: {}.{} is given twice", f.Namespace, f.Name));
    std::string name = f.Name;
    ns.emplace(std::move(name), std::move(f));
  }

  bool haveMain = false;
  for (size_t i = 0; i < manifest.Wasm.size(); ++i) {
    const ModuleSource& src = manifest.Wasm[i];
    auto bytes = src.Bytes(ctx);
    if (!bytes) return base::Fail(bytes.error());
    std::string name = src.Name;
    if (!haveMain && (name.empty() || i + 1 == manifest.Wasm.size())) name = "main";
    if (name == kEnvModule || s->modules.count(name))
      return base::Fail(base::Errorf("module name collision: '{}'", name));
    if (!src.Hash.empty() && src.Hash != crypto::Sha256Hex(*bytes))
      return base::Fail(base::Errorf("hash mismatch for module '{}'", name));
    auto m = compileModule(ctx, *bytes, rs);
    if (!m) return base::Fail(m.error());
    if (name == "main") {
      if (haveMain) return base::Fail(base::Error("can't have more than one main module"));
      haveMain = true;
      s->main = *m;
    } else {
      s->modules[name] = *m;
    }
  }
  if (!haveMain) return base::Fail(base::Error("no main module found"));
  manifest.Wasm.clear();
  s->config = std::make_shared<const std::map<std::string, std::string>>(manifest.Config);
  s->manifest = std::move(manifest);
  return std::shared_ptr<CompiledPlugin>(new CompiledPlugin(std::move(s)));
}

base::Status MakeModules(PluginState* st) {
  const CompiledPlugin::State& c = *st->compiled;
  st->modules.clear();
  st->main.reset();
  wasm::InstanceOptions io;
  io.MaxPages = c.maxPages == 0 ? 65536 : c.maxPages;
  io.Imports = resolver(st);
  std::map<std::string, std::unique_ptr<wasm::Instance>> made;
  for (const auto& [name, module] : c.modules) {
    auto inst = module->Instantiate(io);
    if (!inst) return base::Fail(base::Wrapf(inst.error(), "instantiating module {}", name));
    made[name] = std::move(*inst);
  }
  auto main = c.main->Instantiate(io);
  if (!main) return base::Fail(base::Wrap(main.error(), "instantiating module"));
  st->modules = std::move(made);
  st->main = std::move(*main);
  st->mainExports.clear();
  for (const wasm::ExportedFunction& e : st->main->Exports()) st->mainExports.emplace(e.Name, e.Type.Results.size());
  st->runtimes.clear();
  for (const auto& [name, inst] : st->modules) st->runtimes[name] = detectRuntime(*st, *inst, c.hasWasi);
  st->mainRuntime = detectRuntime(*st, *st->main, c.hasWasi);
  st->initialized = false;
  st->remake = false;
  return {};
}

base::Result<std::unique_ptr<Plugin>> CompiledPlugin::Instance(const base::Context& ctx, const InstanceConfig& cfg) {
  if (s_->closed) return base::Fail(base::Error("the plug-in is closed"));
  if (ctx.Done()) return base::Fail(ctx.Err().error());
  auto st = std::make_unique<PluginState>(s_->maxPages);
  st->compiled = s_;
  st->number = ++s_->instanceCount;
  st->timeout = std::chrono::milliseconds(s_->manifest.TimeoutMs);
  st->config = s_->config;
  st->maxHttp = s_->maxHttp;
  st->maxVar = s_->maxVar;
  if (s_->keepResponseHeaders) st->lastResponseHeaders.emplace();

  st->maxOutput = cfg.MaxOutputBytes;

  if (s_->hasWasi) {
    wasi::Config wc;
    if (cfg.Wasi) wc = *cfg.Wasi;
    if (std::getenv(kWasiOutputVariable) != nullptr) {
      PluginState* raw = st.get();
      if (wc.Stdout.Type == wasi::Stream::Kind::kNone)
        wc.Stdout = wasi::Stream::ToSink(
            [raw](std::string_view b) { guestOutput(raw, LogLevel::kInfo, &raw->outLine, b); });
      if (wc.Stderr.Type == wasi::Stream::Kind::kNone)
        wc.Stderr = wasi::Stream::ToSink(
            [raw](std::string_view b) { guestOutput(raw, LogLevel::kWarn, &raw->errLine, b); });
    }
    auto host = wasi::Host::New(std::move(wc));
    if (!host) return base::Fail(host.error());
    st->wasi = std::move(*host);
  }
  TRY(MakeModules(st.get()));
  return std::unique_ptr<Plugin>(new Plugin(std::move(st)));
}

base::Status CompiledPlugin::Close(const base::Context&) {
  s_->closed = true;
  return {};
}

std::vector<wasm::ExportedFunction> CompiledPlugin::Exports() const { return s_->main->Exports(); }

const Manifest& CompiledPlugin::manifest() const { return s_->manifest; }
bool CompiledPlugin::HasWasi() const { return s_->hasWasi; }
uint64_t CompiledPlugin::InstanceCount() const { return s_->instanceCount; }

}  // namespace tavmo::wasmkernel
