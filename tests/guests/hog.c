/* hog: asks for {"mb":N} blocks of 1 MiB of memory, one at a time, and answers
 * how many it got: {"blocks":K}. The module declares no maximum, so the
 * host's ceiling is what stops it. */
#include "kernel_env.h"

EXPORT(hog) int32_t hog(void) {
  char in[64];
  uint64_t n = k_input(in, sizeof in);
  uint64_t want = k_number_after(in, n < sizeof in ? n : sizeof in, "mb", 1);
  uint64_t got = 0;
  for (; got < want; got++) {
    if (__builtin_wasm_memory_grow(0, 16) == (unsigned long)-1) break;
  }
  k_output_number("blocks", got);
  return 0;
}

/* Grows its memory a page at a time until the host's ceiling stops it and
 * answers how many pages it has then: {"pages":N}. */
EXPORT(pages) int32_t pages(void) {
  while (__builtin_wasm_memory_grow(0, 1) != (unsigned long)-1) {
  }
  k_output_number("pages", __builtin_wasm_memory_size(0));
  return 0;
}
