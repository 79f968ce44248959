/* The kernel's environment functions as a guest imports them, and small
 * helpers the test guests share. */
#ifndef TAVMO_TEST_GUESTS_KERNEL_ENV_H_
#define TAVMO_TEST_GUESTS_KERNEL_ENV_H_

#include <stdint.h>

#define KENV(name) __attribute__((import_module("tavmo:kernel/env"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

KENV(alloc) uint64_t k_alloc(uint64_t length);
KENV(free) void k_free(uint64_t offset);
KENV(length) uint64_t k_length(uint64_t offset);
KENV(load_u8) uint32_t k_load_u8(uint64_t address);
KENV(load_u64) uint64_t k_load_u64(uint64_t address);
KENV(store_u8) void k_store_u8(uint64_t address, uint32_t byte);
KENV(store_u64) void k_store_u64(uint64_t address, uint64_t value);
KENV(input_length) uint64_t k_input_length(void);
KENV(input_offset) uint64_t k_input_offset(void);
KENV(input_load_u8) uint32_t k_input_load_u8(uint64_t index);
KENV(input_load_u64) uint64_t k_input_load_u64(uint64_t index);
KENV(output_set) void k_output_set(uint64_t offset, uint64_t length);
KENV(error_set) void k_error_set(uint64_t offset);
KENV(config_get) uint64_t k_config_get(uint64_t key);
KENV(var_get) uint64_t k_var_get(uint64_t name);
KENV(var_set) void k_var_set(uint64_t name, uint64_t value);
KENV(log_trace) void k_log_trace(uint64_t message);
KENV(log_debug) void k_log_debug(uint64_t message);
KENV(log_info) void k_log_info(uint64_t message);
KENV(log_warn) void k_log_warn(uint64_t message);
KENV(log_error) void k_log_error(uint64_t message);
KENV(get_log_level) int32_t k_get_log_level(void);

/* Copies n bytes of guest memory into a new kernel block. */
static inline uint64_t k_put(const void* data, uint64_t n) {
  const uint8_t* p = (const uint8_t*)data;
  uint64_t off = k_alloc(n);
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    __builtin_memcpy(&v, p + i, 8);
    k_store_u64(off + i, v);
  }
  for (; i < n; i++) k_store_u8(off + i, p[i]);
  return off;
}

static inline uint64_t k_put_text(const char* s) { return k_put(s, __builtin_strlen(s)); }

/* Copies a kernel block into buf (at most cap bytes, then a NUL); its
 * length. */
static inline uint64_t k_get(uint64_t off, char* buf, uint64_t cap) {
  uint64_t n = k_length(off);
  uint64_t m = n < cap - 1 ? n : cap - 1;
  for (uint64_t i = 0; i < m; i++) buf[i] = (char)k_load_u8(off + i);
  buf[m] = 0;
  return n;
}

/* Sets the text as the call's output. */
static inline void k_output_text(const char* s) {
  uint64_t n = __builtin_strlen(s);
  k_output_set(k_put(s, n), n);
}

/* Copies the first n bytes of the input (at most cap) into buf; the
 * input's length. */
static inline uint64_t k_input(void* buf, uint64_t cap) {
  uint8_t* p = (uint8_t*)buf;
  uint64_t n = k_input_length();
  uint64_t m = n < cap ? n : cap;
  for (uint64_t i = 0; i < m; i++) p[i] = (uint8_t)k_input_load_u8(i);
  return n;
}

/* The first unsigned number that follows key in text ("mb" in
 * {"mb":200}), or dflt. */
static inline uint64_t k_number_after(const char* text, uint64_t n, const char* key, uint64_t dflt) {
  uint64_t klen = __builtin_strlen(key);
  for (uint64_t i = 0; i + klen <= n; i++) {
    if (__builtin_memcmp(text + i, key, klen) != 0) continue;
    uint64_t j = i + klen;
    while (j < n && (text[j] < '0' || text[j] > '9')) j++;
    if (j == n) return dflt;
    uint64_t v = 0;
    while (j < n && text[j] >= '0' && text[j] <= '9') v = v * 10 + (uint64_t)(text[j++] - '0');
    return v;
  }
  return dflt;
}

/* Decimal text of v into buf (at least 21 bytes). */
static inline char* k_decimal(uint64_t v, char* buf) {
  char tmp[21];
  int i = 0;
  do {
    tmp[i++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  int j = 0;
  while (i) buf[j++] = tmp[--i];
  buf[j] = 0;
  return buf;
}

/* Appends s to buf at *len (NUL kept after it). */
static inline void k_append(char* buf, uint64_t* len, const char* s) {
  while (*s) buf[(*len)++] = *s++;
  buf[*len] = 0;
}

/* Appends the decimal text of v to buf at *len. */
static inline void k_append_number(char* buf, uint64_t* len, uint64_t v) {
  char digits[21];
  k_append(buf, len, k_decimal(v, digits));
}

/* Sets {"key":v} as the call's output. */
static inline void k_output_number(const char* key, uint64_t v) {
  char text[96] = "{\"";
  uint64_t len = 2;
  k_append(text, &len, key);
  k_append(text, &len, "\":");
  k_append_number(text, &len, v);
  k_append(text, &len, "}");
  k_output_text(text);
}

/* Whether the first n bytes of text hold part. */
static inline int k_has(const char* text, uint64_t n, const char* part) {
  uint64_t m = __builtin_strlen(part);
  for (uint64_t i = 0; i + m <= n; i++) {
    uint64_t j = 0;
    while (j < m && text[i + j] == part[j]) j++;
    if (j == m) return 1;
  }
  return 0;
}

#endif
