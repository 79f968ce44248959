/* A WASI reactor whose C library runs the constructors in _initialize.
 * The constructor counts its runs in the instance's variable "attempts";
 * with the configuration value "fail_once" set it traps on the first. The
 * exports a and b answer "init=<runs in this module> attempts=<runs>". */
#include "kernel_env.h"

static int runs;

static uint64_t attempts(void) {
  char text[24];
  uint64_t v = k_var_get(k_put_text("attempts"));
  if (v == 0) return 0;
  k_get(v, text, sizeof text);
  return k_number_after(text, __builtin_strlen(text), "", 0);
}

__attribute__((constructor)) static void setup(void) {
  uint64_t tried = attempts() + 1;
  char text[24];
  k_var_set(k_put_text("attempts"), k_put_text(k_decimal(tried, text)));
  if (k_config_get(k_put_text("fail_once")) != 0 && tried == 1) __builtin_trap();
  runs++;
}

static int32_t answer(void) {
  char out[64] = "init=";
  char num[24];
  uint64_t len = 5;
  for (const char* p = k_decimal((uint64_t)runs, num); *p; p++) out[len++] = *p;
  const char* mid = " attempts=";
  for (const char* p = mid; *p; p++) out[len++] = *p;
  for (const char* p = k_decimal(attempts(), num); *p; p++) out[len++] = *p;
  out[len] = 0;
  k_output_text(out);
  return 0;
}

EXPORT(a) int32_t a(void) { return answer(); }
EXPORT(b) int32_t b(void) { return answer(); }
