// test-peer: wasm
//
// An app that needs a setup, set up by the test tool on a stopped server's
// data folder with the registry's own code, and the real executable
// started on what it wrote: the app waits for its setup, route bases are
// checked against the server's own addresses, completion needs the app
// step and a base, a completed setup reaches the server's short-link
// table, and a reconfiguration asks for the app's name, keeps the bases
// and revokes the app's live links. The same steps through the
// administrators' API with curl: API tokens read but change nothing,
// refusals name their field, and reconfiguring asks for the app's name.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;

class AppSetupExe : public ::testing::Test {
 protected:
  void SetUp() override {
    srv = std::make_unique<testproc::FmServer>("app_setup");
    srv->Start();
    if (HasFatalFailure()) return;
    port = srv->port();
    stop();
    work = srv->root() / "work";
    fs::create_directories(work);
    json links = json::parse(R"({
      "manifest_version": 1, "name": "links", "version": "1.0.0", "label": {"en": "Links"},
      "permissions": ["public_routes"],
      "routes": [{"id": "r", "label": {"en": "Short links"}, "default_prefix": "go"}],
      "views": [{"id": "setup", "placement": "setup", "label": {"en": "Set up"}}],
      "setup": {"view": "setup"}})");
    std::ofstream(work / "links.json") << links.dump();
    auto installed = apptool({"install", "--manifest", (work / "links.json").string(), "--wasm",
                              std::string(TAVMO_GUESTS_DIR) + "/links.wasm", "--grant", "public_routes"});
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    id = std::to_string(json::parse(installed.out)["id"].get<int64_t>());
  }
  void TearDown() override { srv.reset(); }

  void stop() {
    srv->Signal(SIGTERM);
    srv->AwaitExit();
  }
  testcli::Result apptool(std::vector<std::string> args) {
    args.insert(args.begin() + (args[0] == "install" ? 1 : 2), srv->data().string());
    if (args[0] == "setup") {
      args.emplace_back("--origin");
      args.emplace_back("http://127.0.0.1:" + std::to_string(port));
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TAVMO_TEST_TMP=" + work.string()};
    return testcli::Run(APPTOOL, args, env, "", 120s);
  }
  json out(const testcli::Result& r) {
    auto j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out << r.err;
    return j;
  }
  std::string sql(const std::string& q) { return testprog::Trimmed(srv->SQL(q)); }
  // A GET on the server for the host short.example.org.
  testproc::Answer dedicated(const std::string& path) {
    return testproc::SendAs(srv->port(), "short.example.org", "GET", path);
  }

  // A curl request on the running server: its status and its body as JSON
  // (null when it is not JSON). header: one header line or empty.
  struct Got {
    int status = 0;
    json body;
  };
  Got curl(const std::string& method, const std::string& path, const std::string& header,
           const std::string& body = "") {
    std::vector<std::string> args = {"-s", "-o", "-", "-w", "\n%{http_code}", "--max-time", "60", "-X", method};
    if (!header.empty()) args.insert(args.end(), {"-H", header});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    args.push_back("http://127.0.0.1:" + std::to_string(srv->port()) + "/api/admin/app-plugins/" + path);
    auto r = testcli::Run("/usr/bin/curl", args, {"PATH=/usr/bin:/bin"}, "", 90s);
    EXPECT_EQ(r.code, 0) << r.err;
    size_t nl = r.out.rfind('\n');
    Got g;
    if (nl == std::string::npos) return g;
    g.status = std::atoi(r.out.c_str() + nl + 1);
    g.body = json::parse(r.out.substr(0, nl), nullptr, false);
    if (g.body.is_discarded()) g.body = nullptr;
    return g;
  }

  std::unique_ptr<testproc::FmServer> srv;
  int port = 0;
  fs::path work;
  std::string id;
};

