/* The app "shortener" of the route tests: its route export answers by the
 * visited path (a redirect, a page, a miss, and answers the host must
 * refuse), counts visits of "count" with data_incr, and its shorten export
 * answers an address by the target's name (on its base, beside it, none).
 * Built with SHORTENER_NAME it describes itself as that app. */
#include "host_app.h"

#ifndef SHORTENER_NAME
#define SHORTENER_NAME "shortener"
#endif

static char in[8192];
static char out[8192];

EXPORT(describe) int32_t describe(void) {
  k_output_text("{\"manifest_version\":1,\"name\":\"" SHORTENER_NAME "\",\"version\":\"1.0.0\","
                "\"label\":{\"en\":\"Short links\"},\"permissions\":[\"public_routes\",\"data\",\"link_shortener\"]}");
  return 0;
}

EXPORT(route) int32_t route(void) {
  uint64_t n = k_input(in, sizeof in);
  if (n > sizeof in) n = sizeof in;
  if (k_has(in, n, "\"path\":\"abc\"")) {
    k_output_text("{\"redirect\":\"https://example.org/abc\"}");
  } else if (k_has(in, n, "\"path\":\"count\"")) {
    uint64_t r = h_data_incr(k_put_text("{\"scope\":\"tenant\",\"key\":\"hits\",\"by\":1}"));
    if (r == 0 || k_starts(r, "{\"error\"")) {
      k_error_set(k_put_text("data_incr failed"));
      return 1;
    }
    k_output_text("{\"redirect\":\"https://example.org/counted\"}");
  } else if (k_has(in, n, "\"path\":\"both\"")) {
    k_output_text("{\"redirect\":\"https://example.org/x\",\"miss\":true}");
  } else if (k_has(in, n, "\"path\":\"nothing\"")) {
    k_output_text("{}");
  } else if (k_has(in, n, "\"path\":\"creds\"")) {
    k_output_text("{\"redirect\":\"https://u:p@example.org/\"}");
  } else if (k_has(in, n, "\"path\":\"ftp\"")) {
    k_output_text("{\"redirect\":\"ftp://example.org/f\"}");
  } else if (k_has(in, n, "\"path\":\"space\"")) {
    k_output_text("{\"redirect\":\"https://example.org/a?b c\"}");
  } else if (k_has(in, n, "\"path\":\"page\"")) {
    k_output_text("{\"page\":{\"title\":{\"en\":\"Hello\"},\"text\":{\"en\":\"A page\"},\"link\":\"https://example.org/more\"}}");
  } else if (k_has(in, n, "\"path\":\"untitled\"")) {
    k_output_text("{\"page\":{\"text\":{\"en\":\"A page\"}}}");
  } else if (k_has(in, n, "\"path\":\"badlink\"")) {
    k_output_text("{\"page\":{\"title\":{\"en\":\"Hi\"},\"link\":\"javascript:alert(1)\"}}");
  } else if (k_has(in, n, "\"path\":\"long\"")) {
    uint64_t len = 0;
    k_append(out, &len, "{\"page\":{\"title\":{\"en\":\"Long\"},\"text\":{\"tr\":\"");
    for (int i = 0; i < 4097; i++) out[len++] = 'x';
    out[len] = 0;
    k_append(out, &len, "\"}}}");
    k_output_text(out);
  } else if (k_has(in, n, "\"path\":\"garbled\"")) {
    k_output_text("not json");
  } else {
    k_output_text("{\"miss\":true}");
  }
  return 0;
}

EXPORT(shorten) int32_t shorten(void) {
  uint64_t n = k_input(in, sizeof in);
  if (n > sizeof in) n = sizeof in;
  if (k_has(in, n, "\"name\":\"none\"")) {
    k_output_text("{\"url\":\"\",\"error\":{\"en\":\"This link has no short address.\"}}");
  } else if (k_has(in, n, "\"name\":\"beside\"")) {
    k_output_text("{\"url\":\"http://127.0.0.1:8080/gone/s1\"}");
  } else if (k_has(in, n, "\"name\":\"bare\"")) {
    k_output_text("{\"url\":\"http://127.0.0.1:8080/go\"}");
  } else if (k_has(in, n, "\"name\":\"script\"")) {
    k_output_text("{\"url\":\"javascript:alert(1)\"}");
  } else if (k_has(in, n, "\"name\":\"garbled\"")) {
    k_output_text("[");
  } else if (k_has(in, n, "\"name\":\"onbase\"")) {
    /* An address on the first base it was given. */
    const char* bases = in;
    for (uint64_t i = 0; i + 9 <= n; i++) {
      if (__builtin_memcmp(in + i, "\"bases\":[", 9) == 0) {
        bases = in + i;
        break;
      }
    }
    char base[512];
    k_text_after(bases, n - (uint64_t)(bases - in), "\"url\":\"", base, sizeof base - 8);
    char addr[600] = "{\"url\":\"";
    uint64_t at = 8;
    for (const char* c = base; *c && at < sizeof addr - 16; c++) addr[at++] = *c;
    if (at > 8 && addr[at - 1] == '/') at--;
    for (const char* c = "/s1\"}"; *c; c++) addr[at++] = *c;
    addr[at] = 0;
    k_output_text(addr);
  } else {
    k_output_text("{\"url\":\"http://127.0.0.1:8080/go/s1\"}");
  }
  return 0;
}
