/* The app "uicall": an interface's calls answered by method name.
 *   n      {"result":{"n":1}}
 *   raw    a result written with its own spacing and number text
 *   err    an error text in two languages
 *   both   a result and an error (the error wins)
 *   null   a null result; none: no result at all
 *   bad    an answer that is not JSON
 *   exact  an answer of exactly 4 MiB; over: one byte more
 *   echo   the whole input as the result */
#include "kernel_env.h"

#ifndef UICALL_NAME
#define UICALL_NAME "uicall"
#endif

static const char kMethodKey[] = "\"method\":\"";

/* Whether the input's method is m. */
static int method_is(const char* m) {
  static char buf[4096];
  uint64_t n = k_input(buf, sizeof buf - 1);
  if (n > sizeof buf - 1) n = sizeof buf - 1;
  buf[n] = 0;
  uint64_t klen = sizeof kMethodKey - 1;
  for (uint64_t i = 0; i + klen <= n; i++) {
    uint64_t j = 0;
    while (j < klen && buf[i + j] == kMethodKey[j]) j++;
    if (j < klen) continue;
    const char* at = buf + i + klen;
    uint64_t k = 0;
    while (m[k] && at[k] == m[k]) k++;
    return m[k] == 0 && at[k] == '"';
  }
  return 0;
}

/* {"result":"aaa..."} of total bytes. */
static void padded(uint64_t total) {
  static const char head[] = "{\"result\":\"";
  uint64_t h = sizeof head - 1;
  uint64_t out = k_alloc(total);
  for (uint64_t i = 0; i < h; i++) k_store_u8(out + i, (uint8_t)head[i]);
  uint64_t end = total - 2;
  uint64_t i = h;
  for (; i < end && (i & 7); i++) k_store_u8(out + i, 'a');
  for (; i + 8 <= end; i += 8) k_store_u64(out + i, 0x6161616161616161ull);
  for (; i < end; i++) k_store_u8(out + i, 'a');
  k_store_u8(out + end, '"');
  k_store_u8(out + end + 1, '}');
  k_output_set(out, total);
}

EXPORT(ui_call) int32_t ui_call(void) {
  if (method_is("n")) {
    k_output_text("{\"result\":{\"n\":1}}");
  } else if (method_is("raw")) {
    k_output_text("{ \"result\" : {\"b\":2,  \"a\":1.50} }");
  } else if (method_is("err")) {
    k_output_text("{\"error\":{\"en\":\"no\",\"tr\":\"hay\xc4\xb1r\"}}");
  } else if (method_is("both")) {
    k_output_text("{\"result\":1,\"error\":{\"en\":\"no\"}}");
  } else if (method_is("null")) {
    k_output_text("{\"result\":null}");
  } else if (method_is("none")) {
    k_output_text("{}");
  } else if (method_is("bad")) {
    k_output_text("not json");
  } else if (method_is("exact")) {
    padded(4194304);
  } else if (method_is("over")) {
    padded(4194305);
  } else {
    uint64_t n = k_input_length();
    static const char head[] = "{\"result\":";
    uint64_t h = sizeof head - 1;
    uint64_t out = k_alloc(h + n + 1);
    for (uint64_t i = 0; i < h; i++) k_store_u8(out + i, (uint8_t)head[i]);
    for (uint64_t i = 0; i < n; i++) k_store_u8(out + h + i, k_input_load_u8(i));
    k_store_u8(out + h + n, '}');
    k_output_set(out, h + n + 1);
  }
  return 0;
}

EXPORT(describe) int32_t describe(void) {
  k_output_text("{\"manifest_version\":1,\"name\":\"" UICALL_NAME "\",\"version\":\"1.0.0\",\"label\":{\"en\":\"UI calls\"}}");
  return 0;
}
