// test-peer: officeengine
//
// One conversion step of the office engine's converter module through the
// conv_run tool, as a user's shell runs it: the stand-in converter in its
// standard and dyncall builds, on the translated back end and in the
// interpreter, over the directives that end a run every way the engine
// tells apart; Node.js's WASI with an Emscripten-style host module is the
// reference for how each run ends. Broken builds are refused before any
// run, the guest stays inside its job folder, and its output reaches only
// the failure's tail.
#include <sys/stat.h>
#include <unistd.h>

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
#include "lib/proc/proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

std::string convSlurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ConvRun {
  int code = -1;
  std::string out, err;
  nlohmann::json line;
};

ConvRun runArgv(std::vector<std::string> argv) {
  proc::Command cmd;
  cmd.Argv = std::move(argv);
  const char* p = std::getenv("PATH");
  cmd.Env = {"PATH=" + std::string(p ? p : "/usr/bin:/bin"), "LC_ALL=C"};
  cmd.OutputCap = 8 << 20;
  proc::Outcome o = proc::Run(base::Background(), cmd);
  ConvRun r;
  r.code = o.ExitCode;
  r.out = o.Stdout;
  r.err = o.Stderr;
  r.line = nlohmann::json::parse(o.Stdout.substr(0, o.Stdout.find('\n')), nullptr, false);
  return r;
}

std::string standin(const std::string& build) {
  return (fs::path(TAVMO_OFFICE_GUESTS_DIR) / (build + ".wasm")).string();
}

// A job folder holding input.docx with the text.
fs::path jobWith(const std::string& name, const std::string& text) {
  fs::path dir = base::MakeTestDir(name);
  std::ofstream(dir / "input.docx") << text;
  return dir;
}

ConvRun convRun(const std::string& module, const fs::path& job, std::vector<std::string> more) {
  static const std::string cache = (base::MakeTestDir("conv-run-cache") / "cache").string();
  std::vector<std::string> argv = {TAVMO_CONV_RUN, module, job.string(), "--from", "input.docx", "--to", "doc.bin",
                                   "--format", "8193", "--cache", cache};
  argv.insert(argv.end(), more.begin(), more.end());
  return runArgv(std::move(argv));
}

// How Node.js's host saw the same run end, in the engine's words: "ok",
// "x2t-<code>", "x2t-missing" or "x2t-trap" (an empty result is the
// engine's own check, after the run).
std::string referenceOutcome(const std::string& module, const fs::path& job) {
  ConvRun r = runArgv({TAVMO_NODE_BIN, "--no-warnings", TAVMO_RUN_X2T, module, job.string()});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  if (!r.line.is_object()) return "unreadable: " + r.out;
  if (r.line.contains("exit")) {
    int code = r.line["exit"].get<int>();
    return code == 0 ? "ok" : "x2t-" + std::to_string(code);
  }
  if (r.line.contains("missing")) return "x2t-missing";
  if (r.line.contains("trap")) return "x2t-trap";
  return "unknown: " + r.out;
}

TEST(ConvRunTest, EveryWayARunEndsOnBothBuildsAndBothBackEnds) {
  bool haveNode = std::string(TAVMO_NODE_BIN).size() > 0 && ::access(TAVMO_NODE_BIN, X_OK) == 0;
  struct Case {
    const char* input;
    int code;             // 0: ok
    const char* what;
    const char* error;    // a part of the error text
    const char* doc;      // what doc.bin holds after a run that went well
    const char* reference;  // how Node's run ends; null: not compared
  } cases[] = {
      {"hello\n", 0, "", "", "converted /w/input.docx -> /w/doc.bin\nhello\n", "ok"},
      {"hello\nbody line\n", 0, "", "", "converted /w/input.docx -> /w/doc.bin\nhello\nbody line\n", "ok"},
      {"EXIT 89\n", -9, "x2t-89", "x2t: exit 89 as asked", nullptr, "x2t-89"},
      {"EXIT 84\n", -3, "x2t-84", "x2t: exit 84 as asked", nullptr, "x2t-84"},
      {"EXIT 82\n", -7, "x2t-82", "exit 82", nullptr, "x2t-82"},
      {"EXIT 0\n", -3, "x2t-empty", "x2t wrote nothing: x2t stand-in: /w/input.docx -> /w/doc.bin", nullptr, "ok"},
      {"EMPTY\n", -3, "x2t-empty", "x2t wrote nothing", nullptr, "ok"},
      {"MISSING\n", -3, "x2t-missing", "missing function: __unresolved_symbol", nullptr, "x2t-missing"},
      {"LONGJMP\n", 0, "", "", "longjmp: threw=1 value=0 result=0 unwound=1 stack=restored after=0\n", "ok"},
      {"TRAP\n", -3, "x2t-trap", "unreachable", nullptr, "x2t-trap"},
      // Grown to its limit (1024 pages here), the memory is the failure.
      {"GROW\n", -10, "memory", "unreachable", nullptr, nullptr},
      {"OPEN /w/../../etc/passwd\n", 0, "", "", "open /w/../../etc/passwd: errno 76 (Capabilities insufficient)\n",
       "ok"},
      {"OPEN /etc/passwd\n", 0, "", "", "open /etc/passwd: errno 76 (Capabilities insufficient)\n", "ok"},
  };
  for (const char* build : {"x2t_std", "x2t_dyncall"}) {
    for (bool interpret : {false, true}) {
      for (const Case& c : cases) {
        std::string where = std::string(build) + (interpret ? " interpreted " : " translated ") + c.input;
        fs::path job = jobWith("conv-run-case", c.input);
        std::vector<std::string> more = {"--pages", "1024"};
        if (interpret) more.push_back("--interpret");
        ConvRun r = convRun(standin(build), job, more);
        ASSERT_TRUE(r.line.is_object()) << where << r.out << r.err;
        // Only the answer reaches the tool's output; the guest's goes to the tail.
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << where << r.out;
        if (c.code == 0) {
          EXPECT_EQ(r.code, 0) << where << r.out;
          EXPECT_EQ(r.line, nlohmann::json::parse(R"({"ok":true})")) << where;
          EXPECT_EQ(convSlurp(job / "doc.bin"), c.doc) << where;
        } else {
          EXPECT_EQ(r.code, 1) << where << r.out << r.err;
          EXPECT_EQ(r.line["ok"], false) << where;
          EXPECT_EQ(r.line["code"], c.code) << where << r.out;
          EXPECT_EQ(r.line["what"], c.what) << where << r.out;
          EXPECT_NE(r.line["error"].get<std::string>().find(c.error), std::string::npos) << where << r.out;
        }
        if (c.reference && haveNode && !interpret) {
          fs::path again = jobWith("conv-run-node", c.input);
          std::ofstream(again / "params.xml") << convSlurp(job / "params.xml");
          fs::create_directory(again / "tmp");
          EXPECT_EQ(referenceOutcome(standin(build), again), c.reference) << where;
          if (c.doc) {
            EXPECT_EQ(convSlurp(again / "doc.bin"), c.doc) << where;
          }
        }
      }
    }
  }
  if (!haveNode) GTEST_SKIP() << "node is not installed: the reference runs were left out";
}

