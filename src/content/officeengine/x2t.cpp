// The converter runs (x2t.h): the parameter document, the "env" host
// module, one run and how it ended.
#include "content/officeengine/x2t.h"

#include <sys/stat.h>

#include <cstdint>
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
#include "base/io.h"
#include "content/officeengine/protocol.h"
#include "content/officeengine/tail.h"
#include "lib/wasm/emscripten.h"
#include "lib/wasm/translate.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasm/wasm.h"

namespace tavmo::officeengine {

namespace {

constexpr std::string_view kDyncall = "tv_dyncall_";
constexpr std::string_view kInvokePrefix = "invoke_";
constexpr size_t kTail = 2048;

std::string element(std::string_view name, std::string_view value) {
  return fmt::format("<{0}>{1}</{0}>", name, value);
}

std::string boolText(bool b) { return b ? "true" : "false"; }

// The state of one run that the host functions share: its context (which
// never ends) and the exports found so far.
struct runState {
  const base::Context* ctx = nullptr;
  callCache cache;
};

// The export, asking the instance once per run; "office engine: x2t does
// not export <name>" when it has none.
base::Status cachedExport(runState& st, wasm::Instance& caller, const std::string& name) {
  auto it = st.cache.fns.find(name);
  bool has = it != st.cache.fns.end() ? it->second : (st.cache.fns[name] = caller.HasFunction(name));
  if (!has) return base::Fail(base::Errorf("office engine: x2t does not export {}", name));
  return base::Ok();
}

base::Status mustCall(runState& st, wasm::Instance& caller, const std::string& name, std::vector<uint64_t> args) {
  TRY(cachedExport(st, caller, name));
  auto r = caller.Call(*st.ctx, name, args);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// A trampoline of a dyncall build: the export of the same signature with
// the same arguments; a long jump out of it is unwound by the guest and
// told to it with setThrew(1, 0), and the trampoline answers 0.
wasm::HostFunction invoke(runState& st, std::string target) {
  return [&st, target = std::move(target)](wasm::Instance& caller,
                                          std::span<const uint64_t> args) -> base::Result<uint64_t> {
    TRY(cachedExport(st, caller, target));
    auto r = caller.Call(*st.ctx, target, args);
    if (r) return r->value_or(0);
    // An exit of the program, a trap or a missing function go on.
    if (base::As<wasi::Exit>(r.error()) != nullptr || !base::Is(r.error(), kErrLongjmp)) return base::Fail(r.error());
    TRY(mustCall(st, caller, "tv_unwind", {0, 0}));
    TRY(mustCall(st, caller, "setThrew", {1, 0}));
    return 0;
  };
}

wasm::HostFunction stub(std::string name) {
  return [name = std::move(name)](wasm::Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> {
    return base::Fail(missingFunctionError(name));
  };
}

// The host function each "env" import gets in one run.
wasm::HostFunction bindEnv(const x2tEngine::envImport& imp, runState& st) {
  switch (imp.kind) {
    case x2tEngine::envKind::emscripten: {
      wasm::HostFunction f = wasm::emscripten::Function(imp.name, imp.type, *st.ctx);
      return f ? f : stub(imp.name);
    }
    case x2tEngine::envKind::longjmp:
      return [](wasm::Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> {
        return base::Fail(kErrLongjmp);
      };
    case x2tEngine::envKind::growth:
      return [](wasm::Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> { return 0; };
    case x2tEngine::envKind::invoke:
      return invoke(st, imp.target);
    case x2tEngine::envKind::stub:
      break;
  }
  return stub(imp.name);
}

}  // namespace

base::Error missingFunctionError(std::string name) {
  std::string text = "missing function: " + name;
  return base::Error(std::move(text)).WithPayload(missingFunction{std::move(name)});
}

std::string xmlEscaper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string x2tJob::params() const {
  std::string d = R"(<?xml version="1.0" encoding="utf-8"?>)";
  d += R"(<TaskQueueDataConvert xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
       R"(xmlns:xsd="http://www.w3.org/2001/XMLSchema">)";
  d += element("m_sFileFrom", xmlEscaper("/w/" + from));
  d += element("m_sThemeDir", xmlEscaper("/w/themes"));
  d += element("m_sFileTo", xmlEscaper("/w/" + to));
  d += element("m_sTempDir", xmlEscaper("/w/tmp"));
  d += element("m_bIsNoBase64", boolText(noBase64));
  if (format > 0) d += element("m_nFormatTo", std::to_string(format));
  if (fontDir) d += element("m_sFontDir", xmlEscaper("/w/fonts/"));
  if (!jsonParams.empty()) d += element("m_sJsonParams", xmlEscaper(jsonParams));
  if (thumb) {
    std::string t = element("format", std::to_string(thumb->format)) + element("aspect", std::to_string(thumb->aspect)) +
                    element("first", boolText(thumb->first)) + element("zip", "false") +
                    element("width", std::to_string(thumb->width)) + element("height", std::to_string(thumb->height));
    d += element("m_oThumbnail", t);
  }
  if (text) {
    d += element("m_nCsvTxtEncoding", std::to_string(text->codepage));
    if (text->delimiter > 0) d += element("m_nCsvDelimiter", std::to_string(text->delimiter));
  }
  d += "</TaskQueueDataConvert>";
  return d;
}

int codeOfExit(int exit) {
  switch (exit) {
    case 81: return -1;
    case 83: return -2;
    case 82: case 88: return -7;
    case 85: case 90: case 91: return -5;
    case 89: case 95: return -9;
    case 93: case 94: case 96: return -10;
    default: return -3;
  }
}

base::Result<std::shared_ptr<const wasm::Module>> compileModule(const base::Context& ctx, const runtimeConfig& rc,
                                                                std::string_view bytes, bool* interpreted) {
  bool spare = false;
  bool& interp = interpreted ? *interpreted : spare;
  interp = true;
  if (rc.interpret) return wasm::Interpret(bytes);
  wasm::TranslateOptions opt;
  opt.CacheDir = rc.cache;
  opt.Notice = rc.notice;
  auto m = wasm::Translate(ctx, bytes, opt);
  interp = !m.has_value();
  if (m) return m;
  if (base::Is(m.error(), wasm::kErrNoCompiler)) {
    if (rc.notice) rc.notice(kInterpreterNotice);
    return wasm::Interpret(bytes);
  }
  if (base::Is(m.error(), wasm::kErrUntranslatable)) {
    if (rc.notice) rc.notice(fmt::format("office engine: {}: the module runs in the interpreter", m.error().message()));
    return wasm::Interpret(bytes);
  }
  return m;
}

base::Result<std::vector<x2tEngine::envImport>> instantiateEnv(const wasm::Module& mod, bool* dyncall) {
  bool unwind = false;
  *dyncall = false;
  for (const wasm::ExportedFunction& e : mod.Exports()) {
    if (e.Name.starts_with(kDyncall)) *dyncall = true;
    if (e.Name == "tv_unwind") unwind = true;
  }
  if (*dyncall && !unwind)
    return base::Fail(
        base::Error("office engine: x2t exports tv_dyncall_* but no tv_unwind (not the server build)"));
  std::vector<wasm::ExportedFunction> exports = mod.Exports();
  auto exported = [&exports](std::string_view name) {
    for (const auto& e : exports)
      if (e.Name == name) return true;
    return false;
  };
  std::vector<x2tEngine::envImport> out;
  for (const wasm::ImportedFunction& imp : mod.Imports()) {
    if (imp.Module != "env") continue;
    x2tEngine::envImport e{imp.Name, imp.Type, x2tEngine::envKind::stub, {}};
    bool emscriptenName = imp.Name.starts_with(kInvokePrefix) || imp.Name == "_emscripten_throw_longjmp" ||
                          imp.Name == "emscripten_notify_memory_growth";
    if (emscriptenName && !*dyncall) {
      e.kind = x2tEngine::envKind::emscripten;
    } else if (imp.Name == "_emscripten_throw_longjmp") {
      e.kind = x2tEngine::envKind::longjmp;
    } else if (imp.Name == "emscripten_notify_memory_growth") {
      e.kind = x2tEngine::envKind::growth;
    } else if (imp.Name.starts_with(kInvokePrefix)) {
      std::string target = std::string(kDyncall) + imp.Name.substr(kInvokePrefix.size());
      if (!exported(target))
        return base::Fail(base::Errorf("office engine: x2t imports {} and exports no {}", imp.Name, target));
      e.kind = x2tEngine::envKind::invoke;
      e.target = std::move(target);
    }
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::unique_ptr<x2tEngine>> x2tEngine::newX2T(const base::Context& ctx, const runtimeConfig& rc,
                                                           std::string_view bytes) {
  bool interpreted = false;
  auto mod = compileModule(ctx, rc, bytes, &interpreted);
  if (!mod) return base::Fail(base::Wrap(mod.error(), "office engine: x2t does not compile"));
  auto eng = std::unique_ptr<x2tEngine>(new x2tEngine());
  eng->mod_ = std::move(*mod);
  eng->limit_ = rc.pages;
  eng->translated_ = !interpreted;
  auto env = instantiateEnv(*eng->mod_, &eng->dyncall_);
  if (!env) return base::Fail(env.error());
  eng->env_ = std::move(*env);
  return eng;
}

base::Status x2tEngine::run(const base::Context& ctx, const std::string& jobDir, const x2tJob& job) const {
  if (auto w = base::WriteFileAtomic(jobDir + "/params.xml", job.params(), 0600); !w)
    return base::Fail(Failure(-1, "io", w.error()));
  auto out = std::make_shared<tail>(kTail);

  wasi::Config cfg;
  cfg.Args = {"x2t", "/w/params.xml"};
  cfg.Env = {"TMPDIR=/w/tmp"};
  auto sink = [out](std::string_view b) { (void)out->Write(b); };
  cfg.Stdout = wasi::Stream::ToSink(sink);
  cfg.Stderr = wasi::Stream::ToSink(sink);
  cfg.WallResolutionNs = 1000;
  cfg.MonotonicResolutionNs = 1;
  cfg.Preopens.push_back(wasi::Preopen{"/w", jobDir, false, nullptr});
  auto host = wasi::Host::New(std::move(cfg));
  if (!host) return base::Fail(Failure(-10, "instance", host.error()));

  runState st;
  st.ctx = &ctx;
  std::unordered_map<std::string, wasm::HostFunction> env;
  for (const envImport& imp : env_) env[imp.name] = bindEnv(imp, st);
  wasi::Host* h = host->get();
  wasm::InstanceOptions opt;
  opt.MaxPages = limit_;
  opt.ReserveMemory = true;
  opt.Imports = [&env, h](std::string_view module, std::string_view name) -> wasm::HostFunction {
    if (module == wasi::kModule) return h->Function(name);
    if (module == "env") {
      auto it = env.find(std::string(name));
      if (it != env.end()) return it->second;
    }
    return {};
  };
  auto inst = mod_->Instantiate(opt);
  if (!inst) return base::Fail(Failure(-10, "instance", inst.error()));
  if (!(*inst)->HasFunction("_start"))
    return base::Fail(Failure(-1, "module", base::Error("x2t has no _start (not the server build)")));

  h->SetContext(&ctx);
  auto r = (*inst)->Call(ctx, "_start", {});
  h->SetContext(nullptr);
  std::optional<uint32_t> exit = h->ExitCode();
  if (exit && *exit != 0) {
    int code = static_cast<int>(*exit);
    return base::Fail(Failure(codeOfExit(code), fmt::format("x2t-{}", code), base::Error(out->String())));
  }
  if (!r && !exit) {
    if (const missingFunction* m = base::As<missingFunction>(r.error()))
      return base::Fail(Failure(-3, "x2t-missing", missingFunctionError(m->name)));
    uint64_t size = (*inst)->Memory().size();
    if (size >= uint64_t{limit_} * wasm::kPageSize * 95 / 100) return base::Fail(Failure(-10, "memory", r.error()));
    return base::Fail(Failure(-3, "x2t-trap", r.error()));
  }
  struct stat sb{};
  if (::stat((jobDir + "/" + job.to).c_str(), &sb) != 0 || sb.st_size == 0)
    return base::Fail(Failure(-3, "x2t-empty", base::Error("x2t wrote nothing: " + out->String())));
  return base::Ok();
}

}  // namespace tavmo::officeengine
