/* The guest runs without a system: every call the C library would make of
 * WASI preview 1 is answered here, so the module's only import is the
 * host's tavmo.host_call. Output and files do not exist (EBADF), the
 * environment and arguments are empty, there is no clock or randomness
 * (ENOSYS), and exiting is a trap. */
#include <stdint.h>

#define TV_EBADF 8
#define TV_ENOSYS 52

int32_t __imported_wasi_snapshot_preview1_fd_write(int32_t fd, int32_t iovs, int32_t n, int32_t written) {
  (void)fd, (void)iovs, (void)n, (void)written;
  return TV_EBADF;
}

int32_t __imported_wasi_snapshot_preview1_fd_close(int32_t fd) {
  (void)fd;
  return TV_EBADF;
}

int32_t __imported_wasi_snapshot_preview1_fd_seek(int32_t fd, int64_t offset, int32_t whence, int32_t newoffset) {
  (void)fd, (void)offset, (void)whence, (void)newoffset;
  return TV_EBADF;
}

int32_t __imported_wasi_snapshot_preview1_fd_fdstat_get(int32_t fd, int32_t stat) {
  (void)fd, (void)stat;
  return TV_EBADF;
}

int32_t __imported_wasi_snapshot_preview1_clock_time_get(int32_t id, int64_t precision, int32_t time) {
  (void)id, (void)precision, (void)time;
  return TV_ENOSYS;
}

_Noreturn void __imported_wasi_snapshot_preview1_proc_exit(int32_t code) {
  (void)code;
  __builtin_trap();
}
