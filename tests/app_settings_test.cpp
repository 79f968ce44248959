// test-peer: wasm
//
// An app's settings and action overrides set by the test tool on a
// stopped server's data folder, with the registry's own code, and the real
// executable started on what it wrote: secrets sealed in the catalogue and
// never shown, refused values that change nothing, a secret refused
// without a secret key while the rest is stored, overrides stored as
// changes against the manifest, and an older server's whole rule turned
// into one at the next start.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kKey = "TAVMO_SECRET_KEY=the server's own secret key, 32+ bytes";
constexpr const char* kPlain = "s3cret-token-value";

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class AppSettingsExe : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("app_settings");
    srv->Start({}, {kKey});
    if (HasFatalFailure()) return;
    srv->Signal(SIGTERM);
    srv->AwaitExit();
    work = srv->root() / "work";
    fs::create_directories(work);
    json notes = json::parse(R"({
      "manifest_version": 1, "name": "notes", "version": "1.0.0", "label": {"en": "Notes"},
      "permissions": ["settings"],
      "settings": [
        {"key": "token", "type": "string", "label": "Token", "secret": true},
        {"key": "mode", "type": "select", "label": "Mode", "required": true,
         "options": [{"value": "a", "label": "A"}, {"value": "b", "label": "B"}]}
      ],
      "actions": [
        {"id": "conv", "label": {"en": "Convert"}, "applies": {"ext": ["txt"], "engine_ext": {"office": ["docx"]}}}
      ]})");
    std::ofstream(work / "notes.json") << notes.dump();
    auto installed = apptool({"install", "--manifest", (work / "notes.json").string(), "--wasm",
                              std::string(TAVMO_GUESTS_DIR) + "/notes.wasm", "--grant", "settings", "--grant",
                              "engines:office"});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    id = std::to_string(json::parse(installed.out)["id"].get<int64_t>());
  }
  void TearDown() override { srv.reset(); }

  testcli::Result apptool(std::vector<std::string> args, bool withKey = true) {
    args.insert(args.begin() + (args[0] == "install" ? 1 : 2), srv->data().string());
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()};
    if (withKey) env.emplace_back(kKey);
    auto r = testcli::Run(APPTOOL, args, env, "", 120s);
    seen += r.out + r.err;
    return r;
  }
  json out(const testcli::Result& r) {
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }
  std::string sql(const std::string& q) { return chomp(srv->SQL(q)); }
  // Every stored setting of the app, one "key|value" a line.
  std::string settings() {
    return sql("SELECT group_concat(kv, char(10)) FROM (SELECT key||'|'||value AS kv FROM app_plugin_settings ORDER BY key)");
  }

  std::unique_ptr<testproc::FmServer> srv;
  fs::path work;
  std::string id;
  // Everything the tool printed.
  std::string seen;
};

