/* The app "signer": each of its action jobs hands the content of every
 * input to one signing host function and writes the host's answer as an
 * output of its own (an input with "repeat": N calls it N times, the
 * answers one a line). The action id picks the function:
 *   issue    cert_issue
 *   sign     host_sign
 *   destroy  key_destroy
 *   info     host_sign_info */
#include "host_app.h"

static char in[65536];
static char body[65536];
static char chunk[8 + 65536];

EXPORT(describe) int32_t describe(void) {
  k_output_text(
      "{\"manifest_version\":1,\"name\":\"signer\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Signer\"},"
      "\"permissions\":[\"files:read\",\"files:write\",\"sign\"]}");
  return 0;
}

/* The content of input i into body (at most its size); its length, or -1
 * with the call's error set. */
static int64_t readInput(uint64_t i) {
  char req[96] = "{\"ref\":\"in:";
  uint64_t len = __builtin_strlen(req);
  k_append_number(req, &len, i);
  k_append(req, &len, "\"}");
  int32_t failed = 0;
  uint64_t h = k_handle_of(h_file_open(k_put(req, len)), &failed);
  if (failed) return -1;
  char read[96] = "{\"handle\":";
  uint64_t rlen = __builtin_strlen(read);
  k_append_number(read, &rlen, h);
  k_append(read, &rlen, ",\"max\":65536}");
  uint64_t rreq = k_put(read, rlen);
  uint64_t got = 0;
  for (;;) {
    uint64_t frame = h_file_read(rreq);
    uint32_t kind = k_first(frame);
    if (kind == 1) {
      k_free(frame);
      break;
    }
    if (kind != 0) {
      k_fail_block(frame, 1);
      return -1;
    }
    uint64_t n = k_length(frame) - 1;
    for (uint64_t j = 0; j < n && got < sizeof body; j++) body[got++] = (char)k_load_u8(frame + 1 + j);
    k_free(frame);
  }
  if (k_close_handle(h)) return -1;
  return (int64_t)got;
}

/* A new output holding the first n bytes after chunk's handle room;
 * non-zero on a failure. */
static int32_t writeOutput(uint64_t n) {
  int32_t failed = 0;
  uint64_t h = k_handle_of(h_file_create(k_put_text("{\"name\":\"answer.json\"}")), &failed);
  if (failed) return 1;
  for (int b = 0; b < 8; b++) chunk[b] = (char)(h >> (8 * b));
  uint64_t w = h_file_write(k_put(chunk, 8 + n));
  if (k_first(w) == 2) return k_fail_block(w, 1);
  k_free(w);
  return k_close_handle(h);
}

EXPORT(action_run) int32_t action_run(void) {
  uint64_t n = k_input(in, sizeof in);
  uint64_t m = n < sizeof in ? n : sizeof in - 1;
  in[m] = 0;
  char action[64];
  k_text_after(in, m, "\"action_id\":\"", action, sizeof action);
  const char* key = "\"ref\":\"in:";
  uint64_t klen = __builtin_strlen(key), count = 0;
  for (uint64_t i = 0; i + klen <= m; i++) {
    if (__builtin_memcmp(in + i, key, klen) == 0) count++;
  }
  char out[4096] = "{\"ok\":true,\"outputs\":[";
  uint64_t len = __builtin_strlen(out);
  for (uint64_t i = 0; i < count && i < 32; i++) {
    int64_t got = readInput(i);
    if (got < 0) return 1;
    uint64_t times = k_number_after(body, (uint64_t)got, "\"repeat\"", 1);
    uint64_t used = 0;
    for (uint64_t t = 0; t < times; t++) {
      uint64_t req = k_put(body, (uint64_t)got);
      uint64_t answer;
      if (__builtin_strcmp(action, "issue") == 0) {
        answer = h_cert_issue(req);
      } else if (__builtin_strcmp(action, "sign") == 0) {
        answer = h_host_sign(req);
      } else if (__builtin_strcmp(action, "destroy") == 0) {
        answer = h_key_destroy(req);
      } else {
        answer = h_host_sign_info(req);
      }
      uint64_t a = k_length(answer);
      if (t > 0 && used < sizeof chunk - 8) chunk[8 + used++] = '\n';
      for (uint64_t j = 0; j < a && used < sizeof chunk - 8; j++) chunk[8 + used++] = (char)k_load_u8(answer + j);
      k_free(answer);
      k_free(req);
    }
    if (writeOutput(used)) return 1;
    if (i > 0) k_append(out, &len, ",");
    k_append(out, &len, "{\"ref\":\"out:");
    k_append_number(out, &len, i);
    k_append(out, &len, "\",\"name\":\"\"}");
  }
  k_append(out, &len, "]}");
  k_output_text(out);
  return 0;
}
