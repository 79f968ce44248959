// test-peer: wasm
//
// Thumbnails drawn by an app through the real executable: the xyzthumb
// guest installed by the test tool draws .xyz files uploaded with curl.
// Its picture is served re-encoded within the box; a drawer slower than
// its time limit, one answering text for an image and a file over the
// input limit an administrator set leave a reason naming the app and the
// limit, nothing in the thumbnail folder, and the type icon in the file
// manager; the host a drawing contacted is in the audit log.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/picture/picture.h"
#include "support/cli_run.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

std::string thumbAppChomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class AppThumbnailsExe : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("app_thumbnails");
    srv->Start();
    if (HasFatalFailure()) return;
    srv->Signal(SIGTERM);
    srv->AwaitExit();
    work = srv->root() / "work";
    fs::create_directories(work);
    json m = json::parse(R"({
      "manifest_version": 1, "name": "xyzthumb", "version": "1.0.0", "label": {"en": "XYZ pictures"},
      "permissions": ["http:localhost"],
      "thumbnails": {"applies": {"ext": ["xyz"]}}})");
    std::ofstream(work / "xyzthumb.json") << m.dump();
    std::vector<std::string> args = {"install",
                                     srv->data().string(),
                                     "--manifest",
                                     (work / "xyzthumb.json").string(),
                                     "--wasm",
                                     std::string(TAVMO_GUESTS_DIR) + "/xyzthumb.wasm",
                                     "--grant",
                                     "http:localhost",
                                     "--grant",
                                     "thumbnail:.xyz"};
    auto r = testcli::Run(APPTOOL, args, {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()}, "", 120s);
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    json made = json::parse(r.out, nullptr, false);
    ASSERT_TRUE(made.is_object() && made.contains("id")) << r.out << r.err;
    id = std::to_string(made["id"].get<int64_t>());
    srv->Relaunch();
    cookie = srv->SignIn("admin");
    cookie = cookie.substr(0, cookie.find("\r\n"));
  }
  void TearDown() override { srv.reset(); }

  std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    return thumbAppChomp(srv->SQL(q, args));
  }
  // curl as the signed-in administrator: the body, then the status on the
  // last line.
  std::pair<std::string, int> curl(const std::vector<std::string>& args, const std::string& path) {
    std::vector<std::string> all = {"-sS", "-H", cookie};
    all.insert(all.end(), args.begin(), args.end());
    all.insert(all.end(), {"-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(srv->port()) + path});
    auto r = testcli::Run("/usr/bin/curl", all, {"PATH=/usr/bin:/bin"}, "", 60s);
    EXPECT_EQ(r.code, 0) << r.err;
    size_t nl = r.out.rfind('\n');
    if (nl == std::string::npos) return {r.out, 0};
    return {r.out.substr(0, nl), std::atoi(r.out.c_str() + nl + 1)};
  }
  void upload(const std::string& name, const std::string& content) {
    fs::path f = work / name;
    std::ofstream(f, std::ios::binary) << content;
    auto [body, status] = curl({"-F", "path=Files://", "-F", "file[]=@" + f.string()}, "/api/files/manager?q=upload");
    ASSERT_EQ(status, 200) << body;
  }
  void putLimits(const json& l) {
    std::ofstream(work / "limits.json", std::ios::trunc) << l.dump();
    auto [body, status] = curl({"-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                                "@" + (work / "limits.json").string()},
                               "/api/admin/app-plugins/" + id + "/thumbnails");
    ASSERT_EQ(status, 200) << body;
  }
  // "state|reason" of the file's thumbnail once it has left "pending".
  std::string row(const std::string& name) {
    std::string out;
    for (int i = 0; i < 1200; i++) {
      out = sql(
          "SELECT t.state || '|' || coalesce(t.error, '') FROM thumbnails t JOIN nodes n ON n.id = t.node_id WHERE "
          "n.name = ? AND n.deleted_at IS NULL",
          {name});
      if (!out.empty() && !out.starts_with("pending")) return out;
      std::this_thread::sleep_for(100ms);
    }
    return out;
  }
  std::string node(const std::string& name) { return sql("SELECT id FROM nodes WHERE name = ?", {name}); }

  std::unique_ptr<testproc::FmServer> srv;
  fs::path work;
  std::string id, cookie;
};

TEST_F(AppThumbnailsExe, TheAppDrawsItsKindAndItsFailuresNameTheAppAndTheLimit) {
  upload("a.xyz", "draw me");
  ASSERT_EQ(row("a.xyz"), "ready|") << srv->log();
  auto [pic, status] = curl({}, "/api/files/thumb/" + node("a.xyz"));
  ASSERT_EQ(status, 200) << pic;
  std::string format = picture::FormatOf(pic);
  EXPECT_TRUE(format == "jpeg" || format == "png") << format;
  auto size = picture::Size(pic);
  ASSERT_TRUE(size);
  // The app drew 640x400; the pipeline fits it into its box.
  EXPECT_EQ(size->first, 320);
  EXPECT_EQ(size->second, 200);
  EXPECT_EQ(sql("SELECT generator FROM thumbnails t JOIN nodes n ON n.id = t.node_id WHERE n.name = 'a.xyz'"),
            "app:xyzthumb@1.0.0");

  // A drawing that contacted a host: noted in the audit log, query string
  // and all left out.
  upload("sent.xyz", "fetch http://localhost:9/pic?token=secret\n");
  ASSERT_EQ(row("sent.xyz"), "ready|");
  json meta = json::parse(sql("SELECT metadata_json FROM audit_log WHERE action = 'app_plugin.thumbnail_sent'"), nullptr,
                          false);
  ASSERT_TRUE(meta.is_object()) << srv->log();
  EXPECT_EQ(meta["hosts"], json::array({"localhost"}));
  EXPECT_EQ(meta["plugin"], "xyzthumb");
  EXPECT_EQ(meta["path"], "/sent.xyz");
  EXPECT_EQ(sql("SELECT count(*) FROM audit_log WHERE action = 'app_plugin.thumbnail_sent' AND metadata_json LIKE "
                "'%token%'"),
            "0");

  // Failures: text for an image and a file over the limit (with the
  // default time limit, so that a loaded machine draws them in time),
  // then a drawer slower than a limit of one second.
  putLimits({{"max_input_mb", 1}});
  upload("text.xyz", "text");
  upload("big.xyz", std::string(2 << 20, 'b'));
  EXPECT_EQ(row("text.xyz"), "skipped|app_failed:xyzthumb");
  EXPECT_EQ(row("big.xyz"), "skipped|app_too_large:xyzthumb:1048576");
  putLimits({{"timeout_s", 1}, {"max_input_mb", 1}});
  upload("slow.xyz", "slow");
  struct Case {
    const char* name;
    std::string want;
  } cases[] = {
      {"slow.xyz", "skipped|app_timeout:xyzthumb:1000"},
      {"text.xyz", "skipped|app_failed:xyzthumb"},
      {"big.xyz", "skipped|app_too_large:xyzthumb:1048576"},
  };
  auto list = srv->List(cookie + "\r\n", "Files://");
  EXPECT_TRUE(list["a.xyz"].contains("thumb_url")) << list["a.xyz"].dump();
  for (const Case& c : cases) {
    EXPECT_EQ(row(c.name), c.want) << c.name;
    EXPECT_FALSE(fs::exists(srv->data() / "thumbs" / (node(c.name) + ".jpg"))) << c.name;
  }
  list = srv->List(cookie + "\r\n", "Files://");
  for (const Case& c : cases) EXPECT_FALSE(list[c.name].contains("thumb_url")) << c.name << list[c.name].dump();
  std::string log = srv->log();
  EXPECT_NE(log.find("thumbnail of slow.xyz: did not finish within 1s"), std::string::npos) << log;
}

}  // namespace
