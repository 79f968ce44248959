// test-peer: wasm
//
// App action jobs on the real executable, with the convert test guest
// installed by the app tool: a run queued through the file manager's API
// becomes an operation whose job converts the file and commits its output
// beside the input through the file layer (the file, its catalogue row,
// the job row), a time-out, a guest error and a forged output end the job
// without a file, the selection, output choice and reserved parameters are
// judged as the caller, and an app runs two jobs at a time while a third
// waits, and may be cancelled there.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/program.h"
#include "support/send_json.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::FmServer;

std::string bytesOf(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The convert app's manifest: convert (text files, beside the input),
// slow (sleeps, 8 seconds at most), forge and refuse (any file), and
// inplace (a new version of the text file).
json convertManifest() {
  auto action = [](const std::string& id, const std::string& label, json applies, json limits = nullptr) {
    json a{{"id", id}, {"label", {{"en", label}}}, {"applies", std::move(applies)}, {"output", {{"mode", "sibling"}}}};
    if (!limits.is_null()) a["limits"] = std::move(limits);
    return a;
  };
  // convert also offers its result into a folder the caller chooses.
  json convert = action("convert", "Convert", {{"kind", "file"}, {"ext", {"txt"}}, {"multi", true}});
  convert["output"]["elsewhere"] = true;
  return json{{"manifest_version", 1},
              {"name", "convert"},
              {"version", "1.0.0"},
              {"label", {{"en", "Convert"}}},
              {"permissions", {"files:read", "files:write"}},
              {"user_permissions", {{{"id", "export"}, {"label", {{"en", "Export"}}}, {"default", "admin"}}}},
              {"actions",
               {convert,
                {{"id", "export"},
                 {"label", {{"en", "Export in upper case"}}},
                 {"applies", {{"kind", "file"}, {"ext", {"txt"}}}},
                 {"output", {{"mode", "sibling"}}},
                 {"requires", "export"}},
                action("slow", "Slow convert", {{"kind", "file"}}, {{"timeout_s", 8}}),
                action("forge", "Forge", {{"kind", "file"}}), action("refuse", "Refuse", {{"kind", "file"}}),
                {{"id", "inplace"},
                 {"label", {{"en", "Upper case in place"}}},
                 {"applies", {{"kind", "file"}, {"ext", {"txt"}}}},
                 {"output", {{"mode", "version"}}}},
                // Started from inside the app only.
                {{"id", "hidden"},
                 {"label", {{"en", "Hidden"}}},
                 {"applies", {{"kind", "file"}, {"ext", {"txt"}}}},
                 {"output", {{"mode", "sibling"}}},
                 {"hidden", true}},
                // Reads markdown files its caller owns, writes nothing.
                {{"id", "owned"},
                 {"label", {{"en", "Owners only"}}},
                 {"applies", {{"kind", "file"}, {"ext", {"md"}}}},
                 {"output", {{"mode", "none"}}},
                 {"min_role", "owner"}},
                // Reads any file, writes nothing.
                {{"id", "peek"},
                 {"label", {{"en", "Peek"}}},
                 {"applies", {{"kind", "file"}, {"ext", {"md"}}}},
                 {"output", {{"mode", "none"}}}}}}};
}

class AppJobs : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("app_jobs");
    srv_->Write("files/docs/a.txt", "hello world\n");
    srv_->Write("files/docs/b.txt", "second file\n");
    srv_->Write("files/docs/c.txt", "third file\n");
    srv_->Write("files/docs/report.pdf", "%PDF-1.4 not really\n");
    srv_->Write("team/shared/readme.txt", "team only\n");
    srv_->Write("files/vault/.tavmo-e2e.json", "{}");
    srv_->Write("files/vault/n.txt", "stray plaintext\n");
    srv_->Write("files/vault/deep/m.txt", "deeper\n");
    srv_->Write("files/docs/s.txt.tve", "TVE1 sealed\n");
    srv_->Write("files/docs/n.md", "# notes\n");
    srv_->Write("shelf/r.txt", "kept as it is\n");
    srv_->Write("shelf/r.md", "# kept\n");
    // The first start migrates the catalogue; the app is installed on the
    // stopped server's data folder, as an administrator's tool would.
    srv_->Start({FmServer::AccountRow("bob@jobs.test", "bob", "user"),
                 FmServer::StorageRow("Team", srv_->root() / "team", true),
                 FmServer::StorageRow("Shelf", srv_->root() / "shelf", false),
                 "UPDATE storages SET read_only = 1 WHERE name = 'Shelf'"});
    if (::testing::Test::HasFatalFailure()) return;
    srv_->Signal(SIGTERM);
    srv_->AwaitExit();
    fs::path manifest = srv_->root() / "convert.json";
    std::ofstream(manifest) << convertManifest().dump();
    testcli::Result installed =
        testcli::Run(APPTOOL,
                     {"install", srv_->data().string(), "--manifest", manifest.string(), "--wasm",
                      std::string(TAVMO_GUESTS_DIR) + "/convert.wasm", "--grant", "files:read", "--grant", "files:write"},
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

  static testproc::Answer run(const std::string& cookie, const std::string& action, const json& body) {
    return testproc::SendJSON(srv_->port(), "POST", "/api/files/plugins/actions/convert/" + action + "/run", cookie,
                              body);
  }
  static json items(std::initializer_list<std::string> paths) {
    json list = json::array();
    for (const auto& p : paths) list.push_back({{"path", p}});
    return list;
  }
  // Runs an action and waits for its operation to end.
  static json runAndWait(const std::string& cookie, const std::string& action, const json& body) {
    auto a = run(cookie, action, body);
    EXPECT_EQ(a.status, 202) << a.body;
    json answer = json::parse(a.body, nullptr, false);
    return srv_->WaitOp(cookie, answer);
  }
  static std::string sql(const std::string& q) { return testprog::Trimmed(srv_->SQL(q)); }
  static fs::path docs() { return srv_->root() / "files" / "docs"; }

  static FmServer* srv_;
  static std::string* admin_;
  static std::string* bob_;
};
FmServer* AppJobs::srv_ = nullptr;
std::string* AppJobs::admin_ = nullptr;
std::string* AppJobs::bob_ = nullptr;

TEST_F(AppJobs, AConvertJobWritesItsOutputBesideTheInputWithItsRowAndThenAFreeName) {
  auto listed = srv_->Get("/api/files/plugins/actions", *admin_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json actions = json::parse(listed.body)["actions"];
  std::set<std::string> keys;
  for (const auto& a : actions) keys.insert(a.value("key", ""));
  // Every action but the hidden one, whatever files it takes.
  EXPECT_EQ(keys, (std::set<std::string>{"plugin:convert/convert", "plugin:convert/export", "plugin:convert/slow",
                                         "plugin:convert/forge", "plugin:convert/refuse", "plugin:convert/inplace",
                                         "plugin:convert/owned", "plugin:convert/peek"}));

  // curl -b $C -X POST --data '{"items":[{"path":"Files://docs/a.txt"}],"params":{}}' …/convert/convert/run
  auto a = run(*admin_, "convert", {{"items", items({"Files://docs/a.txt"})}, {"params", json::object()}});
  ASSERT_EQ(a.status, 202) << a.body;
  json answer = json::parse(a.body);
  EXPECT_EQ(answer["op"].value("kind", ""), "plugin-action");
  std::string job = answer.value("job_id", "");
  EXPECT_EQ(job.size(), 32u);
  json op = srv_->WaitOp(*admin_, answer);
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_EQ(op.value("plugin", ""), "convert");
  EXPECT_EQ(op["outputs"], json::parse(R"([{"path":"Files://docs/a-convert.txt"}])")) << op.dump();
  EXPECT_EQ(bytesOf(docs() / "a-convert.txt"), "HELLO WORLD\n");
  EXPECT_EQ(sql("SELECT status FROM app_plugin_jobs WHERE id = '" + job + "'"), "ok");
  EXPECT_EQ(sql("SELECT count(*) FROM nodes WHERE path = '/docs/a-convert.txt' AND deleted_at IS NULL"), "1");
  EXPECT_EQ(sql("SELECT outputs_json FROM app_plugin_jobs WHERE id = '" + job + "'"),
            R"([{"path":"docs/a-convert.txt"}])");

  // The name is taken now: the second run's output gets a free one, and
  // the first output is left as it was.
  srv_->Write("files/docs/a.txt", "changed\n");
  op = runAndWait(*admin_, "convert", {{"items", items({"Files://docs/a.txt"})}});
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_EQ(op["outputs"][0].value("path", ""), "Files://docs/a-convert-copy.txt");
  EXPECT_EQ(bytesOf(docs() / "a-convert-copy.txt"), "CHANGED\n");
  EXPECT_EQ(bytesOf(docs() / "a-convert.txt"), "HELLO WORLD\n");

  // Mode version: the result is written over the input (kept as a version
  // where the server keeps versions before overwrites), its row follows.
  srv_->Write("files/docs/v.txt", "lower\n");
  op = runAndWait(*admin_, "inplace", {{"items", items({"Files://docs/v.txt"})}});
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_EQ(op["outputs"], json::parse(R"([{"path":"Files://docs/v.txt"}])")) << op.dump();
  EXPECT_EQ(bytesOf(docs() / "v.txt"), "LOWER\n");
  EXPECT_EQ(sql("SELECT size FROM nodes WHERE path = '/docs/v.txt' AND deleted_at IS NULL"), "6");
}

TEST_F(AppJobs, AFailedJobWritesNothingAndSaysWhy) {
  struct outcome {
    const char* name;
    const char* action;
    json params;
    const char* code;   // the operations list's error code
    const char* error;  // the job row's error text
  };
  const outcome cases[] = {
      // An hour's sleep: only the action's own limit (8 s) ends it within
      // the wait for the operation (a minute and more), not the host's
      // default of five minutes nor the sleep's end.
      {"past its time limit", "slow", {{"ms", 3600000}}, "timeout", "the plugin ran out of time"},
      {"a file it did not make", "forge", json::object(), "app", "output in:0 was not created by this job"},
      {"the app's own failure", "refuse", json::object(), "app", "the text has no letters"},
  };
  for (const outcome& c : cases) {
    SCOPED_TRACE(c.name);
    srv_->Write("files/docs/fail.txt", "fail me\n");
    json op = runAndWait(*admin_, c.action, {{"items", items({"Files://docs/fail.txt"})}, {"params", c.params}});
    ASSERT_TRUE(op.is_object()) << "the job did not end within the wait";
    EXPECT_EQ(op.value("status", ""), "failed") << op.dump();
    EXPECT_EQ(op.value("error_code", ""), c.code) << op.dump();
    EXPECT_EQ(op.value("error", ""), c.error) << op.dump();
    EXPECT_TRUE(op["outputs"].is_null() || op["outputs"].empty()) << op.dump();
    EXPECT_FALSE(fs::exists(docs() / ("fail-" + std::string(c.action) + ".txt")));
    EXPECT_FALSE(fs::exists(docs() / "forged.txt"));
    EXPECT_EQ(sql("SELECT status FROM app_plugin_jobs WHERE op_id = " + std::to_string(op.value("id", 0))), "failed");
  }
  // The time-out as a person reads it, in Turkish too.
  json op = json::parse(srv_->Get("/api/files/ops?status=failed", *admin_ + "Accept-Language: tr\r\n").body,
                        nullptr, false);
  bool said = false;
  for (const auto& o : op.is_object() && op.contains("ops") ? op["ops"] : json::array()) {
    if (o.value("error_code", "") == "timeout") said = !o.value("error_text", "").empty();
  }
  EXPECT_TRUE(said) << op.dump();
}

TEST_F(AppJobs, TheSelectionTheOutputChoiceAndReservedParametersAreJudgedAsTheCaller) {
  std::string team = sql("SELECT id FROM storages WHERE name = 'Team'");
  struct request {
    const char* name;
    const std::string* who;
    const char* action;
    json body;
    int status;
    const char* code;
  };
  json many = json::array();
  for (int i = 0; i <= 500; ++i) many.push_back("Files://docs/b.txt");
  const request refused[] = {
      {"no selection", bob_, "convert", {{"items", json::array()}}, 400, "storage_required"},
      {"only a storage's top", bob_, "convert", {{"items", items({"Files://"})}}, 400, "paths_required"},
      {"too many files", bob_, "convert", {{"paths", many}}, 400, "too_many_paths"},
      {"a file the caller cannot see", bob_, "convert", {{"items", items({"Team://shared/readme.txt"})}}, 403,
       "permission_denied"},
      {"a file that is not there", bob_, "convert", {{"items", items({"Files://docs/gone.txt"})}}, 404, "not_found"},
      {"two storages", admin_, "convert", {{"items", items({"Files://docs/b.txt", "Team://shared/readme.txt"})}}, 400,
       "mixed_storages"},
      {"a storage that is not there", admin_, "convert", {{"items", items({"Nowhere://b.txt"})}}, 400,
       "unknown_storage"},
      {"a kind the action does not take", bob_, "convert", {{"items", items({"Files://docs/report.pdf"})}}, 422,
       "not_applicable"},
      {"a folder where a file is asked for", bob_, "convert", {{"items", items({"Files://docs"})}}, 422,
       "not_applicable"},
      {"an output mode not known", bob_, "convert",
       {{"items", items({"Files://docs/b.txt"})}, {"output", {{"mode", "copy"}}}}, 400, "bad_output_mode"},
      {"an empty output mode", bob_, "convert", {{"items", items({"Files://docs/b.txt"})}, {"output", {{"mode", ""}}}},
       400, "bad_output_mode"},
      {"a folder the action does not offer", bob_, "slow",
       {{"items", items({"Files://docs/b.txt"})}, {"output", {{"mode", "folder"}, {"dir", "Files://docs"}}}}, 400,
       "folder_not_offered"},
      {"a folder on a storage without rights", bob_, "convert",
       {{"items", items({"Files://docs/b.txt"})}, {"output", {{"mode", "folder"}, {"dir", "Team://shared"}}}}, 403,
       "permission_denied"},
      {"a folder not named by storage", bob_, "convert",
       {{"items", items({"Files://docs/b.txt"})}, {"output", {{"mode", "folder"}, {"dir", "shared"}}}}, 400,
       "bad_folder"},
      {"settings that are not named values", bob_, "convert",
       {{"items", items({"Files://docs/b.txt"})}, {"params", json::array({1})}}, 400, "bad_json"},
      {"an action that is not there", bob_, "nothing", {{"items", items({"Files://docs/b.txt"})}}, 404, "not_found"},
      // The server holds no key to what is end-to-end encrypted: the app
      // would read ciphertext and leave its result unencrypted there.
      {"a file in an encrypted folder", bob_, "convert", {{"items", items({"Files://vault/n.txt"})}}, 403, "encrypted"},
      {"a file deeper in one", bob_, "convert", {{"items", items({"Files://docs/b.txt", "Files://vault/deep/m.txt"})}},
       403, "encrypted"},
      {"an encrypted file", bob_, "convert", {{"items", items({"Files://docs/s.txt.tve"})}}, 403, "encrypted"},
      {"an encrypted folder for the result", bob_, "convert",
       {{"items", items({"Files://docs/b.txt"})}, {"output", {{"mode", "folder"}, {"dir", "Files://vault/deep"}}}}, 403,
       "encrypted"},
  };
  for (const request& c : refused) {
    SCOPED_TRACE(c.name);
    auto a = run(*c.who, c.action, c.body);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(json::parse(a.body, nullptr, false).value("error", ""), c.code) << a.body;
    EXPECT_FALSE(json::parse(a.body, nullptr, false).value("message", "").empty()) << a.body;
  }
  EXPECT_FALSE(fs::exists(docs() / "b-convert.txt"));
  EXPECT_FALSE(fs::exists(srv_->root() / "files" / "vault" / "n-convert.txt"));
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugin_jobs WHERE actor_id = (SELECT id FROM users WHERE username = 'bob')"),
            "0");
  auto sealedAnswer = json::parse(run(*bob_, "convert", {{"items", items({"Files://vault/n.txt"})}}).body, nullptr, false);
  EXPECT_EQ(sealedAnswer.value("message", ""),
            "An app cannot read “n.txt”: it is in an encrypted folder, and the server has no key to it.");
  sealedAnswer = json::parse(run(*bob_, "convert", {{"items", items({"Files://docs/s.txt.tve"})}}).body, nullptr, false);
  EXPECT_EQ(sealedAnswer.value("message", ""),
            "An app cannot read “s.txt.tve”: the file is encrypted, and the server has no key to it.");

  // Reserved parameters from the caller are dropped: Bob's own __output
  // naming Team (where he has no rights) and his own __root leave the job
  // as the action declares it, beside the input.
  json op = runAndWait(*bob_, "convert",
                       {{"items", items({"Files://docs/b.txt"})},
                        {"params",
                         {{"__output", {{"mode", "folder"}, {"dir", "Team://shared"}, {"dir_storage_id", std::stoi(team)}}},
                          {"__root", "Team://shared"},
                          {"share_id", 7},
                          {"keep", "me"}}}});
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_EQ(bytesOf(docs() / "b-convert.txt"), "SECOND FILE\n");
  EXPECT_FALSE(fs::exists(srv_->root() / "team" / "shared" / "b-convert.txt"));
  json params = json::parse(sql("SELECT params_json FROM app_plugin_jobs WHERE op_id = " +
                                std::to_string(op.value("id", 0))));
  EXPECT_EQ(params, json::parse(R"({"keep":"me"})"));

  // A folder the caller may write to takes the result.
  op = runAndWait(*admin_, "convert",
                  {{"items", items({"Files://docs/c.txt"})}, {"output", {{"mode", "folder"}, {"dir", "Team://shared"}}}});
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_EQ(op["outputs"][0].value("path", ""), "Team://shared/c-convert.txt");
  EXPECT_EQ(bytesOf(srv_->root() / "team" / "shared" / "c-convert.txt"), "THIRD FILE\n");
  EXPECT_FALSE(fs::exists(docs() / "c-convert.txt"));
}

// What a run needs follows what it writes and who starts it: a hidden
// action only from inside its app, writing runs never on a read-only
// storage (runs that write nothing may read there), min_role "owner" the
// owner level even for a run that writes nothing, and a token that may
// only read no writing run.
TEST_F(AppJobs, TheLevelARunNeedsFollowsItsOutputItsMinimumRoleAndItsToken) {
  auto a = srv_->PostJSON("/api/tokens", *admin_, {{"label", "reader"}, {"scopes", "read"}});
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string reader = "Authorization: Bearer " + json::parse(a.body, nullptr, false).value("token", "") + "\r\n";
  const size_t jobs = std::stoul(sql("SELECT count(*) FROM app_plugin_jobs"));
  struct request {
    const char* name;
    const std::string* who;
    const char* action;
    const char* path;
    int status;
    const char* code;
    const char* message;
  };
  const request refused[] = {
      {"a hidden action run directly", admin_, "hidden", "Files://docs/a.txt", 404, "not_found",
       "This action is started from inside its app, not from the menu."},
      {"a writing run on a read-only storage", admin_, "convert", "Shelf://r.txt", 409, "read_only",
       "This storage is read-only."},
      {"min_role owner for an editor", bob_, "owned", "Files://docs/n.md", 403, "permission_denied",
       "Your access to “docs/n.md” is not enough for this app."},
      {"a writing run with a token that may only read", &reader, "convert", "Files://docs/a.txt", 403, "", ""},
  };
  for (const request& c : refused) {
    SCOPED_TRACE(c.name);
    auto got = run(*c.who, c.action, {{"paths", {c.path}}});
    EXPECT_EQ(got.status, c.status) << got.body;
    json body = json::parse(got.body, nullptr, false);
    if (*c.code) {
      EXPECT_EQ(body.value("error", ""), c.code) << got.body;
    }
    if (*c.message) {
      EXPECT_EQ(body.value("message", ""), c.message) << got.body;
    }
  }
  EXPECT_EQ(std::stoul(sql("SELECT count(*) FROM app_plugin_jobs")), jobs);
  EXPECT_FALSE(fs::exists(srv_->root() / "shelf" / "r-convert.txt"));

  // What needs no more than viewing runs on the read-only storage and for
  // the reading token; the owner runs what owners only may.
  using passing = std::tuple<const std::string*, const char*, const char*>;
  for (const auto& [who, action, path] : {passing{admin_, "peek", "Shelf://r.md"}, passing{&reader, "peek", "Files://docs/n.md"},
                                          passing{admin_, "owned", "Files://docs/n.md"}}) {
    SCOPED_TRACE(std::string(action) + " " + path);
    auto got = run(*who, action, {{"paths", {path}}});
    ASSERT_EQ(got.status, 202) << got.body;
    json op = srv_->WaitOp(*admin_, json::parse(got.body));
    EXPECT_NE(op.value("status", ""), "") << op.dump();
  }
}

TEST_F(AppJobs, AnActionThatRequiresAnAppPermissionIsOfferedAndRunOnlyForThoseWhoHoldIt) {
  auto offered = [](const std::string& cookie) {
    std::set<std::string> keys;
    auto listed = srv_->Get("/api/files/plugins/actions", cookie);
    EXPECT_EQ(listed.status, 200) << listed.body;
    json answer = json::parse(listed.body, nullptr, false);
    for (const auto& a : answer.value("actions", json::array())) keys.insert(a.value("key", ""));
    return keys.contains("plugin:convert/export");
  };
  srv_->Write("files/docs/x.txt", "export me\n");
  const json body = {{"items", items({"Files://docs/x.txt"})}};
  // The declared default is the administrators': bob is neither offered
  // it nor let run it.
  EXPECT_FALSE(offered(*bob_));
  auto refused = run(*bob_, "export", body);
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(json::parse(refused.body).value("error", ""), "permission_denied") << refused.body;
  EXPECT_EQ(json::parse(refused.body).value("permission", ""), "app.convert.export") << refused.body;
  EXPECT_EQ(json::parse(refused.body).value("message", ""),
            "You do not have the “Export” permission of the Convert app.")
      << refused.body;
  EXPECT_FALSE(fs::exists(docs() / "x-export.txt"));

  // Granted to him alone, it is his; taken back, it is gone again.
  const std::string bob = sql("SELECT id FROM users WHERE username = 'bob'");
  ASSERT_EQ(sql("INSERT INTO user_permissions (user_id, overrides_json) VALUES (" + bob +
                R"(, '{"app.convert.export":"allow"}'))"),
            "");
  EXPECT_TRUE(offered(*bob_));
  json op = runAndWait(*bob_, "export", body);
  EXPECT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_EQ(bytesOf(docs() / "x-export.txt"), "EXPORT ME\n");
  ASSERT_EQ(sql("UPDATE user_permissions SET overrides_json = '{\"app.convert.export\":\"deny\"}' WHERE user_id = " + bob), "");
  EXPECT_FALSE(offered(*bob_));
  EXPECT_EQ(run(*bob_, "export", body).status, 403);
  EXPECT_TRUE(offered(*admin_));
}

TEST_F(AppJobs, AnAppRunsTwoJobsAtOnceAndTheThirdWaitsPending) {
  for (const char* n : {"p1", "p2", "p3"}) srv_->Write(std::string("files/docs/") + n + ".txt", "wait\n");
  std::vector<json> answers;
  for (const char* n : {"p1", "p2", "p3"}) {
    auto a = run(*admin_, "slow", {{"items", items({std::string("Files://docs/") + n + ".txt"})}, {"params", {{"ms", 2000}}}});
    ASSERT_EQ(a.status, 202) << a.body;
    answers.push_back(json::parse(a.body));
  }
  const std::string mine = "SELECT group_concat(status, ' ') FROM (SELECT status FROM app_plugin_jobs WHERE id IN ('" +
                           answers[0].value("job_id", "") + "','" + answers[1].value("job_id", "") + "','" +
                           answers[2].value("job_id", "") + "') ORDER BY status)";
  std::string seen;
  for (int i = 0; i < 100 && seen != "pending running running"; ++i) {
    seen = sql(mine);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(seen, "pending running running");
  // The one waiting for a slot is cancelled: it never reaches the app and
  // ends "cancelled"; the two running finish.
  std::string waiting = sql("SELECT op_id FROM app_plugin_jobs WHERE status = 'pending' AND id IN ('" +
                            answers[0].value("job_id", "") + "','" + answers[1].value("job_id", "") + "','" +
                            answers[2].value("job_id", "") + "')");
  ASSERT_FALSE(waiting.empty());
  auto cancel = srv_->PostJSON("/api/files/ops/" + waiting + "/cancel", *admin_, json::object());
  EXPECT_EQ(cancel.status, 200) << cancel.body;
  int done = 0;
  for (const json& a : answers) {
    json op = srv_->WaitOp(*admin_, a);
    std::string id = std::to_string(op.value("id", 0));
    std::string row = sql("SELECT status || ' ' || error FROM app_plugin_jobs WHERE op_id = " + id);
    if (id == waiting) {
      EXPECT_EQ(op.value("status", ""), "cancelled") << op.dump();
      EXPECT_EQ(row, "cancelled cancelled");
    } else {
      EXPECT_EQ(op.value("status", ""), "ok") << op.dump();
      ++done;
    }
  }
  EXPECT_EQ(done, 2);
  int written = 0;
  for (const char* n : {"p1", "p2", "p3"}) written += fs::exists(docs() / (std::string(n) + "-slow.txt")) ? 1 : 0;
  EXPECT_EQ(written, 2);
}

}  // namespace

namespace {

// The AI file door's app action list, app runs and conversions go
// through the file manager's app actions, as the token's owner and within
// the token's scope and root.
TEST_F(AppJobs, TheAIDoorRunsAndConvertsThroughTheJobsWithinTheTokensScope) {
  auto mint = [](const std::string& scopes) {
    auto a = srv_->PostJSON("/api/tokens", *admin_, {{"label", "agent " + scopes}, {"scopes", scopes}});
    EXPECT_EQ(a.status, 201) << a.body;
    return "Authorization: Bearer " + json::parse(a.body, nullptr, false).value("token", "") + "\r\n";
  };
  const std::string writer = mint("read,write"), reader = mint("read"), boxed = mint("read,write,root:Files://docs/box");
  srv_->Write("files/docs/ai.txt", "from the agent\n");
  srv_->Write("files/docs/box/in.txt", "boxed\n");
  auto ai = [](const std::string& token, const std::string& path, const json& body) {
    return testproc::SendJSON(srv_->port(), "POST", path, token, body);
  };

  // What applies to one file, for a token that may only read too.
  auto offered = [&](const std::string& path) {
    auto a = testproc::Send(srv_->port(), "GET", "/api/ai/apps/actions?path=" + path, reader);
    EXPECT_EQ(a.status, 200) << a.body;
    json j = json::parse(a.body, nullptr, false);
    std::vector<std::string> ids;
    for (const auto& row : j.is_object() ? j["actions"] : json::array()) ids.push_back(row.value("id", ""));
    EXPECT_EQ(j.value("path", ""), path);
    return ids;
  };
  EXPECT_EQ(offered("Files://docs/ai.txt"),
            (std::vector<std::string>{"convert", "export", "slow", "forge", "refuse", "inplace"}));
  EXPECT_EQ(offered("Files://docs/report.pdf"), (std::vector<std::string>{"slow", "forge", "refuse"}));
  EXPECT_EQ(offered("Files://docs"), std::vector<std::string>{});
  EXPECT_EQ(testproc::Send(srv_->port(), "GET", "/api/ai/apps/actions?path=Files://", reader).status, 400);
  EXPECT_EQ(testproc::Send(srv_->port(), "GET", "/api/ai/apps/actions?path=Files://docs/ai.txt", boxed).status, 403);

  auto converted = ai(writer, "/api/ai/convert", {{"path", "Files://docs/ai.txt"}, {"target", "pdf"}});
  ASSERT_EQ(converted.status, 202) << converted.body;
  json op = srv_->WaitOp(*admin_, json::parse(converted.body));
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_EQ(bytesOf(docs() / "ai-convert.txt"), "FROM THE AGENT\n");
  json params = json::parse(sql("SELECT params_json FROM app_plugin_jobs WHERE op_id = " + std::to_string(op.value("id", 0))));
  EXPECT_EQ(params, json::parse(R"({"target":"pdf"})"));

  // A run inside the token's root is held to it; one outside is refused
  // before it reaches the jobs, as is a token that may only read.
  auto inside = ai(boxed, "/api/ai/apps/run", {{"plugin", "convert"}, {"action", "convert"}, {"paths", {"Files://docs/box/in.txt"}}});
  ASSERT_EQ(inside.status, 202) << inside.body;
  op = srv_->WaitOp(*admin_, json::parse(inside.body));
  EXPECT_EQ(op.value("status", ""), "ok") << op.dump();
  EXPECT_EQ(bytesOf(docs() / "box" / "in-convert.txt"), "BOXED\n");
  json held = json::parse(sql("SELECT params_json FROM app_plugin_jobs WHERE op_id = " + std::to_string(op.value("id", 0))));
  EXPECT_EQ(held.value("__root", ""), "Files://docs/box");

  const size_t jobs = std::stoul(sql("SELECT count(*) FROM app_plugin_jobs"));
  EXPECT_EQ(ai(boxed, "/api/ai/apps/run", {{"plugin", "convert"}, {"action", "convert"}, {"paths", {"Files://docs/ai.txt"}}}).status, 403);
  EXPECT_EQ(ai(reader, "/api/ai/convert", {{"path", "Files://docs/ai.txt"}, {"target", "pdf"}}).status, 403);
  auto missing = ai(writer, "/api/ai/apps/run", {{"plugin", "nothing"}, {"action", "x"}, {"paths", {"Files://docs/ai.txt"}}});
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_EQ(std::stoul(sql("SELECT count(*) FROM app_plugin_jobs")), jobs);
}

}  // namespace
