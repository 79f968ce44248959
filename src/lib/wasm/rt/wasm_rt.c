/* The runtime of modules translated by wasm2c (see wasm-rt.h): written for
 * this server after the runtime wabt ships, with all trap state kept per
 * thread so that guests on different threads never see each other's
 * traps, memories checked in code, a ceiling on memory growth and memories
 * that can be reserved whole and grow in place. */
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "lib/wasm/builtin.h"
#include "wasm-rt.h"

#define TV_WASM_PAGE 65536u
#define TV_MAX_EXCEPTION 65536u

_Thread_local uint32_t wasm_rt_call_stack_depth;
_Thread_local int wasm_rt_interrupt;

typedef struct tv_func_type {
  wasm_rt_type_t* params;
  wasm_rt_type_t* results;
  uint32_t param_count;
  uint32_t result_count;
} tv_func_type;

/* Function types are shared by every thread: registered once per module
 * (its init_module), under the lock. */
static pthread_mutex_t tv_types_lock = PTHREAD_MUTEX_INITIALIZER;
static tv_func_type* tv_types;
static uint32_t tv_type_count;

static _Thread_local jmp_buf* tv_trap_target;
static _Thread_local jmp_buf* tv_unwind_target;
static _Thread_local uint32_t tv_page_ceiling = 65536;
static _Thread_local bool tv_reserve_memory;
static _Thread_local uint32_t tv_exception_tag;
static _Thread_local uint32_t tv_exception_size;
static _Thread_local uint8_t* tv_exception;

void wasm_rt_init(void) {}
bool wasm_rt_is_initialized(void) { return true; }
void wasm_rt_free(void) {}

void wasm_rt_trap(wasm_rt_trap_t code) {
  if (tv_trap_target == NULL) abort(); /* a guest called outside wasm_rt_guarded_call */
  longjmp(*tv_trap_target, (int)code);
}

/* What a call restores however it ended. Calls nest (a host function
 * calling back into a guest): a trap of the inner call returns to the
 * inner guard only, which puts back the outer call's targets and depth,
 * so the outer guest goes on as if the inner call had returned. */
typedef struct tv_guard_state {
  jmp_buf* target;
  jmp_buf* unwind;
  uint32_t depth;
} tv_guard_state;

int wasm_rt_guarded_call(void (*fn)(void*), void* arg) {
  jmp_buf here;
  tv_guard_state saved = {tv_trap_target, tv_unwind_target, wasm_rt_call_stack_depth};
  tv_trap_target = &here;
  int code = setjmp(here);
  if (code == 0) fn(arg);
  tv_trap_target = saved.target;
  tv_unwind_target = saved.unwind;
  wasm_rt_call_stack_depth = saved.depth;
  return code;
}

int wasm_rt_interrupted_code(void) { return WASM_RT_TRAP_INTERRUPTED; }
int wasm_rt_host_failure_code(void) { return WASM_RT_TRAP_HOST; }
int* wasm_rt_interrupt_flag(void) { return &wasm_rt_interrupt; }
void wasm_rt_set_page_ceiling(uint32_t pages) { tv_page_ceiling = pages; }

uint8_t* wasm_rt_memory_bytes(void* memory, uint64_t* size) {
  wasm_rt_memory_t* m = (wasm_rt_memory_t*)memory;
  *size = m->size;
  return m->data;
}

const char* wasm_rt_trap_text(int code) { return wasm_rt_strerror((wasm_rt_trap_t)code); }

static bool tv_types_equal(const tv_func_type* a, const tv_func_type* b) {
  if (a->param_count != b->param_count || a->result_count != b->result_count) return false;
  for (uint32_t i = 0; i < a->param_count; ++i)
    if (a->params[i] != b->params[i]) return false;
  for (uint32_t i = 0; i < a->result_count; ++i)
    if (a->results[i] != b->results[i]) return false;
  return true;
}

uint32_t wasm_rt_register_func_type(uint32_t param_count, uint32_t result_count, ...) {
  tv_func_type t;
  t.param_count = param_count;
  t.result_count = result_count;
  t.params = malloc((param_count ? param_count : 1) * sizeof(wasm_rt_type_t));
  t.results = malloc((result_count ? result_count : 1) * sizeof(wasm_rt_type_t));
  if (t.params == NULL || t.results == NULL) abort();
  va_list args;
  va_start(args, result_count);
  for (uint32_t i = 0; i < param_count; ++i) t.params[i] = va_arg(args, wasm_rt_type_t);
  for (uint32_t i = 0; i < result_count; ++i) t.results[i] = va_arg(args, wasm_rt_type_t);
  va_end(args);

  pthread_mutex_lock(&tv_types_lock);
  for (uint32_t i = 0; i < tv_type_count; ++i) {
    if (tv_types_equal(&tv_types[i], &t)) {
      pthread_mutex_unlock(&tv_types_lock);
      free(t.params);
      free(t.results);
      return i + 1;
    }
  }
  tv_func_type* grown = realloc(tv_types, (tv_type_count + 1) * sizeof(tv_func_type));
  if (grown == NULL) abort();
  tv_types = grown;
  tv_types[tv_type_count] = t;
  uint32_t id = ++tv_type_count;
  pthread_mutex_unlock(&tv_types_lock);
  return id;
}

