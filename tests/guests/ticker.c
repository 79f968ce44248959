/* An app that asks to be woken on a schedule. Its actions:
 *   mark   keeps the state key "seen" on every input, with the "value"
 *          parameter ("1" without one), and writes nothing;
 *   stamp  copies its first input into one output in upper case (the
 *          action's name pattern names it).
 * Its tick lists the files it marked (state_list) and asks for a stamp of
 * the first one now and at every whole minute up to the window's end,
 * keyed by the minute, with a note that echoes the "now" it was given. A
 * file marked "slow" makes the tick sleep six seconds first. A setting
 * "answer" is answered as it stands instead (the tests' own answers). */
#include <stdint.h>
#include <time.h>

#include "host_app.h"

static char in[65536];
static char out[65536];
static char chunk[8 + (1 << 20)];

/* ---- times: "YYYY-MM-DDTHH:MM:SS…Z" <-> seconds since 1970 ---- */

static int64_t days_from_civil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

static int64_t digits(const char* s, int n) {
  int64_t v = 0;
  for (int i = 0; i < n; i++) v = v * 10 + (s[i] - '0');
  return v;
}

static int64_t parse_time(const char* s) {
  int64_t days = days_from_civil(digits(s, 4), digits(s + 5, 2), digits(s + 8, 2));
  return days * 86400 + digits(s + 11, 2) * 3600 + digits(s + 14, 2) * 60 + digits(s + 17, 2);
}

static void put2(char* buf, uint64_t* len, int64_t v) {
  buf[(*len)++] = (char)('0' + v / 10);
  buf[(*len)++] = (char)('0' + v % 10);
  buf[*len] = 0;
}

static void append_time(char* buf, uint64_t* len, int64_t t) {
  int64_t z = t / 86400 + 719468, secs = t % 86400;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400, doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153, d = doy - (153 * mp + 2) / 5 + 1, m = mp + (mp < 10 ? 3 : -9);
  y += m <= 2;
  k_append_number(buf, len, (uint64_t)y);
  k_append(buf, len, "-");
  put2(buf, len, m);
  k_append(buf, len, "-");
  put2(buf, len, d);
  k_append(buf, len, "T");
  put2(buf, len, secs / 3600);
  k_append(buf, len, ":");
  put2(buf, len, secs / 60 % 60);
  k_append(buf, len, ":");
  put2(buf, len, secs % 60);
  k_append(buf, len, "Z");
}

/* ---- actions ---- */

static int32_t stamp(void) {
  if (k_upper_copy(0, "stamped", chunk)) return 1;
  k_output_text("{\"ok\":true,\"outputs\":[{\"ref\":\"out:0\",\"name\":\"\"}]}");
  return 0;
}

static int32_t mark(uint64_t m) {
  char value[64];
  k_text_after(in, m, "\"value\":\"", value, sizeof value);
  if (!value[0]) value[0] = '1', value[1] = 0;
  char req[256] = "{\"ref\":\"in:0\",\"key\":\"seen\",\"value\":\"";
  uint64_t len = __builtin_strlen(req);
  k_append(req, &len, value);
  k_append(req, &len, "\"}");
  uint64_t a = h_state_set(k_put(req, len));
  if (!k_starts(a, "{\"ok\"")) return k_fail_block(a, 0);
  k_free(a);
  k_output_text("{\"ok\":true,\"outputs\":[]}");
  return 0;
}

EXPORT(action_run) int32_t action_run(void) {
  uint64_t n = k_input(in, sizeof in);
  uint64_t m = n < sizeof in ? n : sizeof in - 1;
  in[m] = 0;
  char action[64];
  k_text_after(in, m, "\"action_id\":\"", action, sizeof action);
  if (__builtin_strcmp(action, "mark") == 0) return mark(m);
  return stamp();
}

/* ---- the wake-up ---- */

EXPORT(tick) int32_t tick(void) {
  uint64_t n = k_input(in, sizeof in);
  uint64_t m = n < sizeof in ? n : sizeof in - 1;
  in[m] = 0;
  char now_text[64], end_text[64];
  k_text_after(in, m, "\"now\":\"", now_text, sizeof now_text);
  k_text_after(in, m, "\"window_end\":\"", end_text, sizeof end_text);
  if (__builtin_strlen(now_text) < 19 || __builtin_strlen(end_text) < 19) {
    k_error_set(k_put_text("tick: no times in the input"));
    return 1;
  }
  /* The "answer" setting, unescaped, is the whole answer. */
  const char* key = "\"answer\":\"";
  uint64_t klen = __builtin_strlen(key);
  for (uint64_t i = 0; i + klen <= m; i++) {
    if (__builtin_memcmp(in + i, key, klen) != 0) continue;
    uint64_t len = 0;
    for (uint64_t j = i + klen; j < m && in[j] != '"' && len + 1 < sizeof out; j++) {
      if (in[j] == '\\' && j + 1 < m) j++;
      out[len++] = in[j];
    }
    out[len] = 0;
    k_output_text(out);
    return 0;
  }
  static char listed[65536];
  uint64_t l = h_state_list(k_put_text("{\"key\":\"seen\",\"limit\":16}"));
  uint64_t ln = k_get(l, listed, sizeof listed);
  k_free(l);
  uint64_t lm = ln < sizeof listed ? ln : sizeof listed - 1;
  char path[512];
  k_text_after(listed, lm, "\"path\":\"", path, sizeof path);
  const char* want = "\"value\":\"slow\"";
  uint64_t wlen = __builtin_strlen(want);
  int is_slow = 0;
  for (uint64_t i = 0; i + wlen <= lm && !is_slow; i++) is_slow = __builtin_memcmp(listed + i, want, wlen) == 0;
  if (is_slow) {
    struct timespec ts = {6, 0};
    nanosleep(&ts, 0);
  }

  uint64_t len = 0;
  out[0] = 0;
  k_append(out, &len, "{\"items\":[");
  if (path[0]) {
    int64_t now = parse_time(now_text), end = parse_time(end_text);
    int64_t minute = now / 60 * 60;
    int count = 0;
    for (int64_t at = now; at <= end && count < 64; count++) {
      if (count > 0) k_append(out, &len, ",");
      k_append(out, &len, "{\"key\":\"m-");
      k_append_number(out, &len, (uint64_t)(at / 60));
      k_append(out, &len, "\",\"due_at\":\"");
      append_time(out, &len, at);
      k_append(out, &len, "\",\"action_id\":\"stamp\",\"paths\":[\"");
      k_append(out, &len, path);
      k_append(out, &len, "\"]}");
      minute += 60;
      at = minute;
    }
  }
  k_append(out, &len, "],\"note\":{\"en\":\"tick at ");
  k_append(out, &len, now_text);
  k_append(out, &len, "\"}}");
  k_output_text(out);
  return 0;
}

EXPORT(describe) int32_t describe(void) {
  k_output_text("{\"manifest_version\":1,\"name\":\"ticker\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Ticker\"}}");
  return 0;
}
