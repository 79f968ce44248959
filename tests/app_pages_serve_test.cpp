// test-peer: wasm
//
// App public pages through the real executable, with the pages test app
// installed by the app tool: a job makes a page link with a six-digit PIN,
// visitors are refused until they give it, then see the app's surface and
// its exposed copy (the visit counted in the catalogue); a link promised on
// an output opens once the job wrote it; a revoked link is gone and a
// download link is no page.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>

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

json pagesManifest() {
  auto action = [](const std::string& id, const std::string& mode) {
    return json{{"id", id},
                {"label", {{"en", id}}},
                {"applies", {{"kind", "file"}, {"ext", {"txt"}}}},
                {"output", {{"mode", mode}}}};
  };
  return json{{"manifest_version", 1},
              {"name", "pages"},
              {"version", "1.0.0"},
              {"label", {{"en", "Pages"}}},
              {"permissions", {"files:read", "files:write", "files:lock", "public_pages"}},
              {"public_pages",
               {{{"id", "sign"}, {"label", {{"en", "Sign the contract"}, {"tr", "Sözleşmeyi imzala"}}}, {"pin", "optional"}}}},
              {"actions", {action("publish", "none"), action("promise", "sibling"), action("download", "none")}}};
}

class AppPages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("app_pages");
    srv_->Write("files/docs/a.txt", "the contract\n");
    srv_->Start({FmServer::AccountRow("bob@pages.test", "bob", "user")});
    if (::testing::Test::HasFatalFailure()) return;
    srv_->Signal(SIGTERM);
    srv_->AwaitExit();
    fs::path manifest = srv_->root() / "pages.json";
    std::ofstream(manifest) << pagesManifest().dump();
    testcli::Result installed = testcli::Run(
        APPTOOL,
        {"install", srv_->data().string(), "--manifest", manifest.string(), "--wasm",
         std::string(TAVMO_GUESTS_DIR) + "/pages.wasm", "--grant", "files:read", "--grant", "files:write", "--grant",
         "files:lock", "--grant", "public_pages"},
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

  // Runs an action on a file and answers the link its job made.
  static json publish(const std::string& action, const std::string& path) {
    auto a = testproc::SendJSON(srv_->port(), "POST", "/api/files/plugins/actions/pages/" + action + "/run", *admin_,
                                {{"items", {{{"path", path}}}}, {"params", json::object()}});
    EXPECT_EQ(a.status, 202) << a.body;
    json op = srv_->WaitOp(*admin_, json::parse(a.body, nullptr, false));
    EXPECT_EQ(op.value("status", ""), "ok") << op.dump();
    std::string job = json::parse(a.body, nullptr, false).value("job_id", "");
    std::string message = sql("SELECT message FROM app_plugin_jobs WHERE id = '" + job + "'");
    // One text is kept as it is, several by language.
    json answer = json::parse(message, nullptr, false);
    if (message.starts_with("i18n:")) {
      json texts = json::parse(message.substr(5), nullptr, false);
      answer = json::parse(texts.is_object() ? texts.value("en", "") : "", nullptr, false);
    }
    EXPECT_TRUE(answer.is_object()) << "the job said: " << message << " " << op.dump();
    return answer.is_object() ? answer : json::object();
  }
  static testproc::Answer visit(const std::string& token, const std::string& cookie, const json& body) {
    std::string headers = "Content-Type: application/json\r\n";
    if (!cookie.empty()) headers += "Cookie: " + cookie + "\r\n";
    return srv_->PostJSON("/api/public/s/" + token + "/event", headers, body);
  }
  static std::string sql(const std::string& q) { return testprog::Trimmed(srv_->SQL(q)); }

  static FmServer* srv_;
  static std::string* admin_;
  static std::string* bob_;
};
FmServer* AppPages::srv_ = nullptr;
std::string* AppPages::admin_ = nullptr;
std::string* AppPages::bob_ = nullptr;

