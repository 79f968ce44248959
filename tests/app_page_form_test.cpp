// test-peer: wasm
//
// Answers submitted on a public app page through the real executable: the
// "pageform" test app (tests/guests/pageform.c) installed by the app tool
// makes a page link whose form shows and requires email only when contact
// is yes, and chains C under B under A. The server checks the answers
// against the form the app draws for them before the app sees them: a
// required field left empty is refused with 422, a hidden field's answer
// never reaches the app.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/program.h"
#include "support/send_json.h"

namespace apppageform {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::FmServer;

TEST(AppPageForm, SubmittedAnswersAreCheckedAgainstTheFormTheAppDraws) {
  FmServer srv("app_page_form");
  srv.Write("files/docs/a.txt", "a\n");
  srv.Start({});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  srv.Signal(SIGTERM);
  srv.AwaitExit();
  const json manifest{
      {"manifest_version", 1},
      {"name", "pageform"},
      {"version", "1.0.0"},
      {"label", {{"en", "Page form"}}},
      {"permissions", {"files:read", "public_pages"}},
      {"public_pages", {{{"id", "form"}, {"label", {{"en", "Stay in touch"}}}, {"pin", "optional"}}}},
      {"actions",
       {{{"id", "publish"}, {"label", {{"en", "Publish"}}}, {"applies", {{"kind", "file"}}}, {"output", {{"mode", "none"}}}}}}};
  const fs::path file = srv.root() / "pageform.json";
  std::ofstream(file) << manifest.dump();
  auto installed = testcli::Run(APPTOOL,
                                {"install", srv.data().string(), "--manifest", file.string(), "--wasm",
                                 std::string(TAVMO_GUESTS_DIR) + "/pageform.wasm", "--grant", "files:read", "--grant",
                                 "public_pages"},
                                {"PATH=/usr/bin:/bin"}, "", 120s);
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  srv.Relaunch();
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  const std::string admin = srv.SignIn("admin");

  auto run = testproc::SendJSON(srv.port(), "POST", "/api/files/plugins/actions/pageform/publish/run", admin,
                                {{"items", {{{"path", "Files://docs/a.txt"}}}}, {"params", json::object()}});
  ASSERT_EQ(run.status, 202) << run.body;
  json op = srv.WaitOp(admin, json::parse(run.body, nullptr, false));
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump();
  const std::string job = json::parse(run.body, nullptr, false).value("job_id", "");
  std::string message = testprog::Trimmed(srv.SQL("SELECT message FROM app_plugin_jobs WHERE id = '" + job + "'"));
  if (message.starts_with("i18n:")) message = json::parse(message.substr(5), nullptr, false).value("en", "");
  const json link = json::parse(message, nullptr, false);
  ASSERT_TRUE(link.is_object()) << message;
  const std::string token = link.value("token", "");
  ASSERT_FALSE(token.empty()) << message;

  auto submit = [&](const json& values) {
    return srv.PostJSON("/api/public/s/" + token + "/event", "Content-Type: application/json\r\n",
                        {{"event", "submit"}, {"action_id", "send"}, {"data", {{"values", values}}}});
  };
  auto received = [](const testproc::Answer& a) {
    json j = json::parse(a.body, nullptr, false);
    return json::parse(j["surface"]["nodes"][0]["props"].value("text", ""), nullptr, false);
  };

  auto open = srv.PostJSON("/api/public/s/" + token + "/event", "Content-Type: application/json\r\n", {{"event", "open"}});
  ASSERT_EQ(open.status, 200) << open.body;

  auto required = submit({{"contact", "yes"}});
  EXPECT_EQ(required.status, 422) << required.body;
  EXPECT_EQ(json::parse(required.body, nullptr, false),
            json({{"error", "required"}, {"message", "Fill in the required fields."}, {"fields", {"email"}}}));

  auto hidden = submit({{"contact", "no"}, {"email", ""}});
  ASSERT_EQ(hidden.status, 200) << hidden.body;
  EXPECT_EQ(received(hidden), json({{"contact", "no"}})) << hidden.body;

  auto chain = submit({{"A", "n"}, {"B", "x"}, {"C", "c"}});
  ASSERT_EQ(chain.status, 200) << chain.body;
  EXPECT_EQ(received(chain), json({{"A", "n"}})) << chain.body;

  auto given = submit({{"contact", "yes"}, {"email", "ann@example.test"}});
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(received(given), json({{"contact", "yes"}, {"email", "ann@example.test"}})) << given.body;

  auto wrong = submit({{"contact", "maybe"}});
  EXPECT_EQ(wrong.status, 422) << wrong.body;
  json w = json::parse(wrong.body, nullptr, false);
  EXPECT_EQ(w.value("error", ""), "invalid") << wrong.body;
  EXPECT_EQ(w["invalid"].value("contact", ""), "Choose one of the offered options.") << wrong.body;
}

}  // namespace apppageform
