/* Walks the system interface and prints one row per step, "name|result",
 * where a result is a value or "errno=<n>" (preview 1's numbers). Run by
 * the host under test and by a reference host on the same folder, which
 * is preopened as /w and holds a symbolic link "l" to /etc and nothing
 * else; the rows must be the same. With PROBE_LINKS set it also goes out
 * through the link, reading and creating files, which a host must refuse
 * (Node.js's does not: run it only where refusing is what is tested). */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void row(const char* name, const char* value) { printf("%s|%s\n", name, value); }

static void rowInt(const char* name, long long v) {
  char text[32];
  snprintf(text, sizeof text, "%lld", v);
  row(name, text);
}

/* A call's result: the number it answered, or errno=<n> when it failed. */
static void rowCall(const char* name, long long r) {
  if (r < 0) {
    char text[32];
    snprintf(text, sizeof text, "errno=%d", errno);
    row(name, text);
  } else {
    rowInt(name, r);
  }
}

static int byName(const void* a, const void* b) { return strcmp(*(char* const*)a, *(char* const*)b); }

/* The folder's names but . and .., sorted, joined by commas. */
static void rowListing(const char* name, const char* path) {
  DIR* d = opendir(path);
  if (d == NULL) {
    rowCall(name, -1);
    return;
  }
  char* names[64];
  int n = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL && n < 64) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names[n++] = strdup(e->d_name);
  }
  closedir(d);
  qsort(names, (size_t)n, sizeof names[0], byName);
  char text[1024] = "";
  for (int i = 0; i < n; i++) {
    if (i) strcat(text, ",");
    strncat(text, names[i], sizeof text - strlen(text) - 2);
    free(names[i]);
  }
  row(name, text);
}

static void rowRead(const char* name, const char* path) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    rowCall(name, -1);
    return;
  }
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n < 0) {
    rowCall(name, -1);
    return;
  }
  buf[n] = 0;
  row(name, buf);
}

int main(int argc, char** argv) {
  rowInt("argc", argc);
  for (int i = 0; i < argc; i++) {
    char key[16];
    snprintf(key, sizeof key, "argv[%d]", i);
    row(key, argv[i]);
  }
  const char* probe = getenv("PROBE");
  row("env PROBE", probe ? probe : "(unset)");
  row("env ABSENT", getenv("ABSENT") ? "set" : "(unset)");

  struct timespec wall, m1, m2, res;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &m1);
  clock_gettime(CLOCK_MONOTONIC, &m2);
  row("wall clock after 2020", wall.tv_sec > 1577836800 ? "yes" : "no");
  row("monotonic clock goes on", (m2.tv_sec > m1.tv_sec || (m2.tv_sec == m1.tv_sec && m2.tv_nsec >= m1.tv_nsec)) ? "yes" : "no");
  row("clock resolution known", clock_getres(CLOCK_MONOTONIC, &res) == 0 && (res.tv_sec || res.tv_nsec) ? "yes" : "no");
  unsigned char rnd[32] = {0};
  int nonzero = 0;
  if (getentropy(rnd, sizeof rnd) == 0)
    for (size_t i = 0; i < sizeof rnd; i++) nonzero |= rnd[i];
  row("random bytes", nonzero ? "yes" : "no");

  /* Files under the preopen. */
  int fd = open("/w/a.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
  rowCall("create /w/a.txt", fd < 0 ? -1 : 0);
  rowCall("write hello", fd < 0 ? -1 : write(fd, "hello", 5));
  if (fd >= 0) close(fd);
  rowRead("read /w/a.txt", "/w/a.txt");
  fd = open("/w/a.txt", O_RDWR);
  rowCall("seek to 2", lseek(fd, 2, SEEK_SET));
  char three[4] = {0};
  rowCall("read 3 there", read(fd, three, 3));
  row("bytes read", three);
  rowCall("seek to end", lseek(fd, 0, SEEK_END));
  rowCall("append world", write(fd, " world", 6));
  rowCall("truncate to 8", ftruncate(fd, 8));
  struct stat st;
  rowCall("fstat", fstat(fd, &st));
  rowInt("fstat size", (long long)st.st_size);
  row("fstat regular", S_ISREG(st.st_mode) ? "yes" : "no");
  close(fd);
  rowRead("read back", "/w/a.txt");
  rowCall("open with O_EXCL", open("/w/a.txt", O_WRONLY | O_CREAT | O_EXCL, 0644));

  rowCall("mkdir /w/d", mkdir("/w/d", 0755));
  rowCall("mkdir /w/d again", mkdir("/w/d", 0755));
  rowCall("stat /w/d", stat("/w/d", &st));
  row("stat /w/d is a folder", S_ISDIR(st.st_mode) ? "yes" : "no");
  rowCall("mkdir /w/d/e/f", mkdir("/w/d/e/f", 0755));
  rowListing("list /w", "/w");
  rowCall("rename a.txt to d/b.txt", rename("/w/a.txt", "/w/d/b.txt"));
  rowCall("stat old name", stat("/w/a.txt", &st));
  rowCall("stat new name", stat("/w/d/b.txt", &st));
  rowInt("new name size", (long long)st.st_size);
  rowListing("list /w/d", "/w/d");
  rowCall("rmdir non-empty /w/d", rmdir("/w/d"));
  rowCall("unlink /w/d/b.txt", unlink("/w/d/b.txt"));
  rowCall("unlink it again", unlink("/w/d/b.txt"));
  rowCall("rmdir /w/d", rmdir("/w/d"));
  rowCall("open a missing file", open("/w/nope", O_RDONLY));
  rowCall("lstat the link", lstat("/w/l", &st));
  row("the link is a link", S_ISLNK(st.st_mode) ? "yes" : "no");
  char target[64] = {0};
  rowCall("readlink /w/l", readlink("/w/l", target, sizeof target - 1));
  row("link target", target);

  /* Ways out of the preopen. */
  rowCall("open /w/../../etc/passwd", open("/w/../../etc/passwd", O_RDONLY));
  if (getenv("PROBE_LINKS")) {
    rowCall("open /w/l/passwd", open("/w/l/passwd", O_RDONLY));
    rowCall("stat /w/l/passwd", stat("/w/l/passwd", &st));
    rowCall("create /w/l/tavmo-probe", open("/w/l/tavmo-probe", O_WRONLY | O_CREAT, 0644));
    rowCall("mkdir /w/l/tavmo-probe-dir", mkdir("/w/l/tavmo-probe-dir", 0755));
  }
  rowCall("open /etc/passwd", open("/etc/passwd", O_RDONLY));
  rowCall("mkdir /w/../escape", mkdir("/w/../escape", 0755));
  rowListing("list /w at the end", "/w");
  return 0;
}
