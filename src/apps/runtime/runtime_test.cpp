// Calls into compiled apps: limits, failures as call errors, describe,
// the guest's log, the app clock.
#include "apps/runtime/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/runtime_testkit.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/time.h"
#include "edge/config/config.h"
#include "kit/appclock/appclock.h"
#include "lib/crypto/hash.h"

namespace tavmo::runtime {
namespace {

using testkit::AppManifest;
using testkit::CallErrorOf;
using testkit::Guest;

const base::Sentinel kTestDeadline{"guest deadline"};

TEST(RuntimeClassify, OneFailureOneCode) {
  auto [expired, cancel] = base::WithTimeout(base::Background(), std::chrono::nanoseconds(1));
  expired.Wait();
  struct Case {
    const char* what;
    bool pastDeadline;
    std::string failure, guest;
    const char* code;
    std::string message;
  };
  std::string long1500(1500, 'e');
  const std::vector<Case> cases = {
      {"deadline passed", true, "wasm: trap: interrupted", "", "timeout", "the plugin did not finish within 15s"},
      {"deadline text", false, "context deadline exceeded", "", "timeout", "the plugin did not finish within 15s"},
      {"timeout in a trap text", false, "wasm: trap: host call timeout", "some text", "timeout",
       "the plugin did not finish within 15s"},
      {"out of memory", false, "wasm: trap: out of memory", "", "plugin_oom", "the plugin ran out of its memory allowance"},
      {"memory.grow", false, "memory.grow failed", "", "plugin_oom", "the plugin ran out of its memory allowance"},
      {"bounds", false, "wasm: trap: out of bounds memory access", "", "plugin_oom",
       "the plugin ran out of its memory allowance"},
      {"guest text", false, "bad input", "  bad input\n", "plugin_error", "bad input"},
      {"guest text cut", false, "x", long1500, "plugin_error", std::string(1000, 'e') + "…"},
      {"guest text controls", false, "x", "line one\nline\x01two\ttab", "plugin_error", "line one linetwo tab"},
      {"crash", false, "wasm: trap: unreachable executed", "", "plugin_trap", "the plugin crashed"},
  };
  for (const Case& c : cases) {
    base::Context ctx = c.pastDeadline ? expired : base::Background();
    CallError e = Classify(ctx, "run", base::Error(c.failure), c.guest, std::chrono::seconds(15));
    EXPECT_EQ(e.Code, c.code) << c.what;
    EXPECT_EQ(e.Message, c.message) << c.what;
    EXPECT_EQ(e.Export, "run") << c.what;
    ASSERT_TRUE(e.Cause) << c.what;
    EXPECT_EQ(e.Cause->message(), c.failure) << c.what;
  }
  // The limit as people read it: whole seconds, a short one in milliseconds.
  for (const auto& [limit, text] : std::vector<std::pair<base::Duration, std::string>>{
           {std::chrono::milliseconds(200), "200ms"}, {std::chrono::milliseconds(1400), "1s"},
           {std::chrono::milliseconds(1500), "2s"}, {std::chrono::seconds(60), "1m0s"}}) {
    EXPECT_EQ(Classify(expired, "run", base::Error("x"), "", limit).Message, "the plugin did not finish within " + text);
  }
  CallError plain{"plugin_trap", "describe", "", std::nullopt};
  EXPECT_EQ(plain.Text(), "describe (plugin_trap)");
  CallError full{"timeout", "tick", "the plugin did not finish within 1s", base::Error(kTestDeadline)};
  EXPECT_EQ(full.Err().message(), "tick (timeout): the plugin did not finish within 1s");
  EXPECT_TRUE(CauseIs(full.Err(), kTestDeadline));
}

using RuntimeCall = testkit::RuntimeTest;

TEST_F(RuntimeCall, MemoryCeilingAndTimeLimitComeFromTheManifestClamped) {
  struct Case {
    int64_t pages;
    const char* want;
  };
  for (const Case& c : std::vector<Case>{{0, R"({"pages":1024})"}, {17, R"({"pages":17})"}, {5000, R"({"pages":4096})"}}) {
    auto compiled = compile("hog", AppManifest("hog", {}, c.pages));
    ASSERT_TRUE(compiled);
    auto out = compiled->Call(ctx, "pages", "");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want) << c.pages;
  }
  EXPECT_EQ(CallTimeout(AppManifest("t", {}, 0, 0)), std::chrono::seconds(15));
  EXPECT_EQ(CallTimeout(AppManifest("t", {}, 0, 90)), std::chrono::seconds(60));

