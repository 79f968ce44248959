/* A stand-in for the office engine's converter module: a WASI command that
 * reads the parameter document named on its command line and converts the
 * source file into the result file, in the two kinds of build the engine
 * serves. The standard build (the default) reaches its long-jump
 * trampolines through the host's table calls and exports stackSave,
 * stackRestore and setThrew; the dyncall build (TV_DYNCALL) exports
 * tv_dyncall_<sig> for each trampoline and tv_unwind. TV_NO_DYNCALL_II and
 * TV_NO_UNWIND leave one of those exports out, as a broken build would.
 *
 * The first line of the source is a directive, or else content:
 *   EXIT n     prints to standard error and exits with n, writing nothing
 *   TRAP       traps
 *   MISSING    calls an import that nobody provides
 *   LONGJMP    jumps out of a function called through a trampoline and
 *              reports how it landed
 *   EMPTY      writes an empty result
 *   GROW       allocates until the memory cannot grow, then traps
 *   OPEN path  reports what opening the path gives
 *   SHOUT      prints 100,000 numbered lines, then exits with 85
 * Anything else is converted: the result is the line "converted FROM ->
 * TO", the source, and the laid-out pages (pdf.bin beside the source) when
 * there are some. */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define IMPORT(name) __attribute__((import_module("env"), import_name(#name)))
#define EXPORT(name) __attribute__((export_name(#name)))

IMPORT(invoke_ii) int invoke_ii(int fn, int a);
IMPORT(invoke_vi) void invoke_vi(int fn, int a);
IMPORT(_emscripten_throw_longjmp) void emscripten_throw_longjmp(void);
IMPORT(emscripten_notify_memory_growth) void emscripten_notify_memory_growth(int memory);
IMPORT(__unresolved_symbol) int unresolved_symbol(int a);

int tv_stack_save(void);
void tv_stack_restore(int sp);

/* What Emscripten's setjmp lowering keeps: whether a call through a
 * trampoline was left by a long jump, and with which value. */
static int threw, threw_value;
EXPORT(setThrew) void set_threw(int t, int value) {
  if (threw == 0) {
    threw = t;
    threw_value = value;
  }
}

static int unwound;
#ifdef TV_DYNCALL
/* The trampolines' targets, called by the host with the table index. The
 * stack pointer of each call under way, put back by tv_unwind. */
static int saved_sp[64], depth;
EXPORT(tv_dyncall_vi) void tv_dyncall_vi(int fn, int a) {
  saved_sp[depth++] = tv_stack_save();
  ((void (*)(int))(uintptr_t)fn)(a);
  --depth;
}
#ifndef TV_NO_DYNCALL_II
EXPORT(tv_dyncall_ii) int tv_dyncall_ii(int fn, int a) {
  saved_sp[depth++] = tv_stack_save();
  int r = ((int (*)(int))(uintptr_t)fn)(a);
  --depth;
  return r;
}
#endif
#ifndef TV_NO_UNWIND
EXPORT(tv_unwind) void tv_unwind(int a, int b) {
  (void)a;
  (void)b;
  if (depth > 0) tv_stack_restore(saved_sp[--depth]);
  ++unwound;
}
#endif
#else
EXPORT(stackSave) int stack_save(void) { return tv_stack_save(); }
EXPORT(stackRestore) void stack_restore(int sp) {
  tv_stack_restore(sp);
  ++unwound;
}
#endif

/* Goes deep on the stack, then jumps back to the trampoline's caller. */
static int jump_from_deep(int x) {
  volatile char frame[4096];
  frame[0] = (char)x;
  if (frame[0] > 0) emscripten_throw_longjmp();
  return frame[0];
}
static void note(int x) { (void)x; }

static char* read_all(const char* path, size_t* len) {
  FILE* f = fopen(path, "rb");
  if (!f) return NULL;
  size_t cap = 4096, n = 0;
  char* buf = malloc(cap + 1);
  size_t got;
  while (buf && (got = fread(buf + n, 1, cap - n, f)) > 0) {
    n += got;
    if (n == cap) {
      cap *= 2;
      buf = realloc(buf, cap + 1);
    }
  }
  fclose(f);
  if (!buf) return NULL;
  buf[n] = 0;
  *len = n;
  return buf;
}

/* The text of <name>...</name> in the document, unescaped; NULL when absent. */
static char* element(const char* doc, const char* name) {
  char open[64], close[64];
  snprintf(open, sizeof open, "<%s>", name);
  snprintf(close, sizeof close, "</%s>", name);
  const char* a = strstr(doc, open);
  if (!a) return NULL;
  a += strlen(open);
  const char* b = strstr(a, close);
  if (!b) return NULL;
  char* out = malloc((size_t)(b - a) + 1);
  size_t n = 0;
  while (a < b) {
    static const struct { const char* ent; char c; } ents[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}};
    int done = 0;
    for (size_t i = 0; i < sizeof ents / sizeof ents[0] && !done; ++i) {
      size_t l = strlen(ents[i].ent);
      if ((size_t)(b - a) >= l && strncmp(a, ents[i].ent, l) == 0) {
        out[n++] = ents[i].c;
        a += l;
        done = 1;
      }
    }
    if (!done) out[n++] = *a++;
  }
  out[n] = 0;
  return out;
}

static int write_result(const char* to, const char* text, size_t len) {
  FILE* f = fopen(to, "wb");
  if (!f) {
    fprintf(stderr, "x2t: cannot write %s: %s\n", to, strerror(errno));
    return 81;
  }
  fwrite(text, 1, len, f);
  fclose(f);
  return 0;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "x2t: no parameter document\n");
    return 80;
  }
  size_t len = 0;
  char* doc = read_all(argv[1], &len);
  if (!doc) {
    fprintf(stderr, "x2t: cannot read %s: %s\n", argv[1], strerror(errno));
    return 80;
  }
  char* from = element(doc, "m_sFileFrom");
  char* to = element(doc, "m_sFileTo");
  if (!from || !to) {
    fprintf(stderr, "x2t: the parameter document names no source or result\n");
    return 80;
  }
  size_t srclen = 0;
  char* src = read_all(from, &srclen);
  if (!src) {
    fprintf(stderr, "x2t: cannot read %s: %s\n", from, strerror(errno));
    return 81;
  }
  /* The first line, as a directive. */
  char* line = strdup(src);
  line[strcspn(line, "\n")] = 0;
  printf("x2t stand-in: %s -> %s\n", from, to);

  if (strncmp(line, "EXIT ", 5) == 0) {
    int code = atoi(line + 5);
    fprintf(stderr, "x2t: exit %d as asked\n", code);
    return code;
  }
  if (strcmp(line, "TRAP") == 0) __builtin_trap();
  if (strcmp(line, "SHOUT") == 0) {
    for (int i = 0; i < 100000; ++i) printf("line %d\n", i);
    fflush(stdout);
    fprintf(stderr, "x2t: shouted\n");
    return 85;
  }
  if (strcmp(line, "MISSING") == 0) return unresolved_symbol(1);
  if (strcmp(line, "EMPTY") == 0) return write_result(to, "", 0);
  if (strcmp(line, "GROW") == 0) {
    size_t total = 0;
    /* Each block links the one before, so none of them is dead code. */
    static void* volatile held;
    for (;;) {
      char* p = malloc(1 << 20);
      if (!p) break;
      memset(p, 1, 1 << 20);
      *(void**)p = held;
      held = p;
      total += 1 << 20;
      emscripten_notify_memory_growth(0);
    }
    fprintf(stderr, "x2t: out of memory after %zu MiB\n", total >> 20);
    __builtin_trap();
  }
  if (strncmp(line, "OPEN ", 5) == 0) {
    FILE* f = fopen(line + 5, "rb");
    char out[512];
    int n = f ? snprintf(out, sizeof out, "open %s: opened\n", line + 5)
              : snprintf(out, sizeof out, "open %s: errno %d (%s)\n", line + 5, errno, strerror(errno));
    if (f) fclose(f);
    return write_result(to, out, (size_t)n);
  }
  if (strcmp(line, "LONGJMP") == 0) {
    int before = tv_stack_save();
    threw = 0;
    int result = invoke_ii((int)(uintptr_t)&jump_from_deep, 5);
    int landed = threw, value = threw_value;
    threw = 0;
    invoke_vi((int)(uintptr_t)&note, 1); /* a trampoline call that returns */
    char out[256];
    int n = snprintf(out, sizeof out, "longjmp: threw=%d value=%d result=%d unwound=%d stack=%s after=%d\n", landed,
                     value, result, unwound, tv_stack_save() == before ? "restored" : "moved", threw);
    return write_result(to, out, (size_t)n);
  }

  /* A conversion: the header, the source's body, the laid-out pages. */
  size_t cap = strlen(from) + strlen(to) + srclen + 64;
  char pages_path[1024];
  const char* slash = strrchr(from, '/');
  snprintf(pages_path, sizeof pages_path, "%.*s/pdf.bin", slash ? (int)(slash - from) : 1, slash ? from : ".");
  size_t pageslen = 0;
  char* pages = read_all(pages_path, &pageslen);
  if (pages) cap += pageslen;
  char* out = malloc(cap);
  int n = snprintf(out, cap, "converted %s -> %s\n", from, to);
  size_t used = (size_t)n;
  memcpy(out + used, src, srclen);
  used += srclen;
  if (pages) {
    memcpy(out + used, pages, pageslen);
    used += pageslen;
  }
  return write_result(to, out, used);
}
