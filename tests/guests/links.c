/* The app "links" of the setup tests: one route, a setup view and a reset
 * export. The setup view answers "done" to a "submit" event or its button
 * "finish" and a plain screen with that button to every other; reset logs whether the app is being removed.
 * Built with LINKS_BAD_RESET its reset fails; with LINKS_TWO it is the app
 * "links2". */
#include "kernel_env.h"

#ifdef LINKS_TWO
#define LINKS_NAME "links2"
#else
#define LINKS_NAME "links"
#endif

static char in[4096];

EXPORT(describe) int32_t describe(void) {
  k_output_text(
      "{\"manifest_version\":1,\"name\":\"" LINKS_NAME "\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Links\"},"
      "\"permissions\":[\"public_routes\"]}");
  return 0;
}

EXPORT(view_event) int32_t view_event(void) {
  uint64_t n = k_input(in, sizeof in);
  if (k_has(in, n, "\"event\":\"submit\"") || k_has(in, n, "\"action_id\":\"finish\"")) {
    k_output_text("{\"title\":{\"en\":\"Ready\"},\"done\":true,\"open\":{\"path\":\"/a.txt\"}}");
  } else {
    k_output_text("{\"title\":{\"en\":\"Set up links\"},\"nodes\":[{\"id\":\"go\",\"type\":\"text\",\"props\":{\"text\":\"Press finish\"}}],"
                  "\"actions\":[{\"id\":\"finish\",\"label\":{\"en\":\"Finish\",\"tr\":\"Bitir\"},\"primary\":true}]}");
  }
  return 0;
}

EXPORT(route) int32_t route(void) {
  k_output_text("{\"miss\":true}");
  return 0;
}

EXPORT(reset) int32_t reset(void) {
#ifdef LINKS_BAD_RESET
  k_error_set(k_put_text("the store is gone"));
  return 1;
#else
  uint64_t n = k_input(in, sizeof in);
  k_log_info(k_put_text(k_has(in, n, "\"removing\":true") ? "reset for removal" : "reset"));
  return 0;
#endif
}