TEST(ConvRunTest, BrokenBuildsAreRefusedBeforeAnyRun) {
  struct Case {
    const char* build;
    const char* text;
  } cases[] = {
      {"x2t_dyncall_noii", "office engine: x2t imports invoke_ii and exports no tv_dyncall_ii"},
      {"x2t_dyncall_nounwind", "office engine: x2t exports tv_dyncall_* but no tv_unwind (not the server build)"},
  };
  for (const Case& c : cases) {
    fs::path job = jobWith("conv-run-broken", "hello\n");
    ConvRun r = convRun(standin(c.build), job, {});
    EXPECT_EQ(r.code, 2) << c.build << r.out << r.err;
    EXPECT_EQ(r.out, "") << c.build;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << c.build << ": " << r.err;
    EXPECT_FALSE(fs::exists(job / "doc.bin")) << c.build;
  }
}

TEST(ConvRunTest, TheGuestStaysInItsJobFolderAndItsOutputOnlyInTheTail) {
  // A link the host left in the job folder leads nowhere outside it.
  fs::path job = jobWith("conv-run-link", "OPEN /w/out/passwd\n");
  fs::create_directory_symlink("/etc", job / "out");
  ConvRun r = convRun(standin("x2t_std"), job, {});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(convSlurp(job / "doc.bin"), "open /w/out/passwd: errno 76 (Capabilities insufficient)\n");

  // 100,000 lines of output: the run keeps the last 2048 bytes (the
  // answer carries the first 2000 of them), and nothing of it reaches the
  // tool's own streams.
  fs::path loud = jobWith("conv-run-shout", "SHOUT\n");
  ConvRun s = convRun(standin("x2t_dyncall"), loud, {});
  ASSERT_EQ(s.code, 1) << s.out;
  EXPECT_EQ(s.line["code"], -5);
  EXPECT_EQ(s.line["what"], "x2t-85");
  std::string tail = s.line["error"].get<std::string>();
  EXPECT_EQ(tail.size(), 2000u);
  // 2048 bytes before the end of "... line 99999\nx2t: shouted\n".
  EXPECT_TRUE(tail.starts_with("line 99815\nline 99816\n")) << tail.substr(0, 40);
  EXPECT_EQ(s.out.find("line 0\n"), std::string::npos);
  EXPECT_EQ(s.err.find("line 0\n"), std::string::npos);

  // The parameter document of the step, as the module read it.
  EXPECT_EQ(convSlurp(loud / "params.xml"),
            R"(<?xml version="1.0" encoding="utf-8"?><TaskQueueDataConvert xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema"><m_sFileFrom>/w/input.docx</m_sFileFrom><m_sThemeDir>/w/themes</m_sThemeDir><m_sFileTo>/w/doc.bin</m_sFileTo><m_sTempDir>/w/tmp</m_sTempDir><m_bIsNoBase64>false</m_bIsNoBase64><m_nFormatTo>8193</m_nFormatTo></TaskQueueDataConvert>)");
  struct stat st{};
  ASSERT_EQ(::stat((loud / "params.xml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