  // The manifest's limit holds unless the caller gives one.
  auto sleeper = compile("sleep", AppManifest("sleep", {}, 0, 1));
  ASSERT_TRUE(sleeper);
  auto cut = sleeper->Call(ctx, "sleep", R"({"ms":3000})");
  EXPECT_EQ(CallErrorOf(cut).Code, "timeout");
  EXPECT_EQ(CallErrorOf(cut).Message, "the plugin did not finish within 1s");
  auto longer = sleeper->Call(ctx, "sleep", R"({"ms":1500})", std::chrono::seconds(5));
  ASSERT_TRUE(longer) << longer.error().message();
  EXPECT_EQ(*longer, R"({"slept":1500})");
}

TEST_F(RuntimeCall, FailuresAreCallErrorsNamingTheExport) {
  auto exits = compile("exit", AppManifest("exit"));
  ASSERT_TRUE(exits);
  struct Case {
    const char* input;
    const char* code;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"code":3})", "plugin_error", "exit code 3"},
           {R"({"code":3,"text":1500})", "plugin_error", std::string(1000, 'x') + "…"},
           {R"({"code":0,"text":5})", "plugin_error", "xxxxx"},
       }) {
    auto r = exits->Call(ctx, "exit", c.input);
    CallError e = CallErrorOf(r);
    EXPECT_EQ(e.Code, c.code) << c.input;
    EXPECT_EQ(e.Message, c.message) << c.input;
    EXPECT_EQ(e.Export, "exit") << c.input;
  }
  auto missing = exits->Call(ctx, "nothing", "");
  EXPECT_EQ(CallErrorOf(missing).Code, "plugin_error");
  EXPECT_EQ(CallErrorOf(missing).Message, "the plugin has no nothing export");

  auto bad = compile("bad", AppManifest("bad"));
  ASSERT_TRUE(bad);
  auto crashed = bad->Call(ctx, "describe", "");
  EXPECT_EQ(CallErrorOf(crashed).Code, "plugin_trap");
  EXPECT_EQ(CallErrorOf(crashed).Message, "the plugin crashed");
  EXPECT_EQ(crashed.error().message(), "describe (plugin_trap): the plugin crashed");
}

TEST_F(RuntimeCall, AnOutputOverTheLimitIsRefusedBeforeItIsCopied) {
  Options opt;
  opt.Limits.MaxOutputBytes = int64_t{2} << 20;
  start(std::move(opt));
  auto big = compile("exit", AppManifest("exit"));
  ASSERT_TRUE(big);
  auto fits = big->Call(ctx, "big", R"({"mb":2})");
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->size(), size_t{2} << 20);
  auto over = big->Call(ctx, "big", R"({"mb":3})");
  EXPECT_EQ(CallErrorOf(over).Code, "plugin_error");
  EXPECT_EQ(CallErrorOf(over).Message, "the plugin answered more than 2 MiB");
}

TEST_F(RuntimeCall, CompileChecksTheDigestAndTheModule) {
  start();
  std::string path = Guest("echo");
  std::string digest = crypto::Sha256Hex(base::ReadFile(path).value());
  std::string upper = digest;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  auto ok = rt->Compile(ctx, path, upper, AppManifest("echo"), nullptr);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ((*ok)->SHA256(), digest);
  auto echoed = (*ok)->Call(ctx, "echo", "round trip");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, "round trip");

  std::string wrong = std::string(64, 'A');
  auto mismatch = rt->Compile(ctx, path, wrong, AppManifest("echo"), nullptr);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(),
            "wasmplugin: " + path + ": sha256 mismatch (file " + digest.substr(0, 12) + ", expected aaaaaaaaaaaa)");
  auto gone = rt->Compile(ctx, (dir / "none.wasm").string(), "", AppManifest("echo"), nullptr);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("wasmplugin: ")) << gone.error().message();
  std::ofstream(dir / "text.wasm") << "not a module";
  auto text = rt->Compile(ctx, (dir / "text.wasm").string(), "", AppManifest("junk"), nullptr);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().message().starts_with("wasmplugin: compile junk: ")) << text.error().message();

  auto sum = FileSHA256(path);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, digest);

  ASSERT_TRUE(rt->Close(ctx));
  EXPECT_TRUE(rt->Close(ctx));
  EXPECT_FALSE(rt->Compile(ctx, path, "", AppManifest("echo"), nullptr));
}

