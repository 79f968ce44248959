#include "content/svgwasm/svgwasm.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "kit/wasmguest/guest.h"
#include "lib/picture/picture.h"
#include "lib/wasm/builtin.h"
#include "lib/wasm/wasm.h"

extern "C" {
extern const unsigned char tavmo_svgwasm_module[];
extern const uint64_t tavmo_svgwasm_module_size;
extern const unsigned char tavmo_svgwasm_font_regular[];
extern const uint64_t tavmo_svgwasm_font_regular_size;
extern const unsigned char tavmo_svgwasm_font_bold[];
extern const uint64_t tavmo_svgwasm_font_bold_size;
extern const unsigned char tavmo_svgwasm_font_italic[];
extern const uint64_t tavmo_svgwasm_font_italic_size;
extern const unsigned char tavmo_svgwasm_font_bold_italic[];
extern const uint64_t tavmo_svgwasm_font_bold_italic_size;
extern const unsigned char tavmo_svgwasm_font_mono[];
extern const uint64_t tavmo_svgwasm_font_mono_size;
extern const wasm_builtin_module wasm_builtin_svg;
}

namespace tavmo::svgwasm {

namespace {

std::string_view carried(const unsigned char* p, uint64_t n) {
  return {reinterpret_cast<const char*>(p), static_cast<size_t>(n)};
}

// Straight RGBA from the guest's premultiplied pixels.
void unpremultiply(std::vector<uint8_t>& px) {
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    unsigned a = px[i + 3];
    if (a == 0 || a == 255) continue;
    for (int c = 0; c < 3; ++c) {
      unsigned v = (px[i + c] * 255u + a / 2) / a;
      px[i + c] = static_cast<uint8_t>(v > 255 ? 255 : v);
    }
  }
}

}  // namespace

base::Result<std::string> ModuleBytes() {
  return wasmguest::Gunzip(carried(tavmo_svgwasm_module, tavmo_svgwasm_module_size));
}

std::vector<std::string_view> Fonts() {
  return {carried(tavmo_svgwasm_font_regular, tavmo_svgwasm_font_regular_size),
          carried(tavmo_svgwasm_font_bold, tavmo_svgwasm_font_bold_size),
          carried(tavmo_svgwasm_font_italic, tavmo_svgwasm_font_italic_size),
          carried(tavmo_svgwasm_font_bold_italic, tavmo_svgwasm_font_bold_italic_size),
          carried(tavmo_svgwasm_font_mono, tavmo_svgwasm_font_mono_size)};
}

std::string Families() { return "DejaVu Sans\nDejaVu Sans\nDejaVu Sans Mono"; }

Engine::Engine(CompileFunc compile, std::vector<std::string_view> fonts, std::string families)
    : compile_(std::move(compile)), fonts_(std::move(fonts)), families_(std::move(families)) {}

base::Status Engine::Prepare() {
  std::call_once(once_, [this] {
    auto m = compile_();
    if (m) {
      module_ = *m;
    } else {
      compileErr_ = m.error();
    }
  });
  if (compileErr_) return base::Fail(*compileErr_);
  return {};
}

base::Result<std::function<void()>> Engine::Slot(const base::Context& ctx) { return slots_.Take(ctx); }

base::Result<picture::Image> Engine::Render(const base::Context& ctx_in, std::string_view svg, int max_w,
                                            int max_h) {
  if (svg.size() > kMaxDocument) return base::Fail(base::Errorf("svg: the file is larger than the built-in engine accepts"));
  if (max_w < 1 || max_h < 1) return base::Fail(base::Errorf("svg: no size to draw at"));
  TRY(Prepare());
  base::Context ctx = ctx_in;
  base::CancelFunc cancel;
  if (!ctx.Deadline()) std::tie(ctx, cancel) = base::WithTimeout(ctx_in, std::chrono::seconds(30));
  struct CancelAtEnd {
    base::CancelFunc& f;
    ~CancelAtEnd() {
      if (f) f();
    }
  } cancelAtEnd{cancel};

  auto inst = module_->Instantiate({.MaxPages = kMaxPages});
  if (!inst) return base::Fail(base::Wrap(inst.error(), "svg engine"));
  // The instance is closed when this returns, whichever way.
  std::unique_ptr<wasm::Instance> instance = std::move(*inst);

  wasmguest::Guest g{ctx, instance.get(), std::nullopt};
  for (std::string_view font : fonts_) {
    uint64_t at = g.Put("tv_alloc", font);
    g.Call("tv_add_font", {at, font.size()});
  }
  uint64_t fam = g.Put("tv_alloc", families_);
  g.Call("tv_set_families", {fam, families_.size()});
  uint64_t doc = g.Put("tv_alloc", svg);
  uint64_t status = g.Call("tv_render", {doc, svg.size(), static_cast<uint64_t>(max_w), static_cast<uint64_t>(max_h)});
  if (g.Err) {
    if (ctx.Done()) return base::Fail(base::Wrap(ctx.Err().error(), "svg"));
    return base::Fail(base::Wrap(*g.Err, "svg engine"));
  }
  if (static_cast<uint32_t>(status) != 0) {
    uint64_t p = g.Call("tv_err_ptr");
    uint64_t n = g.Call("tv_err_len");
    std::string msg = g.Read(p, n);
    if (g.Err) return base::Fail(base::Wrap(*g.Err, "svg engine"));
    return base::Fail(base::Errorf("svg: {}", msg));
  }
  uint64_t w = static_cast<uint32_t>(g.Call("tv_out_w"));
  uint64_t h = static_cast<uint32_t>(g.Call("tv_out_h"));
  uint64_t p = g.Call("tv_out_ptr");
  uint64_t n = static_cast<uint32_t>(g.Call("tv_out_len"));
  std::string px = g.Read(p, n);
  if (g.Err) return base::Fail(base::Wrap(*g.Err, "svg engine"));
  if (w < 1 || h < 1 || w > static_cast<uint64_t>(max_w) || h > static_cast<uint64_t>(max_h) || n != w * h * 4 ||
      px.size() != n)
    return base::Fail(base::Errorf("svg engine: unexpected output {}x{} ({} bytes)", w, h, n));
  picture::Image img;
  img.width = static_cast<int>(w);
  img.height = static_cast<int>(h);
  img.rgba.assign(px.begin(), px.end());
  unpremultiply(img.rgba);
  return img;
}

std::shared_ptr<Engine> Default() {
  static const std::shared_ptr<Engine> engine = std::make_shared<Engine>(
      []() -> base::Result<std::shared_ptr<const wasm::Module>> {
        auto bytes = ModuleBytes();
        if (!bytes) return base::Fail(base::Wrap(bytes.error(), "svg engine"));
        // The carried bytes are decoded and validated; the translation of
        // the same module to C is what runs.
        auto checked = wasm::Interpret(*bytes);
        if (!checked) return base::Fail(base::Wrap(checked.error(), "svg engine: compile"));
        return wasm::Builtin(wasm_builtin_svg);
      },
      Fonts(), Families());
  return engine;
}

}  // namespace tavmo::svgwasm
