// The host functions as a guest reaches them: the forwarding guest hands
// its input to one function and answers what the host wrote back, so each
// case is one real call with the call's scope in its context.
#include "apps/runtime/hostfn.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/runtime/runtime.h"
#include "apps/runtime/runtime_testkit.h"
#include "base/context.h"
#include "base/time.h"
#include "kit/appclock/appclock.h"

namespace tavmo::runtime {
namespace {

using testkit::AppManifest;

// The bytes of a file_write: the handle, little-endian, then the chunk.
std::string writeFrame(uint64_t handle, std::string_view chunk) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(handle >> (8 * i));
  out += chunk;
  return out;
}

std::string envelope(const char* code, const char* message) {
  return nlohmann::json({{"error", {{"code", code}, {"message", message}}}}).dump();
}

class HostFns : public testkit::RuntimeTest {
 protected:
  void SetUp() override { testkit::RuntimeTest::SetUp(); }

  // Compiles the forwarder for an app holding perms.
  void load(std::vector<std::string> perms, Options opt = {}) {
    start(std::move(opt));
    manifest_ = AppManifest("hostcall", perms);
    compiled_ = compile("hostcall", manifest_);
    ASSERT_TRUE(compiled_);
    scope_ = scope(app(manifest_));
    ASSERT_TRUE(scope_);
  }

  // What the host answered fn with the input, in the scope (none: no
  // scope at all).
  std::string call(const std::string& fn, std::string_view input, bool bound = true) {
    base::Context c = bound ? WithScope(ctx, scope_) : ctx;
    auto out = compiled_->Call(c, fn, input);
    EXPECT_TRUE(out) << fn << ": " << out.error().message();
    return out ? *out : std::string();
  }
  nlohmann::json callJSON(const std::string& fn, std::string_view input) {
    return nlohmann::json::parse(call(fn, input), nullptr, false);
  }

