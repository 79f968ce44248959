// test-peer: wasm
//
// Plug-ins loaded and called by the wasm_call driver as a user's shell
// runs it: the memory ceiling, the compilation cache, the three ways of
// running a module, a machine without a compiler, refused modules; the
// guests' input, output, error text, variables, configuration, logging and
// language-runtime initialiser; the system interface beside Node.js's as
// the reference host, and a guest waiting for input past its deadline.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "support/program.h"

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

// A command under PATH (the test's own by default), with the standard
// input from stdinFd when one is given.
CallRun runCommand(std::vector<std::string> argv, const std::string& path = "", int stdinFd = -1) {
  proc::Outcome o = testprog::Run(std::move(argv), path, stdinFd);
  CallRun r;
  r.code = o.ExitCode;
  r.out = o.Stdout;
  r.err = o.Stderr;
  std::string first = o.Stdout.substr(0, o.Stdout.find('\n'));
  r.line = nlohmann::json::parse(first, nullptr, false);
  return r;
}

// wasm_call with the arguments; the runs of this process share one cache
// unless they name their own.
CallRun wasmCall(const std::vector<std::string>& args, const std::string& path = "", int stdinFd = -1) {
  static const std::string shared = (base::MakeTestDir("wasm-call-shared") / "cache").string();
  std::vector<std::string> argv = {TAVMO_WASM_CALL};
  argv.insert(argv.end(), args.begin(), args.end());
  if (std::find(args.begin(), args.end(), "--cache") == args.end()) argv.insert(argv.end(), {"--cache", shared});
  return runCommand(std::move(argv), path, stdinFd);
}

// The JSON lines of standard output (what the guest wrote is left out).
std::vector<nlohmann::json> jsonLines(const std::string& out) {
  std::vector<nlohmann::json> lines;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    auto j = nlohmann::json::parse(out.substr(pos, nl - pos), nullptr, false);
    if (j.is_object() && j.contains("ok")) lines.push_back(j);
    pos = nl + 1;
  }
  return lines;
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

