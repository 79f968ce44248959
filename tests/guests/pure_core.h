/* The CPU-bound work of pure.c, shared with the native build of the
 * benchmark: a mixing hash over a buffer, stirred round after round. */
#ifndef TAVMO_TEST_GUESTS_PURE_CORE_H_
#define TAVMO_TEST_GUESTS_PURE_CORE_H_

#include <stdint.h>

static inline uint64_t pure_mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 33);
}

/* rounds passes over a 4 KiB table seeded from seed. */
static inline uint64_t pure_hash(uint64_t seed, uint64_t rounds) {
  static uint64_t table[512];
  uint64_t h = seed;
  for (int i = 0; i < 512; i++) table[i] = h = pure_mix(h, (uint64_t)i);
  for (uint64_t r = 0; r < rounds; r++) {
    for (int i = 0; i < 512; i++) {
      uint64_t j = (h >> 7) & 511;
      h = pure_mix(h, table[i] ^ table[j]);
      table[j] = h + (uint64_t)i;
    }
  }
  return h;
}

#endif
