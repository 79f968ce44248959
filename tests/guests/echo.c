/* Answers its input byte for byte, eight bytes a call where it can.
 * Built as echo (1.0.0) and, for upgrade tests, with ECHO_V set: 11 is
 * 1.1.0, 12 is 1.2.0, 20 is "2.0.0+build 7". With ECHO_NOTES it describes
 * itself as the app "notes" of the settings and overrides tests. */
#include "kernel_env.h"

#ifndef ECHO_V
#define ECHO_VERSION "1.0.0"
#elif ECHO_V == 11
#define ECHO_VERSION "1.1.0"
#elif ECHO_V == 12
#define ECHO_VERSION "1.2.0"
#else
#define ECHO_VERSION "2.0.0+build 7"
#endif

#ifdef ECHO_NOTES
#define ECHO_NAME "notes"
#else
#define ECHO_NAME "echo"
#endif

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
      "{\"manifest_version\":1,\"name\":\"" ECHO_NAME "\",\"version\":\"" ECHO_VERSION "\",\"label\":{\"en\":\"Echo\"},"
      "\"permissions\":[\"settings\"]}");
  return 0;
}
