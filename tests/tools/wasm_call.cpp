// wasm_call: loads one WebAssembly plug-in and calls its exports, one JSON
// line out per call. A driver for tests until the app registry loads apps
// in the server.
//
//   wasm_call --module M.wasm [--manifest F] --export E [--export E2 ...]
//             [--input TEXT | --input-file F] [--output-file F]
//             [--timeout-ms N] [--cache DIR] [--backend translate|interpret]
//             [--units N] [--opt FLAG] [--arg A]... [--env NAME=VALUE]...
//             [--preopen GUEST=HOST[:ro|:rw]]... [--stdio pass|log]
//             [--log-level trace|debug|info|warn|error|off]
//   app calls also: [--data DIR] [--storage DIR [--inputs PATH]... [--role R]]
//             [--call action|view|thumbnail|route|system] [--grant P]...
//             [--setting KEY=VALUE]... [--locale TAG] [--max-input-mb N]
//             [--max-output-mb N] [--store FILE] [--storage-name NAME]
//             [--as EMAIL] [--gate N [--keep-places]] [--parallel K] [--repeat N]
//             [--hot [--wait-ms W] [--route-pool N]] [--then-sleep-ms MS
//             [--then-parallel K]]
//
// With a kernel manifest (with "wasm", "memory", "config", ...; --module
// then adds the main module when the manifest names none), or with no
// manifest, the plug-in is loaded through the host kernel alone and several
// --export calls run on one instance, in order. It has the standard system
// interface: --arg and --env are its arguments and environment, --preopen
// mounts host folders, and with --stdio pass (the default) its standard
// streams are this process's own (the JSON line of a call follows what the
// guest wrote); --stdio log leaves them to the kernel (the instance's log
// when TAVMO_APP_WASI_OUTPUT is set). Log lines pass at --log-level
// (debug). Each call prints {"ok":true,"exit":0,"output":"..."}
// ("output_base64" for bytes that are not UTF-8, "output_bytes" with
// --output-file), or {"ok":false,"exit":N,"message":"..."} with "error"
// ("timeout", "trap") when the call itself failed.
//
// With an app manifest (its "name", "limits", "permissions"), or with
// --data or --storage, the module is an app run by the app runtime as the
// server runs it (wasm_call_app.cpp): compiled into DIR/app-plugins/cache
// (--cache overrides it), each --export a fresh instance with a call scope
// whose spool folder lies in DIR/app-plugins/spool (a temporary data folder
// without --data), the manifest's limits and the app clock
// (TAVMO_APP_CLOCK). --storage serves a folder as the storage "files",
// read through the caller's file system for an account of --role (user)
// kept in DIR/instance.sqlite (--store names another catalogue, a
// server's; --storage-name another storage, one of that catalogue when
// --storage is left out; --as an account there); --inputs hands paths in
// it to the calls, which reach the catalogue's state and lock tables. The
// app holds the manifest's permissions and the --grant ones; --call picks
// the kind of call (action, the default, may create outputs and take
// locks; view calls pass the app's gate of --gate places, 8 by default;
// with --keep-places a view call that got a place keeps it, once done,
// until every call of its batch had the gate's answer, a place or busy,
// for 60 s at most: a full gate stays full while the last callers wait).
// --hot calls through the warm pool (--route-pool instances, waiting
// --wait-ms for one, the time limit 1 s unless --timeout-ms). Each export
// runs --repeat times, --parallel calls at once; --then-sleep-ms pauses
// after them and runs --then-parallel more at once. The export describe is
// the describe check against the manifest. Each call prints
// {"ok":true,"output":"...","outputs":[{"ref","name","size"}...]} ("manifest"
// for describe) or {"ok":false,"export":E,"code":C,"message":"..."}, in the
// order the calls end.
//
// Notices of the engine and log lines go to standard error. Exit status: 0
// when every call answered ok, 1 when one did not, 2 when the plug-in could
// not be loaded or the arguments are wrong.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "lib/crypto/hash.h"
#include "lib/json/json.h"
#include "lib/wasm/translate.h"
#include "lib/wasm/wasi/wasi.h"
#include "lib/wasmkernel/kernel.h"
#include "wasm_call.h"

