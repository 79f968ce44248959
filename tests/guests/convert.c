/* An app whose action jobs convert text files: action_run reads every
 * input through the file handle functions and writes it again in upper
 * case as one output each, proposing no name (the action's output name
 * pattern names it), and reports its progress. The action id picks the
 * behaviour:
 *   convert  the conversion above;
 *   slow     sleeps the milliseconds of the "ms" parameter first, a
 *            minute without one (a job past its time limit);
 *   forge    answers the first input as its output (a file the job did
 *            not create);
 *   refuse   answers ok false with the message "the text has no letters";
 *   tell     rings the acting person's bell with notify_send and, with a
 *            "mail_to" parameter, mails that address with mail_send; it
 *            answers the host's two answers as its message.
 *
 * Its view_event answers every view alike, by event:
 *   open     a form asking for a suffix with a Start button, the section
 *            asked for (data.section) in its state;
 *   action   a job of the action named by data.job_action ("convert" without
 *            one), with the parameter {"via":"view"}, and the output
 *            folder data.into_dir when one is given;
 *   peek     a request to open data.open_target in the view "ask";
 *   other    a plain screen.
 * data.sleep_ms holds it that many milliseconds first (a busy app). */
#include <stdint.h>
#include <time.h>

#include "host_app.h"

static char in[65536];
static char chunk[8 + (1 << 20)];

static void progress(uint64_t done, uint64_t total) {
  char req[128] = "{\"done\":";
  uint64_t len = __builtin_strlen(req);
  k_append_number(req, &len, done);
  k_append(req, &len, ",\"total\":");
  k_append_number(req, &len, total);
  k_append(req, &len, ",\"message\":\"converting\"}");
  k_free(h_job_progress(k_put(req, len)));
}

/* How many inputs the call was handed ("ref":"in:N" entries). */
static uint64_t inputs(const char* text, uint64_t n) {
  const char* key = "\"ref\":\"in:";
  uint64_t klen = __builtin_strlen(key), count = 0;
  for (uint64_t i = 0; i + klen <= n; i++) {
    if (__builtin_memcmp(text + i, key, klen) == 0) count++;
  }
  return count;
}

EXPORT(action_run) int32_t action_run(void) {
  uint64_t n = k_input(in, sizeof in);
  uint64_t m = n < sizeof in ? n : sizeof in - 1;
  in[m] = 0;
  char action[64];
  k_text_after(in, m, "\"action_id\":\"", action, sizeof action);
  if (__builtin_strcmp(action, "forge") == 0) {
    k_output_text("{\"ok\":true,\"outputs\":[{\"ref\":\"in:0\",\"name\":\"forged.txt\"}]}");
    return 0;
  }
  if (__builtin_strcmp(action, "refuse") == 0) {
    k_output_text("{\"ok\":false,\"message\":{\"en\":\"the text has no letters\",\"tr\":\"metinde harf yok\"}}");
    return 0;
  }
  if (__builtin_strcmp(action, "tell") == 0) {
    uint64_t actor = k_number_after(in, m, "\"actor\":{\"id\":", 0);
    char note[256] = "{\"title\":{\"en\":\"Your file is ready\"},\"body\":{\"en\":\"Converted for you.\"},\"to_user_id\":";
    uint64_t nlen = __builtin_strlen(note);
    k_append_number(note, &nlen, actor);
    k_append(note, &nlen, "}");
    uint64_t told = h_notify_send(k_put(note, nlen));
    char said[512];
    k_get(told, said, sizeof said);
    k_free(told);
    char to[128];
    k_text_after(in, m, "\"mail_to\":\"", to, sizeof to);
    char mailed[512] = "";
    if (to[0]) {
      char mail[512] = "{\"to\":\"";
      uint64_t mlen = __builtin_strlen(mail);
      k_append(mail, &mlen, to);
      k_append(mail, &mlen, "\",\"subject\":\"Your file is ready\",\"body\":\"Converted for you.\"}");
      uint64_t sent = h_mail_send(k_put(mail, mlen));
      k_get(sent, mailed, sizeof mailed);
      k_free(sent);
    }
    char out[1200] = "{\"ok\":true,\"message\":{\"en\":\"";
    uint64_t len = __builtin_strlen(out);
    for (const char* c = said; *c; c++) {
      if (*c != '"' && *c != '\\') out[len++] = *c;
    }
    k_append(out, &len, " ");
    for (const char* c = mailed; *c; c++) {
      if (*c != '"' && *c != '\\') out[len++] = *c;
    }
    k_append(out, &len, "\"}}");
    k_output_text(out);
    return 0;
  }
  if (__builtin_strcmp(action, "slow") == 0) {
    uint64_t ms = k_number_after(in, m, "\"ms\"", 60000);
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, 0);
  }
  uint64_t count = inputs(in, m);
  char out[8192] = "{\"ok\":true,\"outputs\":[";
  uint64_t len = __builtin_strlen(out);
  for (uint64_t i = 0; i < count && i < 64; i++) {
    progress(i, count);
    if (k_upper_copy(i, "converted", chunk)) return 1;
    if (i > 0) k_append(out, &len, ",");
    k_append(out, &len, "{\"ref\":\"out:");
    k_append_number(out, &len, i);
    k_append(out, &len, "\",\"name\":\"\"}");
  }
  progress(count, count);
  k_append(out, &len, "],\"message\":{\"en\":\"Converted\",\"tr\":\"D\xc3\xb6n\xc3\xbc\xc5\x9ft\xc3\xbcr\xc3\xbcld\xc3\xbc\"}}");
  k_output_text(out);
  return 0;
}