  appmanifest::Manifest manifest_;
  CompiledPtr compiled_;
  ScopePtr scope_;
};

TEST_F(HostFns, WrappersCheckInputScopeKindAndGrantInThatOrder) {
  load({"data"});
  struct Case {
    const char* what;
    const char* fn;
    std::string input;
    bool bound, thumb, route;
    std::string want;
  };
  std::vector<Case> cases = {
      {"unreadable input", "bad_open", "", true, false, false, envelope("invalid", "unreadable input")},
      {"unreadable input, raw", "bad_read", "", true, false, false,
       std::string(1, '\2') + envelope("invalid", "unreadable input")},
      {"no scope first", "data_get", "{}", false, true, false, envelope("permission_denied", "no call scope")},
      {"no scope, raw", "file_read", "{}", false, false, false,
       std::string(1, '\2') + envelope("permission_denied", "no call scope")},
      {"thumbnail call", "data_get", "{}", true, true, false,
       envelope("permission_denied", "a thumbnail call reads the file it was given and nothing else")},
      {"thumbnail call still needs the grant", "settings_get", "{}", true, true, false,
       envelope("permission_denied", "plugin was not granted settings")},
      {"route visit", "state_get", "{}", true, false, true,
       envelope("permission_denied", "a route visit reads and counts the app's data and nothing else")},
      {"route visit may count", "data_get", "{}", true, false, true,
       envelope("unavailable", "data_get is not available on this server")},
      {"missing grant", "state_get", "{}", true, false, false, envelope("permission_denied", "plugin was not granted state")},
      {"missing grant, raw", "file_write", writeFrame(1, "x"), true, false, false,
       std::string(1, '\2') + envelope("permission_denied", "plugin was not granted files:write")},
      {"granted, served elsewhere", "data_get", "{}", true, false, false,
       envelope("unavailable", "data_get is not available on this server")},
      {"a bad input", "job_progress", "not json", true, false, false, envelope("invalid", "bad json")},
      {"an empty block reaches the handler", "job_progress", "", true, false, false, envelope("invalid", "bad json")},
  };
  for (const Case& c : cases) {
    scope_->Thumb = c.thumb;
    scope_->Route = c.route;
    EXPECT_EQ(call(c.fn, c.input, c.bound), c.want) << c.what;
  }
}

TEST_F(HostFns, TheSmallHandlers) {
  Options opt;
  // Served by their owners: the same handler answers the share and the
  // public page entry; a time in an answer comes back in app time.
  std::vector<std::string> seen;
  opt.Handlers.JSON["share_create"] = [&](const base::Context&, Scope&, std::string_view in) {
    seen.push_back(std::string(in));
    return base::Result<appclock::Value>(appclock::Value{nlohmann::json{{"token", "t"}}});
  };
  opt.Handlers.JSON["link_live"] = [](const base::Context&, Scope&, std::string_view) {
    appclock::Table t;
    t["until"] = appclock::Value{base::FromUnixSeconds(1700000000)};
    return base::Result<appclock::Value>(appclock::Value{std::move(t)});
  };
  opt.Clock = appclock::AppClock(std::chrono::hours(1));
  load({"settings", "public_pages", "link_shortener", "engines:ffmpeg"}, std::move(opt));
  auto settings = std::make_shared<AppHost>(*app(manifest_));
  settings->Settings = [](const base::Context&) {
    return base::Result<std::map<std::string, std::string>>(std::map<std::string, std::string>{{"colour", "blue"}});
  };
  scope_ = scope(settings, false);

  EXPECT_EQ(call("share_create", R"({"a":1})"), R"({"token":"t"})");
  EXPECT_EQ(call("public_page_create", R"({"b":2})"), R"({"token":"t"})");
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"a":1})", R"({"b":2})"}));
  EXPECT_EQ(call("link_live", "{}"), R"({"until":"2023-11-14T23:13:20Z"})");

  EXPECT_EQ(call("settings_get", R"({"key":"colour"})"), R"({"found":true,"value":"blue"})");
  EXPECT_EQ(call("settings_get", R"({"key":"size"})"), R"({"found":false,"value":""})");

  EXPECT_EQ(call("job_progress", R"({"done":1,"total":2,"message":"x"})"), R"({"ok":true})");
  std::vector<std::string> progress;
  scope_->SetProgress([&](int64_t done, int64_t total, std::string_view m) {
    progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + std::string(m));
  });
  nlohmann::json in = {{"done", 3}, {"total", 9}, {"message", "  " + std::string(250, 'm') + "  "}};
  EXPECT_EQ(call("job_progress", in.dump()), R"({"ok":true})");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress[0], "3/9 " + std::string(200, 'm') + "…");

  // Engines: a missing grant is "not available", not a refusal; running
  // one needs the grant, an action job, and a host with engines.
  EXPECT_EQ(call("engine_available", R"({"engine":"poppler"})"), R"({"available":false})");
  EXPECT_EQ(call("engine_available", R"({"engine":"ffmpeg"})"), R"({"available":false})");
  EXPECT_EQ(call("engine_run", R"({"engine":"poppler"})"),
            envelope("permission_denied", "plugin was not granted engines:poppler"));
  EXPECT_EQ(call("engine_run", R"({"engine":"ffmpeg"})"),
            envelope("permission_denied", "engines run in action jobs only"));
  scope_ = scope(settings, true);
  EXPECT_EQ(call("engine_run", R"({"engine":"ffmpeg"})"), envelope("unavailable", "no host engines on this server"));
}

