// The SVG renderer built into the server: a WebAssembly guest of our own
// (guest/) carried in the executable with its fonts, compiled once per
// process and instantiated afresh for every render, each instance under a
// 256 MiB memory ceiling and interrupted when the caller's context ends.
// At most two renders hold a slot at once.
//
// The guest draws shapes, paths, transforms, fills and strokes, solid
// colours, linear and radial gradients, opacity, use/defs/symbol, embedded
// PNG, JPEG, GIF and SVG pictures and left-to-right text with kerning.
// Filters, masks, clip paths, patterns, markers, style sheets, complex
// shaping and embedded WebP are left out of the picture (not an error);
// what it refuses, the thumbnail engine hands to rsvg-convert.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "content/thumb/thumbnailer.h"
#include "kit/wasmguest/guest.h"
#include "lib/picture/picture.h"
#include "lib/wasm/wasm.h"

namespace tavmo::svgwasm {

// Documents above this many bytes are refused before anything runs.
inline constexpr size_t kMaxDocument = 64u << 20;
// The memory ceiling of every instance, in 64 KiB pages (256 MiB).
inline constexpr uint32_t kMaxPages = 4096;
// Concurrent renders.
inline constexpr int kSlots = 2;

// Makes the runtime module; run once, on first use.
using CompileFunc = std::function<base::Result<std::shared_ptr<const wasm::Module>>()>;

class Engine final : public thumb::SVGRenderer {
 public:
  // fonts are given to every render in order, families is the text of
  // generic family names (one a line); both must outlive the engine.
  Engine(CompileFunc compile, std::vector<std::string_view> fonts, std::string families);

  base::Status Prepare() override;
  base::Result<std::function<void()>> Slot(const base::Context& ctx) override;
  // An image of at most max_w x max_h pixels (the drawing's aspect kept).
  // The guest draws premultiplied pixels; they are returned as picture's
  // straight RGBA.
  base::Result<picture::Image> Render(const base::Context& ctx, std::string_view svg, int max_w,
                                      int max_h) override;

 private:
  CompileFunc compile_;
  std::vector<std::string_view> fonts_;
  std::string families_;
  std::once_flag once_;
  std::shared_ptr<const wasm::Module> module_;
  std::optional<base::Error> compileErr_;
  wasmguest::Places slots_{kSlots};
};

// The renderer of the process: the built-in guest through its translation
// to C, checked against the carried module bytes when first prepared.
std::shared_ptr<Engine> Default();

// The carried guest module, gunzipped; an error when the carried bytes do
// not inflate.
base::Result<std::string> ModuleBytes();
// The five fonts every render gets, and the family text naming them.
std::vector<std::string_view> Fonts();
std::string Families();

}  // namespace tavmo::svgwasm
