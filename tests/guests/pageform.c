/* The app "pageform": a public page with a form. action_run makes a page
 * link of the page "form" without a PIN and answers the link as its
 * message. page_event answers "submit" and "action" (a button) with a
 * screen whose text is the "values" object it received, as written; every
 * other event with the form: contact (yes or no), email (shown and required when contact is
 * yes), and the chain A, B (shown when A is y), C (shown when B is x). */
#include <stdint.h>

#include "host_app.h"

static char page_in[16384];
static char out[16384];

EXPORT(action_run) int32_t action_run(void) {
  uint64_t link = h_share_create(k_put_text("{\"page_id\":\"form\"}"));
  uint64_t n = k_length(link);
  uint64_t len = 0;
  out[0] = 0;
  k_append(out, &len, "{\"ok\":true,\"message\":{\"en\":\"");
  for (uint64_t i = 0; i < n && len + 3 < sizeof out; i++) {
    char c = (char)k_load_u8(link + i);
    if (c == '"' || c == '\\') out[len++] = '\\';
    out[len++] = c;
  }
  out[len] = 0;
  k_append(out, &len, "\"}}");
  k_output_text(out);
  return 0;
}

EXPORT(page_event) int32_t page_event(void) {
  uint64_t n = k_input(page_in, sizeof page_in);
  if (n > sizeof page_in) n = sizeof page_in;
  uint64_t len = 0;
  out[0] = 0;
  if (k_has(page_in, n, "\"event\":\"submit\"") || k_has(page_in, n, "\"event\":\"action\"")) {
    static const char key[] = "\"values\":";
    uint64_t klen = sizeof key - 1, at = n;
    for (uint64_t i = 0; i + klen <= n; i++) {
      if (__builtin_memcmp(page_in + i, key, klen) == 0) {
        at = i + klen;
        break;
      }
    }
    k_append(out, &len, "{\"nodes\":[{\"id\":\"t\",\"type\":\"text\",\"props\":{\"text\":\"");
    /* The flat object after "values": up to its closing brace. */
    for (uint64_t i = at; i < n && len + 8 < sizeof out; i++) {
      char c = page_in[i];
      if (c == '"' || c == '\\') out[len++] = '\\';
      out[len++] = c;
      if (c == '}') break;
    }
    out[len] = 0;
    k_append(out, &len, "\"}}]}");
  } else {
    k_append(out, &len,
             "{\"nodes\":[{\"id\":\"f\",\"type\":\"form\",\"props\":{\"fields\":["
             "{\"key\":\"contact\",\"type\":\"select\",\"options\":[{\"value\":\"yes\"},{\"value\":\"no\"}]},"
             "{\"key\":\"email\",\"type\":\"string\",\"show_when\":{\"key\":\"contact\",\"equals\":[\"yes\"]},"
             "\"required_when\":{\"key\":\"contact\",\"equals\":[\"yes\"]}},"
             "{\"key\":\"A\",\"type\":\"string\"},"
             "{\"key\":\"B\",\"type\":\"string\",\"show_when\":{\"key\":\"A\",\"equals\":[\"y\"]}},"
             "{\"key\":\"C\",\"type\":\"string\",\"show_when\":{\"key\":\"B\",\"equals\":[\"x\"]}}]}}],"
             "\"actions\":[{\"id\":\"send\",\"label\":{\"en\":\"Send\"},\"primary\":true}]}");
  }
  k_output_text(out);
  return 0;
}

EXPORT(describe) int32_t describe(void) {
  k_output_text("{\"manifest_version\":1,\"name\":\"pageform\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Page form\"}}");
  return 0;
}
