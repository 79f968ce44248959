// The two faces of the text pages, carried in the executable.
#include "content/thumb/text.h"

asm(R"(
  .section .rodata
  .balign 16
tavmo_thumb_mono_regular:
  .incbin "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"
tavmo_thumb_mono_regular_end:
  .balign 16
tavmo_thumb_mono_bold:
  .incbin "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf"
tavmo_thumb_mono_bold_end:
  .balign 8
  .global tavmo_thumb_font_table
tavmo_thumb_font_table:
  .quad tavmo_thumb_mono_regular, tavmo_thumb_mono_regular_end, tavmo_thumb_mono_bold, tavmo_thumb_mono_bold_end
  .previous
)");

extern "C" const unsigned char* const tavmo_thumb_font_table[4];

namespace tavmo::thumb {

std::string_view regularFont() {
  return {reinterpret_cast<const char*>(tavmo_thumb_font_table[0]),
          static_cast<size_t>(tavmo_thumb_font_table[1] - tavmo_thumb_font_table[0])};
}
std::string_view boldFont() {
  return {reinterpret_cast<const char*>(tavmo_thumb_font_table[2]),
          static_cast<size_t>(tavmo_thumb_font_table[3] - tavmo_thumb_font_table[2])};
}

}  // namespace tavmo::thumb
