// Drives the pieces of the app runtime that exist before the registry, as
// the runtime will: the app clock handed to a guest instance, and one
// app's plug-in log mirrored to a server log.
//
//   appruntime_check clock GUEST.wasm
//       reads TAVMO_APP_CLOCK as the runtime does at start (a value that is
//       not an RFC 3339 time is refused: exit 1 with the reason), starts
//       the guest with the app clock's instance clocks bound to its
//       clock_time_get import, and prints what its exports "wall" and
//       "mono" read: "wall=<RFC 3339> mono=<nanoseconds>".
//   appruntime_check log --app NAME --server-log FILE  < lines
//       adds each line of standard input, a JSON object {"level", "msg"},
//       to one app's log mirrored to FILE (the server's text log), then
//       prints the log's lines as its API serves them, one JSON object a
//       line.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/log.h"
#include "kit/appclock/appclock.h"
#include "kit/pluginlog/pluginlog.h"
#include "lib/wasm/wasm.h"

namespace {

using namespace tavmo;

int usage() {
  std::fputs(
      "usage: appruntime_check clock GUEST.wasm\n"
      "       appruntime_check log --app NAME --server-log FILE < lines\n",
      stderr);
  return 2;
}

// clock_time_get(id, precision, result pointer) -> errno over the
// instance's clocks: 0 realtime, 1 monotonic; any other id is EINVAL (28).
wasm::HostFunction clockTimeGet(const appclock::InstanceConfig& c) {
  return [c](wasm::Instance& inst, std::span<const uint64_t> args) -> base::Result<uint64_t> {
    if (args.size() != 3) return uint64_t{28};
    uint64_t ns = 0;
    if (args[0] == 0) {
      appclock::WallTime w = c.Wall();
      ns = static_cast<uint64_t>(w.Seconds) * 1'000'000'000 + static_cast<uint64_t>(w.Nanos);
    } else if (args[0] == 1) {
      ns = static_cast<uint64_t>(c.MonotonicNanos());
    } else {
      return uint64_t{28};
    }
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(ns >> (8 * i));
    TRY(wasm::WriteMemory(inst, static_cast<uint32_t>(args[2]), bytes));
    return uint64_t{0};
  };
}

int runClock(const std::string& path) {
  auto clock = appclock::AppClock::FromEnv();
  if (!clock) {
    std::cout << clock.error().message() << "\n";
    return 1;
  }
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  auto module = wasm::Interpret(ss.str());
  if (!module) {
    std::cout << "guest: " << module.error().message() << "\n";
    return 1;
  }
  appclock::InstanceConfig config = clock->Config();
  wasm::InstanceOptions opt;
  opt.Imports = [&](std::string_view mod, std::string_view name) -> wasm::HostFunction {
    if (mod == "wasi_snapshot_preview1" && name == "clock_time_get") return clockTimeGet(config);
    return nullptr;
  };
  auto inst = (*module)->Instantiate(opt);
  if (!inst) {
    std::cout << "guest: " << inst.error().message() << "\n";
    return 1;
  }
  base::Context ctx = base::Background();
  auto wall = (*inst)->Call(ctx, "wall", {});
  auto mono = (*inst)->Call(ctx, "mono", {});
  if (!wall || !mono || !*wall || !*mono) {
    std::cout << "guest: the clock exports failed\n";
    return 1;
  }
  std::cout << "wall=" << base::FormatRFC3339Nano(base::FromUnixNanos(static_cast<int64_t>(**wall)))
            << " mono=" << **mono << "\n";
  return 0;
}

int runLog(const std::string& app, const std::string& serverLog) {
  std::ofstream out(serverLog, std::ios::app);
  if (!out) {
    std::cout << "cannot open " << serverLog << "\n";
    return 1;
  }
  base::Logger logger(base::NewTextHandler(
      [&out](std::string_view line) {
        out << line;
        out.flush();
      },
      base::Level::kInfo));
  pluginlog::Log log;
  log.Mirror(logger, {{"app", app}});
  std::string line;
  while (std::getline(std::cin, line)) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || !j.value("level", nlohmann::json()).is_string() || !j.value("msg", nlohmann::json()).is_string()) {
      std::cout << "not a {\"level\", \"msg\"} line: " << line << "\n";
      return 1;
    }
    log.Add(j["level"].get<std::string>(), j["msg"].get<std::string>());
  }
  for (const pluginlog::Line& l : log.After(0).Lines) std::cout << pluginlog::ToJSON(l).dump() << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "clock") return runClock(args[1]);
  if (args.size() == 5 && args[0] == "log" && args[1] == "--app" && args[3] == "--server-log") {
    return runLog(args[2], args[4]);
  }
  return usage();
}