uint32_t wasm_rt_register_tag(uint32_t size) {
  static uint32_t tag_count;
  if (size > TV_MAX_EXCEPTION) wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  return __atomic_fetch_add(&tag_count, 1, __ATOMIC_RELAXED);
}

void wasm_rt_load_exception(uint32_t tag, uint32_t size, const void* values) {
  if (size > TV_MAX_EXCEPTION) wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  if (tv_exception == NULL) {
    tv_exception = malloc(TV_MAX_EXCEPTION);
    if (tv_exception == NULL) wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  }
  tv_exception_tag = tag;
  tv_exception_size = size;
  if (size) memcpy(tv_exception, values, size);
}

void wasm_rt_throw(void) {
  if (tv_unwind_target == NULL) wasm_rt_trap(WASM_RT_TRAP_UNCAUGHT_EXCEPTION);
  longjmp(*tv_unwind_target, WASM_RT_TRAP_UNCAUGHT_EXCEPTION);
}

WASM_RT_UNWIND_TARGET* wasm_rt_get_unwind_target(void) { return tv_unwind_target; }
void wasm_rt_set_unwind_target(WASM_RT_UNWIND_TARGET* target) { tv_unwind_target = target; }
uint32_t wasm_rt_exception_tag(void) { return tv_exception_tag; }
uint32_t wasm_rt_exception_size(void) { return tv_exception_size; }
void* wasm_rt_exception(void) { return tv_exception; }

/* Memories reserved whole (wasm_rt_set_memory_reserve): the address space
 * for the most the memory may grow to is mapped without access at once,
 * growth makes the next pages readable and writable where they are, and
 * freeing unmaps the reservation. Growth never copies and the memory never
 * moves; pages never touched cost nothing. Without it, or when the
 * reservation cannot be mapped, a memory is one heap block that growth
 * reallocates. */

static size_t tv_round_up(size_t n, size_t multiple) { return (n + multiple - 1) / multiple * multiple; }

static size_t tv_system_page(void) {
  static size_t page;
  if (page == 0) {
    long p = sysconf(_SC_PAGESIZE);
    page = p > 0 ? (size_t)p : 4096;
  }
  return page;
}

/* Maps len bytes of address space without access; NULL when it cannot. */
static uint8_t* tv_reserve(uint64_t len) {
  if (len == 0 || len > (uint64_t)INT64_MAX) return NULL;
  void* p = mmap(NULL, (size_t)len, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? NULL : (uint8_t*)p;
}

/* Makes the memory's bytes up to size readable and writable; false when the
 * reservation is shorter or the system refuses. */
static bool tv_commit(wasm_rt_memory_t* m, uint64_t size) {
  if (size > m->reserved) return false;
  if (size <= m->committed) return true;
  uint64_t to = tv_round_up((size_t)size, tv_system_page());
  if (to > m->reserved) to = m->reserved;
  if (mprotect(m->data + m->committed, (size_t)(to - m->committed), PROT_READ | PROT_WRITE) != 0) return false;
  m->committed = to;
  return true;
}

static void tv_release(wasm_rt_memory_t* m) {
  if (m->data != NULL) munmap(m->data, (size_t)m->reserved);
}

void wasm_rt_set_memory_reserve(int on) { tv_reserve_memory = on != 0; }

void wasm_rt_allocate_memory(wasm_rt_memory_t* memory, uint32_t initial_pages, uint32_t max_pages) {
  if (max_pages > tv_page_ceiling) max_pages = tv_page_ceiling;
  memory->data = NULL;
  memory->size = 0;
  memory->pages = 0;
  memory->max_pages = max_pages;
  memory->reserved = 0;
  memory->committed = 0;
  if (initial_pages > max_pages) wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  uint64_t bytes = (uint64_t)initial_pages * TV_WASM_PAGE;
  if (tv_reserve_memory && max_pages > 0) {
    /* A memory reserved below its initial size cannot be: the maximum is
     * at least the capacity. */
    uint64_t len = (uint64_t)max_pages * TV_WASM_PAGE;
    if (len < bytes) len = bytes;
    memory->data = tv_reserve(len);
    if (memory->data != NULL) {
      memory->reserved = len;
      if (!tv_commit(memory, bytes)) {
        tv_release(memory);
        memory->data = NULL;
        memory->reserved = 0;
        wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
      }
      memory->size = bytes;
      memory->pages = initial_pages;
      return;
    }
    memory->committed = 0;
  }
  memory->data = calloc(bytes ? (size_t)bytes : 1, 1);
  if (memory->data == NULL) wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);
  memory->size = bytes;
  memory->pages = initial_pages;
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* memory, uint32_t delta) {
  uint32_t old_pages = memory->pages;
  uint64_t new_pages = (uint64_t)old_pages + delta;
  if (delta == 0) return old_pages;
  if (new_pages > memory->max_pages || new_pages > 65536) return (uint32_t)-1;
  uint64_t old_size = (uint64_t)old_pages * TV_WASM_PAGE;
  uint64_t new_size = new_pages * TV_WASM_PAGE;
  if (memory->reserved != 0) {
    /* Pages past the old commit were never touched: they read as zeros. */
    if (!tv_commit(memory, new_size)) return (uint32_t)-1;
  } else {
    if (new_size > SIZE_MAX) return (uint32_t)-1;
    uint8_t* grown = realloc(memory->data, (size_t)new_size);
    if (grown == NULL) return (uint32_t)-1;
    memset(grown + old_size, 0, (size_t)(new_size - old_size));
    memory->data = grown;
  }
  memory->pages = (uint32_t)new_pages;
  memory->size = new_size;
  return old_pages;
}

