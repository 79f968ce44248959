// The check every fuzz target makes beside the sanitizers: on a failure the
// input being run goes to the file crash-input and the process aborts.
#pragma once

#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace fuzzcheck {

// The input being run; a target points it at each input before using it.
inline std::string_view input;

[[noreturn]] inline void FailAt(int line) {
  std::fprintf(stderr, "%s: check at line %d failed; input in crash-input\n", program_invocation_short_name, line);
  if (FILE* f = std::fopen("crash-input", "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
  std::abort();
}

}  // namespace fuzzcheck

#define Check(x) ((x) ? static_cast<void>(0) : ::fuzzcheck::FailAt(__LINE__))