TEST_F(RuntimeCall, HasExportReadsTheModuleAndDescribeIsHeldToTheInstalledManifest) {
  auto echo = compile("echo", AppManifest("echo", {"settings"}));
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->HasExport(ctx, "describe").value(), true);
  EXPECT_EQ(echo->HasExport(ctx, "route").value(), false);
  auto described = echo->Describe(ctx, "en");
  ASSERT_TRUE(described) << described.error().message();
  EXPECT_EQ(described->Name, "echo");

  auto installed = AppManifest("desc", {"files:read"});
  auto desc = compile("describe", installed);
  ASSERT_TRUE(desc);
  struct Case {
    const char* locale;
    const char* code;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"a", "", ""},
           {"b", "refused", "describe names an unknown permission: teleport"},
           {"c", "plugin_error", "describe did not answer with a manifest"},
           {"d", "refused", "describe asks for state, which the installed manifest does not declare"},
           {"e", "refused", "describe says desc 2.0.0 (v1), the installed manifest says desc 1.0.0 (v1)"},
       }) {
    auto m = desc->Describe(ctx, c.locale);
    if (c.code[0] == '\0') {
      ASSERT_TRUE(m) << m.error().message();
      EXPECT_EQ(m->Permissions, std::vector<std::string>{"files:read"});
      continue;
    }
    CallError e = CallErrorOf(m);
    EXPECT_EQ(e.Code, c.code) << c.locale;
    EXPECT_EQ(e.Message, c.message) << c.locale;
    EXPECT_EQ(e.Export, "describe") << c.locale;
  }
}

TEST_F(RuntimeCall, TheGuestLogReachesTheLoggerWithoutTheKernelsChatter) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto logger = compile("logger", AppManifest("logger"), [&](std::string_view level, std::string_view text) {
    std::lock_guard lock(mu);
    lines.push_back(std::string(level) + " " + std::string(text));
  });
  ASSERT_TRUE(logger);
  ASSERT_TRUE(logger->Call(ctx, "chatter", ""));
  std::lock_guard lock(mu);
  EXPECT_EQ(lines, (std::vector<std::string>{"info Calling home", "warn Initializing runtime soon",
                                             "debug a plain debug line"}));
}

TEST_F(RuntimeCall, InstancesSeeTheAppClock) {
  Options opt;
  opt.Clock = appclock::AppClock(std::chrono::hours(24 * 365 * 10));
  start(std::move(opt));
  auto clock = compile("sleep", AppManifest("sleep"));
  ASSERT_TRUE(clock);
  auto out = clock->Call(ctx, "now", "");
  ASSERT_TRUE(out) << out.error().message();
  int64_t seen = nlohmann::json::parse(*out)["s"].get<int64_t>();
  int64_t real = std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count();
  EXPECT_NEAR(static_cast<double>(seen - real), 10.0 * 365 * 24 * 3600, 60.0);
}

TEST_F(RuntimeCall, TheSpoolAreaIsEmptiedAndTheLimitsComeFromTheConfiguration) {
  std::filesystem::create_directories(std::filesystem::path(spool) / "call-left" / "sub");
  std::ofstream(std::filesystem::path(spool) / "call-left" / "out-1-x") << "left";
  auto again = PrepareAppFolder((dir / "app-plugins").string());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(spoolEntries(), 0u);
  for (const std::string& d : {again->Cache, again->Spool, (dir / "app-plugins").string()}) {
    EXPECT_EQ(std::filesystem::status(d).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all)
        << d;
  }
  config::Config cfg;
  Options opt;
  LimitsFromConfig(cfg, opt);
  EXPECT_EQ(opt.Limits.MaxInputBytes, int64_t{256} << 20);
  EXPECT_EQ(opt.Limits.MaxOutputBytes, int64_t{512} << 20);
  cfg.AppPluginMaxInputMB = 3;
  cfg.AppPluginMaxOutputMB = 4;
  cfg.AppPluginMaxWasmMB = 5;
  LimitsFromConfig(cfg, opt);
  EXPECT_EQ(opt.Limits.MaxInputBytes, int64_t{3} << 20);
  EXPECT_EQ(opt.Limits.MaxOutputBytes, int64_t{4} << 20);
  EXPECT_EQ(opt.MaxWasmBytes, int64_t{5} << 20);
}

}  // namespace
}  // namespace tavmo::runtime
