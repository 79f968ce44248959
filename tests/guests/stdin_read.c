/* Reads its standard input to the end and prints how many bytes came. */
#include <stdio.h>
#include <unistd.h>

int main(void) {
  char buf[4096];
  long total = 0;
  for (;;) {
    ssize_t n = read(0, buf, sizeof buf);
    if (n <= 0) break;
    total += n;
  }
  printf("%ld\n", total);
  return 0;
}
