/* Answers the configuration value named by the input, or "missing". */
#include "kernel_env.h"

EXPORT(config) int32_t config(void) {
  char key[256];
  uint64_t n = k_input(key, sizeof key);
  if (n > sizeof key) n = sizeof key;
  uint64_t v = k_config_get(k_put(key, n));
  if (v == 0) {
    k_output_text("missing");
    return 0;
  }
  k_output_set(v, k_length(v));
  return 0;
}