namespace wasmcall {

using namespace tavmo;
namespace wk = tavmo::wasmkernel;

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "wasm_call: %s\n", why.c_str());
  std::fprintf(stderr,
               "usage: wasm_call --module M.wasm [--manifest F] --export E... [--input TEXT | --input-file F]\n"
               "                 [--output-file F] [--timeout-ms N] [--cache DIR] [--backend translate|interpret]\n"
               "                 [--units N] [--opt FLAG] [--arg A]... [--env NAME=VALUE]...\n"
               "                 [--preopen GUEST=HOST[:ro|:rw]]... [--stdio pass|log] [--log-level L]\n"
               "                 [--data DIR] [--storage DIR [--inputs PATH]... [--role R]]\n"
               "                 [--call action|view|thumbnail|route|system] [--grant P]... [--setting K=V]...\n"
               "                 [--locale TAG] [--max-input-mb N] [--max-output-mb N]\n"
               "                 [--store FILE] [--storage-name NAME] [--as EMAIL] [--gate N [--keep-places]]\n"
               "                 [--parallel K] [--repeat N] [--hot [--wait-ms W] [--route-pool N]]\n"
               "                 [--then-sleep-ms MS] [--then-parallel K]\n");
  std::exit(2);
}

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string_view f = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(std::string(f) + " needs a value");
      return argv[++i];
    };
    if (f == "--module") {
      a.module = value();
    } else if (f == "--manifest") {
      a.manifest = value();
    } else if (f == "--export") {
      a.exports.push_back(value());
    } else if (f == "--input") {
      a.input = value();
      a.haveInput = true;
    } else if (f == "--input-file") {
      a.inputFile = value();
    } else if (f == "--output-file") {
      a.outputFile = value();
    } else if (f == "--timeout-ms") {
      a.timeoutMs = std::strtoll(value().c_str(), nullptr, 10);
    } else if (f == "--cache") {
      a.cache = value();
    } else if (f == "--backend") {
      a.backend = value();
      if (a.backend != "translate" && a.backend != "interpret") usage("--backend is translate or interpret");
    } else if (f == "--units") {
      a.units = std::strtoull(value().c_str(), nullptr, 10);
    } else if (f == "--opt") {
      a.opt = value();
    } else if (f == "--arg") {
      a.args.push_back(value());
    } else if (f == "--env") {
      a.env.push_back(value());
    } else if (f == "--preopen") {
      std::string v = value();
      size_t eq = v.find('=');
      if (eq == std::string::npos || eq == 0) usage("--preopen is GUEST=HOST[:ro|:rw]");
      wasi::Preopen p;
      p.GuestPath = v.substr(0, eq);
      p.HostDir = v.substr(eq + 1);
      if (p.HostDir.ends_with(":ro") || p.HostDir.ends_with(":rw")) {
        p.ReadOnly = p.HostDir.ends_with(":ro");
        p.HostDir.resize(p.HostDir.size() - 3);
      }
      a.preopens.push_back(std::move(p));
    } else if (f == "--stdio") {
      a.stdio = value();
      if (a.stdio != "pass" && a.stdio != "log") usage("--stdio is pass or log");
    } else if (f == "--log-level") {
      a.logLevel = value();
    } else if (f == "--data") {
      a.data = value();
    } else if (f == "--storage") {
      a.storage = value();
    } else if (f == "--inputs") {
      a.inputs.push_back(value());
    } else if (f == "--role") {
      a.role = value();
    } else if (f == "--call") {
      a.call = value();
      if (a.call != "action" && a.call != "view" && a.call != "thumbnail" && a.call != "route" && a.call != "system")
        usage("--call is action, view, thumbnail, route or system");
    } else if (f == "--grant") {
      a.grants.push_back(value());
    } else if (f == "--setting") {
      a.settings.push_back(value());
    } else if (f == "--locale") {
      a.locale = value();
    } else if (f == "--max-input-mb") {
      a.maxInputMB = std::strtoll(value().c_str(), nullptr, 10);
    } else if (f == "--max-output-mb") {
      a.maxOutputMB = std::strtoll(value().c_str(), nullptr, 10);
    } else if (f == "--store") {
      a.store = value();
    } else if (f == "--storage-name") {
      a.storageName = value();
    } else if (f == "--as") {
      a.as = value();
    } else if (f == "--parallel") {
      a.parallel = std::max<int64_t>(1, std::strtoll(value().c_str(), nullptr, 10));
    } else if (f == "--repeat") {
      a.repeat = std::max<int64_t>(1, std::strtoll(value().c_str(), nullptr, 10));
    } else if (f == "--gate") {
      a.gate = std::strtoll(value().c_str(), nullptr, 10);
    } else if (f == "--keep-places") {
      a.keepPlaces = true;
    } else if (f == "--hot") {
      a.hot = true;
    } else if (f == "--wait-ms") {
      a.waitMs = std::strtoll(value().c_str(), nullptr, 10);
    } else if (f == "--route-pool") {
      a.routePool = std::strtoll(value().c_str(), nullptr, 10);
    } else if (f == "--then-sleep-ms") {
      a.thenSleepMs = std::strtoll(value().c_str(), nullptr, 10);
    } else if (f == "--then-parallel") {
      a.thenParallel = std::max<int64_t>(1, std::strtoll(value().c_str(), nullptr, 10));
    } else if (f == "--help" || f == "-h") {
      usage("calls exports of a WebAssembly plug-in");
    } else {
      usage("unknown argument " + std::string(f));
    }
  }
  if (a.exports.empty()) usage("give at least one --export");
  if (a.haveInput && !a.inputFile.empty()) usage("give --input or --input-file, not both");
  return a;
}


bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    base::DecodedRune d = base::DecodeRune(s, i);
    if (base::InvalidRune(d)) return false;
    i += d.width;
  }
  return true;
}

[[noreturn]] void refuse(std::string_view error, std::string_view message) {
  json::OrderedJson j;
  j["ok"] = false;
  j["error"] = error;
  j["message"] = message;
  std::printf("%s\n", json::Dump(j).c_str());
  std::exit(2);
}

bool AppManifest(const std::string& text) {
  auto j = json::Parse(text);
  if (!j || !j->is_object()) return false;
  for (const char* k : {"wasm", "memory", "config", "allowed_hosts", "allowed_paths", "timeout_ms"}) {
    if (j->contains(k)) return false;
  }
  return true;
}

namespace {

// The kernel manifest, and the call time limit of the calls.
struct Loaded {
  wk::Manifest manifest;
  base::Duration callLimit{0};
};

Loaded loadManifest(const Args& a) {
  Loaded out;
  auto addModule = [&](uint32_t pages, int64_t http, int64_t vars) {
    if (a.module.empty()) usage("give --module");
    auto bytes = base::ReadFile(a.module);
    if (!bytes) refuse("compile", bytes.error().message());
    wk::ModuleSource src;
    src.Path = a.module;
    src.Hash = crypto::Sha256Hex(*bytes);
    src.Name = "main";
    out.manifest.Wasm.push_back(std::move(src));
    out.manifest.Memory = wk::ManifestMemory{pages, http, vars};
  };
  if (a.manifest.empty()) {
    addModule(1024, 8388608, 1048576);
    out.callLimit = std::chrono::seconds(15);
    return out;
  }
  auto text = base::ReadFile(a.manifest);
  if (!text) refuse("manifest", text.error().message());
  auto m = wk::ParseManifest(*text);
  if (!m) refuse("manifest", m.error().message());
  out.manifest = std::move(*m);
  if (out.manifest.Wasm.empty()) {
    auto mem = out.manifest.Memory.value_or(wk::ManifestMemory{});
    addModule(mem.MaxPages, mem.MaxHttpResponseBytes, mem.MaxVarBytes);
  } else if (!a.module.empty()) {
    usage("the manifest names its modules: leave out --module");
  }
  return out;
}

}  // namespace

}  // namespace wasmcall

