/* Sleeps {"ms":N} milliseconds through the system interface's clock
 * wait, then answers {"slept":N}. */
#include <stdint.h>
#include <time.h>

#include "kernel_env.h"

/* Sleeps for the number that follows key in the input, in milliseconds. */
static void sleep_for(const char* key) {
  char in[256];
  uint64_t n = k_input(in, sizeof in);
  uint64_t ms = k_number_after(in, n < sizeof in ? n : sizeof in, key, 0);
  struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
  nanosleep(&ts, 0);
}

EXPORT(sleep) int32_t sleep_ms(void) {
  char in[64];
  uint64_t n = k_input(in, sizeof in);
  sleep_for("ms");
  k_output_number("slept", k_number_after(in, n < sizeof in ? n : sizeof in, "ms", 0));
  return 0;
}

/* Sleeps as many milliseconds as its locale says ("6000"), then declares
 * the manifest of sleep.json. */
EXPORT(describe) int32_t describe(void) {
  sleep_for("locale");
  k_output_text("{\"manifest_version\":1,\"name\":\"sleep\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Sleep\"}}");
  return 0;
}

/* Answers the wall clock's seconds since the epoch: {"s":N}. */
EXPORT(now) int32_t now(void) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  k_output_number("s", (uint64_t)ts.tv_sec);
  return 0;
}

/* A route that answers nothing: enough for a manifest with routes. */
EXPORT(route) int32_t route(void) { return 0; }