TEST_F(AppSetupExe, BasesCompletionAndReconfiguration) {
  // Waiting for its setup: no base yet, and the server answers the
  // address as it answers any other.
  auto st = apptool({"setup", "status", id});
  ASSERT_EQ(st.code, 0) << st.out << st.err;
  json s = out(st);
  EXPECT_EQ(s["state"], "setup");
  EXPECT_EQ(s["needed"], true);
  EXPECT_EQ(s["done"], false);
  EXPECT_EQ(s["routes"], json::parse(R"([{"id":"r","label":"Short links","default_prefix":"go","bases":[]}])"));
  EXPECT_EQ(s["own_hosts"], json::array({"127.0.0.1:" + std::to_string(port)}));
  srv->Relaunch();
  auto before = dedicated("/");
  EXPECT_NE(testprog::Trimmed(before.body), "404 page not found") << before.status;
  stop();

  // Bases: the first is the default; the server's own segments, an empty
  // prefix on the own host and a repeated address are refused with the
  // field at fault.
  auto first = apptool({"setup", "add-base", id, "r", "--prefix", "go"});
  ASSERT_EQ(first.code, 0) << first.out << first.err;
  EXPECT_EQ(out(first), json::parse(R"({"id":1,"host":"","prefix":"go","tenant_id":0,"enabled":true,"default":true,
                                        "url":"http://127.0.0.1:)" + std::to_string(port) + R"(/go"})"));
  struct Refusal {
    std::vector<std::string> args;
    std::string want;
  } refusals[] = {
      {{"--prefix", "api"}, R"({"error":"short_link_prefix_reserved","field":"prefix"})"},
      {{"--prefix", ""}, R"({"error":"short_link_prefix_required","field":"prefix"})"},
      {{"--prefix", "go"}, R"({"error":"route_base_taken","field":"prefix"})"},
      {{"--host", "127.0.0.1"}, R"({"error":"short_link_host_invalid","field":"host"})"},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"setup", "add-base", id, "r"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    auto got = apptool(args);
    EXPECT_EQ(got.code, 1) << r.want;
    EXPECT_EQ(out(got), json::parse(r.want));
  }
  EXPECT_EQ(out(apptool({"setup", "add-base", id, "nope", "--prefix", "x"})), json::parse(R"({"error":"no_such_route"})"));
  // A dedicated host of its own, without a prefix.
  auto host = apptool({"setup", "add-base", id, "r", "--host", "Short.Example.org"});
  ASSERT_EQ(host.code, 0) << host.out << host.err;
  EXPECT_EQ(out(host)["url"], "https://short.example.org");
  EXPECT_EQ(out(host)["default"], false);

  // Completion waits for the app step.
  auto early = apptool({"setup", "complete", id});
  EXPECT_EQ(early.code, 1);
  EXPECT_EQ(out(early), json::parse(R"({"error":"setup_app_step"})"));
  auto opened = out(apptool({"setup", "view", id, "open"}));
  EXPECT_EQ(opened["app_done"], false);
  EXPECT_EQ(opened["surface"]["title"]["en"], "Set up links");
  auto submitted = out(apptool({"setup", "view", id, "submit"}));
  EXPECT_EQ(submitted["app_done"], true);
  EXPECT_FALSE(submitted["surface"].contains("open")) << "a setup view opens no files";
  auto done = apptool({"setup", "complete", id, "--actor", "5"});
  ASSERT_EQ(done.code, 0) << done.out << done.err;
  json rec = json::parse(sql("SELECT record_json FROM app_plugin_setup WHERE app='links'"));
  EXPECT_EQ(rec["done"], true);
  EXPECT_EQ(rec["completed_by"], 5);
  EXPECT_EQ(out(apptool({"setup", "delete-base", id, "1"})), json::parse(R"({"error":"setup_done"})"));

  // The started server holds the bases in its short-link table now: the
  // dedicated host answers nothing but visits (the app's route answers a
  // miss: the door's not-found page) and its health check.
  srv->Relaunch();
  auto visit = dedicated("/abc");
  EXPECT_EQ(visit.status, 404) << visit.body;
  EXPECT_NE(visit.body.find("<h1>This link is not available</h1>"), std::string::npos) << visit.body;
  EXPECT_EQ(testprog::Trimmed(dedicated("/").body), "404 page not found");
  EXPECT_EQ(dedicated("/healthz").status, 200);
  EXPECT_EQ(srv->Get("/healthz").status, 200);
  stop();

  // Reconfiguration: the counts and the word, then back to setup with the
  // bases kept and the live links revoked.
  ASSERT_EQ(sql("INSERT INTO storages (name, driver, mount_path) VALUES ('s', 'local', '/s')"), "");
  ASSERT_EQ(sql("INSERT INTO nodes (storage_id, path, name, path_hash, type) SELECT id, '/a.txt', 'a.txt', 'h1', 'file' "
                "FROM storages WHERE name='s'"),
            "");
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sql("INSERT INTO shares (node_id, token, plugin_id) SELECT id, 'tok" + std::to_string(i) + "', " + id +
                  " FROM nodes WHERE path_hash='h1'"),
              "");
  auto facts = apptool({"setup", "erase-facts", id});
  ASSERT_EQ(facts.code, 0) << facts.out << facts.err;
  EXPECT_EQ(out(facts), json::parse(R"({"counts":{"data_keys":0,"data_bytes":0,"state_rows":0,"locks":0,"links":3},
                                        "confirm":"links"})"));
  auto wrong = apptool({"setup", "reconfigure", id, "--confirm", "Links"});
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(out(wrong), json::parse(R"({"error":"confirm_mismatch"})"));
  EXPECT_EQ(sql("SELECT count(*) FROM shares WHERE plugin_id=" + id + " AND revoked_at IS NULL"), "3");
  auto again = apptool({"setup", "reconfigure", id, "--confirm", "links"});
  ASSERT_EQ(again.code, 0) << again.out << again.err;
  EXPECT_EQ(sql("SELECT count(*) FROM shares WHERE plugin_id=" + id + " AND revoked_at IS NULL"), "0");
  json back = out(apptool({"setup", "status", id}));
  EXPECT_EQ(back["state"], "setup");
  EXPECT_EQ(back["done"], false);
  EXPECT_EQ(back["routes"][0]["bases"].size(), 2u);
  rec = json::parse(sql("SELECT record_json FROM app_plugin_setup WHERE app='links'"));
  EXPECT_EQ(rec["next_base"], 2);
  EXPECT_FALSE(rec.contains("completed_by"));
  // Not served again until set up again.
  srv->Relaunch();
  EXPECT_EQ(dedicated("/").body, before.body);
}

