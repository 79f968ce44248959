/* The app "pages" of the public page tests. Its action jobs make links:
 *   publish  a page link "sign" of the input with the PIN "auto", the
 *            input exposed as contract.txt, and a lock on the input;
 *   promise  writes the input in upper case as signed.txt and makes a
 *            page link of that output before it is written;
 *   download a download link of the input without a PIN.
 * Each answers the link's answer (token, url, expires_at, pin) as its
 * closing message, JSON in the English text.
 * Its page_event answers the action "press" with the pressed screen, the
 * action "job" with a job of the action download, and every other event
 * with a screen that says whether this is the first visit, both with the
 * action "press". */
#include <stdint.h>

#include "host_app.h"

static char in[65536];
static char chunk[8 + (1 << 20)];
static char out[16384];

/* The block's text as a JSON string's contents ("\" and quotes escaped). */
static void append_escaped(char* buf, uint64_t* len, uint64_t block) {
  uint64_t n = k_length(block);
  for (uint64_t i = 0; i < n && *len + 3 < sizeof out; i++) {
    char c = (char)k_load_u8(block + i);
    if (c == '"' || c == '\\') buf[(*len)++] = '\\';
    buf[(*len)++] = c;
  }
  buf[*len] = 0;
}

static void answer(uint64_t link, const char* outputs) {
  uint64_t len = 0;
  out[0] = 0;
  k_append(out, &len, "{\"ok\":true,\"outputs\":[");
  k_append(out, &len, outputs);
  k_append(out, &len, "],\"message\":{\"en\":\"");
  append_escaped(out, &len, link);
  k_append(out, &len, "\"}}");
  k_output_text(out);
}

EXPORT(action_run) int32_t action_run(void) {
  uint64_t n = k_input(in, sizeof in);
  uint64_t m = n < sizeof in ? n : sizeof in - 1;
  in[m] = 0;
  char action[64];
  k_text_after(in, m, "\"action_id\":\"", action, sizeof action);
  if (__builtin_strcmp(action, "promise") == 0) {
    if (k_upper_copy(0, "signed.txt", chunk)) return 1;
    uint64_t link = h_share_create(k_put_text("{\"page_id\":\"sign\",\"ref\":\"out:0\",\"subject\":\"Signed\"}"));
    answer(link, "{\"ref\":\"out:0\",\"name\":\"signed.txt\"}");
    return 0;
  }
  if (__builtin_strcmp(action, "download") == 0) {
    answer(h_share_create(k_put_text("{\"ref\":\"in:0\"}")), "");
    return 0;
  }
  uint64_t link = h_share_create(k_put_text(
      "{\"page_id\":\"sign\",\"pin\":\"auto\",\"subject\":\"Contract\",\"files\":[{\"ref\":\"in:0\",\"name\":"
      "\"contract.txt\"}]}"));
  k_free(h_file_lock(k_put_text("{\"ref\":\"in:0\",\"ttl_days\":-1,\"reason\":\"Waiting for signatures\"}")));
  answer(link, "");
  return 0;
}

static char page_in[16384];
EXPORT(page_event) int32_t page_event(void) {
  uint64_t n = k_input(page_in, sizeof page_in);
  if (k_has(page_in, n, "\"action_id\":\"job\"")) {
    k_output_text("{\"job\":{\"action_id\":\"download\",\"params\":{}}}");
    return 0;
  }
  const char* text = k_has(page_in, n, "\"action_id\":\"press\"") ? "Thank you, it is signed."
                     : k_has(page_in, n, "\"visits\":1")           ? "Welcome, first visitor."
                                                                  : "Welcome back.";
  uint64_t len = 0;
  out[0] = 0;
  k_append(out, &len,
           "{\"title\":{\"en\":\"Sign the contract\",\"tr\":\"S\xc3\xb6zle\xc5\x9fmeyi imzala\"},"
           "\"nodes\":[{\"id\":\"t\",\"type\":\"text\",\"props\":{\"text\":\"");
  k_append(out, &len, text);
  k_append(out, &len,
           "\"}}],\"actions\":[{\"id\":\"press\",\"label\":{\"en\":\"Sign\",\"tr\":\"\xc4\xb0mzala\"},"
           "\"primary\":true}]}");
  k_output_text(out);
  return 0;
}

EXPORT(describe) int32_t describe(void) {
  k_output_text("{\"manifest_version\":1,\"name\":\"pages\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Pages\"}}");
  return 0;
}
