// test-peer: wasm
//
// Apps called as the server calls them, through the wasm_call driver as a
// user's shell runs it: describe against the installed manifest, time
// limits, exit codes and error texts, files read through the caller's file
// system and outputs made through the file handle functions, the spool
// folder emptied on every way out, the memory ceiling, the bound on what a
// guest answers; the app's call gate, its warm pool and breaker, and the
// state functions' refusals.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/testdir.h"
#include "lib/proc/proc.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

const fs::path kGuestDir = TAVMO_GUESTS_DIR;
const fs::path kGuestSources = TAVMO_GUEST_SOURCES;

struct AppRun {
  int code = -1;
  std::string out, err;
  nlohmann::json line;
};

// wasm_call with the arguments under /usr/bin/time -v (for its peak
// memory); the runs of this process share one compilation cache.
AppRun appCall(std::vector<std::string> args) {
  static const std::string cache = (base::MakeTestDir("app-calls-cache") / "cache").string();
  std::vector<std::string> argv = {"/usr/bin/time", "-v", TAVMO_WASM_CALL};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--cache", cache});
  proc::Outcome o = testprog::Run(std::move(argv));
  AppRun r;
  r.code = o.ExitCode;
  r.out = o.Stdout;
  r.err = o.Stderr;
  r.line = nlohmann::json::parse(o.Stdout.substr(0, o.Stdout.find('\n')), nullptr, false);
  return r;
}

// Every line a run printed, one call each.
std::vector<nlohmann::json> lines(const AppRun& r) {
  std::vector<nlohmann::json> out;
  std::istringstream in(r.out);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.push_back(nlohmann::json::parse(l, nullptr, false));
  }
  return out;
}

std::string guestPath(const char* name) { return (kGuestDir / (std::string(name) + ".wasm")).string(); }
std::string manifestPath(const char* name) { return (kGuestSources / (std::string(name) + ".json")).string(); }

// The peak resident memory /usr/bin/time -v reported, in KiB.
long peakKiB(const std::string& err) {
  size_t at = err.find("Maximum resident set size (kbytes): ");
  if (at == std::string::npos) return -1;
  return std::strtol(err.c_str() + at + 36, nullptr, 10);
}

size_t entries(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); ++it) ++n;
  return n;
}

class AppCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = base::MakeTestDir("app-calls");
    data = dir / "data";
    files = dir / "files";
    fs::create_directories(files);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path spool() const { return data / "app-plugins" / "spool"; }
  std::vector<std::string> with(std::vector<std::string> args) {
    args.insert(args.end(), {"--data", data.string()});
    return args;
  }
  fs::path dir, data, files;
};

TEST_F(AppCalls, DescribeAnswersTheManifestOrTheCallError) {
  AppRun ok = appCall(with({"--module", guestPath("echo"), "--manifest", manifestPath("echo"), "--export", "describe"}));
  ASSERT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.line["ok"], true);
  EXPECT_EQ(ok.line["manifest"]["name"], "echo");
  EXPECT_EQ(ok.line["manifest"]["permissions"], nlohmann::json::array({"settings"}));

  AppRun bad = appCall(with({"--module", guestPath("bad"), "--manifest", manifestPath("bad"), "--export", "describe"}));
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.line, nlohmann::json::parse(
                          R"({"ok":false,"export":"describe","code":"plugin_trap","message":"the plugin crashed"})"))
      << bad.out;

  // describe has its own 60 seconds whatever the manifest's limit (5 s).
  AppRun slow = appCall(with({"--module", guestPath("sleep"), "--manifest", manifestPath("sleep"), "--export",
                              "describe", "--locale", "6000"}));
  ASSERT_EQ(slow.code, 0) << slow.out << slow.err;
  EXPECT_EQ(slow.line["manifest"]["name"], "sleep");
  AppRun cut = appCall(with({"--module", guestPath("sleep"), "--manifest", manifestPath("sleep"), "--export", "sleep",
                             "--input", R"({"ms":6000})"}));
  EXPECT_EQ(cut.line["message"], "the plugin did not finish within 5s") << cut.out;
}