TEST_F(AppPages, APageLinkWithItsPinServesTheAppsSurfaceAndItsCopy) {
  json link = publish("publish", "Files://docs/a.txt");
  ASSERT_TRUE(link.is_object()) << link;
  const std::string token = link.value("token", ""), pin = link.value("pin", "");
  ASSERT_EQ(token.size(), 32u) << link;
  EXPECT_TRUE(std::regex_match(pin, std::regex("^[0-9]{6}$"))) << link;
  EXPECT_EQ(sql("SELECT count(*) FROM shares WHERE token='" + token + "'"), "1");
  EXPECT_EQ(link.value("url", "").substr(link.value("url", "").size() - 35), "/s/" + token);

  // No PIN, a wrong PIN: refused; the right one unlocks.
  auto locked = visit(token, "", {{"event", "open"}});
  EXPECT_EQ(locked.status, 401) << locked.body;
  EXPECT_EQ(json::parse(locked.body, nullptr, false).value("error", ""), "pin_required");
  std::string wrongPIN = pin == "000000" ? "111111" : "000000";
  auto wrong = srv_->PostJSON("/api/public/s/" + token + "/pin", "Content-Type: application/json\r\n",
                              {{"pin", wrongPIN}});
  EXPECT_EQ(wrong.status, 401) << wrong.body;
  auto right = srv_->PostJSON("/api/public/s/" + token + "/pin", "Content-Type: application/json\r\n", {{"pin", pin}});
  ASSERT_EQ(right.status, 200) << right.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(right.head, m, std::regex("Set-Cookie: (tvp_[0-9a-f]+=[^;\r\n]+)"))) << right.head;
  const std::string cookie = m[1];

  const std::string before = sql("SELECT visit_count FROM shares WHERE token='" + token + "'");
  auto open = visit(token, cookie, {{"event", "open"}});
  ASSERT_EQ(open.status, 200) << open.body;
  json surface = json::parse(open.body, nullptr, false)["surface"];
  EXPECT_EQ(surface["nodes"][0]["props"].value("text", ""), "Welcome, first visitor.") << open.body;
  EXPECT_EQ(std::stoi(sql("SELECT visit_count FROM shares WHERE token='" + token + "'")), std::stoi(before) + 1);
  auto pressed = visit(token, cookie, {{"event", "action"}, {"action_id", "press"}});
  ASSERT_EQ(pressed.status, 200) << pressed.body;
  EXPECT_EQ(json::parse(pressed.body, nullptr, false)["surface"]["nodes"][0]["props"].value("text", ""),
            "Thank you, it is signed.");

  // A job the page asks for runs as the link's creator.
  auto job = visit(token, cookie, {{"event", "action"}, {"action_id", "job"}});
  ASSERT_EQ(job.status, 202) << job.body;
  const std::string jobID = json::parse(job.body, nullptr, false).value("job_id", "");
  ASSERT_EQ(jobID.size(), 32u) << job.body;
  std::string status;
  for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
    status = sql("SELECT status FROM app_plugin_jobs WHERE id = '" + jobID + "'");
    if (status == "ok" || status == "failed") break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, "ok");
  EXPECT_EQ(sql("SELECT actor_id FROM app_plugin_jobs WHERE id = '" + jobID + "'"),
            sql("SELECT created_by FROM shares WHERE token='" + token + "'"));

  // The exposed copy is the file's bytes, kept in the link's folder.
  auto file = srv_->Get("/api/public/s/" + token + "/file/pub:0", "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(file.status, 200) << file.head;
  EXPECT_EQ(file.body, "the contract\n");
  fs::path copy = srv_->data() / "app-plugins" / "pages" / "pages" / token / "0-contract.txt";
  std::ifstream in(copy, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), file.body);
  EXPECT_EQ(srv_->Get("/api/public/s/" + token + "/file/pub:0").status, 401);

  // The page describes itself to the browser page with its title.
  auto described = srv_->Get("/api/public/s/" + token, "Cookie: " + cookie + "\r\n");
  ASSERT_EQ(described.status, 200) << described.body;
  json d = json::parse(described.body, nullptr, false);
  EXPECT_EQ(d.value("kind", ""), "app");
  EXPECT_FALSE(d.value("revoked", true)) << described.body;
  EXPECT_EQ(d["app"]["title"].value("en", ""), "Sign the contract");
  EXPECT_EQ(d["app"]["files"][0].value("name", ""), "contract.txt");

  // The job locked the file it published: the platform operator sees the
  // lock and lifts it; nobody else may.
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugin_locks WHERE rel = 'docs/a.txt'"), "1");
  auto listed = srv_->Get("/api/admin/app-plugins/locks", *admin_);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json locks = json::parse(listed.body, nullptr, false)["locks"];
  ASSERT_EQ(locks.size(), 1u) << listed.body;
  EXPECT_EQ(locks[0].value("path", ""), "docs/a.txt");
  EXPECT_EQ(locks[0].value("plugin", ""), "pages");
  EXPECT_EQ(locks[0].value("storage", ""), "Files");
  EXPECT_EQ(locks[0].value("reason", ""), "Waiting for signatures");
  EXPECT_FALSE(locks[0].contains("until"));
  const int64_t storage = locks[0].value("storage_id", int64_t{0});
  EXPECT_EQ(srv_->Get("/api/admin/app-plugins/locks", *bob_).status, 403);
  auto lift = [&](const std::string& who, const json& body) {
    return testproc::SendJSON(srv_->port(), "DELETE", "/api/admin/app-plugins/locks", who, body);
  };
  EXPECT_EQ(lift(*bob_, {{"storage_id", storage}, {"path", "docs/a.txt"}}).status, 403);
  auto bad = lift(*admin_, {{"path", "docs/a.txt"}});
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_EQ(json::parse(bad.body, nullptr, false).value("message", ""), "Name the file: storage_id and path.");
  auto lifted = lift(*admin_, {{"storage_id", storage}, {"path", "/docs/a.txt/"}});
  ASSERT_EQ(lifted.status, 200) << lifted.body;
  EXPECT_EQ(json::parse(lifted.body, nullptr, false), json({{"unlocked", true}}));
  EXPECT_EQ(sql("SELECT count(*) FROM app_plugin_locks"), "0");
  auto again = lift(*admin_, {{"storage_id", storage}, {"path", "docs/a.txt"}});
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(json::parse(again.body, nullptr, false).value("message", ""), "Nothing is locked there.");
}

