/* Answers the exit code {"code":N} with an error text of {"text":M} bytes
 * ("x" repeated; none when M is 0). */
#include "kernel_env.h"

EXPORT(exit) int32_t exit_with(void) {
  char in[64];
  uint64_t n = k_input(in, sizeof in);
  uint64_t m = n < sizeof in ? n : sizeof in;
  uint64_t code = k_number_after(in, m, "code", 1);
  uint64_t text = k_number_after(in, m, "text", 0);
  if (text) {
    uint64_t e = k_alloc(text);
    for (uint64_t i = 0; i < text; i++) k_store_u8(e + i, 'x');
    k_error_set(e);
  }
  return (int32_t)code;
}

/* Answers {"mb":N} MiB of "o" as its output. */
EXPORT(big) int32_t big(void) {
  char in[64];
  uint64_t n = k_input(in, sizeof in);
  uint64_t mb = k_number_after(in, n < sizeof in ? n : sizeof in, "mb", 1);
  uint64_t len = mb << 20;
  uint64_t out = k_alloc(len);
  if (!out) return 2;
  uint64_t word = 0x6f6f6f6f6f6f6f6fULL;
  for (uint64_t i = 0; i < len; i += 8) k_store_u64(out + i, word);
  k_output_set(out, len);
  return 0;
}

/* Fails every other call of an instance (exit code 1, from the second on)
 * and answers how many calls the instance has served: a warm instance
 * keeps its memory between calls. */
static uint64_t served;

EXPORT(flaky) int32_t flaky(void) {
  served++;
  k_output_number("served", served);
  return served % 2 == 0 ? 1 : 0;
}

/* A describe that fails with a 1,200-byte error text: the registry stores
 * such a reason cut short. */
EXPORT(describe) int32_t describe(void) {
  uint64_t e = k_alloc(1200);
  for (uint64_t i = 0; i < 1200; i++) k_store_u8(e + i, 'r');
  k_error_set(e);
  return 1;
}
