#include "lib/wasmkernel/kernel.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "lib/crypto/hash.h"
#include "lib/wasmkernel/manifest.h"

namespace tavmo::wasmkernel {
namespace {

namespace fs = std::filesystem;

std::string fileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

ModuleSource source(std::string bytes, std::string name = "", std::string hash = "") {
  ModuleSource s;
  s.Data = std::move(bytes);
  s.Name = std::move(name);
  s.Hash = std::move(hash);
  return s;
}

CompileOptions interpreted() {
  CompileOptions o;
  o.Runtime = RuntimeSettings{RuntimeSettings::Engine::kInterpret, {}};
  return o;
}

CompileOptions translated() {
  CompileOptions o;
  RuntimeSettings rs;
  rs.Translate.Opt = "-O0";
  rs.Translate.Units = 2;
  o.Runtime = rs;
  return o;
}

HostFunction triple() {
  return NewHostFunction(
      "triple",
      [](const base::Context&, CurrentPlugin&, std::span<uint64_t> stack) -> base::Status {
        stack[0] = stack[0] * 3;
        return {};
      },
      {ValType::kI64}, {ValType::kI64});
}

// kcall.wat as main, klib.wat as "lib", and the host's triple.
base::Result<std::shared_ptr<CompiledPlugin>> callPlugin(const CompileOptions& opt, Manifest m = {}) {
  m.Wasm = {source(fileBytes(TAVMO_KERNEL_KLIB), "lib"), source(fileBytes(TAVMO_KERNEL_KCALL))};
  return CompiledPlugin::New(base::Background(), std::move(m), opt, {triple()});
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ManifestTest, DecodesTheKernelManifest) {
  auto m = ParseManifest(R"({"wasm":[{"data":"AGFzbQEAAAA=","name":"x"},{"path":"/m.wasm","hash":"ab"}],
                             "memory":{"max_pages":17},"config":{"k":"v"},"allowed_paths":{"ro:/a":"/b"},
                             "timeout_ms":250})");
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->Wasm.size(), 2u);
  EXPECT_EQ(m->Wasm[0].Data, std::string("\0asm\1\0\0\0", 8));
  EXPECT_EQ(m->Wasm[0].Name, "x");
  EXPECT_EQ(m->Wasm[1].Path, "/m.wasm");
  EXPECT_EQ(m->Wasm[1].Hash, "ab");
  ASSERT_TRUE(m->Memory);
  EXPECT_EQ(m->Memory->MaxPages, 17u);
  EXPECT_EQ(m->Memory->MaxVarBytes, -1);  // absent inside "memory"
  EXPECT_EQ(m->Config.at("k"), "v");
  EXPECT_EQ(m->AllowedPaths.at("ro:/a"), "/b");
  EXPECT_EQ(m->TimeoutMs, 250u);

  auto bare = ParseManifest(R"({"wasm":[{"path":"/m.wasm"}]})");
  ASSERT_TRUE(bare && bare->Memory);
  EXPECT_EQ(bare->Memory->MaxPages, 0u);
  EXPECT_EQ(bare->Memory->MaxHttpResponseBytes, -1);

