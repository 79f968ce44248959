// test-peer: wasm
//
// Plug-ins loaded and called by the wasm_call driver as a user's shell
// runs it: the memory ceiling, the compilation cache, the three ways of
// running a module, a machine without a compiler, refused modules.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/testdir.h"
#include "lib/crypto/hash.h"
#include "lib/proc/proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

const fs::path kGuests = TAVMO_GUESTS_DIR;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct CallRun {
  int code = -1;
  std::string out, err;
  nlohmann::json line;  // the first line of standard output
};

// wasm_call with the arguments, under PATH (the test's own by default).
CallRun wasmCall(const std::vector<std::string>& args, const std::string& path = "") {
  proc::Command cmd;
  cmd.Argv = {TAVMO_WASM_CALL};
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  const char* p = std::getenv("PATH");
  cmd.Env = {"PATH=" + (path.empty() ? std::string(p ? p : "/usr/bin:/bin") : path), "LC_ALL=C"};
  cmd.OutputCap = 8 << 20;
  proc::Outcome o = proc::Run(base::Background(), cmd);
  CallRun r;
  r.code = o.ExitCode;
  r.out = o.Stdout;
  r.err = o.Stderr;
  std::string first = o.Stdout.substr(0, o.Stdout.find('\n'));
  r.line = nlohmann::json::parse(first, nullptr, false);
  return r;
}

std::string guest(const char* name) { return (kGuests / (std::string(name) + ".wasm")).string(); }