TEST_F(AppCalls, TimeLimitsExitCodesAndErrorTexts) {
  AppRun slept = appCall(with({"--module", guestPath("sleep"), "--export", "sleep", "--input", R"({"ms":5000})",
                               "--timeout-ms", "1000"}));
  EXPECT_EQ(slept.code, 1);
  EXPECT_EQ(slept.line["code"], "timeout") << slept.out;
  EXPECT_EQ(slept.line["message"], "the plugin did not finish within 1s");
  EXPECT_EQ(entries(spool()), 0u);

  AppRun three = appCall(with({"--module", guestPath("exit"), "--export", "exit", "--input", R"({"code":3})"}));
  EXPECT_EQ(three.line["code"], "plugin_error") << three.out;
  EXPECT_EQ(three.line["message"], "exit code 3");
  AppRun text = appCall(with({"--module", guestPath("exit"), "--export", "exit", "--input", R"({"code":3,"text":1500})"}));
  EXPECT_EQ(text.line["message"], std::string(1000, 'x') + "…") << text.out;
}

TEST_F(AppCalls, InputsAreReadThroughTheFileReadFunction) {
  std::ofstream(files / "a.txt") << "the bytes of a\n";
  std::string big;
  for (int i = 0; i < (3 << 20) + 17; ++i) big += static_cast<char>('a' + i % 23);
  std::ofstream(files / "big.bin", std::ios::binary) << big;
  for (const auto& [rel, max] : std::vector<std::pair<std::string, std::string>>{
           {"a.txt", "1048576"}, {"big.bin", "1048576"}, {"big.bin", "0"}, {"big.bin", "4000"}}) {
    AppRun r = appCall(with({"--module", guestPath("files"), "--export", "sha", "--input",
                             R"({"in":0,"max":)" + max + "}", "--storage", files.string(), "--inputs", rel,
                             "--grant", "files:read"}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.line["output"], testprog::Sha256Sum(files / rel)) << rel << " max " << max;
    EXPECT_EQ(entries(spool()), 0u);
  }
  AppRun frames = appCall(with({"--module", guestPath("files"), "--export", "drain", "--input", R"({"in":0})",
                                "--storage", files.string(), "--inputs", "big.bin", "--grant", "files:read"}));
  ASSERT_EQ(frames.code, 0) << frames.out;
  EXPECT_EQ(frames.line["output"], R"({"bytes":3145745,"frames":4})");

  // Without the grant, and for a file that is not there, the host says why.
  AppRun refused = appCall(with({"--module", guestPath("files"), "--export", "sha", "--input", R"({"in":0})",
                                 "--storage", files.string(), "--inputs", "a.txt"}));
  EXPECT_EQ(refused.line["message"],
            R"({"error":{"code":"permission_denied","message":"plugin was not granted files:read"}})")
      << refused.out;
  AppRun missing = appCall(with({"--module", guestPath("files"), "--export", "sha", "--input", R"({"in":0})",
                                 "--storage", files.string(), "--inputs", "none.txt", "--grant", "files:read"}));
  EXPECT_EQ(missing.line["code"], "plugin_error") << missing.out;
  EXPECT_NE(missing.line["message"].get<std::string>().find(R"("code":"unavailable","message":"open: )"),
            std::string::npos)
      << missing.out;
}

TEST_F(AppCalls, OutputsGetLeafNamesAndTheTableEndsAt256) {
  AppRun x = appCall(with({"--module", guestPath("files"), "--export", "make", "--input",
                           R"({"name":"../x","count":1,"size":2000000})", "--grant", "files:write"}));
  ASSERT_EQ(x.code, 0) << x.out << x.err;
  EXPECT_EQ(x.line["outputs"], nlohmann::json::parse(R"([{"ref":"out:0","name":"x","size":2000000}])")) << x.out;

  AppRun many = appCall(with({"--module", guestPath("files"), "--export", "make", "--input",
                              R"({"name":"f","count":257,"keep":1})", "--grant", "files:write"}));
  ASSERT_EQ(many.code, 0) << many.out << many.err;
  EXPECT_EQ(nlohmann::json::parse(many.line["output"].get<std::string>()),
            nlohmann::json::parse(
                R"({"made":256,"refused":{"error":{"code":"too_large","message":"too many files in one call"}}})"));
  EXPECT_EQ(many.line["outputs"].size(), 256u);

  AppRun view = appCall(with({"--module", guestPath("files"), "--export", "make", "--input", R"({"name":"f"})",
                              "--grant", "files:write", "--call", "view"}));
  EXPECT_NE(view.line["output"].get<std::string>().find("this call may not create files"), std::string::npos)
      << view.out;
  EXPECT_EQ(entries(spool()), 0u);
}

TEST_F(AppCalls, TheSpoolFolderGoesAlsoWhenTheTimeLimitEndsTheCall) {
  std::atomic<bool> seen{false}, done{false};
  std::thread watch([&] {
    while (!done) {
      if (entries(spool()) == 1) seen = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  AppRun held = appCall(with({"--module", guestPath("files"), "--export", "hold", "--timeout-ms", "1500", "--grant",
                              "files:write"}));
  done = true;
  watch.join();
  EXPECT_EQ(held.line["code"], "timeout") << held.out;
  EXPECT_EQ(held.line["outputs"][0]["name"], "held");
  EXPECT_TRUE(seen) << "the call's folder was never there";
  EXPECT_EQ(entries(spool()), 0u);
}

TEST_F(AppCalls, TheMemoryCeilingAndTheOutputBound) {
  for (const auto& [pages, want] : std::vector<std::pair<int, std::string>>{{0, R"({"pages":1024})"},
                                                                          {5000, R"({"pages":4096})"}}) {
    fs::path m = dir / ("pages" + std::to_string(pages) + ".json");
    std::ofstream(m) << R"({"name":"hog","limits":{"memory_pages":)" << pages << "}}";
    AppRun r = appCall(with({"--module", guestPath("hog"), "--manifest", m.string(), "--export", "pages"}));
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.line["output"], want);
  }
  AppRun big = appCall(with({"--module", guestPath("exit"), "--export", "big", "--input", R"({"mb":9})",
                             "--max-output-mb", "8"}));
  EXPECT_EQ(big.line["code"], "plugin_error") << big.out;
  EXPECT_EQ(big.line["message"], "the plugin answered more than 8 MiB");
  long peak = peakKiB(big.err);
  ASSERT_GT(peak, 0) << big.err;
  EXPECT_LT(peak, (8 + 64) * 1024) << "peak resident memory " << peak << " KiB";
}

// The eight calls that get a place keep it until the ninth had its answer,
// so the ninth finds the gate full however late it asks.
TEST_F(AppCalls, AFullGateRefusesTheNinthViewCallAsBusy) {
  AppRun r = appCall(with({"--module", guestPath("sleep"), "--export", "sleep", "--input", R"({"ms":100})", "--call",
                           "view", "--gate", "8", "--keep-places", "--parallel", "9", "--timeout-ms", "30000"}));
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  std::map<std::string, int> seen;
  for (const nlohmann::json& l : lines(r)) {
    seen[l["ok"] == true ? "ok" : l.value("code", "?") + ": " + l.value("message", "")]++;
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"ok", 8}, {"busy: the app is busy; try again in a moment", 1}}))
      << r.out;
}

