/* A stand-in for the office engine's page-layout host: a WASI command run
 * as `layout-host /e/layout/worker.js /e KIND` that loads its layout script
 * (the script's first line is its name; a script whose first line is
 * "FAIL-LOAD text" does not load, "NO-READY" ends with status 3 before
 * its ready line, "IGNORE-EOF" sleeps at the end of its input instead of
 * ending), counts the fonts of the editor bundle
 * (/e/fonts), notes its compiled scripts in the bytecode folder named by
 * LAYOUT_CACHE, says it is ready, and then answers one line per job line:
 *
 *   {"in":"/j/j1/Editor.bin","out":"/j/j1/pdf.bin","fonts":"/j/j1/fonts","mode":"pdf","json":null}
 *   {"ok":true,"pages":2}
 *
 * For modes pdf and image it writes a text page file of two pages, for
 * mode html one HTML page that quotes the job line. The editor document's
 * second line (the first of the source document) can ask for a failure:
 * LAYOUT-OOM (out of memory), LAYOUT-FAIL (the fonts stage fails),
 * LAYOUT-CRASH (the worker traps without answering), LAYOUT-EXIT [n] (the
 * worker ends with status n, default 0, without answering); or
 * LAYOUT-GROW: its memory grows to 1.5 GiB (untouched) before it lays
 * out. Each worker has a random id, written into its pages. */
#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char worker_id[17];
static int jobs;

/* The text of "key":"value" in a JSON line (no escapes in our paths). */
static int field(const char* line, const char* key, char* out, size_t cap) {
  char pat[64];
  snprintf(pat, sizeof pat, "\"%s\":\"", key);
  const char* a = strstr(line, pat);
  if (!a) return 0;
  a += strlen(pat);
  const char* b = strchr(a, '"');
  if (!b || (size_t)(b - a) >= cap) return 0;
  memcpy(out, a, (size_t)(b - a));
  out[b - a] = 0;
  return 1;
}

static void answer(const char* json) {
  fputs(json, stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

static int count_fonts(void) {
  DIR* d = opendir("/e/fonts");
  if (!d) return -1;
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL)
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    answer("{\"ready\":false,\"error\":\"usage: layout-host SCRIPT ROOT KIND\"}");
    return 1;
  }
  const char* kind = argv[3];
  FILE* s = fopen(argv[1], "r");
  char script[256] = "";
  if (!s || !fgets(script, sizeof script, s)) {
    printf("{\"ready\":false,\"error\":\"cannot read %s: %s\"}\n", argv[1], strerror(errno));
    return 1;
  }
  fclose(s);
  script[strcspn(script, "\r\n")] = 0;
  if (strncmp(script, "FAIL-LOAD ", 10) == 0) {
    printf("{\"ready\":false,\"error\":\"%s\"}\n", script + 10);
    return 1;
  }
  if (strcmp(script, "NO-READY") == 0) return 3;
  unsigned char r[8];
  if (getentropy(r, sizeof r) != 0) memset(r, 7, sizeof r);
  for (int i = 0; i < 8; ++i) snprintf(worker_id + 2 * i, 3, "%02x", r[i]);
  int fonts = count_fonts();
  const char* cache = getenv("LAYOUT_CACHE");
  if (cache && *cache) {
    char path[256];
    snprintf(path, sizeof path, "%s/%s.scripts", cache, kind);
    FILE* c = fopen(path, "a");
    if (c) {
      fprintf(c, "%s compiled by worker %s\n", script, worker_id);
      fclose(c);
    }
  }
  answer("{\"ready\":true,\"error\":\"\"}");

  static char line[65536]; /* larger than the default stack */
  while (fgets(line, sizeof line, stdin)) {
    char in[512], out[512], mode[32], fontdir[512] = "";
    if (!field(line, "in", in, sizeof in) || !field(line, "out", out, sizeof out) ||
        !field(line, "mode", mode, sizeof mode)) {
      answer("{\"ok\":false,\"stage\":\"request\",\"error\":\"the job line has no in, out or mode\"}");
      continue;
    }
    field(line, "fonts", fontdir, sizeof fontdir);
    ++jobs;
    FILE* f = fopen(in, "r");
    char header[1024] = "", first[256] = "";
    if (!f) {
      printf("{\"ok\":false,\"stage\":\"open\",\"error\":\"cannot open %s: %s\"}\n", in, strerror(errno));
      fflush(stdout);
      continue;
    }
    if (fgets(header, sizeof header, f)) fgets(first, sizeof first, f);
    fclose(f);
    first[strcspn(first, "\r\n")] = 0;
    if (strcmp(first, "LAYOUT-OOM") == 0) {
      answer("{\"ok\":false,\"stage\":\"draw\",\"error\":\"Out Of Memory while drawing\"}");
      continue;
    }
    if (strcmp(first, "LAYOUT-FAIL") == 0) {
      answer("{\"ok\":false,\"stage\":\"Load Fonts!\",\"error\":\"the fonts did not load\"}");
      continue;
    }
    if (strcmp(first, "LAYOUT-CRASH") == 0) __builtin_trap();
    if (strncmp(first, "LAYOUT-EXIT", 11) == 0) return atoi(first + 11);
    if (strcmp(first, "LAYOUT-GROW") == 0) {
      size_t have = __builtin_wasm_memory_size(0), want = (size_t)3 << 14; /* pages of 1.5 GiB */
      if (have < want && __builtin_wasm_memory_grow(0, want - have) == (size_t)-1) {
        answer("{\"ok\":false,\"stage\":\"grow\",\"error\":\"the memory did not grow\"}");
        continue;
      }
    }
    FILE* o = fopen(out, "w");
    if (!o) {
      printf("{\"ok\":false,\"stage\":\"write\",\"error\":\"cannot write %s: %s\"}\n", out, strerror(errno));
      fflush(stdout);
      continue;
    }
    int pages = strcmp(mode, "html") == 0 ? 1 : 2;
    if (pages == 1) {
      line[strcspn(line, "\r\n")] = 0;
      fprintf(o, "<html><body><p>%s</p><p>laid out by %s worker %s, job %d</p></body></html>\n<!-- %s -->\n", first,
              kind, worker_id, jobs, line);
    } else {
      fprintf(o, "pages of a %s document by %s worker %s, job %d, %d fonts, script %s, fonts folder %s\n", kind,
              mode, worker_id, jobs, fonts, script, fontdir);
      fprintf(o, "page 1: %s\npage 2: the end\n", first);
    }
    fclose(o);
    printf("{\"ok\":true,\"pages\":%d}\n", pages);
    fflush(stdout);
  }
  if (strcmp(script, "IGNORE-EOF") == 0)
    for (;;) sleep(60);
  return 0;
}
