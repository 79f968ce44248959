// test-peer: wasm
//
// App interfaces call their app's module through the real executable, seen
// with curl: the "uicall" test app (tests/guests/uicall.c) installed with
// an interface by the app tool on the stopped server's data folder, then
// the server started on what it wrote. A call hands the module its method,
// parameters and the chosen files, and its result comes back as written;
// files the caller may not read, files of another storage and files of
// encrypted folders never reach it.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/curl_answer.h"
#include "support/fm_server.h"

namespace appuicall {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::FmServer;

struct Called : testproc::CurlAnswer {
  json JSON() const { return json::parse(body, nullptr, false); }
};

class AppUICall : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("app_ui_call");
    srv_->Write("files/docs/a.txt", "a\n");
    srv_->Write("files/docs/b.txt", "b\n");
    srv_->Write("files/safe/.tavmo-e2e.json", "{\"v\":2}");
    srv_->Write("files/safe/s.txt", std::string("tavmoe2e\x02") + "sealed bytes");
    srv_->Write("team/open/a.txt", "a\n");
    srv_->Write("team/open/b.txt", "b\n");
    srv_->Write("team/shut/c.txt", "c\n");
    srv_->Start({FmServer::AccountRow("jay@call.test", "jay", "user"),
                 FmServer::StorageRow("Team", srv_->root() / "team", true)});
    if (::testing::Test::HasFatalFailure()) return;
    srv_->Signal(SIGTERM);
    srv_->AwaitExit();
    const fs::path work = srv_->root() / "work";
    fs::create_directories(work / "ui");
    std::ofstream(work / "ui" / "index.html") << "<!DOCTYPE html>\n<html><body>grid</body></html>\n";
    auto zipped = testcli::Run("/bin/sh", {"-c", "cd '" + (work / "ui").string() + "' && zip -q -X -r ../ui.zip ."},
                               {"PATH=/usr/bin:/bin"}, "", 60s);
    ASSERT_EQ(zipped.code, 0) << zipped.err;
    const json manifest{{"manifest_version", 1},
                        {"name", "uicall"},
                        {"version", "1.0.0"},
                        {"label", {{"en", "UI calls"}}},
                        {"permissions", {"files:read"}},
                        {"ui", json::object()},
                        {"views", json::array({json{{"id", "grid"},
                                                    {"label", {{"en", "Grid"}}},
                                                    {"placement", "viewer"},
                                                    {"applies", {{"kind", "file"}, {"ext", {"txt"}}}},
                                                    {"ui", "index.html"}}})}};
    std::ofstream(work / "uicall.json") << manifest.dump();
    auto r = testcli::Run(APPTOOL,
                          {"install", srv_->data().string(), "--manifest", (work / "uicall.json").string(), "--wasm",
                           std::string(TAVMO_GUESTS_DIR) + "/uicall.wasm", "--ui", (work / "ui.zip").string(),
                           "--grant", "files:read", "--grant", "ui", "--grant", "ui-viewer:.txt"},
                          {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, "", 120s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    srv_->Relaunch();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    admin_ = new std::string(srv_->SignIn("admin"));
    j_ = new std::string(srv_->SignIn("jay"));
    for (const char* f : {"Files://", "Files://docs", "Files://safe", "Team://", "Team://open", "Team://shut"}) {
      srv_->List(*admin_, f);
    }
    // Jay may read one folder of the team's storage.
    const std::string jay = srv_->SQL("SELECT id FROM users WHERE email = 'jay@call.test'");
    auto granted = post("/api/files/permissions",
                        json{{"path", "Team://open"}, {"user_id", std::stoll(jay)}, {"level", "viewer"}}.dump(),
                        *admin_);
    ASSERT_EQ(granted.status, 200) << granted.body;
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete j_;
    delete srv_;
    srv_ = nullptr;
  }

  // POSTs body to the path as the session (none: signed out).
  static Called post(const std::string& path, const std::string& body, const std::string& cookie) {
    const fs::path file = srv_->root() / "work" / "body.json";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << body;
    std::vector<std::string> args = {"-s", "-i", "--max-time", "60", "-H", "Content-Type: application/json",
                                     "--data-binary", "@" + file.string()};
    if (!cookie.empty()) args.insert(args.end(), {"-H", cookie.substr(0, cookie.size() - 2)});
    args.push_back("http://127.0.0.1:" + std::to_string(srv_->port()) + path);
    auto r = testcli::Run("/usr/bin/curl", args, {"PATH=/usr/bin:/bin"}, "", 90s);
    EXPECT_EQ(r.code, 0) << r.err;
    return Called{testproc::ParseCurlAnswer(r.out)};
  }
  static Called call(const json& body, const std::string& app = "uicall", const std::string& view = "grid") {
    return post("/api/files/plugins/ui/" + app + "/" + view + "/call", body.dump(), *j_);
  }

  static FmServer* srv_;
  static std::string* admin_;
  static std::string* j_;
};
FmServer* AppUICall::srv_ = nullptr;
std::string* AppUICall::admin_ = nullptr;
std::string* AppUICall::j_ = nullptr;

TEST_F(AppUICall, TheModuleGetsTheMethodParamsAndFilesAndItsResultComesBackAsWritten) {
  Called echo = call({{"method", "echo"}, {"params", {{"a", 1}}}, {"paths", {"Files://docs/a.txt", "Files://docs/b.txt"}}});
  ASSERT_EQ(echo.status, 200) << echo.body;
  const json in = echo.JSON()["result"];
  EXPECT_EQ(in["view_id"], "grid");
  EXPECT_EQ(in["method"], "echo");
  EXPECT_EQ(in["params"], json({{"a", 1}}));
  ASSERT_EQ(in["context"]["inputs"].size(), 2u) << echo.body;
  EXPECT_EQ(in["context"]["inputs"][0]["name"], "a.txt");
  EXPECT_EQ(in["context"]["inputs"][1]["name"], "b.txt");
  EXPECT_EQ(in["context"]["actor"]["email"], "jay@call.test");
  EXPECT_EQ(in["context"]["actor"]["ip"], "127.0.0.1");

  // Without paths: no storage, no input files; a method name is trimmed.
  Called bare = call({{"method", " echo "}});
  ASSERT_EQ(bare.status, 200) << bare.body;
  EXPECT_FALSE(bare.JSON()["result"]["context"].contains("inputs")) << bare.body;
  EXPECT_FALSE(bare.JSON()["result"].contains("params")) << bare.body;

  // 500 files are taken.
  json many = json::array();
  for (int i = 0; i < 500; ++i) many.push_back(i % 2 ? "Files://docs/a.txt" : "Files://docs/b.txt");
  EXPECT_EQ(call({{"method", "n"}, {"paths", many}}).status, 200);

  // The result's own text: spacing and number literals kept, null as null.
  struct Case {
    const char* method;
    const char* body;
  } answers[] = {
      {"n", "{\"result\":{\"n\":1}}\n"},
      {"raw", "{\"result\":{\"b\":2,  \"a\":1.50}}\n"},
      {"null", "{\"result\":null}\n"},
      {"none", "{\"result\":null}\n"},
  };
  for (const Case& c : answers) {
    Called got = call({{"method", c.method}, {"params", nullptr}});
    EXPECT_EQ(got.status, 200) << c.method;
    EXPECT_EQ(got.body, c.body) << c.method;
    EXPECT_EQ(got.Header("content-type"), "application/json") << c.method;
  }
}

TEST_F(AppUICall, CallsAreRefusedBeforeAnyFileReachesTheModule) {
  json tooMany = json::array();
  for (int i = 0; i < 501; ++i) tooMany.push_back("Files://docs/a.txt");
  struct Case {
    const char* name;
    std::string app, body;
    int status;
    const char* code;
    const char* message;  // a part of it; "" for none
  } cases[] = {
      {"not a call", "uicall", "[1]", 400, "bad_json", "The request could not be read"},
      {"paths of the wrong type", "uicall", R"({"method":"n","paths":"Files://docs/a.txt"})", 400, "bad_json", ""},
      {"501 files", "uicall", json{{"method", "n"}, {"paths", tooMany}}.dump(), 400, "too_many_paths",
       "At most 500 files"},
      {"two storages", "uicall", R"({"method":"n","paths":["Files://docs/a.txt","Team://open/a.txt"]})", 400,
       "mixed_storages", ""},
      {"one unreadable file of three", "uicall",
       R"({"method":"n","paths":["Team://open/a.txt","Team://shut/c.txt","Team://open/b.txt"]})", 403,
       "permission_denied", "Your access to \xE2\x80\x9Cshut/c.txt\xE2\x80\x9D is not enough for this app."},
      {"a file of an encrypted folder", "uicall", R"({"method":"n","paths":["Files://safe/s.txt"]})", 403,
       "encrypted", ""},
      {"a method of 129 characters", "uicall", json{{"method", std::string(129, 'm')}}.dump(), 403, "refused", ""},
      {"an empty method", "uicall", R"({"method":"  "})", 403, "refused", ""},
      {"an answer that is not JSON", "uicall", R"({"method":"bad"})", 502, "plugin_error", ""},
      {"the app's error", "uicall", R"({"method":"err"})", 502, "plugin_error", ""},
      {"no such app", "nothing", R"({"method":"n"})", 404, "not_found", ""},
  };
  for (const Case& c : cases) {
    Called got = post("/api/files/plugins/ui/" + c.app + "/grid/call", c.body, *j_);
    EXPECT_EQ(got.status, c.status) << c.name << ": " << got.body;
    const json j = got.JSON();
    if (*c.code) {
      EXPECT_EQ(j.value("error", json()).is_string() ? j["error"].get<std::string>() : j.dump(), c.code)
          << c.name << ": " << got.body;
    }
    if (*c.message) {
      EXPECT_NE(got.body.find(c.message), std::string::npos) << c.name << ": " << got.body;
    }
    if (std::string(c.code) == "too_many_paths") {
      EXPECT_EQ(j["max"], 500) << got.body;
    }
  }
  // No view of that id, and signed out.
  EXPECT_EQ(call({{"method", "n"}}, "uicall", "nope").status, 404);
  EXPECT_EQ(post("/api/files/plugins/ui/uicall/grid/call", R"({"method":"n"})", "").status, 401);
}

}  // namespace appuicall
