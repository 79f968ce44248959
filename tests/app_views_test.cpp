// test-peer: wasm
//
// App views and the run of an action that has one, on the real executable
// with the convert test guest installed by the app tool: the listing of
// actions and views, a run without parameters opening the view (no job),
// with parameters queuing the job at once, a view's event answering with a
// job that is authorised again as started by the app (a hidden action
// runs, its output folder is checked), the view's section and storage id
// as given, an app's request to open a file kept only where the caller may
// read, the people lookup, the size of a job's parameters, unreadable
// bodies, and a busy app's answer.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/program.h"
#include "support/send_json.h"

namespace appviews {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::FmServer;

// The convert app with a view: "asked" opens the view "ask" first, "plain"
// and "hidden" write beside the input, the latter only from the view.
json viewsManifest(bool lookup) {
  auto sibling = [](const std::string& id, json extra) {
    json a{{"id", id},
           {"label", {{"en", id}}},
           {"applies", {{"kind", "file"}, {"ext", {"txt"}}}},
           {"output", {{"mode", "sibling"}}}};
    a.update(extra);
    return a;
  };
  json m{{"manifest_version", 1},
         {"name", "convert"},
         {"version", "1.0.0"},
         {"label", {{"en", "Convert"}}},
         {"permissions", lookup ? json{"files:read", "files:write", "users:lookup"} : json{"files:read", "files:write"}},
         {"views", {{{"id", "ask"}, {"placement", "inspector"}, {"label", {{"en", "Ask"}}}, {"applies", {{"kind", "file"}}}}}},
         {"actions",
          {sibling("asked", {{"view", "ask"}, {"output", {{"mode", "sibling"}, {"elsewhere", true}}}}),
           sibling("convert", json::object()), sibling("hidden", {{"hidden", true}})}}};
  return m;
}

class AppViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("app_views");
    for (const char* f : {"a", "b", "c", "d", "e"}) srv_->Write(std::string("files/docs/") + f + ".txt", std::string(f) + "\n");
    srv_->Write("team/shared/secret.txt", "team only\n");
    srv_->Start({FmServer::AccountRow("bob@views.test", "bob", "user"),
                 FmServer::StorageRow("Team", srv_->root() / "team", true)});
    if (::testing::Test::HasFatalFailure()) return;
    srv_->Signal(SIGTERM);
    srv_->AwaitExit();
    fs::path manifest = srv_->root() / "convert.json";
    std::ofstream(manifest) << viewsManifest(true).dump();
    testcli::Result installed = testcli::Run(
        APPTOOL,
        {"install", srv_->data().string(), "--manifest", manifest.string(), "--wasm",
         std::string(TAVMO_GUESTS_DIR) + "/convert.wasm", "--grant", "files:read", "--grant", "files:write", "--grant",
         "users:lookup"},
        {"PATH=/usr/bin:/bin"}, "", 120s);
    ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
    srv_->Relaunch();
    admin_ = new std::string(srv_->SignIn("admin"));
    bob_ = new std::string(srv_->SignIn("bob"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    delete admin_;
    delete bob_;
    srv_ = nullptr;
  }
  static testproc::Answer post(const std::string& cookie, const std::string& path, const json& body) {
    return testproc::SendJSON(srv_->port(), "POST", path, cookie, body);
  }
  static testproc::Answer event(const std::string& cookie, const json& body) {
    return post(cookie, "/api/files/plugins/views/convert/ask/event", body);
  }
  static std::string sql(const std::string& q) { return testprog::Trimmed(srv_->SQL(q)); }
  static size_t jobs() { return std::stoul(sql("SELECT count(*) FROM app_plugin_jobs")); }
  static fs::path docs() { return srv_->root() / "files" / "docs"; }

  static FmServer* srv_;
  static std::string* admin_;
  static std::string* bob_;
};
FmServer* AppViews::srv_ = nullptr;
std::string* AppViews::admin_ = nullptr;
std::string* AppViews::bob_ = nullptr;

TEST_F(AppViews, ARunWithoutParametersOpensTheViewAndItsJobIsAuthorisedAgain) {
  auto listed = srv_->Get("/api/files/plugins/actions", *bob_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json rows = json::parse(listed.body);
  json asked;
  for (const auto& a : rows["actions"]) {
    if (a.value("key", "") == "plugin:convert/asked") asked = a;
    EXPECT_NE(a.value("key", ""), "plugin:convert/hidden");
  }
  ASSERT_TRUE(asked.is_object()) << listed.body;
  EXPECT_EQ(asked.value("output_mode", ""), "sibling");
  EXPECT_EQ(asked.value("view", ""), "ask");
  EXPECT_EQ(rows["views"][0].value("id", ""), "ask");
  EXPECT_FALSE(rows.contains("open_rules"));

  // No parameters: the view opens, nothing is queued.
  const size_t before = jobs();
  auto opened = post(*bob_, "/api/files/plugins/actions/convert/asked/run", {{"paths", {"Files://docs/a.txt"}}});
  ASSERT_EQ(opened.status, 200) << opened.body;
  json surface = json::parse(opened.body)["surface"];
  EXPECT_EQ(surface["title"].value("en", ""), "Name the result");
  EXPECT_EQ(surface["actions"][0].value("id", ""), "go");
  EXPECT_EQ(jobs(), before);

  // Parameters, even none, queue the job at once: its row is the caller's.
  auto queued = post(*bob_, "/api/files/plugins/actions/convert/asked/run",
                     {{"storage_id", std::stoll(sql("SELECT id FROM storages WHERE name = 'Files'"))},
                      {"paths", {"docs/b.txt"}},
                      {"params", {{"__root", "x"}, {"__output", {{"mode", "none"}}}, {"keep", 1}}}});
  ASSERT_EQ(queued.status, 202) << queued.body;
  json answer = json::parse(queued.body);
  const std::string job = answer.value("job_id", "");
  EXPECT_EQ(job.size(), 32u) << queued.body;
  EXPECT_EQ(answer["op"].value("plugin", ""), "convert");
  EXPECT_EQ(answer["op"].value("action", ""), "asked");
  EXPECT_EQ(answer["op"].value("label", ""), "asked");
  EXPECT_EQ(sql("SELECT plugin_name || '|' || (op_id > 0) FROM app_plugin_jobs WHERE id = '" + job + "'"), "convert|1");
  EXPECT_EQ(json::parse(sql("SELECT params_json FROM app_plugin_jobs WHERE id = '" + job + "'")), json({{"keep", 1}}));
  json op = srv_->WaitOp(*bob_, answer);
  EXPECT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_TRUE(fs::exists(docs() / "b-asked.txt"));
  // The audit row is written once the answer has gone.
  std::string audited;
  for (int i = 0; i < 200 && audited != "1"; ++i) {
    audited = sql("SELECT count(*) FROM audit_log WHERE action = 'app_plugin.action_run' AND target_id = 'convert'");
    if (audited != "1") std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(audited, "1");

  // The view's job is authorised again as started by the app: a hidden
  // action runs from there, and the folder it asks for is checked.
  auto fromView = event(*bob_, {{"paths", {"Files://docs/c.txt"}}, {"event", "action"}, {"data", {{"job_action", "hidden"}}}});
  ASSERT_EQ(fromView.status, 202) << fromView.body;
  json hiddenJob = json::parse(fromView.body);
  EXPECT_EQ(json::parse(sql("SELECT params_json FROM app_plugin_jobs WHERE id = '" + hiddenJob.value("job_id", "") + "'")),
            json({{"via", "view"}}));
  EXPECT_EQ(srv_->WaitOp(*bob_, hiddenJob).value("status", ""), "ok");
  EXPECT_TRUE(fs::exists(docs() / "c-hidden.txt"));
  auto folder = event(*bob_, {{"path", "Files://docs/d.txt"},
                              {"event", "action"},
                              {"data", {{"job_action", "convert"}, {"into_dir", "Files://docs"}}}});
  EXPECT_EQ(folder.status, 400) << folder.body;
  EXPECT_EQ(json::parse(folder.body).value("error", ""), "folder_not_offered");
  auto elsewhere = event(*bob_, {{"path", "Files://docs/d.txt"},
                                 {"event", "action"},
                                 {"data", {{"job_action", "asked"}, {"into_dir", "Team://shared"}}}});
  EXPECT_EQ(elsewhere.status, 403) << elsewhere.body;
  EXPECT_EQ(json::parse(elsewhere.body).value("message", ""), "You may not add files to the folder you chose for the result.");
}

TEST_F(AppViews, AViewOpensWithItsSectionAndDropsAnOpenRequestTheCallerMayNotFollow) {
  const std::string longSection(70, 's');
  auto opened = srv_->Get("/api/files/plugins/views/convert/ask?storage_id=abc&path=Files://docs/a.txt&section=" + longSection, *bob_);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(json::parse(opened.body)["surface"]["state"].value("section", ""), std::string(64, 's'));

  struct peek {
    const char* name;
    const char* target;
    bool kept;
  };
  for (const peek& c : {peek{"a file bob may read", "Files://docs/a.txt", true},
                        peek{"another storage's file bob may not read", "Team://shared/secret.txt", false},
                        peek{"a path naming no storage", "docs/a.txt", false}}) {
    SCOPED_TRACE(c.name);
    auto a = event(*bob_, {{"event", "peek"}, {"data", {{"open_target", c.target}}}});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(json::parse(a.body)["surface"].contains("open"), c.kept) << a.body;
  }
  // An empty event is a change.
  auto changed = event(*bob_, {{"paths", {"Files://docs/a.txt"}}, {"event", ""}});
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json::parse(changed.body)["surface"]["title"].value("en", ""), "Changed");
}

TEST_F(AppViews, RefusalsOfViewsRunsAndLookups) {
  json many = json::array();
  for (int i = 0; i <= 500; ++i) many.push_back("Files://docs/a.txt");
  std::string big(65537 - std::string(R"({"pad":""})").size(), 'x');
  struct request {
    const char* name;
    const std::string* who;
    std::string path;
    std::string body;
    int status;
    const char* code;
    const char* message;
  };
  const request refused[] = {
      {"a body that is not JSON", bob_, "/api/files/plugins/actions/convert/convert/run", "{not json", 400, "bad_json",
       "The request could not be read: its body is not valid JSON, or a field has the wrong type."},
      {"a view event that is not JSON", bob_, "/api/files/plugins/views/convert/ask/event", "[1]", 400, "bad_json", ""},
      {"paths of the wrong type", bob_, "/api/files/plugins/actions/convert/convert/run", R"({"paths":"a"})", 400,
       "bad_json", ""},
      {"too many inputs to a view", bob_, "/api/files/plugins/views/convert/ask/event", json{{"paths", many}}.dump(), 400,
       "too_many_paths", ""},
      {"a view on a file bob may not read", bob_, "/api/files/plugins/views/convert/ask/event",
       json{{"path", "Team://shared/secret.txt"}}.dump(), 403, "permission_denied",
       "Your access to “shared/secret.txt” is not enough for this app."},
      {"parameters past 64 KiB", bob_, "/api/files/plugins/actions/convert/convert/run",
       json{{"paths", {"Files://docs/e.txt"}}, {"params", {{"pad", big}}}}.dump(), 413, "params_too_large",
       "The app sent more than one job may carry (65.5 KB)."},
      {"a view of no app", bob_, "/api/files/plugins/views/nothing/ask/event", "{}", 404, "unsupported",
       "This app cannot answer this: it is stopped or turned off, or it has no such screen or action."},
  };
  const size_t before = jobs();
  for (const request& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = testproc::Send(srv_->port(), "POST", c.path, *c.who + "Content-Type: application/json\r\n", c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    json body = json::parse(a.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), c.code) << a.body;
    if (*c.message) {
      EXPECT_EQ(body.value("message", ""), c.message) << a.body;
    }
  }
  EXPECT_EQ(jobs(), before);
  // Exactly 64 KiB of parameters pass.
  std::string fits(65536 - std::string(R"({"pad":""})").size(), 'x');
  auto passing = post(*bob_, "/api/files/plugins/actions/convert/convert/run",
                      {{"paths", {"Files://docs/e.txt"}}, {"params", {{"pad", fits}}}});
  EXPECT_EQ(passing.status, 202) << passing.body.substr(0, 300);
  srv_->WaitOp(*bob_, json::parse(passing.body, nullptr, false));

  // The people lookup: nothing for an empty query, bob by part of his name.
  auto none = srv_->Get("/api/files/plugins/users?plugin=convert&q=%20", *bob_);
  ASSERT_EQ(none.status, 200) << none.body;
  EXPECT_EQ(json::parse(none.body), json({{"users", json::array()}}));
  auto found = srv_->Get("/api/files/plugins/users?plugin=convert&q=BOB", *admin_);
  ASSERT_EQ(found.status, 200) << found.body;
  json users = json::parse(found.body)["users"];
  ASSERT_EQ(users.size(), 1u) << found.body;
  EXPECT_EQ(users[0].value("email", ""), "bob@views.test");
  auto missing = srv_->Get("/api/files/plugins/users?plugin=nothing&q=bob", *bob_);
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(json::parse(missing.body).value("message", ""), "This app is not installed any more.");
}

// An app whose every place for calls is taken answers busy: 503 with
// Retry-After 2 and the sentence; the others answer as usual.
TEST_F(AppViews, ABusyAppIsSaidWithRetryAfter) {
  std::vector<std::future<testproc::Answer>> calls;
  for (int i = 0; i < 12; ++i) {
    calls.push_back(std::async(std::launch::async, [] {
      return event(*bob_, {{"event", "change"}, {"data", {{"sleep_ms", 8000}}}});
    }));
  }
  int busy = 0;
  for (auto& c : calls) {
    testproc::Answer a = c.get();
    ASSERT_TRUE(a.status == 200 || a.status == 503) << a.status << " " << a.body;
    if (a.status != 503) continue;
    ++busy;
    EXPECT_EQ(FmServer::Header(a, "Retry-After"), "2");
    json body = json::parse(a.body, nullptr, false);
    EXPECT_EQ(body.value("error", ""), "busy");
    EXPECT_EQ(body.value("message", ""), "The app is busy. Try again in a moment.");
  }
  EXPECT_GE(busy, 1);
}

}  // namespace appviews
