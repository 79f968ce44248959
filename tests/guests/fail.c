/* Sets the error text "bad input" and answers 1. */
#include "kernel_env.h"

EXPORT(fail) int32_t fail(void) {
  k_error_set(k_put_text("bad input"));
  return 1;
}
