#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testdir.h"
#include "lib/wasm/builtin.h"
#include "lib/wasm/translate.h"
#include "lib/wasm/wasm.h"

extern "C" const wasm_builtin_module wasm_builtin_probe;
extern "C" const wasm_builtin_module wasm_builtin_caller;

namespace tavmo::wasm {
namespace {

using namespace std::chrono_literals;

std::string probeBytes() {
  std::ifstream in(TAVMO_WASM_PROBE, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct Backend {
  const char* name;
  std::shared_ptr<const Module> (*load)();
};

std::shared_ptr<const Module> loadInterpreted() {
  auto m = Interpret(probeBytes());
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : nullptr;
}
std::shared_ptr<const Module> loadBuiltin() { return Builtin(wasm_builtin_probe); }

// Translated at load time, cut into three units so that calls, traps and
// the interruption cross the units' bounds; cached in a folder of the run.
std::shared_ptr<const Module> translateBytes(const std::string& bytes) {
  static const std::string cache = (base::MakeTestDir("wasm-engine") / "cache").string();
  TranslateOptions opt;
  opt.CacheDir = cache;
  opt.Units = 3;
  opt.Opt = "-O0";
  auto m = Translate(base::Background(), bytes, opt);
  EXPECT_TRUE(m) << m.error().message();
  return m ? *m : nullptr;
}
std::shared_ptr<const Module> loadTranslated() { return translateBytes(probeBytes()); }

class EngineTest : public ::testing::TestWithParam<Backend> {
 protected:
  std::unique_ptr<Instance> fresh(uint32_t max_pages = 4096) {
    auto mod = GetParam().load();
    if (!mod) return nullptr;
    auto inst = mod->Instantiate({.MaxPages = max_pages});
    EXPECT_TRUE(inst) << inst.error().message();
    return inst ? std::move(*inst) : nullptr;
  }
  base::Result<std::optional<uint64_t>> call(Instance& inst, std::string_view name, std::vector<uint64_t> args,
                                             const base::Context& ctx = base::Background()) {
    return inst.Call(ctx, name, args);
  }
};

TEST_P(EngineTest, CallsPassIntegersAndAnswerTheFirstResult) {
  auto inst = fresh();
  ASSERT_TRUE(inst);
  struct Case {
    const char* fn;
    std::vector<uint64_t> args;
    std::optional<uint64_t> want;
  } cases[] = {
      {"add", {2, 3}, 5},
      // i32 parameters take the low 32 bits; i32 results are zero-extended.
      {"add", {0x100000005ull, 1}, 6},
      {"add", {0xFFFFFFFFull, 0}, 0xFFFFFFFFull},
      {"add64", {0x100000000ull, 0x200000000ull}, 0x300000000ull},
      {"sum", {100000}, 5000050000ull},
      {"nothing", {7}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = call(*inst, c.fn, c.args);
    ASSERT_TRUE(got) << c.fn << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.fn;
  }
  EXPECT_TRUE(inst->HasFunction("add"));
  EXPECT_FALSE(inst->HasFunction("memory"));
  EXPECT_FALSE(inst->HasFunction("absent"));
}

TEST_P(EngineTest, TheModuleTellsItsExportsAsItsInstancesDo) {
  auto mod = GetParam().load();
  ASSERT_TRUE(mod);
  std::vector<ExportedFunction> listed = mod->Exports();
  auto inst = fresh();
  ASSERT_TRUE(inst);
  std::vector<ExportedFunction> exported = inst->Exports();
  ASSERT_EQ(listed.size(), exported.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    EXPECT_EQ(listed[i].Name, exported[i].Name);
    EXPECT_EQ(listed[i].Type.Params, exported[i].Type.Params) << listed[i].Name;
    EXPECT_EQ(listed[i].Type.Results, exported[i].Type.Results) << listed[i].Name;
  }
  auto half = std::find_if(listed.begin(), listed.end(), [](const ExportedFunction& f) { return f.Name == "half"; });
  ASSERT_NE(half, listed.end());
  EXPECT_EQ(half->Type.Params, std::vector<ValueType>{ValueType::F32});
  EXPECT_EQ(half->Type.Results, std::vector<ValueType>{ValueType::F32});
}

TEST_P(EngineTest, FailuresAreErrorsAndATrapEndsTheInstance) {
  struct Case {
    const char* fn;
    std::vector<uint64_t> args;
    const base::Sentinel* kind;
    const char* text;  // part of the message
  } cases[] = {
      {"absent", {}, &kErrSignature, "absent"},
      {"add", {1}, &kErrSignature, "2 arguments"},
      {"half", {1}, &kErrSignature, "integer"},
      {"boom", {}, &kErrTrap, "unreachable"},
      {"load", {0xFFFFFFF0u}, &kErrTrap, "out of bounds"},
      {"recurse", {0}, &kErrTrap, "exhausted"},
  };
  for (const auto& c : cases) {
    auto inst = fresh();
    ASSERT_TRUE(inst);
    auto got = call(*inst, c.fn, c.args);
    ASSERT_FALSE(got) << c.fn;
    EXPECT_TRUE(base::Is(got.error(), *c.kind)) << c.fn << ": " << got.error().message();
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << c.fn << ": " << got.error().message();
    if (c.kind == &kErrTrap) {
      auto again = call(*inst, "add", {1, 2});
      EXPECT_FALSE(again) << c.fn << ": a trapped instance must not be run again";
    }
  }
}

TEST_P(EngineTest, TheContextsEndInterruptsALoopingGuest) {
  auto inst = fresh();
  ASSERT_TRUE(inst);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  auto start = std::chrono::steady_clock::now();
  auto got = call(*inst, "spin", {}, ctx);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrDeadlineExceeded)) << got.error().message();
  EXPECT_LT(took, 30s);

  // A cancellation from another thread, the same way.
  auto inst2 = fresh();
  auto [ctx2, cancel2] = base::WithCancel(base::Background());
  std::thread canceller([c = cancel2] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto got2 = call(*inst2, "spin", {}, ctx2);
  canceller.join();
  ASSERT_FALSE(got2);
  EXPECT_TRUE(base::Is(got2.error(), base::kErrCanceled)) << got2.error().message();

  // A context that already ended runs nothing.
  auto inst3 = fresh();
  auto [ctx3, cancel3] = base::WithCancel(base::Background());
  cancel3();
  EXPECT_FALSE(call(*inst3, "add", {1, 2}, ctx3));
}

TEST_P(EngineTest, MemoryGrowsUpToTheCeilingAndNoFurther) {
  auto inst = fresh(/*max_pages=*/8);
  ASSERT_TRUE(inst);
  EXPECT_EQ(inst->Memory().size(), kPageSize);
  auto reached = call(*inst, "grow_all", {});
  ASSERT_TRUE(reached) << reached.error().message();
  EXPECT_EQ(**reached, 8u);
  EXPECT_EQ(inst->Memory().size(), 8 * kPageSize);
  auto refused = call(*inst, "grow", {1});
  ASSERT_TRUE(refused);
  EXPECT_EQ(**refused, 0xFFFFFFFFu);

  // The module asks for one page at start: a ceiling below it refuses the instance.
  auto mod = GetParam().load();
  ASSERT_TRUE(mod);
  EXPECT_FALSE(mod->Instantiate({.MaxPages = 0}));
}

TEST_P(EngineTest, MemoryAccessIsBoundsCheckedAndInstancesAreApart) {
  auto a = fresh();
  auto b = fresh();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(WriteMemory(*a, 16, std::string("\x2a\x00\x00\x00", 4)));
  EXPECT_EQ(**call(*a, "load", {16}), 42u);
  EXPECT_EQ(**call(*b, "load", {16}), 0u);
  ASSERT_TRUE(call(*a, "store", {100, 0x64636261}));
  EXPECT_EQ(*ReadMemory(*a, 100, 4), "abcd");

  uint32_t size = static_cast<uint32_t>(a->Memory().size());
  EXPECT_TRUE(ReadMemory(*a, size - 4, 4));
  EXPECT_TRUE(ReadMemory(*a, size, 0));
  EXPECT_FALSE(ReadMemory(*a, size - 3, 4));
  EXPECT_FALSE(ReadMemory(*a, 0xFFFFFFFFu, 2));  // would wrap past 2^32
  EXPECT_FALSE(WriteMemory(*a, size - 2, "abcd"));
  EXPECT_FALSE(WriteMemory(*a, 0xFFFFFFFEu, "abcd"));
  // A refused write leaves the memory as it was.
  EXPECT_EQ(*ReadMemory(*a, size - 2, 2), std::string(2, '\0'));
}

TEST_P(EngineTest, ParallelGuestsKeepTheirOwnTraps) {
  // One thread traps over and over while the other computes: neither may
  // see the other's trap (a shared jump target would crash the process or
  // land one thread's trap in the other's call).
  auto mod = GetParam().load();
  ASSERT_TRUE(mod);
  std::atomic<int> wrong{0};
  std::thread computing([&] {
    for (int i = 0; i < 40; ++i) {
      auto inst = mod->Instantiate();
      auto got = inst ? (*inst)->Call(base::Background(), "sum", std::vector<uint64_t>{20000}) : base::Fail("x");
      if (!got || **got != 200010000ull) wrong++;
    }
  });
  std::thread trapping([&] {
    for (int i = 0; i < 400; ++i) {
      auto inst = mod->Instantiate();
      auto got = inst ? (*inst)->Call(base::Background(), "boom", {}) : base::Fail("x");
      if (got || !base::Is(got.error(), kErrTrap)) wrong++;
    }
  });
  // And a third is interrupted by its deadline meanwhile.
  std::thread interrupted([&] {
    auto inst = mod->Instantiate();
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 50ms);
    auto got = inst ? (*inst)->Call(ctx, "spin", {}) : base::Fail("x");
    if (got || !base::Is(got.error(), base::kErrDeadlineExceeded)) wrong++;
  });
  computing.join();
  trapping.join();
  interrupted.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Host functions bound to imports: arguments in, the result out, the
// caller's memory reachable, a failure trapping the guest with its message,
// and an import nobody gives refusing the instance.
TEST(ImportTest, HostFunctionsServeTheGuestOnBothBackends) {
  std::ifstream in(TAVMO_WASM_CALLER, std::ios::binary);
  std::string bytes{std::istreambuf_iterator<char>(in), {}};
  auto interp = Interpret(bytes);
  ASSERT_TRUE(interp) << interp.error().message();
  auto translated = translateBytes(bytes);
  ASSERT_TRUE(translated);
  for (auto mod : {*interp, Builtin(wasm_builtin_caller), translated}) {
    std::string seen;
    InstanceOptions opt;
    opt.Imports = [&seen](std::string_view module, std::string_view name) -> HostFunction {
      if (module != "host") return {};
      if (name == "add")
        return [&seen](Instance& caller, std::span<const uint64_t> args) -> base::Result<uint64_t> {
          auto r = ReadMemory(caller, 16, 5);
          if (!r) return base::Fail(r.error());
          seen = *r;
          TRY(WriteMemory(caller, 32, std::string("\x2a\0\0\0", 4)));
          return args[0] + args[1];
        };
      if (name == "fail")
        return [](Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> {
          return base::Fail(base::Error("the host refused"));
        };
      return {};
    };
    auto inst = mod->Instantiate(opt);
    ASSERT_TRUE(inst) << inst.error().message();
    auto sum = (*inst)->Call(base::Background(), "add", std::vector<uint64_t>{0xffffffffu, uint64_t{1} << 40});
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_EQ(**sum, 0xffffffffu + (uint64_t{1} << 40));
    EXPECT_EQ(seen, "guest");
    auto peek = (*inst)->Call(base::Background(), "peek", {});
    ASSERT_TRUE(peek) << peek.error().message();
    EXPECT_EQ(**peek, 42u);
    auto boom = (*inst)->Call(base::Background(), "boom", {});
    ASSERT_FALSE(boom);
    EXPECT_TRUE(base::Is(boom.error(), kErrTrap)) << boom.error().message();
    EXPECT_NE(boom.error().message().find("the host refused"), std::string::npos) << boom.error().message();

    InstanceOptions partial;
    partial.Imports = [&opt](std::string_view module, std::string_view name) -> HostFunction {
      return name == "fail" ? HostFunction() : opt.Imports(module, name);
    };
    for (const InstanceOptions* o : {static_cast<const InstanceOptions*>(&partial), static_cast<const InstanceOptions*>(nullptr)}) {
      auto refused = o ? mod->Instantiate(*o) : mod->Instantiate();
      ASSERT_FALSE(refused);
      EXPECT_TRUE(base::Is(refused.error(), kErrSignature)) << refused.error().message();
      EXPECT_NE(refused.error().message().find(o ? "host.fail" : "host.add"), std::string::npos)
          << refused.error().message();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, EngineTest,
                         ::testing::Values(Backend{"interpreter", loadInterpreted}, Backend{"wasm2c", loadBuiltin},
                                           Backend{"translated", loadTranslated}),
                         [](const auto& info) { return std::string(info.param.name); });

std::string reenterBytes() {
  std::ifstream in(TAVMO_WASM_REENTER, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline const base::Sentinel kErrReenterTest{"reenter test: the host's own failure"};

// A host function calling back into its caller, through the table and by
// name; a nested trap that the host absorbs leaves the instance usable.
TEST(ReenterTest, HostFunctionsCallBackIntoTheirCaller) {
  std::string bytes = reenterBytes();
  auto interp = Interpret(bytes);
  ASSERT_TRUE(interp) << interp.error().message();
  auto translated = translateBytes(bytes);
  ASSERT_TRUE(translated);
  for (auto mod : {*interp, translated}) {
    std::vector<std::string> nested;  // the nested calls' failures, in order
    FunctionType want{{ValueType::I32}, {ValueType::I32}};
    bool failHost = false;
    InstanceOptions opt;
    opt.Imports = [&](std::string_view, std::string_view name) -> HostFunction {
      if (name == "table")
        return [&](Instance& caller, std::span<const uint64_t> args) -> base::Result<uint64_t> {
          if (failHost) return base::Fail(base::Error(kErrReenterTest));
          std::vector<uint64_t> a = {args[1]};
          auto r = caller.CallTable(base::Background(), static_cast<uint32_t>(args[0]), want, a);
          if (!r) {
            nested.push_back(r.error().message());
            return 99;
          }
          return r->value_or(0);
        };
      if (name == "count")
        return [](Instance& caller, std::span<const uint64_t>) -> base::Result<uint64_t> {
          auto r = caller.Call(base::Background(), "count", {});
          if (!r) return base::Fail(r.error());
          return **r + 1000;
        };
      return {};
    };
    auto inst = mod->Instantiate(opt);
    ASSERT_TRUE(inst) << inst.error().message();
    auto via = [&](uint64_t index, uint64_t arg) -> uint64_t {
      auto r = (*inst)->Call(base::Background(), "via", std::vector<uint64_t>{index, arg});
      EXPECT_TRUE(r) << r.error().message();
      return r && *r ? **r : 0;
    };
    struct Case {
      uint64_t index, arg, want;
      const char* nestedFailure;  // empty: the nested call succeeds
    } cases[] = {
        {1, 21, 42, ""},
        {2, 0, 99, "unreachable"},   // a trap inside the nested call, absorbed
        {3, 0, 99, "signature"},     // an element of another type
        {0, 0, 99, "trap"},          // an empty element
        {9, 0, 99, "trap"},          // past the table
        {1, 5, 10, ""},              // the instance goes on after all of them
    };
    for (const auto& c : cases) {
      size_t before = nested.size();
      EXPECT_EQ(via(c.index, c.arg), c.want) << c.index;
      if (*c.nestedFailure == 0) {
        EXPECT_EQ(nested.size(), before) << c.index;
      } else {
        ASSERT_EQ(nested.size(), before + 1) << c.index;
        EXPECT_NE(nested.back().find(c.nestedFailure), std::string::npos) << c.index << ": " << nested.back();
      }
    }
    // $double ran twice, $boom once before it trapped: its global stays.
    auto count = (*inst)->Call(base::Background(), "count", {});
    ASSERT_TRUE(count) << count.error().message();
    EXPECT_EQ(**count, 102u);
    auto byName = (*inst)->Call(base::Background(), "count_via_host", {});
    ASSERT_TRUE(byName) << byName.error().message();
    EXPECT_EQ(**byName, 1102u);

    // A host failure keeps its identity through the trap, and a trap that
    // ends the outermost call ends the instance.
    failHost = true;
    auto failed = (*inst)->Call(base::Background(), "via", std::vector<uint64_t>{1, 1});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(base::Is(failed.error(), kErrTrap)) << failed.error().message();
    EXPECT_TRUE(base::Is(failed.error(), kErrReenterTest)) << failed.error().message();
    EXPECT_FALSE((*inst)->Call(base::Background(), "count", {}));

    // The module's imports and exports, with their types, before any instance.
    auto imports = mod->Imports();
    ASSERT_EQ(imports.size(), 2u);
    EXPECT_EQ(imports[0].Module, "host");
    EXPECT_EQ(imports[0].Name, "table");
    EXPECT_EQ(TypeLetters(imports[0].Type), "ii:i");
    EXPECT_EQ(TypeLetters(imports[1].Type), ":i");
    std::vector<std::string> exports;
    for (const auto& e : mod->Exports()) exports.push_back(e.Name + " " + TypeLetters(e.Type));
    EXPECT_EQ(exports, (std::vector<std::string>{"via ii:i", "count :i", "count_via_host :i", "grow i:i"}));
  }
}

// How many bytes of [addr, addr+len) this process has mapped (a
// reservation whose first pages were made writable shows as two mappings).
size_t mappedBytes(const void* addr, size_t len) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  auto start = reinterpret_cast<uintptr_t>(addr), end = start + len;
  size_t covered = 0;
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx", &from, &to) != 2) continue;
    uintptr_t lo = std::max(from, start), hi = std::min(to, end);
    if (lo < hi) covered += hi - lo;
  }
  return covered;
}

// A reserved memory holds the whole ceiling's address space from the
// start, grows in place up to the ceiling and no further, reads zeros in
// every page it grows by, and gives the address space back with the
// instance.
TEST(ReservedMemoryTest, GrowsInPlaceToTheCeilingAndIsUnmappedWithTheInstance) {
  auto mod = translateBytes(reenterBytes());
  ASSERT_TRUE(mod);
  InstanceOptions opt;
  opt.Imports = [](std::string_view, std::string_view) -> HostFunction {
    return [](Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> { return 0; };
  };
  struct Case {
    uint32_t ceiling;
    std::vector<uint32_t> steps;  // pages asked for, in turn
    std::vector<uint32_t> pages;  // the pages after each step (grow answered -1 when unchanged)
  } cases[] = {
      {8, {1, 3, 3, 1}, {2, 5, 8, 8}},
      {256, {100, 155, 1}, {101, 256, 256}},
      {65536, {16384, 16384, 32767, 1}, {16385, 32769, 65536, 65536}},  // 4 GiB, not one byte more
  };
  for (const auto& c : cases) {
    opt.MaxPages = c.ceiling;
    opt.ReserveMemory = true;
    auto inst = mod->Instantiate(opt);
    ASSERT_TRUE(inst) << inst.error().message();
    uint8_t* base = (*inst)->Memory().data();
    size_t reserved = size_t{c.ceiling} * kPageSize;
    EXPECT_EQ(mappedBytes(base, reserved), reserved) << c.ceiling;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      size_t before = (*inst)->Memory().size();
      auto r = (*inst)->Call(base::Background(), "grow", std::vector<uint64_t>{c.steps[i]});
      ASSERT_TRUE(r) << r.error().message();
      std::span<uint8_t> mem = (*inst)->Memory();
      EXPECT_EQ(mem.data(), base) << c.ceiling << " step " << i;
      EXPECT_EQ(mem.size(), size_t{c.pages[i]} * kPageSize) << c.ceiling << " step " << i;
      EXPECT_EQ(**r, mem.size() == before ? 0xFFFFFFFFu : before / kPageSize) << c.ceiling << " step " << i;
      if (mem.size() > before) {
        // The first and last byte of the new pages: zeros, and writable.
        EXPECT_EQ(mem[before], 0);
        EXPECT_EQ(mem[mem.size() - 1], 0);
        mem[mem.size() - 1] = 7;
      }
    }
    inst->reset();
    EXPECT_EQ(mappedBytes(base, reserved), 0u) << c.ceiling;
  }
}

TEST(InterpretTest, RefusesWhatItCannotRunAndSoDoesTheTranslator) {
  using namespace std::string_literals;
  const std::string header = "\0asm\x01\0\0\0"s;
  struct Case {
    const char* what;
    std::string bytes;
    const char* text;
  } cases[] = {
      {"not a module", "hello", "invalid module"},
      {"cut short", header + "\x01\x04\x01\x60"s, "invalid module"},
      // type () -> (); import of a memory m.f.
      {"an imported memory", header + "\x02\x08\x01\x01m\x01"
                                      "f\x02\x00\x01"s,
       "imports m.f"},
      // one function that is also the start function.
      {"a start function", header + "\x01\x04\x01\x60\x00\x00\x03\x02\x01\x00\x08\x01\x00\x0a\x04\x01\x02\x00\x0b"s,
       "start function"},
  };
  for (const auto& c : cases) {
    auto got = Interpret(c.bytes);
    ASSERT_FALSE(got) << c.what;
    EXPECT_NE(got.error().message().find(c.text), std::string::npos) << c.what << ": " << got.error().message();
    auto translated = Translate(base::Background(), c.bytes, {});
    ASSERT_FALSE(translated) << c.what;
    EXPECT_NE(translated.error().message().find(c.text), std::string::npos)
        << c.what << ": " << translated.error().message();
  }
}

}  // namespace
}  // namespace tavmo::wasm