int main(int argc, char** argv) {
  using namespace wasmcall;
  Args a = parse(argc, argv);
  bool app = !a.data.empty() || !a.storage.empty();
  if (!app && !a.manifest.empty()) {
    auto text = base::ReadFile(a.manifest);
    if (!text) refuse("manifest", text.error().message());
    app = AppManifest(*text);
  }
  if (app) return RunApp(a);
  Loaded loaded = loadManifest(a);

  std::string input = a.input;
  if (!a.inputFile.empty()) {
    auto bytes = base::ReadFile(a.inputFile);
    if (!bytes) usage(bytes.error().message());
    input = std::move(*bytes);
  }

  wk::LogLevel level = wk::LogLevel::kDebug;
  for (auto l : {wk::LogLevel::kTrace, wk::LogLevel::kDebug, wk::LogLevel::kInfo, wk::LogLevel::kWarn,
                 wk::LogLevel::kError, wk::LogLevel::kOff}) {
    if (base::ToLower(std::string(wk::LogLevelString(l))) == a.logLevel) level = l;
  }
  wk::SetLogLevel(level);
  wk::CompileOptions opt;
  wk::RuntimeSettings rs;
  rs.Backend = a.backend == "interpret" ? wk::RuntimeSettings::Engine::kInterpret
                                        : wk::RuntimeSettings::Engine::kTranslate;
  rs.Translate.CacheDir = a.cache;
  rs.Translate.Units = a.units;
  rs.Translate.Opt = a.opt;
  rs.Translate.Notice = [](std::string_view s) {
    std::fprintf(stderr, "apps: %.*s\n", static_cast<int>(s.size()), s.data());
  };
  opt.Runtime = rs;
  opt.Wasi = true;

  base::Context root = base::Background();
  auto compiled = wk::CompiledPlugin::New(root, loaded.manifest, opt, {});
  if (!compiled) refuse("compile", compiled.error().message());
  wk::InstanceConfig icfg;
  if (a.stdio == "pass" || !a.args.empty() || !a.env.empty() || !a.preopens.empty()) {
    wasi::Config wc;
    wc.Args = a.args;
    wc.Env = a.env;
    wc.Preopens = a.preopens;
    if (a.stdio == "pass") {
      wc.Stdin = wasi::Stream::OfFd(0);
      wc.Stdout = wasi::Stream::OfFd(1);
      wc.Stderr = wasi::Stream::OfFd(2);
    }
    icfg.Wasi = std::move(wc);
  }
  auto plugin = (*compiled)->Instance(root, icfg);
  if (!plugin) refuse("instance", plugin.error().message());
  (*plugin)->SetLogger([](wk::LogLevel lineLevel, std::string_view text) {
    std::string word = base::ToLower(std::string(wk::LogLevelString(lineLevel)));
    std::fprintf(stderr, "log %s: %.*s\n", word.c_str(), static_cast<int>(text.size()), text.data());
  });

  base::Duration limit = a.timeoutMs >= 0 ? std::chrono::milliseconds(a.timeoutMs) : loaded.callLimit;
  bool allOk = true;
  for (const std::string& name : a.exports) {
    base::Context ctx = root;
    base::CancelFunc cancel;
    if (limit > base::Duration::zero()) std::tie(ctx, cancel) = base::WithTimeout(root, limit);
    wk::Plugin::Outcome o = (*plugin)->Call(ctx, name, input);
    bool timedOut = ctx.Done() && base::Is(ctx.Err().error(), base::kErrDeadlineExceeded);
    if (cancel) cancel();

    json::OrderedJson j;
    j["ok"] = !o.Err;
    j["exit"] = o.ExitCode;
    if (o.Err) {
      allOk = false;
      std::string guest = (*plugin)->GetError();
      if (timedOut) {
        j["error"] = "timeout";
        j["message"] = o.Err->message();
      } else if (!guest.empty() && guest == o.Err->message()) {
        j["message"] = guest;
      } else {
        j["error"] = "trap";
        j["message"] = o.Err->message();
      }
    } else if (!a.outputFile.empty()) {
      auto w = base::WriteFileAtomic(a.outputFile, o.Output, 0644);
      if (!w) usage(w.error().message());
      j["output_bytes"] = o.Output.size();
    } else if (validUtf8(o.Output)) {
      j["output"] = o.Output;
    } else {
      j["output_base64"] = base::Base64Encode(o.Output);
    }
    std::printf("%s\n", json::Dump(j).c_str());
    std::fflush(stdout);
  }
  return allOk ? 0 : 1;
}
