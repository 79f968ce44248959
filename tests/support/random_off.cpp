// A library the tests preload into the executable to make its random
// source fail on demand: while the file named by TAVMO_TEST_RANDOM_OFF
// exists, OpenSSL's RAND_bytes and RAND_priv_bytes report failure; else
// they are OpenSSL's own. Nothing else changes.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>

namespace {

using randFn = int (*)(unsigned char*, int);

bool randomOff() {
  const char* flag = std::getenv("TAVMO_TEST_RANDOM_OFF");
  return flag != nullptr && ::access(flag, F_OK) == 0;
}

int forward(const char* name, unsigned char* buf, int num) {
  auto real = reinterpret_cast<randFn>(::dlsym(RTLD_NEXT, name));
  return real == nullptr ? 0 : real(buf, num);
}

}  // namespace

extern "C" int RAND_bytes(unsigned char* buf, int num) {
  if (randomOff()) return 0;
  return forward("RAND_bytes", buf, num);
}

extern "C" int RAND_priv_bytes(unsigned char* buf, int num) {
  if (randomOff()) return 0;
  return forward("RAND_priv_bytes", buf, num);
}
