// test-peer: wasm
//
// An app that tells people about its work, on the real executable: the
// convert test guest's "tell" action, run by a person through the file
// manager's API, rings that person's bell with notify_send (a row of the
// app's kind, in nobody else's bell) and mails the address it is given
// with mail_send through the server's SMTP settings (the project's SMTP
// sink receives it with the app's name on it).
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/cli_run.h"
#include "support/fm_server.h"
#include "support/send_json.h"
#include "support/smtp_sink.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using nlohmann::json;
using testproc::FmServer;

json tellManifest() {
  return json{{"manifest_version", 1},
              {"name", "convert"},
              {"version", "1.0.0"},
              {"label", {{"en", "Convert"}}},
              {"permissions", {"files:read", "notify:send", "mail:send"}},
              {"actions",
               {{{"id", "tell"},
                 {"label", {{"en", "Tell me"}}},
                 {"applies", {{"kind", "file"}, {"ext", {"txt"}}}},
                 {"output", {{"mode", "none"}}}}}}};
}

TEST(AppNotices, AnActionRingsTheBellOfItsPersonAndMailsThroughTheServer) {
  testproc::SmtpSink sink(testproc::FreshDir("app_notices_smtp"));
  if (!sink.skip().empty()) GTEST_SKIP() << sink.skip();
  FmServer srv("app_notices");
  srv.Write("files/docs/a.txt", "hello\n");
  srv.Start({FmServer::AccountRow("bob@notices.test", "bob", "user")},
            {"TAVMO_SMTP_HOST=127.0.0.1", "TAVMO_SMTP_PORT=" + sink.port(),
             "TAVMO_SMTP_FROM=Tavmo <noreply@notices.test>", "TAVMO_NOTIFY_ENABLED=1"});
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  srv.Signal(SIGTERM);
  srv.AwaitExit();
  fs::path manifest = srv.root() / "tell.json";
  std::ofstream(manifest) << tellManifest().dump();
  testcli::Result installed = testcli::Run(
      APPTOOL,
      {"install", srv.data().string(), "--manifest", manifest.string(), "--wasm",
       std::string(TAVMO_GUESTS_DIR) + "/convert.wasm", "--grant", "files:read", "--grant", "notify:send", "--grant",
       "mail:send"},
      {"PATH=/usr/bin:/bin"}, "", 120s);
  ASSERT_EQ(installed.code, 0) << installed.out << installed.err;
  srv.Relaunch();
  const std::string bob = srv.SignIn("bob");
  const std::string admin = srv.SignIn("admin");

  auto ran = testproc::SendJSON(srv.port(), "POST", "/api/files/plugins/actions/convert/tell/run", bob,
                                {{"items", {{{"path", "Files://docs/a.txt"}}}}, {"params", {{"mail_to", "carol@notices.test"}}}});
  ASSERT_EQ(ran.status, 202) << ran.body;
  json op = srv.WaitOp(bob, json::parse(ran.body, nullptr, false));
  ASSERT_EQ(op.value("status", ""), "ok") << op.dump() << srv.log();

  // Bob's bell holds the app's notice; the administrator's does not.
  auto noticesOf = [&](const std::string& who) {
    json found = json::array();
    auto got = srv.Get("/api/notifications", who);
    EXPECT_EQ(got.status, 200) << got.body;
    for (const auto& e : json::parse(got.body, nullptr, false).value("items", json::array())) {
      if (e.value("event", "") == "plugin.notice") found.push_back(e);
    }
    return found;
  };
  json bells = noticesOf(bob);
  ASSERT_EQ(bells.size(), 1u) << bells.dump();
  EXPECT_EQ(bells[0].value("title", ""), "Your file is ready") << bells.dump();
  EXPECT_NE(bells[0].dump().find("convert"), std::string::npos) << "the notice names its app: " << bells.dump();
  EXPECT_TRUE(noticesOf(admin).empty());

  // The mail reached the SMTP server, addressed as asked.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       sink.Taken() < 1 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(sink.Taken(), 1) << srv.log();
  const std::string mail = sink.message(1);
  EXPECT_NE(mail.find("carol@notices.test"), std::string::npos) << mail;
  EXPECT_NE(mail.find("Your file is ready"), std::string::npos) << mail;
  sink.Stop();
}

}  // namespace
