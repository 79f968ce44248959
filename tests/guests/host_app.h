/* The app host functions as a guest imports them, and small helpers the
 * app guests share. */
#ifndef TAVMO_TEST_GUESTS_HOST_APP_H_
#define TAVMO_TEST_GUESTS_HOST_APP_H_

#include <stdint.h>

#include "kernel_env.h"

#define HOSTFN(name) __attribute__((import_module("tavmo:host/app"), import_name(#name)))

HOSTFN(file_open) uint64_t h_file_open(uint64_t in);
HOSTFN(file_read) uint64_t h_file_read(uint64_t in);
HOSTFN(file_create) uint64_t h_file_create(uint64_t in);
HOSTFN(file_write) uint64_t h_file_write(uint64_t in);
HOSTFN(file_close) uint64_t h_file_close(uint64_t in);
HOSTFN(job_progress) uint64_t h_job_progress(uint64_t in);
HOSTFN(settings_get) uint64_t h_settings_get(uint64_t in);
HOSTFN(state_get) uint64_t h_state_get(uint64_t in);
HOSTFN(state_set) uint64_t h_state_set(uint64_t in);
HOSTFN(state_list) uint64_t h_state_list(uint64_t in);
HOSTFN(file_lock) uint64_t h_file_lock(uint64_t in);
HOSTFN(file_unlock) uint64_t h_file_unlock(uint64_t in);
HOSTFN(engine_available) uint64_t h_engine_available(uint64_t in);
HOSTFN(engine_run) uint64_t h_engine_run(uint64_t in);
HOSTFN(http_request) uint64_t h_http_request(uint64_t in);
HOSTFN(users_lookup) uint64_t h_users_lookup(uint64_t in);
HOSTFN(notify_send) uint64_t h_notify_send(uint64_t in);
HOSTFN(mail_send) uint64_t h_mail_send(uint64_t in);
HOSTFN(asset_fetch) uint64_t h_asset_fetch(uint64_t in);
HOSTFN(data_get) uint64_t h_data_get(uint64_t in);
HOSTFN(data_put) uint64_t h_data_put(uint64_t in);
HOSTFN(data_delete) uint64_t h_data_delete(uint64_t in);
HOSTFN(data_list) uint64_t h_data_list(uint64_t in);
HOSTFN(data_incr) uint64_t h_data_incr(uint64_t in);
HOSTFN(link_live) uint64_t h_link_live(uint64_t in);
HOSTFN(share_create) uint64_t h_share_create(uint64_t in);
HOSTFN(public_page_create) uint64_t h_public_page_create(uint64_t in);
HOSTFN(host_sign_info) uint64_t h_host_sign_info(uint64_t in);
HOSTFN(cert_issue) uint64_t h_cert_issue(uint64_t in);
HOSTFN(host_sign) uint64_t h_host_sign(uint64_t in);
HOSTFN(key_destroy) uint64_t h_key_destroy(uint64_t in);
HOSTFN(share_revoke) uint64_t h_share_revoke(uint64_t in);
HOSTFN(share_state) uint64_t h_share_state(uint64_t in);
HOSTFN(share_pin) uint64_t h_share_pin(uint64_t in);

/* The first byte of a kernel block. */
static inline uint32_t k_first(uint64_t off) { return k_length(off) ? k_load_u8(off) : 0xFFFFFFFFu; }

/* Whether the block's text starts with s. */
static inline int k_starts(uint64_t off, const char* s) {
  uint64_t n = __builtin_strlen(s);
  if (k_length(off) < n) return 0;
  for (uint64_t i = 0; i < n; i++)
    if (k_load_u8(off + i) != (uint8_t)s[i]) return 0;
  return 1;
}

/* Fails the call with the text of the block (from skip bytes on). */
static inline int32_t k_fail_block(uint64_t off, uint64_t skip) {
  uint64_t n = k_length(off);
  uint64_t e = k_alloc(n > skip ? n - skip : 0);
  for (uint64_t i = skip; i < n; i++) k_store_u8(e + i - skip, k_load_u8(off + i));
  k_error_set(e);
  return 1;
}

/* The text after key in text, up to the next double quote ("../x" in
 * {"name":"../x"}), copied into buf; empty when key is not there. */
static inline void k_text_after(const char* text, uint64_t n, const char* key, char* buf, uint64_t cap) {
  uint64_t klen = __builtin_strlen(key);
  buf[0] = 0;
  for (uint64_t i = 0; i + klen <= n; i++) {
    if (__builtin_memcmp(text + i, key, klen) != 0) continue;
    uint64_t j = i + klen, m = 0;
    while (j < n && text[j] != '"' && m + 1 < cap) buf[m++] = text[j++];
    buf[m] = 0;
    return;
  }
}

/* The handle of a file_open or file_create answer ({"handle":N}); else the
 * answer becomes the call's error and *failed is set. */
static inline uint64_t k_handle_of(uint64_t answer, int32_t* failed) {
  char text[256];
  k_get(answer, text, sizeof text);
  k_free(answer);
  if (text[0] != '{' || text[2] != 'h') {
    k_error_set(k_put_text(text));
    *failed = 1;
    return 0;
  }
  return k_number_after(text, __builtin_strlen(text), "handle", 0);
}

static inline int32_t k_close_handle(uint64_t handle) {
  char req[64] = "{\"handle\":";
  uint64_t len = __builtin_strlen(req);
  k_append_number(req, &len, handle);
  k_append(req, &len, "}");
  uint64_t c = h_file_close(k_put(req, len));
  if (!k_starts(c, "{\"ok\"")) return k_fail_block(c, 0);
  k_free(c);
  return 0;
}

/* Copies input number i into a new output named name, in upper case,
 * through chunk (8 + 1 MiB bytes); non-zero on a failure (the call's
 * error is set). */
static inline int32_t k_upper_copy(uint64_t i, const char* name, char* chunk) {
  char req[128] = "{\"ref\":\"in:";
  uint64_t len = __builtin_strlen(req);
  k_append_number(req, &len, i);
  k_append(req, &len, "\"}");
  int32_t failed = 0;
  uint64_t src = k_handle_of(h_file_open(k_put(req, len)), &failed);
  if (failed) return 1;
  char create[128] = "{\"name\":\"";
  uint64_t clen = __builtin_strlen(create);
  k_append(create, &clen, name);
  k_append(create, &clen, "\"}");
  uint64_t dst = k_handle_of(h_file_create(k_put(create, clen)), &failed);
  if (failed) return 1;
  char read[96] = "{\"handle\":";
  uint64_t rlen = __builtin_strlen(read);
  k_append_number(read, &rlen, src);
  k_append(read, &rlen, ",\"max\":1048576}");
  uint64_t rreq = k_put(read, rlen);
  for (int b = 0; b < 8; b++) chunk[b] = (char)(dst >> (8 * b));
  for (;;) {
    uint64_t frame = h_file_read(rreq);
    uint32_t kind = k_first(frame);
    if (kind == 1) {
      k_free(frame);
      break;
    }
    if (kind != 0) return k_fail_block(frame, 1);
    uint64_t n = k_length(frame) - 1;
    for (uint64_t j = 0; j < n; j++) {
      char c = (char)k_load_u8(frame + 1 + j);
      chunk[8 + j] = (c >= 'a' && c <= 'z') ? (char)(c - 32) : c;
    }
    k_free(frame);
    uint64_t w = h_file_write(k_put(chunk, 8 + n));
    if (k_first(w) == 2) return k_fail_block(w, 1);
    k_free(w);
  }
  return k_close_handle(src) || k_close_handle(dst);
}

#endif
