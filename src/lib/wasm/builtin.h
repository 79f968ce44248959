/* Modules translated to C at build time (wasm2c), as the engine sees them.
 *
 * The build translates a module with wasm2c against the runtime in rt/
 * (thread-local trap state, explicit bounds checks, no signal handler) and
 * generates a descriptor of this shape beside it (wasm2c_adapt.py): the
 * instance's size and life cycle, its memory and a call thunk per exported
 * function that takes and gives integers. wasm::Builtin() turns it into a
 * wasm::Module. Plain C so that the generated files need no C++. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct wasm_builtin_export {
  const char* name;
  /* Parameter count; -1 for a function the host cannot call (a parameter
   * or result that is not an integer). */
  int nparams;
  /* Calls the export on the instance with args[0..nparams); stores the
   * result (zero-extended) and answers 1, or answers 0 when it has none. */
  int (*call)(void* instance, const uint64_t* args, uint64_t* result);
  /* The function's type: a letter per parameter, ':', a letter per result
   * ('i' i32, 'I' i64, 'f' f32, 'F' f64, 'x' any other), e.g. "iI:i". */
  const char* type;
} wasm_builtin_export;

typedef struct wasm_builtin_import {
  const char* module;
  const char* name;
  /* Parameter count; -1 for a function the host cannot give (a parameter
   * or result that is not an integer, or more than one result). */
  int nparams;
  /* The function's type as an export's ("ii:i"); NULL when the
   * descriptor does not tell it. */
  const char* type;
} wasm_builtin_import;

typedef struct wasm_builtin_module {
  const char* name;
  size_t instance_size;
  /* Once per process, before the first instance. */
  void (*init_module)(void);
  /* env reaches every imported function of the instance (below). */
  void (*instantiate)(void* instance, void* env);
  void (*free_instance)(void* instance);
  /* The exported memory (a wasm_rt_memory_t), or NULL when none. */
  void* (*memory)(void* instance);
  const wasm_builtin_export* exports;
  size_t nexports;
  const wasm_builtin_import* imports;
  size_t nimports;
  /* Calls element index of the instance's first table, which must be a
   * function of that type ("ii:i", integers only), with args; stores the
   * result and answers 1, or answers 0 when it has none. Traps (call
   * indirect) for an index past the table, an empty element or another
   * type, so it runs inside wasm_rt_guarded_call. NULL for a module
   * without a table. */
  int (*call_table)(void* instance, uint32_t index, const char* type, const uint64_t* args, uint64_t* result);
} wasm_builtin_module;

/* The host's side of an imported function (builtin.cpp): the generated
 * definition of each import calls it with the env its instance was made
 * with; it stores the result and answers 0, or answers non-zero when the
 * host function failed, and the caller then traps. */
int wasm_builtin_host_call(void* env, const char* module, const char* name, const uint64_t* args, int nargs,
                           uint64_t* result);

/* The runtime's side (rt/wasm_rt.c). */

/* Runs fn(arg) with this thread's trap target set; answers 0, or the trap
 * code (wasm_rt_trap_t) when the guest trapped or was interrupted. */
int wasm_rt_guarded_call(void (*fn)(void*), void* arg);
/* The trap code of an interruption. */
int wasm_rt_interrupted_code(void);
/* The trap code of a failed host function. */
int wasm_rt_host_failure_code(void);
/* This thread's interruption flag: set (atomically, from any thread) to
 * interrupt the guest running on this thread at its next function entry
 * or loop back edge. */
int* wasm_rt_interrupt_flag(void);
/* The ceiling memories allocated on this thread get (pages). */
void wasm_rt_set_page_ceiling(uint32_t pages);
/* Whether memories allocated on this thread are reserved whole and grow
 * in place (wasm-rt.h). */
void wasm_rt_set_memory_reserve(int on);
/* A memory's bytes and size. */
uint8_t* wasm_rt_memory_bytes(void* memory, uint64_t* size);
/* A trap's text. */
const char* wasm_rt_trap_text(int code);

#ifdef __cplusplus
}
#endif
