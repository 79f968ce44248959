// The two faces of the text pages, carried in the executable.
#include "content/thumb/text.h"

#include <cstdint>

asm(R"(
  .section .rodata
  .balign 16
  .global tavmo_thumb_mono_regular
tavmo_thumb_mono_regular:
  .incbin "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
tavmo_thumb_mono_regular_end:
  .balign 16
  .global tavmo_thumb_mono_bold
tavmo_thumb_mono_bold:
  .incbin "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"
tavmo_thumb_mono_bold_end:
  .balign 8
  .global tavmo_thumb_font_sizes
tavmo_thumb_font_sizes:
  .quad tavmo_thumb_mono_regular_end - tavmo_thumb_mono_regular, tavmo_thumb_mono_bold_end - tavmo_thumb_mono_bold
  .previous
)");

extern "C" const unsigned char tavmo_thumb_mono_regular[];
extern "C" const unsigned char tavmo_thumb_mono_bold[];
extern "C" const uint64_t tavmo_thumb_font_sizes[2];

namespace tavmo::thumb {

std::string_view regularFont() {
  return {reinterpret_cast<const char*>(tavmo_thumb_mono_regular), static_cast<size_t>(tavmo_thumb_font_sizes[0])};
}
std::string_view boldFont() {
  return {reinterpret_cast<const char*>(tavmo_thumb_mono_bold), static_cast<size_t>(tavmo_thumb_font_sizes[1])};
}

}  // namespace tavmo::thumb
