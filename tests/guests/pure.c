/* CPU-bound work without host calls besides the input and output:
 * {"seed":S,"rounds":R} answers the hash as decimal text. */
#include "kernel_env.h"
#include "pure_core.h"

EXPORT(pure) int32_t pure(void) {
  char in[128];
  uint64_t n = k_input(in, sizeof in);
  if (n > sizeof in) n = sizeof in;
  uint64_t seed = k_number_after(in, n, "seed", 1);
  uint64_t rounds = k_number_after(in, n, "rounds", 1000);
  char text[24];
  k_output_text(k_decimal(pure_hash(seed, rounds), text));
  return 0;
}