TEST_F(AppPages, APromisedLinkOpensOnceTheOutputIsWritten) {
  srv_->Write("files/docs/b.txt", "to be signed\n");
  json link = publish("promise", "Files://docs/b.txt");
  const std::string token = link.value("token", "");
  ASSERT_EQ(token.size(), 32u) << link;
  auto open = visit(token, "", {{"event", "open"}});
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_EQ(sql("SELECT n.path FROM shares s JOIN nodes n ON n.id = s.node_id WHERE s.token='" + token + "'"),
            "/docs/signed.txt");
}

TEST_F(AppPages, ARevokedLinkIsGoneForVisitorsAndADownloadLinkIsNoPage) {
  srv_->Write("files/docs/c.txt", "short lived\n");
  json link = publish("publish", "Files://docs/c.txt");
  const std::string token = link.value("token", "");
  ASSERT_EQ(token.size(), 32u) << link;
  ASSERT_TRUE(fs::exists(srv_->data() / "app-plugins" / "pages" / "pages" / token));
  // c.txt came onto the storage behind the server's back: the link made
  // its catalogue row.
  EXPECT_EQ(sql("SELECT n.path FROM shares s JOIN nodes n ON n.id = s.node_id WHERE s.token='" + token + "'"),
            "/docs/c.txt");
  sql("UPDATE shares SET revoked_at = created_at, expires_at = created_at WHERE token='" + token + "'");
  auto gone = visit(token, "", {{"event", "open"}});
  EXPECT_EQ(gone.status, 410) << gone.body;

  json download = publish("download", "Files://docs/c.txt");
  ASSERT_EQ(download.value("token", "").size(), 32u) << download;
  EXPECT_FALSE(download.contains("pin"));
  EXPECT_EQ(visit(download.value("token", ""), "", {{"event", "open"}}).status, 404);
}

}  // namespace