TEST_F(HostFns, FileReadFramesAndFileWriteChunks) {
  load({"files:read", "files:write"});
  put("mib.bin", std::string(1 << 20, 'm'));
  std::string ref = scope_->AddInput("mib.bin", 1 << 20, "");
  nlohmann::json opened = callJSON("file_open", nlohmann::json({{"ref", ref}}).dump());
  ASSERT_EQ(opened["handle"], 1) << opened;
  EXPECT_EQ(opened["size"], 1 << 20);
  std::string read = R"({"handle":1})";
  std::string frame = call("file_read", read);
  ASSERT_EQ(frame.size(), (size_t{1} << 20) + 1);
  EXPECT_EQ(frame[0], '\0');
  EXPECT_EQ(call("file_read", read), std::string(1, '\1'));
  EXPECT_EQ(call("file_read", read), std::string(1, '\1'));
  EXPECT_EQ(call("file_read", R"({"handle":"one"})"), std::string(1, '\2') + envelope("invalid", "bad json"));
  EXPECT_EQ(call("file_open", R"({"ref":"in:5"})"), envelope("not_found", "no such file ref"));

  nlohmann::json made = callJSON("file_create", R"({"name":"../x"})");
  ASSERT_EQ(made["ref"], "out:0") << made;
  uint64_t h = made["handle"].get<uint64_t>();
  EXPECT_EQ(call("file_create", R"({"name":".."})"), envelope("invalid", "empty output name"));
  EXPECT_EQ(call("file_write", writeFrame(h, std::string(1 << 20, 'w'))), R"({"written":1048576})");
  EXPECT_EQ(call("file_write", writeFrame(h, std::string((1 << 20) + 1, 'w'))),
            std::string(1, '\2') + envelope("too_large", "chunk over 1 MiB"));
  EXPECT_EQ(call("file_write", "1234567"), std::string(1, '\2') + envelope("invalid", "short frame"));
  EXPECT_EQ(call("file_write", writeFrame(1, "x")), std::string(1, '\2') + envelope("invalid", "not an open write handle"));
  EXPECT_EQ(call("file_close", nlohmann::json({{"handle", h}}).dump()), R"({"ok":true})");
  EXPECT_EQ(call("file_close", nlohmann::json({{"handle", h}}).dump()), envelope("invalid", "not an open handle"));
  ASSERT_EQ(scope_->Outputs().size(), 1u);
  EXPECT_EQ(scope_->Outputs()[0].Name, "x");
  EXPECT_EQ(scope_->Outputs()[0].Size, 1 << 20);

  auto view = scope(app(manifest_), false);
  scope_ = view;
  EXPECT_EQ(call("file_create", R"({"name":"y"})"), envelope("permission_denied", "this call may not create files"));
}

TEST_F(HostFns, ReadingNeedsTheGrantButInAThumbnailCall) {
  load({});
  put("a.txt", "abc");
  std::string ref = scope_->AddInput("a.txt", 3, "");
  std::string open = nlohmann::json({{"ref", ref}}).dump();
  EXPECT_EQ(call("file_open", open), envelope("permission_denied", "plugin was not granted files:read"));
  EXPECT_EQ(call("file_open", R"({"ref":"in:9"})"), envelope("permission_denied", "plugin was not granted files:read"));
  scope_->Thumb = true;
  EXPECT_EQ(call("file_open", R"({"ref":"in:9"})"), envelope("permission_denied", "plugin was not granted files:read"));
  nlohmann::json opened = callJSON("file_open", open);
  ASSERT_TRUE(opened.contains("handle")) << opened;
  EXPECT_EQ(call("file_read", nlohmann::json({{"handle", opened["handle"]}}).dump()), std::string(1, '\0') + "abc");
  scope_->Thumb = false;
  EXPECT_EQ(call("file_read", nlohmann::json({{"handle", opened["handle"]}}).dump()),
            std::string(1, '\2') + envelope("permission_denied", "plugin was not granted files:read"));
}

TEST(HostFnTable, ThirtySixEntriesInTheirOrder) {
  std::vector<HostFnEntry> t = HostFunctionTable(TableServices{});
  ASSERT_EQ(t.size(), 36u);
  EXPECT_EQ(t[0].Name, "file_open");
  EXPECT_EQ(t[1].Kind, HostFnKind::kRaw);
  EXPECT_EQ(t[3].Kind, HostFnKind::kRaw);
  EXPECT_EQ(t[3].Permission, "files:write");
  EXPECT_EQ(t[23].Name, "public_page_create");
  EXPECT_EQ(t[35].Name, "link_live");
  EXPECT_EQ(t[35].Permission, "link_shortener");
  size_t raw = 0;
  for (const HostFnEntry& e : t) {
    raw += e.Kind == HostFnKind::kRaw;
    EXPECT_TRUE(e.Kind == HostFnKind::kRaw ? static_cast<bool>(e.Raw) : static_cast<bool>(e.JSON)) << e.Name;
  }
  EXPECT_EQ(raw, 2u);
  std::vector<wasmkernel::HostFunction> k = KernelFunctions(t, appclock::AppClock());
  ASSERT_EQ(k.size(), 36u);
  EXPECT_EQ(k[0].Namespace, wasmkernel::kAppNamespace);
  EXPECT_EQ(k[0].Params, std::vector<wasmkernel::ValType>{wasmkernel::ValType::kI64});
}

}  // namespace
}  // namespace tavmo::runtime