  struct Case {
    const char* json;
    const char* text;
  } refused[] = {
      {R"({"wasm":[{"name":"x"}]})", "invalid Wasm entry"},
      {R"({"wasm":[{"url":"http://example.test/m.wasm"}]})", "not fetched"},
      {R"({"wasm":[{"data":"%%%"}]})", "Base64"},
      {R"({"memory":{"max_pages":-1}})", "max_pages"},
      {R"([1])", "object"},
  };
  for (const auto& c : refused) {
    auto r = ParseManifest(c.json);
    ASSERT_FALSE(r) << c.json;
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << c.json << ": " << r.error().message();
  }
}

TEST(CompiledPluginTest, RefusesManifestsItCannotBuild) {
  std::string kcall = fileBytes(TAVMO_KERNEL_KCALL);
  std::string klib = fileBytes(TAVMO_KERNEL_KLIB);
  std::string lower = crypto::Sha256Hex(klib);
  struct Case {
    const char* what;
    std::vector<ModuleSource> wasm;
    std::vector<HostFunction> functions;
    std::string text;
  } cases[] = {
      {"no sources", {}, {}, "manifest can't be empty"},
      {"an upper-case pin", {source(klib, "", base::ToUpper(lower))}, {}, "hash mismatch for module 'main'"},
      {"a pin of other bytes", {source(klib, "lib", lower), source(kcall, "", lower)}, {}, "hash mismatch for module 'main'"},
      {"a second main", {source(klib), source(klib, "main")}, {}, "can't have more than one main module"},
      {"the environment's name", {source(klib, "tavmo:kernel/env"), source(klib)}, {}, "module name collision: 'tavmo:kernel/env'"},
      {"a name twice", {source(klib, "lib"), source(klib, "lib"), source(klib)}, {}, "module name collision: 'lib'"},
      {"bytes that are no module", {source("not wasm")}, {}, "invalid module"},
      {"a host function twice", {source(klib)}, {triple(), triple()}, "building host module: tavmo:host/app.triple is given twice"},
  };
  for (const auto& c : cases) {
    size_t before = threadCount();
    Manifest m;
    m.Wasm = c.wasm;
    auto p = CompiledPlugin::New(base::Background(), m, interpreted(), c.functions);
    base::Status made = p ? base::Status{} : base::Status(base::Fail(p.error()));
    if (p) {
      auto inst = (*p)->Instance(base::Background());
      if (!inst) made = base::Fail(inst.error());
    }
    ASSERT_FALSE(made) << c.what;
    EXPECT_NE(made.error().message().find(c.text), std::string::npos) << c.what << ": " << made.error().message();
    EXPECT_EQ(threadCount(), before) << c.what;
  }
  // Without any name, the last source is main.
  Manifest m;
  m.Wasm = {source(klib, "lib"), source(klib, "other")};
  auto p = CompiledPlugin::New(base::Background(), m, interpreted(), {});
  ASSERT_TRUE(p) << p.error().message();
}

TEST(CompiledPluginTest, InstancesAreNumberedAndTakeTheManifestsLimits) {
  Manifest m;
  m.Memory = ManifestMemory{};
  auto p = callPlugin(interpreted(), m);
  ASSERT_TRUE(p) << p.error().message();
  auto a = (*p)->Instance(base::Background());
  auto b = (*p)->Instance(base::Background());
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->MainInstanceName(), "main_1");
  EXPECT_EQ((*b)->MainInstanceName(), "main_2");
  EXPECT_EQ((*b)->MaxVarBytes(), 1048576);
  EXPECT_EQ((*b)->MaxHttpResponseBytes(), 52428800);
  EXPECT_EQ((*p)->InstanceCount(), 2u);
  EXPECT_TRUE((*a)->FunctionExists("echo"));
  EXPECT_FALSE((*a)->FunctionExists("triple"));

  m.Memory->MaxVarBytes = 0;
  auto none = callPlugin(interpreted(), m);
  ASSERT_TRUE(none);
  EXPECT_EQ((*(*none)->Instance(base::Background()))->MaxVarBytes(), 0);

  // A closed plug-in makes no instance and its instances answer no call.
  ASSERT_TRUE((*p)->Close(base::Background()));
  EXPECT_FALSE((*p)->Instance(base::Background()));
  auto closed = (*a)->Call("echo", "x");
  ASSERT_TRUE(closed.Err);
  EXPECT_EQ(closed.Err->message(), "module is closed");
  EXPECT_EQ(closed.ExitCode, 0u);
}

class CallTest : public ::testing::TestWithParam<bool> {};

