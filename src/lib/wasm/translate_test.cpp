#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/testdir.h"
#include "lib/wasm/csplit.h"
#include "lib/wasm/translate.h"
#include "lib/wasm/wabt_c.h"
#include "lib/wasm/wasm.h"

namespace tavmo::wasm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::string translateProbe() { return readBytes(TAVMO_WASM_PROBE); }

// A compiler that notes every run in log and hands it to the system's cc.
fs::path countingCompiler(const fs::path& dir, const fs::path& log) {
  std::string cc = base::CommandOutput("command -v cc");
  while (!cc.empty() && (cc.back() == '\n' || cc.back() == ' ')) cc.pop_back();
  fs::path script = dir / "cc-counting";
  std::ofstream(script) << "#!/bin/sh\necho \"$*\" >> '" << log.string() << "'\nexec '" << cc << "' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

size_t lines(const fs::path& file) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

std::vector<fs::path> libraries(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.path().extension() == ".so") out.push_back(e.path());
  return out;
}

uint64_t callSum(const Module& m, uint64_t n) {
  auto inst = m.Instantiate();
  if (!inst) return 0;
  auto got = (*inst)->Call(base::Background(), "sum", std::vector<uint64_t>{n});
  return got && *got ? **got : 0;
}

TEST(TranslateTest, CachesOneLibraryPerModuleAndLoadsItLaterWithoutTheCompiler) {
  fs::path root = base::MakeTestDir("wasm-cache");
  fs::path log = root / "cc.log";
  TranslateOptions opt;
  opt.CacheDir = (root / "nested" / "cache").string();
  opt.Compiler = countingCompiler(root, log).string();
  opt.Opt = "-O0";
  std::vector<std::string> notices;
  opt.Notice = [&notices](std::string_view s) { notices.emplace_back(s); };

  auto first = Translate(base::Background(), translateProbe(), opt);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(callSum(**first, 1000), 500500u);
  std::vector<fs::path> libs = libraries(opt.CacheDir);
  ASSERT_EQ(libs.size(), 1u);
  EXPECT_EQ(libs[0].stem().string().size(), 64u);
  struct stat st{};
  ASSERT_EQ(::stat(opt.CacheDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((root / "nested").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(libs[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t runs = lines(log);
  EXPECT_GE(runs, 2u);  // the unit or units and the link
  EXPECT_TRUE(notices.empty());

  // Once nothing holds the module, the next load maps the cached file and
  // never runs the compiler; the same bytes held meanwhile are one module.
  auto again = Translate(base::Background(), translateProbe(), opt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), first->get());
  first->reset();
  again->reset();
  auto later = Translate(base::Background(), translateProbe(), opt);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(callSum(**later, 10), 55u);
  EXPECT_EQ(lines(log), runs);
  later->reset();

  // A cached file that does not load is compiled again, and said so.
  { std::ofstream(libs[0], std::ios::trunc) << "not a library"; }
  ::chmod(libs[0].c_str(), 0600);
  auto rebuilt = Translate(base::Background(), translateProbe(), opt);
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  EXPECT_EQ(callSum(**rebuilt, 10), 55u);
  EXPECT_GT(lines(log), runs);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("compiled again"), std::string::npos) << notices[0];
  EXPECT_EQ(libraries(opt.CacheDir).size(), 1u);
  // No temporary folder is left behind.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(opt.CacheDir)) ++entries;
  EXPECT_EQ(entries, 2u);  // the library and .compiler
}

TEST(TranslateTest, AFolderOthersMayWriteIsNotUsed) {
  fs::path root = base::MakeTestDir("wasm-open-cache");
  fs::path cache = root / "cache";
  fs::create_directory(cache);
  ::chmod(cache.c_str(), 0777);
  TranslateOptions opt;
  opt.CacheDir = cache.string();
  opt.Opt = "-O0";
  opt.Units = 2;  // another key than the other tests' modules
  std::vector<std::string> notices;
  opt.Notice = [&notices](std::string_view s) { notices.emplace_back(s); };
  auto m = Translate(base::Background(), translateProbe(), opt);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(callSum(**m, 4), 10u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find(cache.string()), std::string::npos) << notices[0];
  EXPECT_NE(notices[0].find("other users"), std::string::npos) << notices[0];
  EXPECT_TRUE(fs::is_empty(cache));
}

TEST(TranslateTest, WithoutACompilerLoadRunsTheInterpreterAndSaysSoOnce) {
  TranslateOptions opt;
  opt.Compiler = "/nonexistent/cc";
  auto t = Translate(base::Background(), translateProbe(), opt);
  ASSERT_FALSE(t);
  EXPECT_TRUE(base::Is(t.error(), kErrNoCompiler)) << t.error().message();

  std::vector<std::string> notices;
  opt.Notice = [&notices](std::string_view s) { notices.emplace_back(s); };
  for (int i = 0; i < 2; ++i) {
    auto m = Load(base::Background(), translateProbe(), opt);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(callSum(**m, 100), 5050u);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], kNoCompilerNotice);

  // Bytes that are no module are refused, compiler or not.
  auto bad = Load(base::Background(), "not wasm", opt);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid module"), std::string::npos) << bad.error().message();
}

TEST(TranslateTest, ACompilerFailureIsReportedAndLeavesNothing) {
  fs::path root = base::MakeTestDir("wasm-cc-fails");
  fs::path script = root / "cc-failing";
  // Answers --version, fails every compile.
  std::ofstream(script) << "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'failing cc 1.0'; exit 0; fi\n"
                           "echo 'unit refused by the test compiler' >&2\nexit 1\n";
  fs::permissions(script, fs::perms::owner_all);
  TranslateOptions opt;
  opt.CacheDir = (root / "cache").string();
  opt.Compiler = script.string();
  auto m = Translate(base::Background(), translateProbe(), opt);
  ASSERT_FALSE(m);
  EXPECT_TRUE(base::Is(m.error(), kErrCompile)) << m.error().message();
  EXPECT_NE(m.error().message().find("unit refused by the test compiler"), std::string::npos) << m.error().message();
  for (const auto& e : fs::directory_iterator(opt.CacheDir))
    EXPECT_EQ(e.path().filename(), ".compiler") << e.path();
}

TEST(TranslateTest, ConcurrentLoadsOfOneModuleCompileOnce) {
  fs::path root = base::MakeTestDir("wasm-cc-once");
  fs::path log = root / "cc.log";
  TranslateOptions opt;
  opt.CacheDir = (root / "cache").string();
  opt.Compiler = countingCompiler(root, log).string();
  opt.Opt = "-O0";
  opt.Units = 1;
  std::vector<std::shared_ptr<const Module>> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto m = Translate(base::Background(), translateProbe(), opt);
      if (m) got[i] = *m;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& m : got) {
    ASSERT_TRUE(m);
    EXPECT_EQ(m.get(), got[0].get());
  }
  // --version, one unit and the main unit, one link.
  EXPECT_EQ(lines(log), 4u);
}

// Names are the module's own text: none of them may reach the C the
// server compiles, where they could close a comment and add code.
TEST(TranslateTest, NamesNeverReachTheCompiledText) {
  std::string bytes = readBytes(TAVMO_WASM_INJECT);
  glue::CModule c;
  glue::TranslateOutcome o = glue::TranslateToC(bytes, &c);
  ASSERT_EQ(o.status, glue::TranslateStatus::Ok) << o.message;
  for (const std::string* text : {&c.c, &c.h}) {
    EXPECT_EQ(text->find("tavmo_injected"), std::string::npos);
    EXPECT_EQ(text->find("#error"), std::string::npos);
  }
  auto units = csplit::Split(c, 4, "key");
  ASSERT_TRUE(units) << units.error().message();
  for (const auto& [name, text] : units->files) {
    EXPECT_EQ(text.find("tavmo_injected"), std::string::npos) << name;
    EXPECT_EQ(text.find("#error"), std::string::npos) << name;
  }
  // Two functions: at most one unit each, besides the main unit.
  EXPECT_EQ(units->sources.size(), 3u);

  TranslateOptions opt;
  opt.Opt = "-O0";
  auto m = Translate(base::Background(), bytes, opt);
  ASSERT_TRUE(m) << m.error().message();
  InstanceOptions io;
  std::string asked;
  io.Imports = [&asked](std::string_view module, std::string_view name) -> HostFunction {
    asked = std::string(module) + "|" + std::string(name);
    return [](Instance&, std::span<const uint64_t> args) -> base::Result<uint64_t> { return args[0] * 3; };
  };
  auto inst = (*m)->Instantiate(io);
  ASSERT_TRUE(inst) << inst.error().message();
  EXPECT_EQ(asked, "*/ int tavmo_injected_import = 1; /*|f */ #error injected /*");
  auto r = (*inst)->Call(base::Background(), "*/ int tavmo_injected_export = 2; /*", std::vector<uint64_t>{14});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(**r, 42u);
  auto r2 = (*inst)->Call(base::Background(), "plain\n#error injected", {});
  ASSERT_TRUE(r2) << r2.error().message();
  EXPECT_EQ(**r2, 7u);
}

// A host function that calls another instance on the guest's thread: the
// inner call's end must not swallow the outer context's end, which came
// while the inner guest ran.
TEST(TranslateTest, AnInnerCallLeavesTheOuterInterruptionStanding) {
  TranslateOptions opt;
  opt.Opt = "-O0";
  auto probe = Translate(base::Background(), translateProbe(), opt);
  auto nested = Translate(base::Background(), readBytes(TAVMO_WASM_NESTED), opt);
  ASSERT_TRUE(probe && nested);
  auto inner = (*probe)->Instantiate();
  ASSERT_TRUE(inner);
  auto [ctx, cancel] = base::WithTimeout(base::Background(), 100ms);
  InstanceOptions io;
  bool innerStopped = false;
  io.Imports = [&](std::string_view, std::string_view) -> HostFunction {
    return [&](Instance&, std::span<const uint64_t>) -> base::Result<uint64_t> {
      auto r = (*inner)->Call(ctx, "spin", {});
      innerStopped = !r && base::Is(r.error(), base::kErrDeadlineExceeded);
      return 0;  // the host goes on as if nothing happened
    };
  };
  auto outer = (*nested)->Instantiate(io);
  ASSERT_TRUE(outer) << outer.error().message();
  auto r = (*outer)->Call(ctx, "run", {});
  EXPECT_TRUE(innerStopped);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), base::kErrDeadlineExceeded)) << r.error().message();
}

}  // namespace
}  // namespace tavmo::wasm
