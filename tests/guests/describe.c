/* Answers describe with the manifest the first letter of its locale
 * picks: "a" the installed one, "b" one naming an unknown permission, "c"
 * no manifest at all, "d" one asking for a permission more, "e" another
 * version. */
#include "kernel_env.h"

EXPORT(describe) int32_t describe(void) {
  char in[256];
  uint64_t n = k_input(in, sizeof in);
  uint64_t m = n < sizeof in ? n : sizeof in;
  char pick = 'a';
  const char* key = "\"locale\":\"";
  for (uint64_t i = 0; i + 10 < m; i++) {
    if (__builtin_memcmp(in + i, key, 10) == 0) {
      pick = in[i + 10];
      break;
    }
  }
  const char* head = "{\"manifest_version\":1,\"name\":\"desc\",\"label\":{\"en\":\"D\"},";
  const char* tail = "\"version\":\"1.0.0\",\"permissions\":[\"files:read\"],\"unknown_key\":1}";
  if (pick == 'b') tail = "\"version\":\"1.0.0\",\"permissions\":[\"files:read\",\"teleport\"]}";
  if (pick == 'c') {
    k_output_text("[1,2,3]");
    return 0;
  }
  if (pick == 'd') tail = "\"version\":\"1.0.0\",\"permissions\":[\"files:read\",\"state\"]}";
  if (pick == 'e') tail = "\"version\":\"2.0.0\",\"permissions\":[]}";
  char out[512];
  uint64_t len = 0;
  for (const char* p = head; *p; p++) out[len++] = *p;
  for (const char* p = tail; *p; p++) out[len++] = *p;
  k_output_set(k_put(out, len), len);
  return 0;
}