void wasm_rt_free_memory(wasm_rt_memory_t* memory) {
  if (memory->reserved != 0) {
    tv_release(memory);
  } else {
    free(memory->data);
  }
  memory->data = NULL;
  memory->size = 0;
  memory->reserved = 0;
  memory->committed = 0;
}

#define TV_TABLE_OPS(type)                                                                                    \
  void wasm_rt_allocate_##type##_table(wasm_rt_##type##_table_t* table, uint32_t elements,                  \
                                       uint32_t max_elements) {                                             \
    table->size = elements;                                                                                 \
    table->max_size = max_elements;                                                                         \
    table->data = calloc(elements ? elements : 1, sizeof(wasm_rt_##type##_t));                              \
    if (table->data == NULL) wasm_rt_trap(WASM_RT_TRAP_EXHAUSTION);                                         \
  }                                                                                                         \
  void wasm_rt_free_##type##_table(wasm_rt_##type##_table_t* table) { free(table->data); }                 \
  uint32_t wasm_rt_grow_##type##_table(wasm_rt_##type##_table_t* table, uint32_t delta,                     \
                                       wasm_rt_##type##_t init) {                                           \
    uint32_t old_elems = table->size;                                                                       \
    uint64_t new_elems = (uint64_t)table->size + delta;                                                     \
    if (delta == 0) return old_elems;                                                                       \
    if (new_elems > table->max_size) return (uint32_t)-1;                                                   \
    wasm_rt_##type##_t* grown = realloc(table->data, new_elems * sizeof(wasm_rt_##type##_t));               \
    if (grown == NULL) return (uint32_t)-1;                                                                 \
    table->data = grown;                                                                                    \
    table->size = (uint32_t)new_elems;                                                                      \
    for (uint32_t i = old_elems; i < new_elems; i++) table->data[i] = init;                                 \
    return old_elems;                                                                                       \
  }

TV_TABLE_OPS(funcref)
TV_TABLE_OPS(externref)
#undef TV_TABLE_OPS

const char* wasm_rt_strerror(wasm_rt_trap_t trap) {
  switch (trap) {
    case WASM_RT_TRAP_NONE: return "no error";
    case WASM_RT_TRAP_OOB: return "out of bounds memory access";
    case WASM_RT_TRAP_INT_OVERFLOW: return "integer overflow";
    case WASM_RT_TRAP_DIV_BY_ZERO: return "integer divide by zero";
    case WASM_RT_TRAP_INVALID_CONVERSION: return "invalid conversion to integer";
    case WASM_RT_TRAP_UNREACHABLE: return "unreachable executed";
    case WASM_RT_TRAP_CALL_INDIRECT: return "indirect call signature mismatch";
    case WASM_RT_TRAP_UNCAUGHT_EXCEPTION: return "uncaught exception";
    case WASM_RT_TRAP_EXHAUSTION: return "call stack or memory exhausted";
    case WASM_RT_TRAP_INTERRUPTED: return "interrupted";
    case WASM_RT_TRAP_HOST: return "a host function failed";
  }
  return "unknown trap";
}
