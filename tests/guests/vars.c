/* The input "NAME=VALUE" is stored as the instance's variable NAME and
 * read back: answers "VALUE"; "NAME=" deletes it and answers "deleted";
 * "NAME" alone answers its value or "missing". */
#include "kernel_env.h"

EXPORT(var) int32_t var(void) {
  char in[4096];
  uint64_t n = k_input(in, sizeof in - 1);
  if (n > sizeof in - 1) n = sizeof in - 1;
  in[n] = 0;
  uint64_t eq = 0;
  while (eq < n && in[eq] != '=') eq++;
  if (eq < n) {
    uint64_t name = k_put(in, eq);
    uint64_t vlen = n - eq - 1;
    k_var_set(name, vlen ? k_put(in + eq + 1, vlen) : 0);
  }
  uint64_t got = k_var_get(k_put(in, eq));
  if (got == 0) {
    k_output_text(eq < n ? "deleted" : "missing");
    return 0;
  }
  k_output_set(got, k_length(got));
  return 0;
}
