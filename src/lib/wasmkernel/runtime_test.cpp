// Guest runtimes and their initialisers, the system interface's exits and
// output, the log level, and the environment functions' bounds.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "lib/wasm/wasm.h"
#include "lib/wasmkernel/kernel.h"
#include "lib/wasmkernel/log.h"
#include "lib/wasmkernel/plugin_impl.h"

namespace tavmo::wasmkernel {
namespace {

std::string guestBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The process-wide level for one test, put back after it.
class LevelScope {
 public:
  explicit LevelScope(LogLevel l) : saved_(CurrentLogLevel()) { SetLogLevel(l); }
  ~LevelScope() { SetLogLevel(saved_); }

 private:
  LogLevel saved_;
};

struct Lines {
  std::vector<std::pair<LogLevel, std::string>> got;
  LogFunc func() {
    return [this](LogLevel l, std::string_view t) { got.emplace_back(l, std::string(t)); };
  }
  bool has(std::string_view text) const {
    for (const auto& [l, t] : got)
      if (t == text) return true;
    return false;
  }
};

base::Result<std::shared_ptr<CompiledPlugin>> wasiPlugin(const char* path, std::vector<HostFunction> fns = {},
                                                         bool wasi = true) {
  Manifest m;
  ModuleSource s;
  s.Data = guestBytes(path);
  m.Wasm.push_back(s);
  CompileOptions o;
  o.Runtime = RuntimeSettings{RuntimeSettings::Engine::kInterpret, {}};
  o.Wasi = wasi;
  return CompiledPlugin::New(base::Background(), m, o, std::move(fns));
}

TEST(GuestRuntimeTest, AReactorsInitialiserRunsOnceAndAgainAfterItFailed) {
  LevelScope level(LogLevel::kTrace);
  int attempts = 0;
  HostFunction attempt = NewHostFunction(
      "attempt",
      [&attempts](const base::Context&, CurrentPlugin&, std::span<uint64_t> stack) -> base::Status {
        stack[0] = static_cast<uint64_t>(++attempts);
        return {};
      },
      {}, {ValType::kI64});
  auto p = wasiPlugin(TAVMO_KERNEL_REACTOR, {attempt});
  ASSERT_TRUE(p) << p.error().message();
  auto inst = (*p)->Instance(base::Background());
  ASSERT_TRUE(inst) << inst.error().message();
  Lines lines;
  (*inst)->SetLogger(lines.func());

  // _start and _initialize never run the initialiser.
  EXPECT_FALSE((*inst)->Call("_start", "").Err);
  EXPECT_EQ(attempts, 0);

  Plugin::Outcome first = (*inst)->Call("count", "");
  ASSERT_TRUE(first.Err);
  EXPECT_NE(first.Err->message().find("failed to initialize runtime: "), std::string::npos) << first.Err->message();
  EXPECT_EQ(first.ExitCode, 1u);
  EXPECT_EQ(attempts, 1);

  Plugin::Outcome second = (*inst)->Call("count", "");
  EXPECT_FALSE(second.Err) << second.Err->message();
  EXPECT_EQ(second.ExitCode, 1u);  // one initialiser ran in this module instance
  EXPECT_EQ(attempts, 2);
  Plugin::Outcome third = (*inst)->Call("count", "");
  EXPECT_EQ(third.ExitCode, 1u);
  EXPECT_EQ(attempts, 2);
  EXPECT_TRUE(lines.has("Calling _initialize"));
  EXPECT_TRUE(lines.has("Initializing runtime for main module"));
  EXPECT_TRUE(lines.has("Calling function : count"));

  // A new instance detects its runtime again and initialises once.
  Lines fresh;
  auto other = (*p)->Instance(base::Background());
  ASSERT_TRUE(other);
  (*other)->SetLogger(fresh.func());
  EXPECT_EQ((*other)->Call("count", "").ExitCode, 1u);
  EXPECT_EQ((*other)->Call("count", "").ExitCode, 1u);
  EXPECT_EQ(attempts, 3);

  // Without the system interface the same module has no runtime.
  auto plain = wasiPlugin(TAVMO_KERNEL_REACTOR, {attempt}, false);
  ASSERT_TRUE(plain);
  auto pi = (*plain)->Instance(base::Background());
  ASSERT_TRUE(pi);
  EXPECT_EQ((*pi)->Call("count", "").ExitCode, 0u);
  EXPECT_EQ(attempts, 3);
}

TEST(GuestRuntimeTest, AHaskellRuntimeRunsItsReactorThenHsInit) {
  LevelScope level(LogLevel::kDebug);
  auto p = wasiPlugin(TAVMO_KERNEL_HASKELL);
  ASSERT_TRUE(p) << p.error().message();
  auto inst = (*p)->Instance(base::Background());
  ASSERT_TRUE(inst);
  Lines lines;
  (*inst)->SetLogger(lines.func());
  Plugin::Outcome o = (*inst)->Call("order", "");
  EXPECT_FALSE(o.Err) << o.Err->message();
  EXPECT_EQ(o.ExitCode, 21u);
  EXPECT_TRUE(lines.has("Initialized Haskell language runtime."));
}

TEST(GuestRuntimeTest, AnExitIsItsStatusNotATrap) {
  auto p = wasiPlugin(TAVMO_KERNEL_EXITS);
  ASSERT_TRUE(p) << p.error().message();
  struct Case {
    const char* fn;
    uint32_t exit;
    bool failed;
  } cases[] = {{"zero", 0, false}, {"three", 3, true}, {"zero_with_result", 0, false}};
  for (const auto& c : cases) {
    auto inst = (*p)->Instance(base::Background());
    ASSERT_TRUE(inst);
    Plugin::Outcome o = (*inst)->Call(c.fn, "");
    EXPECT_EQ(o.ExitCode, c.exit) << c.fn;
    EXPECT_EQ(o.Err.has_value(), c.failed) << c.fn << (o.Err ? o.Err->message() : "");
  }
}

TEST(GuestRuntimeTest, GuestOutputReachesTheLogOnlyWhenAsked) {
  LevelScope level(LogLevel::kDebug);
  auto p = wasiPlugin(TAVMO_KERNEL_EXITS);
  ASSERT_TRUE(p);
  for (bool on : {false, true}) {
    if (on) {
      ::setenv(kWasiOutputVariable, "", 1);  // an empty value counts
    } else {
      ::unsetenv(kWasiOutputVariable);
    }
    auto inst = (*p)->Instance(base::Background());
    ::unsetenv(kWasiOutputVariable);
    ASSERT_TRUE(inst);
    Lines lines;
    (*inst)->SetLogger(lines.func());
    EXPECT_FALSE((*inst)->Call("say", "").Err);
    EXPECT_EQ(lines.has("hello"), on);
    EXPECT_EQ(lines.has("world"), on);  // the last piece, without a line end, at the call's end
  }
  // An instance given its own configuration writes where it says.
  auto out = std::make_shared<std::string>();
  InstanceConfig cfg;
  cfg.Wasi = wasi::Config{};
  cfg.Wasi->Stdout = wasi::Stream::ToBuffer(out);
  auto inst = (*p)->Instance(base::Background(), cfg);
  ASSERT_TRUE(inst);
  EXPECT_FALSE((*inst)->Call("say", "").Err);
  EXPECT_EQ(*out, "hello\nworld");
  // One that gives clocks but leaves the output streams alone has them go
  // to the log when asked, as without a configuration.
  InstanceConfig clocks;
  clocks.Wasi = wasi::Config{};
  clocks.Wasi->WallClock = [] { return int64_t{0}; };
  ::setenv(kWasiOutputVariable, "1", 1);
  auto logged = (*p)->Instance(base::Background(), clocks);
  ::unsetenv(kWasiOutputVariable);
  ASSERT_TRUE(logged);
  Lines lines;
  (*logged)->SetLogger(lines.func());
  EXPECT_FALSE((*logged)->Call("say", "").Err);
  EXPECT_TRUE(lines.has("hello"));
}

TEST(LogLevelTest, TheProcessLevelGatesEveryLine) {
  LevelScope level(LogLevel::kOff);
  EXPECT_FALSE(LogPasses(LogLevel::kError));
  EXPECT_EQ(GuestLogLevel(CurrentLogLevel()), 2147483647);
  SetLogLevel(LogLevel::kDebug);
  EXPECT_TRUE(LogPasses(LogLevel::kDebug));
  EXPECT_FALSE(LogPasses(LogLevel::kTrace));
  EXPECT_EQ(GuestLogLevel(CurrentLogLevel()), 1);
  EXPECT_EQ(LogLevelString(LogLevel::kWarn), "WARN");
  EXPECT_EQ(LogLevelString(static_cast<LogLevel>(9)), "OFF");
}

// The environment functions over one instance's state, as a guest calls
// them.
class NoGuest final : public wasm::Instance {
 public:
  bool HasFunction(std::string_view) const override { return false; }
  std::vector<wasm::ExportedFunction> Exports() const override { return {}; }
  base::Result<std::optional<uint64_t>> Call(const base::Context&, std::string_view, std::span<const uint64_t>) override {
    return base::Fail(base::Error("no guest"));
  }
  std::span<uint8_t> Memory() override { return {}; }
};

struct Env {
  std::shared_ptr<CompiledPlugin::State> compiled = std::make_shared<CompiledPlugin::State>();
  PluginState st{0};
  base::Context ctx = base::Background();
  NoGuest guest;
  Lines lines;

