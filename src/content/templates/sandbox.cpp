#include "content/templates/sandbox.h"

#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kit/wasmguest/guest.h"
#include "lib/wasm/builtin.h"

extern "C" {
extern const unsigned char tavmo_templates_module[];
extern const uint64_t tavmo_templates_module_size;
extern const wasm_builtin_module wasm_builtin_tmplguest;
}

namespace tavmo::templates {

namespace {

using nlohmann::json;

constexpr uint32_t kFailMagic = 0x6c667674;  // "tvfl"
constexpr uint32_t kWasiBadf = 8;
constexpr uint32_t kWasiNosys = 52;

std::string firstLineCut(std::string_view s, size_t max) {
  s = s.substr(0, s.find('\n'));
  if (s.size() > max) s = s.substr(0, max);
  return std::string(s);
}

uint32_t word(std::string_view b, size_t at) {
  uint32_t w = 0;
  for (int i = 3; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return w;
}

std::string dumped(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

std::string errAnswer(std::string_view msg) { return dumped(json{{"err", msg}}); }

// What a guest of the sandbox may import: the host call, and the calls of
// WASI preview 1 answered as for a process without files, clock or exit.
wasm::ImportResolver imports(tmpl::Host* host) {
  return [host](std::string_view module, std::string_view name) -> wasm::HostFunction {
    if (module == "tavmo" && name == "host_call") {
      return [host](wasm::Instance& inst, std::span<const uint64_t> a) -> base::Result<uint64_t> {
        if (a.size() != 4) return base::Fail(base::Error("host_call takes four arguments"));
        uint32_t req = static_cast<uint32_t>(a[0]), len = static_cast<uint32_t>(a[1]);
        uint32_t ans = static_cast<uint32_t>(a[2]), cap = static_cast<uint32_t>(a[3]);
        std::string answer;
        if (len > WasmSandbox::kMaxHostCall) {
          answer = errAnswer("the request is too long");
        } else if (auto r = wasm::ReadMemory(inst, req, len); !r) {
          answer = errAnswer("the request is outside the guest's memory");
        } else {
          answer = HostCallAnswer(host, *r);
        }
        if (answer.size() <= cap) (void)wasm::WriteMemory(inst, ans, answer);
        return answer.size();
      };
    }
    if (module != "wasi_snapshot_preview1") return {};
    if (name == "proc_exit") {
      return [](wasm::Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> {
        return base::Fail(base::Error("the engine exited"));
      };
    }
    uint32_t code = name.starts_with("fd_") ? kWasiBadf : kWasiNosys;
    return [code](wasm::Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> { return code; };
  };
}

base::Error slowOrStopped(const base::Context& ctx, const base::Error& cause) {
  if (ctx.Done()) {
    return base::Error(fmt::format("{} ({})", kErrTooSlow.message(), ctx.Err().error().message()))
        .WithSentinel(kErrTooSlow);
  }
  return base::Error(fmt::format("{} ({})", kErrStopped.message(), firstLineCut(cause.message(), WasmSandbox::kCauseBytes)))
      .WithSentinel(kErrStopped);
}

// A template error a trapped guest left in the record before the request.
std::optional<std::string> failureRecord(wasm::Instance& inst, uint64_t request) {
  if (request < 16 || request > UINT32_MAX) return std::nullopt;
  auto rec = wasm::ReadMemory(inst, static_cast<uint32_t>(request - 16), 16);
  if (!rec || word(*rec, 0) != kFailMagic || word(*rec, 4) == 0) return std::nullopt;
  uint32_t len = word(*rec, 12);
  if (len > WasmSandbox::kMaxOutAccepted) return std::nullopt;
  auto msg = wasm::ReadMemory(inst, word(*rec, 8), len);
  if (!msg) return std::nullopt;
  return std::move(*msg);
}

std::string wireRequest(const SandboxRequest& req) {
  json w = json::object();
  w["mode"] = req.Text ? "text" : "html";
  w["strict"] = req.Strict;
  w["name"] = req.Name;
  w["src"] = req.Src;
  if (!req.Layout.empty()) w["layout"] = req.Layout;
  if (!req.LayoutName.empty()) w["layout_name"] = req.LayoutName;
  w["data"] = req.Data.kind() == tmpl::Value::Kind::Object ? req.Data.ToJSON() : json::object();
  if (!req.Safe.empty()) w["safe"] = req.Safe;
  if (!req.Partials.empty()) {
    json parts = json::object();
    for (const auto& [name, src] : req.Partials) parts[name] = src;
    w["partials"] = std::move(parts);
  }
  w["max_out"] = WasmSandbox::kMaxOut;
  return dumped(w);
}

}  // namespace

std::string HostCallAnswer(tmpl::Host* host, std::string_view request) {
  std::string answer;
  try {
    json req;
    try {
      req = json::parse(request);
    } catch (const json::exception& e) {
      return errAnswer(e.what());
    }
    if (host == nullptr) return errAnswer("this template filter needs the server");
    std::string fn = req.is_object() && req.contains("fn") && req["fn"].is_string() ? req["fn"].get<std::string>() : "";
    std::vector<tmpl::Value> args;
    if (req.is_object() && req.contains("args") && req["args"].is_array()) {
      for (const auto& a : req["args"]) args.push_back(tmpl::Value::FromJSON(a));
    }
    if (args.size() >= 2 && args[1].kind() == tmpl::Value::Kind::Object) {
      tmpl::Object strings;
      for (const auto& [k, v] : args[1].AsObject()) strings[k] = tmpl::Value(tmpl::Text(v));
      args[1] = tmpl::Value(std::move(strings));
    }
    if (fn == "bytes" && !args.empty() && args[0].kind() == tmpl::Value::Kind::Float) {
      double d = args[0].AsFloat();
      if (d == d && d < 9.2e18 && d > -9.2e18) args[0] = tmpl::Value(static_cast<int64_t>(d));
    }
    std::string err;
    auto got = host->Call(fn, args, &err);
    answer = got ? dumped(json{{"ok", *got}}) : errAnswer(err);
  } catch (const std::exception& e) {
    answer = errAnswer(e.what());
  }
  if (answer.size() > WasmSandbox::kMaxHostCall) return errAnswer("the answer is too long");
  return answer;
}

WasmSandbox::WasmSandbox(Loader load) : load_(std::move(load)) {}

base::Result<std::function<void()>> WasmSandbox::Slot(const base::Context& ctx) { return places_.Take(ctx); }

base::Result<std::string> WasmSandbox::Render(const base::Context& ctx_in, const SandboxRequest& req,
                                              std::chrono::milliseconds limit) {
  auto [ctx, cancel] = base::WithTimeout(ctx_in, limit);
  auto release = Slot(ctx);
  if (!release) {
    cancel();
    return base::Fail(release.error());
  }
  auto out = RenderIn(ctx, req);
  (*release)();
  cancel();
  return out;
}

base::Result<std::string> WasmSandbox::RenderIn(const base::Context& ctx_in, const SandboxRequest& req) {
  if (req.Src.size() > kMaxSource || req.Layout.size() > kMaxSource) return base::Fail(kErrSandboxTooLarge);
  for (const auto& [name, src] : req.Partials) {
    if (src.size() > kMaxSource) return base::Fail(kErrSandboxTooLarge);
  }
  std::call_once(prepared_, [this] {
    auto m = load_();
    if (m) {
      module_ = *m;
    } else {
      prepareErr_ = m.error();
    }
  });
  if (prepareErr_) return base::Fail(*prepareErr_);

  base::Context ctx = ctx_in;
  base::CancelFunc cancel;
  if (!ctx.Deadline()) std::tie(ctx, cancel) = base::WithTimeout(ctx_in, std::chrono::seconds(1));
  struct CancelAtEnd {
    base::CancelFunc& f;
    ~CancelAtEnd() {
      if (f) f();
    }
  } cancelAtEnd{cancel};

  std::string wire;
  try {
    wire = wireRequest(req);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("template sandbox: {}", e.what()));
  }
  if (wire.size() > kMaxRequest) return base::Fail(kErrSandboxTooLarge);

  wasm::InstanceOptions opt;
  opt.MaxPages = kMaxPages;
  opt.Imports = imports(req.Host);
  if (ctx.Done()) return base::Fail(slowOrStopped(ctx, base::Error("not started")));
  auto made = module_->Instantiate(opt);
  if (!made) return base::Fail(slowOrStopped(ctx, made.error()));
  // Closed when this returns, whichever way.
  std::unique_ptr<wasm::Instance> inst = std::move(*made);

  wasmguest::Guest g{ctx, inst.get(), std::nullopt};
  if (inst->HasFunction("_initialize")) g.Call("_initialize");
  uint64_t in = g.Put("tv_in", wire);
  uint64_t status = g.Call("tv_render", {wire.size()});
  if (g.Err && !ctx.Done() && base::Is(*g.Err, wasm::kErrTrap)) {
    if (auto msg = failureRecord(*inst, in)) return base::Fail(base::Error(*msg).WithSentinel(kErrTemplate));
  }
  uint64_t len = g.Call("tv_out_len");
  uint64_t at = len > 0 ? g.Call("tv_out_ptr") : 0;
  if (g.Err) return base::Fail(slowOrStopped(ctx, *g.Err));
  if (len > kMaxOutAccepted) return base::Fail(kErrSandboxTooLarge);
  std::string out = len > 0 ? g.Read(at, len) : std::string();
  if (g.Err) return base::Fail(base::Errorf("template sandbox: {}", wasmguest::kErrOutsideMemory.message()));
  if (static_cast<uint32_t>(status) != 0) return base::Fail(base::Error(out).WithSentinel(kErrTemplate));
  return out;
}

base::Result<std::string> CarriedEngine() {
  return wasmguest::Gunzip(std::string_view(reinterpret_cast<const char*>(tavmo_templates_module),
                                            static_cast<size_t>(tavmo_templates_module_size)));
}

std::shared_ptr<WasmSandbox> BuiltinSandbox() {
  static auto* sandbox = new std::shared_ptr<WasmSandbox>(
      std::make_shared<WasmSandbox>([]() -> base::Result<std::shared_ptr<const wasm::Module>> {
        auto bytes = CarriedEngine();
        if (!bytes) return base::Fail(base::Wrap(bytes.error(), "template sandbox"));
        // The carried bytes are decoded and validated; what runs is their
        // translation, built from the same module.
        auto checked = wasm::Interpret(*bytes);
        if (!checked) return base::Fail(base::Wrap(checked.error(), "template sandbox: compile"));
        return wasm::Builtin(wasm_builtin_tmplguest);
      }));
  return *sandbox;
}

}  // namespace tavmo::templates
