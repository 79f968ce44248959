// bench-deps: tavmo_lib_proc
//
// The office engine child's compile time with the compilation cache
// filled: a stand-in package (tests/officeengine/make_standin_package.sh)
// whose converter is a synthetic module of --mb MiB of code (default 10),
// prepared once by a preparation child of the real `tavmo office-engine`
// (the time printed), then three serving children, each answering its
// Hello after loading the compiled libraries from the cache. Goal: a
// serving child's compile_ms at most 1 s.
//
//   bench_officeengine_compile_bench [--mb N] [--tavmo PATH]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/testdir.h"
#include "lib/proc/proc.h"
#include "result_line.h"
#include "wasm_bench.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

void leb(std::string& out, uint64_t v) {
  do {
    uint8_t b = v & 0x7f;
    v >>= 7;
    if (v) b |= 0x80;
    out += static_cast<char>(b);
  } while (v);
}

// Signed LEB128, as i32.const takes its operand.
void sleb(std::string& out, int64_t v) {
  while (true) {
    uint8_t b = v & 0x7f;
    v >>= 7;
    bool done = (v == 0 && !(b & 0x40)) || (v == -1 && (b & 0x40));
    out += static_cast<char>(done ? b : b | 0x80);
    if (done) return;
  }
}

void section(std::string& out, uint8_t id, const std::string& body) {
  out += static_cast<char>(id);
  leb(out, body.size());
  out += body;
}

// A valid module of about mb MiB of code: functions (i32) -> i32 that add
// constants to their argument, the first one exported.
std::string syntheticModule(int mb) {
  const int reps = 250;  // about 2 KB a body
  size_t funcs = static_cast<size_t>(mb) * (1 << 20) / 2048;
  std::string m("\0asm\x01\0\0\0", 8);
  section(m, 1, std::string("\x01\x60\x01\x7f\x01\x7f", 6));
  std::string fn;
  leb(fn, funcs);
  for (size_t i = 0; i < funcs; ++i) fn += '\0';
  section(m, 3, fn);
  section(m, 7, std::string("\x01\x02" "f0" "\x00\x00", 6));
  std::string code;
  leb(code, funcs);
  for (size_t i = 0; i < funcs; ++i) {
    std::string body("\0", 1);
    for (int r = 0; r < reps; ++r) {
      body.append("\x20\x00\x41", 3);  // local.get 0, i32.const
      sleb(body, static_cast<int64_t>((i * 131 + static_cast<size_t>(r)) % 100000));
      body.append("\x6a\x21\x00", 3);  // i32.add, local.set 0
    }
    body.append("\x20\x00\x0b", 3);  // local.get 0, end
    leb(code, body.size());
    code += body;
  }
  section(m, 10, code);
  return m;
}

std::string jsonText(const std::string& s, const std::string& key) {
  size_t at = s.find("\"" + key + "\":");
  if (at == std::string::npos) return "";
  size_t start = at + key.size() + 3;
  return s.substr(start, s.find_first_of(",}", start) - start);
}

struct ChildRun {
  std::string hello;
  double seconds = 0;
};

ChildRun child(const std::string& tavmo, const std::string& cfg) {
  proc::Command cmd;
  cmd.Argv = {tavmo, "office-engine"};
  cmd.Env = {"PATH=/usr/bin:/bin", "TAVMO_OFFICE_ENGINE_CONFIG=" + cfg};
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  cmd.StdinFd = null;
  auto t = std::chrono::steady_clock::now();
  proc::Outcome o = proc::Run(base::Background(), cmd);
  ::close(null);
  ChildRun r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  r.hello = o.Stdout.substr(0, o.Stdout.find('\n'));
  if (o.ExitCode != 0) std::fprintf(stderr, "child: exit %d: %s%s\n", o.ExitCode, o.Stdout.c_str(), o.Stderr.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  int mb = 10;
  fs::path build = bench::WasmBuildDir();
  std::string tavmo = (build / "src" / "cmd" / "tavmo" / "tavmo").string();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string f = argv[i];
    if (f == "--mb") mb = std::stoi(argv[i + 1]);
    if (f == "--tavmo") tavmo = argv[i + 1];
  }
  std::printf("load average %s\n", bench::WasmLoadAverage().c_str());
  fs::path dir = base::MakeTestDir("bench-office-compile");
  std::string module = syntheticModule(mb);
  std::ofstream(dir / "synthetic.wasm", std::ios::binary) << module;

  proc::Command make;
  fs::path script = build.parent_path() / "tests" / "officeengine" / "make_standin_package.sh";
  make.Argv = {script.string(), (dir / "pkg").string(), build.string()};
  make.Env = {"PATH=/usr/bin:/bin", "X2T_MODULE=" + (dir / "synthetic.wasm").string()};
  proc::Outcome m = proc::Run(base::Background(), make);
  if (m.ExitCode != 0) {
    std::fprintf(stderr, "make_standin_package.sh: %s\n", m.Stderr.c_str());
    return 1;
  }
  std::string cfg = bench::WasmFileBytes(dir / "pkg" / "cfg.json");
  cfg.erase(cfg.find_last_not_of("\n") + 1);
  std::string prepare = cfg.substr(0, cfg.size() - 1) + ",\"prepare\":true}";

  ChildRun prep = child(tavmo, prepare);
  std::printf("synthetic converter of %.1f MiB: preparation child %s in %.1f s\n", module.size() / 1048576.0,
              prep.hello.c_str(), prep.seconds);
  std::vector<double> ms;
  for (int i = 0; i < 3; ++i) {
    ChildRun s = child(tavmo, cfg);
    std::string v = jsonText(s.hello, "compile_ms");
    if (v.empty()) {
      std::fprintf(stderr, "no compile_ms in %s\n", s.hello.c_str());
      return 1;
    }
    ms.push_back(std::stod(v));
    std::printf("serving child %d: %s (the whole child %.2f s)\n", i, s.hello.c_str(), s.seconds);
  }
  std::sort(ms.begin(), ms.end());
  std::printf("serving child compile_ms median %.0f ms beside the preparation's %.1f s\n", ms[1], prep.seconds);
  bench::ResultLine("office engine compile_ms from the cache (s)", ms[1] / 1000.0, "<= 1 s", 1.0, true);
  return 0;
}