  explicit Env(int64_t maxVar) {
    compiled->config = std::make_shared<const std::map<std::string, std::string>>(
        std::map<std::string, std::string>{{"colour", "blue"}, {"empty", ""}});
    st.compiled = compiled;
    st.config = compiled->config;
    st.maxVar = maxVar;
    st.callCtx = &ctx;
    st.log = lines.func();
  }
  base::Result<uint64_t> call(std::string_view fn, std::vector<uint64_t> args) {
    wasm::HostFunction f = EnvFunction(&st, fn);
    if (!f) return base::Fail(base::Error("no such function"));
    return f(guest, args);
  }
  uint64_t block(std::string_view bytes) { return *st.kernel.WriteBytes(bytes); }
};

TEST(EnvironmentTest, FunctionsKeepToTheirBounds) {
  LevelScope level(LogLevel::kDebug);
  std::string name10 = "0123456789";
  struct Case {
    const char* what;
    int64_t maxVar;
    std::function<base::Result<uint64_t>(Env&)> run;
    std::optional<std::string> trap;  // part of the message; none: the call answers
    std::function<void(Env&, uint64_t)> check;
  } cases[] = {
      {"config_get of a missing key answers 0 and leaves its block", 1 << 20,
       [](Env& e) {
         uint64_t k = e.block("nope");
         auto r = e.call("config_get", {k});
         EXPECT_EQ(e.st.kernel.Length(k), 4u);
         return r;
       },
       std::nullopt, [](Env&, uint64_t v) { EXPECT_EQ(v, 0u); }},
      {"config_get of an empty value answers 0", 1 << 20, [](Env& e) { return e.call("config_get", {e.block("empty")}); },
       std::nullopt, [](Env&, uint64_t v) { EXPECT_EQ(v, 0u); }},
      {"config_get of a key answers its value", 1 << 20, [](Env& e) { return e.call("config_get", {e.block("colour")}); },
       std::nullopt, [](Env& e, uint64_t v) { EXPECT_EQ(*e.st.kernel.ReadBytes(v), "blue"); }},
      {"a variable of 10 + 51 bytes passes a budget of 100", 100,
       [name10](Env& e) { return e.call("var_set", {e.block(name10), e.block(std::string(51, 'v'))}); },
       "Variable store is full", [](Env& e, uint64_t) { EXPECT_TRUE(e.st.vars.empty()); }},
      {"a variable of 10 + 49 bytes fits a budget of 100", 100,
       [name10](Env& e) { return e.call("var_set", {e.block(name10), e.block(std::string(49, 'v'))}); },
       std::nullopt, [name10](Env& e, uint64_t) { EXPECT_EQ(e.st.vars.at(name10).size(), 49u); }},
      {"replacing a variable counts its old entry", 200,
       [name10](Env& e) {
         e.st.vars[name10] = std::string(50, 'a');
         return e.call("var_set", {e.block(name10), e.block(std::string(50, 'b'))});
       },
       "Variable store is full", [name10](Env& e, uint64_t) { EXPECT_EQ(e.st.vars.at(name10), std::string(50, 'a')); }},
      {"variables are refused with a budget of 0", 0,
       [](Env& e) { return e.call("var_set", {e.block("n"), e.block("v")}); }, "Vars are disabled by this host", nullptr},
      {"var_set of value 0 deletes, var_get frees its name", 1 << 20,
       [](Env& e) {
         e.st.vars["n"] = "v";
         EXPECT_TRUE(e.call("var_set", {e.block("n"), 0}));
         uint64_t name = e.block("n");
         auto r = e.call("var_get", {name});
         EXPECT_EQ(e.st.kernel.Length(name), 0u);
         return r;
       },
       std::nullopt, [](Env& e, uint64_t v) {
         EXPECT_EQ(v, 0u);
         EXPECT_TRUE(e.st.vars.empty());
       }},
      {"a name block reaching past the memory", 1 << 20,
       [](Env& e) {
         uint64_t b = e.block("x");
         uint32_t huge = 0x7FFFFFFF;  // the header's used length
         std::memcpy(e.st.kernel.Bytes().data() + b - 12 + 8, &huge, 4);
         return e.call("var_get", {b});
       },
       "failed to read var name from memory: invalid memory block", nullptr},
      {"http_request is refused whatever it asks", 1 << 20,
       [](Env& e) { return e.call("http_request", {e.block(R"({"URL":"https://example.test:8443/x"})"), 0}); },
       "HTTP request to 'https://example.test:8443/x' is not allowed",
       [](Env& e, uint64_t) {
         EXPECT_EQ(*e.call("http_status_code", {}), 0u);
         EXPECT_EQ(*e.call("http_headers", {}), 0u);
       }},
      {"http_request with a request that is no JSON", 1 << 20,
       [](Env& e) { return e.call("http_request", {e.block("{"), 0}); }, "invalid http request", nullptr},
      {"input_load_u64 reads past the input inside the memory", 1 << 20,
       [](Env& e) {
         e.st.inputOffset = *e.st.kernel.WriteBytes("ab");
         return e.call("input_load_u64", {8});
       },
       std::nullopt, nullptr},
      {"input_load_u64 outside the memory", 1 << 20,
       [](Env& e) { return e.call("input_load_u64", {e.st.kernel.Bytes().size()}); }, "could not read value at offset: ",
       nullptr},
      {"load_u64 reads the root record", 1 << 20,
       [](Env& e) {
         e.block("abc");
         return e.call("load_u64", {9});
       },
       std::nullopt, [](Env&, uint64_t v) { EXPECT_EQ(v, 15u); }},
      {"load_u64 of the last 7 bytes", 1 << 20, [](Env& e) { return e.call("load_u64", {e.st.kernel.Bytes().size() - 7}); },
       "could not read value at offset: ", nullptr},
      {"store_u64 outside the memory", 1 << 20, [](Env& e) { return e.call("store_u64", {UINT64_MAX - 3, 5}); },
       "could not write value '5' at offset: 18446744073709551612", nullptr},
      {"a log line below the level is freed and not logged", 1 << 20,
       [](Env& e) {
         uint64_t m = e.block("quiet");
         auto r = e.call("log_trace", {m});
         EXPECT_EQ(e.st.kernel.Length(m), 0u);
         return r;
       },
       std::nullopt, [](Env& e, uint64_t) { EXPECT_TRUE(e.lines.got.empty()); }},
      {"a log line at the level is logged and freed", 1 << 20,
       [](Env& e) { return e.call("log_debug", {e.block("loud")}); }, std::nullopt,
       [](Env& e, uint64_t) { EXPECT_TRUE(e.lines.has("loud")); }},
      {"without a call no function serves", 1 << 20,
       [](Env& e) {
         e.st.callCtx = nullptr;
         EXPECT_FALSE(e.call("alloc", {1}));
         EXPECT_FALSE(e.call("load_u64", {64}));
         EXPECT_TRUE(e.call("get_log_level", {}));
         return e.call("var_get", {1});
       },
       "Invalid context, `plugin` key not found", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env e(c.maxVar);
    auto r = c.run(e);
    if (c.trap) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().message().find(*c.trap), std::string::npos) << r.error().message();
    } else {
      ASSERT_TRUE(r) << r.error().message();
    }
    if (c.check) c.check(e, r ? *r : 0);
  }
}

}  // namespace
}  // namespace tavmo::wasmkernel
