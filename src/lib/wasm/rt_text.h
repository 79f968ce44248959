// The runtime's headers as text, for the compiles of translate.cpp (the
// executable never reads the source tree). Generated into rt_text.cpp from
// rt/wasm-rt.h and builtin.h. Private to lib/wasm.
#pragma once

namespace tavmo::wasm::rttext {

extern const char kRtHeader[];
extern const char kBuiltinHeader[];

}  // namespace tavmo::wasm::rttext
