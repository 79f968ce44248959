// The sandboxed template engine: templates that administrators edit render
// in a WebAssembly guest, a fresh instance per render with a memory ceiling
// of 64 MiB, a deadline, limits on what goes in and comes out, and one
// import (tavmo.host_call) through which the template asks the server for
// sentences and sizes. At most two renders run at once in the process.
//
// The engine the executable carries is the in-process engine (lib/tmpl)
// built for wasm32 and translated to C at build time; its gzip'd module
// bytes are carried too and validated when the sandbox is prepared. Any
// other module (the tests', one an administrator gives) runs on the
// interpreter behind the same interface.
//
// The guest's contract: a WASI reactor (_initialize) exporting memory,
// tv_in(n) (room for the request, its address), tv_render(n) (0, or
// non-zero on a template error), tv_out_len and tv_out_ptr. A guest that
// cannot unwind may instead trap on a template error after filling the
// failure record just before the request: four little-endian words, the
// magic "tvfl", a non-zero status, the message's address and length.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "content/templates/renderer.h"
#include "kit/wasmguest/guest.h"
#include "lib/tmpl/tmpl.h"
#include "lib/wasm/wasm.h"

namespace tavmo::templates {

// The template's own error, as the guest reported it (the message is the
// guest's output).
inline const base::Sentinel kErrTemplate{"the template failed"};

class WasmSandbox final : public Sandbox {
 public:
  static constexpr int kPlaces = 2;
  static constexpr uint32_t kMaxPages = 1024;
  static constexpr size_t kMaxSource = 131072;
  static constexpr size_t kMaxRequest = 4194304;
  static constexpr size_t kMaxOut = 1048576;       // told to the guest
  static constexpr size_t kMaxOutAccepted = 1052672;
  static constexpr size_t kMaxHostCall = 65536;    // request and answer each
  static constexpr size_t kCauseBytes = 200;

  // Gives the module once, at the first render; a failure is kept and
  // returned by every render.
  using Loader = std::function<base::Result<std::shared_ptr<const wasm::Module>>()>;
  explicit WasmSandbox(Loader load);

  // Takes one of the places, waiting for one; the context's error when it
  // ends first. The function gives the place back (once).
  base::Result<std::function<void()>> Slot(const base::Context& ctx);
  // Takes a place and renders under the limit (the caller's deadline when
  // it is earlier).
  base::Result<std::string> Render(const base::Context& ctx, const SandboxRequest& req,
                                   std::chrono::milliseconds limit) override;
  // One render without taking a place; a context without a deadline gets
  // one of a second.
  base::Result<std::string> RenderIn(const base::Context& ctx, const SandboxRequest& req);

 private:
  Loader load_;
  std::once_flag prepared_;
  std::shared_ptr<const wasm::Module> module_;
  std::optional<base::Error> prepareErr_;

  wasmguest::Places places_{kPlaces};
};

// The sandbox over the engine the executable carries.
std::shared_ptr<WasmSandbox> BuiltinSandbox();
// The carried engine's module bytes, unzipped.
base::Result<std::string> CarriedEngine();

// The answer to one host-call request of a guest (JSON in, JSON out, at
// most 65536 bytes each); exposed for tests.
std::string HostCallAnswer(tmpl::Host* host, std::string_view request);

}  // namespace tavmo::templates
