/* A module whose describe traps. */
#include "kernel_env.h"

EXPORT(describe) int32_t describe(void) { __builtin_trap(); }
