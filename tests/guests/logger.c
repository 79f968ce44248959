/* Logs one line at each level, then answers the level the host tells. */
#include "kernel_env.h"

EXPORT(log) int32_t log_all(void) {
  k_log_trace(k_put_text("a trace line"));
  k_log_debug(k_put_text("a debug line"));
  k_log_info(k_put_text("an info line"));
  k_log_warn(k_put_text("a warn line"));
  k_log_error(k_put_text("an error line"));
  char text[24];
  k_output_text(k_decimal((uint64_t)k_get_log_level(), text));
  return 0;
}

/* Lines that look like the kernel's own: "Calling ..." and "Initializing
 * runtime ..." at debug and at info. */
EXPORT(chatter) int32_t chatter(void) {
  k_log_debug(k_put_text("Calling home"));
  k_log_info(k_put_text("Calling home"));
  k_log_debug(k_put_text("Initializing runtime soon"));
  k_log_warn(k_put_text("Initializing runtime soon"));
  k_log_debug(k_put_text("a plain debug line"));
  return 0;
}