TEST_F(AppSettingsExe, SecretsAreSealedShownAsStarsAndRefusedWithoutAKey) {
  auto put = apptool({"settings", "put", id, std::string("token=") + kPlain, "mode=a"});
  ASSERT_EQ(put.code, 0) << put.out << put.err;
  std::string rows = settings();
  ASSERT_TRUE(rows.starts_with("mode|a\ntoken|enc:v1:")) << rows << "\n" << put.out << put.err;
  const std::string sealed = sql("SELECT value FROM app_plugin_settings WHERE key='token'");
  EXPECT_EQ(out(put)["values"], json::parse(R"({"mode":"a","token":"***"})"));
  auto got = apptool({"settings", "get", id});
  ASSERT_EQ(got.code, 0) << got.err;
  json view = out(got);
  EXPECT_EQ(view["values"]["token"], "***");
  ASSERT_EQ(view["fields"].size(), 2u);
  EXPECT_EQ(view["fields"][1]["key"], "mode");

  // The stars put back keep the sealed text byte for byte.
  ASSERT_EQ(apptool({"settings", "put", id, "token=***", "mode=b"}).code, 0);
  EXPECT_EQ(sql("SELECT value FROM app_plugin_settings WHERE key='token'"), sealed);
  // A refused value changes nothing.
  auto refused = apptool({"settings", "put", id, "mode=c", "token=other"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(out(refused), json::parse(R"({"error":"setting_invalid","field":"mode","reason":"option",
                                          "message":"Choose one of the offered options."})"));
  EXPECT_NE(refused.err.find("setting mode: option"), std::string::npos) << refused.err;
  auto tr = apptool({"settings", "put", id, "mode=", "--lang", "tr"});
  EXPECT_EQ(out(tr)["message"], "Bu alan zorunludur.");
  EXPECT_EQ(settings(), "mode|b\ntoken|" + sealed);

  // Without the secret key a new secret is refused and nothing is stored;
  // the other values are.
  auto nokey = apptool({"settings", "put", id, "token=x", "mode=a"}, false);
  EXPECT_EQ(nokey.code, 1);
  json n = out(nokey);
  EXPECT_EQ(n["error"], "manifest_invalid");
  EXPECT_EQ(n["detail"], "secret settings need TAVMO_SECRET_KEY to be stored");
  EXPECT_EQ(sql("SELECT value FROM app_plugin_settings WHERE key='mode'"), "b");
  ASSERT_EQ(apptool({"settings", "put", id, "mode=a"}, false).code, 0);
  EXPECT_EQ(settings(), "mode|a\ntoken|" + sealed);

  // The server starts on what was stored; neither it nor the tool ever
  // wrote the secret out.
  srv->Relaunch();
  EXPECT_EQ(sql("SELECT last_error FROM app_plugins WHERE name='notes'"), "");
  EXPECT_EQ(seen.find(kPlain), std::string::npos) << seen;
  EXPECT_EQ(srv->log().find(kPlain), std::string::npos);
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugin_settings WHERE value LIKE '%" + std::string(kPlain) + "%'"), "0");
}

TEST_F(AppSettingsExe, OverridesAreChangesAgainstTheManifestAlsoAfterAnOlderServer) {
  const fs::path docx = work / "docx.json";
  std::ofstream(docx) << R"([{"id":"conv","enabled":true,"admin_only":false,"applies":{"kind":"file","ext":["docx"]}}])";
  auto put = apptool({"overrides", "put", id, docx.string()});
  ASSERT_EQ(put.code, 0) << put.out << put.err;
  EXPECT_EQ(sql("SELECT applies_json FROM app_plugin_overrides"), R"({"v":2,"ext_remove":["txt"]})");
  EXPECT_EQ(out(put)["actions"][0]["applies"]["ext"], json::parse(R"(["docx"])"));
  // The editor form saved unchanged, however it is written: no change.
  const fs::path same = work / "same.json";
  std::ofstream(same) << R"({"actions":[{"id":"conv","enabled":true,"admin_only":true,"applies":{"kind":"file","ext":[".TXT"," docx"]}}]})";
  ASSERT_EQ(apptool({"overrides", "put", id, same.string()}).code, 0);
  EXPECT_EQ(sql("SELECT applies_json||'|'||admin_only FROM app_plugin_overrides"), "|1");
  auto got = out(apptool({"overrides", "get", id}));
  EXPECT_EQ(got["actions"][0], json::parse(R"({"id":"conv","enabled":true,"admin_only":true,"applies":null})"));
  const fs::path bad = work / "bad.json";
  std::ofstream(bad) << R"([{"id":"conv","applies":{"kind":"file","max":3}}])";
  auto refused = apptool({"overrides", "put", id, bad.string()});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(out(refused)["detail"], "action conv: applies.max > 1 needs multi: true");

  // An older server stored the whole rule; the next start stores the
  // change it amounts to, without removing the engine's docx.
  ASSERT_EQ(sql(R"(UPDATE app_plugin_overrides SET applies_json='{"kind":"file","ext":["md"]}')"), "");
  srv->Relaunch();
  std::string log = srv->log();
  size_t at = log.find("app-plugins: overrides stored as changes against the manifest");
  ASSERT_NE(at, std::string::npos) << log;
  std::string line = log.substr(at, log.find('\n', at) - at);
  EXPECT_NE(line.find("rows=1"), std::string::npos) << line;
  EXPECT_NE(line.find("plugin=notes"), std::string::npos) << line;
  EXPECT_EQ(sql("SELECT applies_json FROM app_plugin_overrides"), R"({"v":2,"ext_add":["md"],"ext_remove":["txt"]})");
  // A start with nothing left to convert says nothing of it.
  srv->Signal(SIGTERM);
  srv->Relaunch();
  EXPECT_EQ(srv->log().find("overrides stored as changes"), std::string::npos);
}

}  // namespace