TEST(WasmGuestTest, InputOutputErrorsVariablesConfigurationAndLog) {
  fs::path dir = base::MakeTestDir("wasm-guest-io");
  // Input and output byte for byte, 8 MiB included.
  std::string big(8 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  for (const std::string& input : {std::string(), std::string("q"), big}) {
    fs::path in = dir / "in", out = dir / "out";
    std::ofstream(in, std::ios::binary | std::ios::trunc) << input;
    CallRun r = wasmCall({"--module", guest("echo"), "--export", "echo", "--input-file", in.string(), "--output-file",
                          out.string()});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(slurp(out), input) << input.size() << " bytes";
  }

  CallRun failed = wasmCall({"--module", guest("fail"), "--export", "fail"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.out, "{\"ok\":false,\"exit\":1,\"message\":\"bad input\"}\n");

  std::ofstream(dir / "budget.json") << R"({"memory":{"max_var_bytes":100}})";
  std::string name(10, 'n');
  CallRun full = wasmCall({"--module", guest("vars"), "--manifest", (dir / "budget.json").string(), "--export", "var",
                           "--input", name + "=" + std::string(51, 'v')});
  EXPECT_EQ(full.line["ok"], false);
  EXPECT_NE(full.line["message"].get<std::string>().find("Variable store is full"), std::string::npos) << full.out;
  CallRun fits = wasmCall({"--module", guest("vars"), "--manifest", (dir / "budget.json").string(), "--export", "var",
                           "--input", name + "=" + std::string(49, 'v')});
  EXPECT_EQ(fits.line["output"], std::string(49, 'v')) << fits.out;

  CallRun missing = wasmCall({"--module", guest("config"), "--export", "config", "--input", "no-such-key"});
  EXPECT_EQ(missing.line["output"], "missing") << missing.out;
  std::ofstream(dir / "config.json") << R"({"config":{"colour":"blue"}})";
  CallRun present = wasmCall({"--module", guest("config"), "--manifest", (dir / "config.json").string(), "--export",
                              "config", "--input", "colour"});
  EXPECT_EQ(present.line["output"], "blue") << present.out;

  // At the app runtime's level (debug): debug lines reach the log, trace
  // lines do not.
  CallRun logged = wasmCall({"--module", guest("logger"), "--export", "log"});
  EXPECT_NE(logged.err.find("log debug: a debug line"), std::string::npos) << logged.err;
  EXPECT_NE(logged.err.find("log error: an error line"), std::string::npos) << logged.err;
  EXPECT_EQ(logged.err.find("a trace line"), std::string::npos) << logged.err;
  EXPECT_EQ(logged.line["output"], "1");  // the guests' number for debug
}

TEST(WasmGuestTest, AReactorIsInitialisedOnceAndAgainAfterAFailure) {
  CallRun once = wasmCall({"--module", guest("reactor"), "--export", "a", "--export", "b"});
  ASSERT_EQ(once.code, 0) << once.out << once.err;
  auto lines = jsonLines(once.out);
  ASSERT_EQ(lines.size(), 2u) << once.out;
  EXPECT_EQ(lines[0]["output"], "init=1 attempts=1");
  EXPECT_EQ(lines[1]["output"], "init=1 attempts=1");

  fs::path dir = base::MakeTestDir("wasm-guest-reactor");
  std::ofstream(dir / "fail_once.json") << R"({"config":{"fail_once":"yes"}})";
  CallRun retried = wasmCall({"--module", guest("reactor"), "--manifest", (dir / "fail_once.json").string(),
                              "--export", "a", "--export", "b", "--export", "a"});
  lines = jsonLines(retried.out);
  ASSERT_EQ(lines.size(), 3u) << retried.out;
  EXPECT_EQ(lines[0]["ok"], false);
  EXPECT_NE(lines[0]["message"].get<std::string>().find("failed to initialize runtime"), std::string::npos);
  EXPECT_EQ(lines[1]["output"], "init=1 attempts=2");
  EXPECT_EQ(lines[2]["output"], "init=1 attempts=2");
}

// The probe's rows on our host and on Node.js's over the same kind of
// folder: a preopen /w holding a link "l" to /etc.
TEST(WasmGuestTest, TheSystemInterfaceAnswersAsTheReferenceHostDoes) {
  std::string node = TAVMO_NODE_BIN;
  if (node.empty() || node.ends_with("NOTFOUND")) GTEST_SKIP() << "node is not installed: no reference host";
  fs::path root = base::MakeTestDir("wasm-guest-probe");
  auto folder = [&](const std::string& name) {
    fs::path d = root / name;
    fs::create_directory(d);
    fs::create_directory_symlink("/etc", d / "l");
    return d;
  };
  fs::path ours = folder("ours"), theirs = folder("theirs");
  CallRun o = wasmCall({"--module", guest("wasi_probe"), "--export", "_start", "--preopen", "/w=" + ours.string() + ":rw",
                        "--arg", "probe", "--arg", "two words", "--env", "PROBE=yes", "--log-level", "off"});
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  CallRun t = runCommand({node, "--no-warnings", TAVMO_RUN_WASI, guest("wasi_probe"), "--preopen",
                          "/w=" + theirs.string(), "--arg", "probe", "--arg", "two words", "--env", "PROBE=yes"});
  ASSERT_EQ(t.code, 0) << t.out << t.err;
  std::string rows = o.out.substr(0, o.out.rfind("{\"ok\""));
  EXPECT_EQ(rows, t.out);
  EXPECT_NE(rows.find("open /w/../../etc/passwd|errno=76"), std::string::npos) << rows;
  EXPECT_NE(rows.find("argv[1]|two words"), std::string::npos) << rows;

  // Out through the link: ours refuses every step. (Node.js's follows the
  // link and writes into /etc, so it is not run here.)
  fs::path linked = folder("links");
  std::vector<std::string> before;
  for (const auto& e : fs::directory_iterator(root)) before.push_back(e.path().filename().string());
  CallRun l = wasmCall({"--module", guest("wasi_probe"), "--export", "_start", "--preopen",
                        "/w=" + linked.string() + ":rw", "--env", "PROBE_LINKS=1", "--log-level", "off"});
  ASSERT_EQ(l.code, 0) << l.out << l.err;
  for (const char* step : {"open /w/l/passwd|errno=76", "stat /w/l/passwd|errno=76", "create /w/l/tavmo-probe|errno=76",
                           "mkdir /w/l/tavmo-probe-dir|errno=76", "mkdir /w/../escape|errno=76"})
    EXPECT_NE(l.out.find(step), std::string::npos) << step << "\n" << l.out;
  EXPECT_FALSE(fs::exists("/etc/tavmo-probe"));
  EXPECT_FALSE(fs::exists("/etc/tavmo-probe-dir"));
  std::vector<std::string> after;
  for (const auto& e : fs::directory_iterator(root)) after.push_back(e.path().filename().string());
  EXPECT_EQ(after.size(), before.size());
  EXPECT_FALSE(fs::exists(root / "escape"));
}

TEST(WasmGuestTest, AGuestWaitingForInputEndsAtItsDeadline) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  // The write end stays open and silent: the guest's read has nothing.
  CallRun r = wasmCall({"--module", guest("stdin_read"), "--export", "_start", "--timeout-ms", "500", "--backend",
                        "interpret"},
                       "", p[0]);
  ::close(p[1]);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_EQ(r.line["error"], "timeout") << r.out;
}

}  // namespace