static char ev[65536];

EXPORT(view_event) int32_t view_event(void) {
  uint64_t n = k_input(ev, sizeof ev);
  uint64_t m = n < sizeof ev ? n : sizeof ev - 1;
  ev[m] = 0;
  uint64_t ms = k_number_after(ev, m, "\"sleep_ms\"", 0);
  if (ms > 0) {
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, 0);
  }
  char event[32], section[72], job[64], dir[256], path[256];
  k_text_after(ev, m, "\"event\":\"", event, sizeof event);
  char out[2048];
  uint64_t len = 0;
  out[0] = 0;
  if (__builtin_strcmp(event, "open") == 0) {
    k_text_after(ev, m, "\"section\":\"", section, sizeof section);
    k_append(out, &len,
             "{\"title\":{\"en\":\"Name the result\",\"tr\":\"Sonucu adland\xc4\xb1r\"},"
             "\"nodes\":[{\"id\":\"f\",\"type\":\"form\",\"props\":{\"fields\":[{\"key\":\"suffix\",\"type\":\"string\","
             "\"label\":{\"en\":\"Suffix\",\"tr\":\"Ek\"}}]}}],"
             "\"actions\":[{\"id\":\"go\",\"label\":{\"en\":\"Start\",\"tr\":\"Ba\xc5\x9flat\"},\"primary\":true}],"
             "\"state\":{\"section\":\"");
    k_append(out, &len, section);
    k_append(out, &len, "\"}}");
  } else if (__builtin_strcmp(event, "action") == 0) {
    k_text_after(ev, m, "\"job_action\":\"", job, sizeof job);
    k_text_after(ev, m, "\"into_dir\":\"", dir, sizeof dir);
    k_append(out, &len, "{\"job\":{\"action_id\":\"");
    k_append(out, &len, job[0] ? job : "convert");
    k_append(out, &len, "\",\"params\":{\"via\":\"view\"}");
    if (dir[0]) {
      k_append(out, &len, ",\"output\":{\"mode\":\"folder\",\"dir\":\"");
      k_append(out, &len, dir);
      k_append(out, &len, "\"}");
    }
    k_append(out, &len, "}}");
  } else if (__builtin_strcmp(event, "peek") == 0) {
    k_text_after(ev, m, "\"open_target\":\"", path, sizeof path);
    k_append(out, &len, "{\"title\":{\"en\":\"Peek\"},\"open\":{\"path\":\"");
    k_append(out, &len, path);
    k_append(out, &len, "\",\"view\":\"ask\"}}");
  } else {
    k_append(out, &len, "{\"title\":{\"en\":\"Changed\"}}");
  }
  k_output_text(out);
  return 0;
}

/* The manifest the module declares (the tests install the whole one). */
EXPORT(describe) int32_t describe(void) {
  k_output_text("{\"manifest_version\":1,\"name\":\"convert\",\"version\":\"1.0.0\",\"label\":{\"en\":\"Convert\"}}");
  return 0;
}