TEST_F(AppCalls, TheWarmPoolKeepsOneInstanceUntilHalfOfTwentyCallsFailed) {
  // The flaky export fails every other call of an instance and counts the
  // calls it served: twenty calls on one warm instance, ten of them failed,
  // and the twenty-first is not made.
  AppRun r = appCall(with({"--module", guestPath("exit"), "--export", "flaky", "--hot", "--route-pool", "1",
                           "--repeat", "21"}));
  EXPECT_EQ(r.code, 1);
  std::vector<nlohmann::json> got = lines(r);
  ASSERT_EQ(got.size(), 21u) << r.out;
  for (int i = 0; i < 20; ++i) {
    if (i % 2 == 0) {
      EXPECT_EQ(got[i]["output"], nlohmann::json({{"served", i + 1}}).dump()) << got[i];
    } else {
      EXPECT_EQ(got[i]["message"], "exit code 1") << got[i];
    }
  }
  EXPECT_EQ(got[20], nlohmann::json::parse(R"({"ok":false,"export":"","code":"busy",)"
                                           R"("message":"the app is not answering; it is left alone for a moment"})"));
}

TEST_F(AppCalls, StateIsWrittenOnlyByJobsAndWithinItsLimit) {
  std::ofstream(files / "a.txt") << "a";
  auto state = [&](const std::string& call, const nlohmann::json& in) {
    AppRun r = appCall(with({"--module", guestPath("hostcall"), "--export", in.contains("value") ? "state_set"
                                                                                                : "state_get",
                             "--input", in.dump(), "--storage", files.string(), "--inputs", "a.txt", "--grant",
                             "state", "--call", call}));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return nlohmann::json::parse(r.line.value("output", std::string()), nullptr, false);
  };
  auto rows = [&] {
    return base::CommandOutput("sqlite3 '" + (data / "instance.sqlite").string() +
                               "' 'select count(*) from app_plugin_state'");
  };
  EXPECT_EQ(state("view", {{"ref", "in:0"}, {"key", "k"}, {"value", "v"}}),
            nlohmann::json::parse(
                R"({"error":{"code":"permission_denied","message":"this call may not write state"}})"));
  EXPECT_EQ(state("action", {{"ref", "in:0"}, {"key", "k"}, {"value", std::string(65537, 'v')}}),
            nlohmann::json::parse(R"({"error":{"code":"too_large","message":"state value over 64 KiB"}})"));
  EXPECT_EQ(rows(), "0\n");
  EXPECT_EQ(state("action", {{"ref", "in:0"}, {"key", "k"}, {"value", std::string(65536, 'v')}}),
            nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_EQ(rows(), "1\n");
  nlohmann::json got = state("view", {{"ref", "in:0"}, {"key", "k"}});
  EXPECT_EQ(got["found"], true);
  EXPECT_EQ(got["value"].get<std::string>().size(), 65536u);
}

}  // namespace

