/* Hands its input block to the host function its export is named after
 * and answers the host's answer block as it stands: the tests' window
 * onto single host functions. bad_open hands file_open a block whose
 * header claims more than the kernel memory holds; bad_read does the same
 * to file_read. */
#include "host_app.h"

#define FORWARD(name)                              \
  EXPORT(name) int32_t fwd_##name(void) {          \
    uint64_t r = h_##name(k_input_offset());       \
    k_output_set(r, r ? k_length(r) : 0);          \
    return r ? 0 : 3;                              \
  }

FORWARD(file_open)
FORWARD(file_read)
FORWARD(file_create)
FORWARD(file_write)
FORWARD(file_close)
FORWARD(job_progress)
FORWARD(settings_get)
FORWARD(state_get)
FORWARD(state_set)
FORWARD(state_list)
FORWARD(file_lock)
FORWARD(file_unlock)
FORWARD(engine_available)
FORWARD(engine_run)
FORWARD(http_request)
FORWARD(users_lookup)
FORWARD(notify_send)
FORWARD(mail_send)
FORWARD(asset_fetch)
FORWARD(data_get)
FORWARD(data_put)
FORWARD(data_delete)
FORWARD(data_list)
FORWARD(data_incr)
FORWARD(link_live)
FORWARD(share_create)
FORWARD(public_page_create)
FORWARD(host_sign_info)
FORWARD(cert_issue)
FORWARD(host_sign)
FORWARD(key_destroy)
FORWARD(share_revoke)
FORWARD(share_state)
FORWARD(share_pin)

/* A public page: the action "press" answers the pressed screen, a first visit says
 * so, "state" answers the page's stored state as share_state reads it in
 * the page call; every screen asks to open a file (which a page never
 * may). */
static char page_in[8192];
EXPORT(page_event) int32_t page_event(void) {
  uint64_t n = k_input(page_in, sizeof page_in);
  if (k_has(page_in, n, "\"event\":\"state\"")) {
    uint64_t r = h_share_state(k_put_text("{}"));
    k_output_set(r, r ? k_length(r) : 0);
    return 0;
  }
  const char* text = k_has(page_in, n, "\"action_id\":\"press\"") ? "pressed"
                     : k_has(page_in, n, "\"visits\":1")      ? "first visit"
                                                                : "again";
  static char out[512];
  uint64_t at = 0;
  const char* parts[] = {"{\"title\":{\"en\":\"Page\"},\"nodes\":[{\"id\":\"t\",\"type\":\"text\",\"props\":{\"text\":\"",
                         text, "\"}}],\"actions\":[{\"id\":\"press\",\"label\":{\"en\":\"Press\"}}],"
                         "\"open\":{\"path\":\"/docs/a.txt\"}}"};
  for (int i = 0; i < 3; i++)
    for (const char* c = parts[i]; *c && at + 1 < sizeof out; c++) out[at++] = *c;
  out[at] = 0;
  k_output_text(out);
  return 0;
}

/* A block whose header claims more bytes than the kernel memory holds. */
static uint64_t spoiled_block(void) {
  uint64_t b = k_alloc(1);
  k_store_u8(b - 4, 0xFF);
  k_store_u8(b - 3, 0xFF);
  k_store_u8(b - 2, 0xFF);
  k_store_u8(b - 1, 0x7F);
  return b;
}

EXPORT(bad_open) int32_t bad_open(void) {
  uint64_t r = h_file_open(spoiled_block());
  k_output_set(r, k_length(r));
  return 0;
}

EXPORT(bad_read) int32_t bad_read(void) {
  uint64_t r = h_file_read(spoiled_block());
  k_output_set(r, k_length(r));
  return 0;
}

/* The manifest the module declares, for the registry's load; built with
 * HOSTCALL_NAME it is that app. */
#ifndef HOSTCALL_NAME
#define HOSTCALL_NAME "hostcall"
#endif
EXPORT(describe) int32_t describe(void) {
  k_output_text("{\"manifest_version\":1,\"name\":\"" HOSTCALL_NAME "\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Host call\"}}");
  return 0;
}