TEST_P(CallTest, CallsAnswerExitCodesOutputsAndErrors) {
  auto p = callPlugin(GetParam() ? translated() : interpreted());
  ASSERT_TRUE(p) << p.error().message();
  auto inst = (*p)->Instance(base::Background());
  ASSERT_TRUE(inst) << inst.error().message();
  Plugin& plugin = **inst;
  struct Case {
    const char* fn;
    std::string input;
    uint32_t exit;
    std::string output;
    std::optional<std::string> err;  // part of the message
  } cases[] = {
      {"echo", "hello", 0, "hello", std::nullopt},
      // The kernel gives offset 0 for an empty block, which input_set
      // refuses: the guest sees an empty input.
      {"echo", "", 0, "", std::nullopt},
      {"echo", std::string(200000, 'x'), 0, std::string(200000, 'x'), std::nullopt},
      {"fail", "x", 1, "", "bad"},
      // An error text with exit code 0: the output and the error.
      {"warn", "kept", 0, "kept", "bad"},
      {"code7", "", 7, "", std::nullopt},
      {"nothing", "", 0, "", std::nullopt},
      {"host", "abcd", 12, "", std::nullopt},
      {"lib", "abcde", 10, "", std::nullopt},
      {"absent", "", 1, "", "unknown function: absent"},
      {"two", "", 1, "", "function two has 2 results, expected 0 or 1"},
      {"boom", "", 1, "", "unreachable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fn);
    auto fresh = (*p)->Instance(base::Background());
    ASSERT_TRUE(fresh);
    Plugin::Outcome o = (*fresh)->Call(c.fn, c.input);
    EXPECT_EQ(o.ExitCode, c.exit);
    EXPECT_EQ(o.Output, c.output);
    if (c.err) {
      ASSERT_TRUE(o.Err);
      EXPECT_NE(o.Err->message().find(*c.err), std::string::npos) << o.Err->message();
    } else {
      EXPECT_FALSE(o.Err) << o.Err->message();
    }
  }
  // One instance serves call after call; each starts from an empty kernel
  // memory.
  for (int i = 0; i < 3; ++i) {
    Plugin::Outcome o = plugin.Call("echo", std::string(i + 1, 'a'));
    EXPECT_EQ(o.Output, std::string(i + 1, 'a'));
    EXPECT_EQ(plugin.Memory().Length(77), static_cast<uint64_t>(i + 1));
  }
  // After a failed call the guest's error text stays readable.
  EXPECT_TRUE(plugin.Call("fail", "").Err);
  EXPECT_EQ(plugin.GetError(), "bad");
  ASSERT_TRUE(plugin.Close());
  EXPECT_EQ(plugin.Call("echo", "x").Err->message(), "module is closed");
}

TEST_P(CallTest, TheManifestsTimeoutEndsACall) {
  Manifest m;
  m.TimeoutMs = 50;
  m.Wasm = {source(fileBytes(TAVMO_KERNEL_SPIN))};
  auto p = CompiledPlugin::New(base::Background(), m, GetParam() ? translated() : interpreted(), {});
  ASSERT_TRUE(p) << p.error().message();
  auto inst = (*p)->Instance(base::Background());
  ASSERT_TRUE(inst);
  Plugin::Outcome o = (*inst)->Call("spin", "");
  ASSERT_TRUE(o.Err);
  EXPECT_TRUE(base::Is(*o.Err, base::kErrDeadlineExceeded)) << o.Err->message();
  EXPECT_EQ(o.ExitCode, 1u);
}

TEST(CompiledPluginTest, AnImportNothingServesTrapsOnlyWhenCalled) {
  Manifest m;
  m.Wasm = {source(fileBytes(TAVMO_KERNEL_KCALL))};  // without "lib" and the host's triple
  auto p = CompiledPlugin::New(base::Background(), m, interpreted(), {});
  ASSERT_TRUE(p) << p.error().message();
  auto inst = (*p)->Instance(base::Background());
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_EQ((*inst)->Call("echo", "still works").Output, "still works");
  for (auto [fn, text] : {std::pair{"host", "missing function: tavmo:host/app.triple"},
                          std::pair{"lib", "missing function: lib.twice"}}) {
    auto fresh = (*p)->Instance(base::Background());
    Plugin::Outcome o = (*fresh)->Call(fn, "x");
    ASSERT_TRUE(o.Err) << fn;
    EXPECT_NE(o.Err->message().find(text), std::string::npos) << o.Err->message();
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, CallTest, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "translated" : "interpreted"); });

}  // namespace
}  // namespace tavmo::wasmkernel