TEST_F(AppCalls, EnginesRunOnlyOnTheCallsFilesAndEndAtTheirBudget) {
  if (base::CommandOutput("command -v gs").empty() || base::CommandOutput("command -v ffmpeg").empty())
    GTEST_SKIP() << "Ghostscript or ffmpeg is not installed on this host";
  // Two blank pages.
  base::CommandOutput("gs -q -dSAFER -dBATCH -dNOPAUSE -sDEVICE=pdfwrite -sOutputFile='" + (files / "in.pdf").string() +
                      "' -c 'showpage showpage'");
  ASSERT_TRUE(fs::exists(files / "in.pdf"));
  auto run = [&](const nlohmann::json& req) {
    AppRun r = appCall(with({"--module", guestPath("hostcall"), "--export", "engine_run", "--input", req.dump(),
                             "--storage", files.string(), "--inputs", "in.pdf", "--grant", "engines:ghostscript",
                             "--grant", "engines:ffmpeg", "--grant", "files:read"}));
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    return nlohmann::json::parse(r.line.value("output", std::string()), nullptr, false);
  };
  nlohmann::json pages = run({{"engine", "ghostscript"},
                              {"args", {"-sDEVICE=png16m", "-r20", "-sOutputFile=page%d.png", "in.pdf"}},
                              {"inputs", {{"in.pdf", "in:0"}}}});
  ASSERT_EQ(pages["exit"], 0) << pages.dump();
  ASSERT_EQ(pages["outputs"].size(), 2u) << pages.dump();
  for (const auto& o : pages["outputs"]) EXPECT_TRUE(o["ref"].get<std::string>().starts_with("eng:")) << pages.dump();

  auto refused = [&](std::vector<std::string> args) { return run({{"engine", "ghostscript"}, {"args", args}}); };
  EXPECT_EQ(refused({"a/b"})["error"]["message"], "argument may not contain path separators or '..': a/b");
  EXPECT_EQ(refused({"|id"})["error"]["message"], "argument may not start a shell pipe: |id");
  EXPECT_EQ(refused({"msl:x.msl"})["error"]["message"], "argument not allowed: msl:x.msl");
  EXPECT_EQ(run({{"engine", "ghostscript"}, {"inputs", {{"x.pdf", "in:5"}}}})["error"]["code"], "not_found");

  // An output name no other run uses, to look for this run's ffmpeg after.
  const std::string out = "slow-" + std::to_string(::getpid()) + ".mp4";
  const auto t0 = std::chrono::steady_clock::now();
  nlohmann::json slow = run({{"engine", "ffmpeg"},
                             {"args", {"-f", "lavfi", "-i", "testsrc", "-t", "3600", out}},
                             {"timeout_s", 2}});
  EXPECT_EQ(slow["error"]["message"], "ffmpeg exceeded its time budget") << slow.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  EXPECT_EQ(base::CommandOutput("pgrep -f '[t]estsrc -t 3600 " + out + "' || true"), "");
  EXPECT_EQ(entries(spool()), 0u);
}
