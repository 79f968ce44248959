// The arguments of wasm_call (wasm_call.cpp) and its app calls
// (wasm_call_app.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/wasm/wasi/wasi.h"

namespace wasmcall {

using namespace tavmo;

struct Args {
  std::string module, manifest, input, inputFile, outputFile, cache, backend = "translate", opt = "-O1";
  std::string stdio = "pass", logLevel = "debug";
  bool haveInput = false;
  std::vector<std::string> exports, args, env;
  std::vector<wasi::Preopen> preopens;
  int64_t timeoutMs = -1;
  size_t units = 0;
  // App calls.
  std::string data, storage, role = "user", call = "action", locale = "en";
  std::vector<std::string> inputs, grants, settings;
  int64_t maxInputMB = 0, maxOutputMB = 0;
  // The catalogue, an existing storage and account in it.
  std::string store, storageName = "files", as;
  // Calls at once and in a row, the gate, the warm pool.
  int64_t parallel = 1, repeat = 1, gate = 0, waitMs = 50, thenSleepMs = -1, thenParallel = 1, routePool = 0;
  bool hot = false;
  // View calls of a batch keep their gate places until every call of the
  // batch had the gate's answer.
  bool keepPlaces = false;
};

[[noreturn]] void usage(const std::string& why);
Args parse(int argc, char** argv);
// Prints {"ok":false,"error":...,"message":...} and exits 2.
[[noreturn]] void refuse(std::string_view error, std::string_view message);
bool validUtf8(std::string_view s);

// Whether the manifest text is an app's (not the kernel's own form).
bool AppManifest(const std::string& text);
// Runs the calls as the app runtime does; the exit status.
int RunApp(const Args& a);

}  // namespace wasmcall