TEST_F(AppSetupExe, AdministratorsSetTheAppUpThroughTheAPI) {
  // Three live links of the app, for the erasure's counts.
  ASSERT_EQ(sql("INSERT INTO storages (name, driver, mount_path) VALUES ('s', 'local', '/s')"), "");
  ASSERT_EQ(sql("INSERT INTO nodes (storage_id, path, name, path_hash, type) SELECT id, '/a.txt', 'a.txt', 'h1', 'file' "
                "FROM storages WHERE name='s'"),
            "");
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(sql("INSERT INTO shares (node_id, token, plugin_id) SELECT id, 'tok" + std::to_string(i) + "', " + id +
                  " FROM nodes WHERE path_hash='h1'"),
              "");
  srv->Relaunch();
  ASSERT_FALSE(HasFatalFailure());
  std::string J = srv->SignIn("admin");
  while (!J.empty() && (J.back() == '\n' || J.back() == '\r')) J.pop_back();
  // An administrator's API token, as one minted for a script.
  const std::string token = "tvk_admin_script_token_0123456789abcdef";
  ASSERT_EQ(sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', '" +
                crypto::Sha256Hex(token) + "', 'read,write,delete,admin' FROM users WHERE role='admin' ORDER BY id LIMIT 1"),
            "");
  const std::string T = "Authorization: Bearer " + token;
  const std::string app = id + "/";

  // 1. The status, addresses (a token reads but sets none), the field at
  // fault, and finishing before the app's own step.
  Got st = curl("GET", app + "setup", T);
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_EQ(st.body["needed"], true);
  EXPECT_EQ(st.body["done"], false);
  Got byToken = curl("POST", app + "setup/routes/r/bases", T, R"({"prefix":"l"})");
  EXPECT_EQ(byToken.status, 403);
  EXPECT_EQ(byToken.body["error"], "session_required");
  EXPECT_EQ(byToken.body["detail"], "setting an app's addresses");
  Got added = curl("POST", app + "setup/routes/r/bases", J, R"({"prefix":"l"})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_EQ(added.body["base"]["url"], "http://127.0.0.1:" + std::to_string(srv->port()) + "/l");
  EXPECT_EQ(added.body["base"]["default"], true);
  struct Refusal {
    std::string method, path, body;
    int status;
    std::string error, field;
  } refusals[] = {
      {"POST", "setup/routes/r/bases", R"({"prefix":"l"})", 400, "route_base_taken", "prefix"},
      {"POST", "setup/routes/r/bases", R"({"prefix":"api"})", 400, "short_link_prefix_reserved", "prefix"},
      {"POST", "setup/routes/r/bases", R"({"host":"http://x.example.org/"})", 400, "short_link_host_invalid", "host"},
      {"POST", "setup/routes/nope/bases", R"({"prefix":"x"})", 404, "no_such_route", ""},
      {"POST", "setup/routes/r/bases", R"({"prefix":7})", 400, "bad_json", ""},
      {"POST", "setup/routes/r/bases", "[1", 400, "bad_json", ""},
      {"PATCH", "setup/bases/x1", R"({"enabled":false})", 400, "bad_id", ""},
      {"PATCH", "setup/bases/99", R"({"enabled":false})", 404, "no_such_base", ""},
      {"POST", "setup/complete", "", 409, "setup_app_step", ""},
  };
  for (const Refusal& r : refusals) {
    Got g = curl(r.method, app + r.path, J, r.body);
    EXPECT_EQ(g.status, r.status) << r.path << " " << r.body << " " << g.body;
    EXPECT_EQ(g.body["error"], r.error) << g.body;
    EXPECT_FALSE(g.body.value("message", "").empty()) << g.body;
    if (!r.field.empty()) {
      EXPECT_EQ(g.body["field"], r.field) << g.body;
    }
  }
  Got host = curl("POST", app + "setup/routes/r/bases", J, R"({"host":"short.example.org"})");
  ASSERT_EQ(host.status, 201) << host.body;
  const std::string second = std::to_string(host.body["base"]["id"].get<int64_t>());
  EXPECT_EQ(curl("DELETE", app + "setup/bases/" + second, J).status, 204) << "removed before the setup is finished";

  // The app's own step: an API token may walk it; an empty body opens it.
  Got opened = curl("POST", app + "setup/view", T, "{}");
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(opened.body["app_done"], false);
  EXPECT_EQ(opened.body["surface"]["title"]["en"], "Set up links");
  EXPECT_EQ(curl("GET", app + "setup/view", T).body["app_done"], false);
  Got submitted = curl("POST", app + "setup/view", J, R"({"event":"submit"})");
  ASSERT_EQ(submitted.status, 200) << submitted.body;
  EXPECT_EQ(submitted.body["app_done"], true);
  EXPECT_EQ(curl("POST", app + "setup/complete", T).body["error"], "session_required");
  Got done = curl("POST", app + "setup/complete", J);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body["plugin"]["id"], std::stoll(id)) << done.body;
  EXPECT_EQ(curl("GET", app + "setup", T).body["done"], true);
  Got removed = curl("DELETE", app + "setup/bases/1", J);
  EXPECT_EQ(removed.status, 409);
  EXPECT_EQ(removed.body["error"], "setup_done");
  Got off = curl("PATCH", app + "setup/bases/1", J, R"({"enabled":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.body["base"]["enabled"], false);
  EXPECT_EQ(curl("PATCH", app + "setup/bases/1", J, R"({"enabled":true})").body["base"]["enabled"], true);

  // 2. Erasing and setting up again: the wrong word erases nothing; the
  // name in blanks does.
  Got facts = curl("GET", app + "erase", T);
  ASSERT_EQ(facts.status, 200) << facts.body;
  EXPECT_EQ(facts.body["counts"]["links"], 3);
  EXPECT_EQ(facts.body["confirm"], "links");
  Got wrong = curl("POST", app + "reconfigure", J, R"({"confirm":"x"})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body["error"], "confirm_mismatch");
  EXPECT_EQ(curl("GET", app + "erase", T).body["counts"], facts.body["counts"]);
  EXPECT_EQ(curl("POST", app + "reconfigure", T, R"({"confirm":"links"})").status, 403);
  Got again = curl("POST", app + "reconfigure", J, R"({"confirm":" links "})");
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body["plugin"]["state"], "setup") << again.body;
  EXPECT_EQ(curl("GET", app + "erase", T).body["counts"]["links"], 0);
  EXPECT_EQ(curl("GET", app + "setup", T).body["done"], false);
  EXPECT_EQ(curl("GET", "999999/setup", J).status, 404);
  EXPECT_EQ(sql("SELECT group_concat(action, ' ') FROM (SELECT action FROM audit_log WHERE action LIKE "
                "'app_plugin.%' ORDER BY id)"),
            "app_plugin.setup app_plugin.reconfigure");
}

}  // namespace
