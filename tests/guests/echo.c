/* Answers its input byte for byte, eight bytes a call where it can. */
#include "kernel_env.h"

EXPORT(echo) int32_t echo(void) {
  uint64_t n = k_input_length();
  uint64_t out = k_alloc(n);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) k_store_u64(out + i, k_input_load_u64(i));
  for (; i < n; i++) k_store_u8(out + i, k_input_load_u8(i));
  k_output_set(out, n);
  return 0;
}

/* Does nothing: the cost of a call itself. */
EXPORT(empty) int32_t empty(void) { return 0; }

/* The manifest the module declares (echo.json is the installed one). */
EXPORT(describe) int32_t describe(void) {
  k_output_text(
      "{\"manifest_version\":1,\"name\":\"echo\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Echo\"},"
      "\"permissions\":[\"settings\"]}");
  return 0;
}
