/* Writes {"mb":N} MiB of zeros to its standard output in 1 MiB writes. */
#include <stdint.h>
#include <unistd.h>

#include "kernel_env.h"

static char block[1 << 20];

EXPORT(sink) int32_t sink(void) {
  char in[64];
  uint64_t n = k_input(in, sizeof in);
  uint64_t mb = k_number_after(in, n < sizeof in ? n : sizeof in, "mb", 1);
  for (uint64_t i = 0; i < mb; i++) {
    const char* p = block;
    size_t left = sizeof block;
    while (left) {
      ssize_t w = write(1, p, left);
      if (w <= 0) return 1;
      p += w;
      left -= (size_t)w;
    }
  }
  return 0;
}
