// What every fuzz target shares beside the sanitizers: on a failed check,
// or on a sanitizer's report, the input being run goes to the file
// crash-input (or the one FUZZ_CRASH_FILE names) and the process ends;
// and "TARGET --replay FILE..." runs kept inputs once each
// (scripts/fuzz-all.sh replays fuzz/corpus/<target>/).
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

// The entry of a target that libFuzzer can drive, which its own driver
// calls through TestOne.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzzcheck {

// The input being run; a target points it at each input before using it.
inline std::string_view input;

// Where a failing input goes: FUZZ_CRASH_FILE, else crash-input. Read once
// at start, so the abort handler only uses it.
inline const char* const kCrashFile = [] {
  const char* named = std::getenv("FUZZ_CRASH_FILE");
  return named != nullptr && *named != 0 ? named : "crash-input";
}();

inline void SaveInput() {
  if (FILE* f = std::fopen(kCrashFile, "wb")) {
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
  }
}

[[noreturn]] inline void FailAt(int line) {
  std::fprintf(stderr, "%s: check at line %d failed; input in %s\n", program_invocation_short_name, line, kCrashFile);
  SaveInput();
  std::abort();
}

#if defined(__SANITIZE_ADDRESS__)
// A sanitizer's report ends the process through its own path: the input is
// saved there too.
inline void SaveInputOnReport() {
  std::fprintf(stderr, "%s: sanitizer report; input in %s\n", program_invocation_short_name, kCrashFile);
  SaveInput();
}
inline const bool kSavesOnReport = (__sanitizer_set_death_callback(SaveInputOnReport), true);
#endif

// UndefinedBehaviorSanitizer's runtime is a library of its own beside
// AddressSanitizer's and never calls the callback above. Its reports abort
// instead (abort_on_error, below), as does a failed check or any other
// abort of the code under test, and the abort saves the input. Only calls
// that are safe in a signal handler are made.
inline void SaveInputOnAbort(int sig) {
  int fd = ::open(kCrashFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  const char* name = program_invocation_short_name;
  static constexpr char kNote[] = ": aborted; input in ";
  (void)!::write(2, name, std::strlen(name));
  (void)!::write(2, kNote, sizeof kNote - 1);
  (void)!::write(2, kCrashFile, std::strlen(kCrashFile));
  (void)!::write(2, "\n", 1);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}
inline const bool kSavesOnAbort = (std::signal(SIGABRT, SaveInputOnAbort), true);

// Whether main was started as "TARGET --replay FILE...".
inline bool Replaying(int argc, char** argv) { return argc > 1 && std::string_view(argv[1]) == "--replay"; }

// Runs the bytes of each file named after --replay once through one; a
// failure ends the process as it does while fuzzing. Returns main's exit
// status: 2 when a file cannot be read.
template <class F>
int Replay(int argc, char** argv, F&& one) {
  int ran = 0;
  for (int i = 2; i < argc; i++) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "%s: cannot read %s\n", program_invocation_short_name, argv[i]);
      return 2;
    }
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    one(bytes);
    ran++;
  }
  std::printf("%s: %d kept inputs replayed, clean\n", program_invocation_short_name, ran);
  return 0;
}

// Runs in through the target's LLVMFuzzerTestOneInput.
inline void TestOne(const std::string& in) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
}

}  // namespace fuzzcheck

// UndefinedBehaviorSanitizer's defaults for the targets (UBSAN_OPTIONS
// still overrides them): a report stops the run through abort, which saves
// the input. Each target has one translation unit that includes this
// header, and the runtime finds the function by its name.
extern "C" __attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "print_stacktrace=1:halt_on_error=1:abort_on_error=1";
}

#define Check(x) ((x) ? static_cast<void>(0) : ::fuzzcheck::FailAt(__LINE__))
