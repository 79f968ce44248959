/* Sleeps {"ms":N} milliseconds through the system interface's clock
 * wait, then answers {"slept":N}. */
#include <stdint.h>
#include <time.h>

#include "kernel_env.h"

EXPORT(sleep) int32_t sleep_ms(void) {
  char in[64];
  uint64_t n = k_input(in, sizeof in);
  uint64_t ms = k_number_after(in, n < sizeof in ? n : sizeof in, "ms", 0);
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, 0);
  char text[48] = "{\"slept\":";
  k_decimal(ms, text + 9);
  uint64_t len = __builtin_strlen(text);
  text[len] = '}';
  text[len + 1] = 0;
  k_output_text(text);
  return 0;
}

/* Sleeps as many milliseconds as its locale says ("6000"), then declares
 * the manifest of sleep.json. */
EXPORT(describe) int32_t describe(void) {
  char in[256];
  uint64_t n = k_input(in, sizeof in);
  uint64_t ms = k_number_after(in, n < sizeof in ? n : sizeof in, "locale", 0);
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, 0);
  k_output_text("{\"manifest_version\":1,\"name\":\"sleep\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Sleep\"}}");
  return 0;
}

/* Answers the wall clock's seconds since the epoch: {"s":N}. */
EXPORT(now) int32_t now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  char text[48] = "{\"s\":";
  k_decimal((uint64_t)ts.tv_sec, text + 5);
  uint64_t len = __builtin_strlen(text);
  text[len] = '}';
  text[len + 1] = 0;
  k_output_text(text);
  return 0;
}