size_t countLines(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(WasmCallTest, AGuestStopsAtItsMemoryCeilingAndTheProcessLives) {
  fs::path dir = base::MakeTestDir("wasm-call-hog");
  std::ofstream(dir / "hog.json") << R"({"name":"hog","limits":{"memory_pages":256}})";
  CallRun r = wasmCall({"--module", guest("hog"), "--manifest", (dir / "hog.json").string(), "--export", "hog", "--input",
                    R"({"mb":200})"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_TRUE(r.line.is_object()) << r.out;
  EXPECT_EQ(r.line["ok"], true);
  auto out = nlohmann::json::parse(r.line["output"].get<std::string>());
  EXPECT_LT(out["blocks"].get<int>(), 16);
  EXPECT_GT(out["blocks"].get<int>(), 10);  // and it did get most of its 16 MiB
}

TEST(WasmCallTest, TheCacheHoldsOneLibraryAndALaterRunDoesNotCompile) {
  fs::path dir = base::MakeTestDir("wasm-call-cache");
  fs::path cache = dir / "cache";
  // A cc first on the search path that notes each run.
  fs::path bin = dir / "bin";
  fs::create_directory(bin);
  std::string realCc = base::CommandOutput("command -v cc");
  realCc.erase(realCc.find_last_not_of("\n ") + 1);
  std::ofstream(bin / "cc") << "#!/bin/sh\necho run >> '" << (dir / "cc.log").string() << "'\nexec '" << realCc
                            << "' \"$@\"\n";
  fs::permissions(bin / "cc", fs::perms::owner_all);
  std::string path = bin.string() + ":/usr/bin:/bin";
  std::vector<std::string> args = {"--module", guest("pure"), "--export", "pure", "--input", R"({"rounds":50})",
                                   "--cache", cache.string()};

  CallRun first = wasmCall(args, path);
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  std::vector<fs::path> entries;
  for (const auto& e : fs::directory_iterator(cache))
    if (e.path().filename().string()[0] != '.') entries.push_back(e.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].extension(), ".so");
  EXPECT_GE(entries[0].stem().string().size(), 64u);
  struct stat st{};
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat(entries[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  size_t runs = countLines(slurp(dir / "cc.log"), "run");
  EXPECT_GE(runs, 3u);  // --version, the units, the link

  CallRun second = wasmCall(args, path);
  ASSERT_EQ(second.code, 0) << second.err;
  EXPECT_EQ(second.out, first.out);
  EXPECT_EQ(countLines(slurp(dir / "cc.log"), "run"), runs) << "the second run started the compiler";

  // A folder others may write is refused with a sentence naming it, and
  // the run goes on without it.
  ::chmod(cache.c_str(), 0777);
  fs::remove(entries[0]);
  CallRun open = wasmCall(args);
  ASSERT_EQ(open.code, 0) << open.err;
  EXPECT_EQ(open.out, first.out);
  EXPECT_NE(open.err.find("the cache folder " + cache.string()), std::string::npos) << open.err;
  for (const auto& e : fs::directory_iterator(cache)) EXPECT_EQ(e.path().filename().string()[0], '.') << e.path();
}

TEST(WasmCallTest, EveryWayOfRunningAModuleAnswersTheSameBytes) {
  fs::path dir = base::MakeTestDir("wasm-call-same");
  std::string mib(1 << 20, '\0');
  uint64_t x = 88172645463325252ull;
  for (char& c : mib) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }
  const std::vector<std::string> inputs = {"", "z", mib};
  const std::vector<std::vector<std::string>> ways = {
      {"--backend", "interpret"}, {"--backend", "translate"}, {"--backend", "translate", "--units", "4"}};
  for (size_t i = 0; i < inputs.size(); ++i) {
    fs::path in = dir / ("in" + std::to_string(i));
    std::ofstream(in, std::ios::binary) << inputs[i];
    for (size_t w = 0; w < ways.size(); ++w) {
      fs::path out = dir / ("out" + std::to_string(i) + "-" + std::to_string(w));
      std::vector<std::string> args = {"--module", guest("echo"), "--export", "echo", "--input-file", in.string(),
                                       "--output-file", out.string()};
      args.insert(args.end(), ways[w].begin(), ways[w].end());
      CallRun r = wasmCall(args);
      ASSERT_EQ(r.code, 0) << r.out << r.err;
      EXPECT_EQ(slurp(out), inputs[i]) << "input " << i << " way " << w;
    }
  }
  std::vector<std::string> answers;
  for (const auto& way : ways) {
    std::vector<std::string> args = {"--module", guest("pure"), "--export", "pure", "--input",
                                     R"({"seed":7,"rounds":3000})"};
    args.insert(args.end(), way.begin(), way.end());
    CallRun r = wasmCall(args);
    ASSERT_EQ(r.code, 0) << r.err;
    answers.push_back(r.out);
  }
  EXPECT_EQ(answers[0], answers[1]);
  EXPECT_EQ(answers[0], answers[2]);
}

TEST(WasmCallTest, WithoutACompilerTheInterpreterAnswersAndItIsSaidOnce) {
  CallRun r = wasmCall({"--module", guest("pure"), "--export", "pure", "--export", "pure", "--input", R"({"rounds":20})"},
                   "/nonexistent");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.line["ok"], true);
  EXPECT_EQ(countLines(r.err, "no C compiler (cc) found"), 1u) << r.err;
  EXPECT_EQ(countLines(r.out, "\"ok\":true"), 2u);
}

TEST(WasmCallTest, PinsAndBytesThatAreNoModuleAreRefused) {
  fs::path dir = base::MakeTestDir("wasm-call-refused");
  std::string digest = crypto::Sha256Hex(slurp(guest("echo")));
  std::string upper;
  for (char c : digest) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::ofstream(dir / "pin.json") << R"({"wasm":[{"path":")" << guest("echo") << R"(","hash":")" << upper << R"("}]})";
  CallRun pinned = wasmCall({"--manifest", (dir / "pin.json").string(), "--export", "echo"});
  EXPECT_EQ(pinned.code, 2);
  EXPECT_EQ(pinned.line["message"], "hash mismatch for module 'main'") << pinned.out;

  std::ofstream(dir / "lower.json") << R"({"wasm":[{"path":")" << guest("echo") << R"(","hash":")" << digest
                                    << R"("}]})";
  CallRun lower = wasmCall({"--manifest", (dir / "lower.json").string(), "--export", "echo", "--input", "ok"});
  EXPECT_EQ(lower.code, 0) << lower.out << lower.err;

  std::ofstream(dir / "text.wasm") << "this is not a module";
  CallRun text = wasmCall({"--module", (dir / "text.wasm").string(), "--export", "echo"});
  EXPECT_EQ(text.code, 2);
  EXPECT_NE(text.line["message"].get<std::string>().find("invalid module"), std::string::npos) << text.out;
}

}  // namespace
