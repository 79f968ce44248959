// test-peer: wasm
//
// A file an app locks is locked at every door of the running server: the
// app's lock host function (through the wasm_call driver on the server's
// catalogue) makes WebDAV and the file manager refuse a write, its unlock
// lets them write again, and an expired lock leaves the catalogue on the
// sweepers' tick.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/testdir.h"
#include "lib/proc/proc.h"
#include "support/fm_server.h"
#include "support/program.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

std::string fileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AppLocks, ALockedFileRefusesWritesAtEveryDoorUntilTheAppLiftsIt) {
  testproc::FmServer srv("app_locks");
  srv.Write("files/docs/a.txt", "original");
  fs::path cfg = srv.root() / "config.yaml";
  std::ofstream(cfg) << "upload:\n  sweep_interval: 1s\n";
  srv.Start({}, {"TAVMO_CONFIG=" + cfg.string()});
  std::string email = testprog::Trimmed(srv.SQL("SELECT email FROM users WHERE role='admin' ORDER BY id LIMIT 1"));
  std::string username = testprog::Trimmed(srv.SQL("SELECT username FROM users WHERE role='admin' ORDER BY id LIMIT 1"));
  ASSERT_FALSE(email.empty());
  fs::path toolData = base::MakeTestDir("app-locks-tool");

  // The app's job, acting for the administrator on Files://docs/a.txt.
  auto app = [&](const std::string& fn, const nlohmann::json& in) {
    proc::Outcome o = testprog::Run({TAVMO_WASM_CALL, "--module", (fs::path(TAVMO_GUESTS_DIR) / "hostcall.wasm").string(),
                                     "--export", fn, "--input", in.dump(), "--data", toolData.string(), "--store",
                                     (srv.data() / "instance.sqlite").string(), "--storage-name", "Files", "--as",
                                     email, "--inputs", "docs/a.txt", "--grant", "files:lock"});
    EXPECT_EQ(o.ExitCode, 0) << o.Stdout << o.Stderr;
    auto line = nlohmann::json::parse(o.Stdout.substr(0, o.Stdout.find('\n')), nullptr, false);
    return line.is_object() && line.contains("output") ? nlohmann::json::parse(line["output"].get<std::string>())
                                                        : nlohmann::json();
  };
  nlohmann::json locked = app("file_lock", {{"ref", "in:0"}, {"ttl_days", -1}, {"reason", "waiting for signatures"}});
  ASSERT_EQ(locked, nlohmann::json::parse(R"({"ok":true,"until":null})"));
  EXPECT_EQ(testprog::Trimmed(srv.SQL("SELECT plugin_name || ' ' || rel FROM app_plugin_locks")), "hostcall docs/a.txt");

  // curl -u admin:PW -T b.txt …/dav/Files/docs/a.txt, as a user's shell runs it.
  fs::path b = toolData / "b.txt";
  std::ofstream(b) << "changed by dav";
  auto davPut = [&] {
    return base::CommandOutput("curl -sS -o /dev/null -w '%{http_code}' -u '" + username + ":" +
                               testproc::FmServer::kPassword + "' -T '" + b.string() + "' http://127.0.0.1:" +
                               std::to_string(srv.port()) + "/dav/Files/docs/a.txt");
  };
  std::string before = testprog::Sha256Sum(srv.root() / "files/docs/a.txt");
  EXPECT_EQ(davPut(), "423");
  std::string cookie = srv.SignIn(email);
  const std::string form =
      "--lockB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://docs\r\n"
      "--lockB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"a.txt\"\r\n\r\nchanged by fm\r\n"
      "--lockB--\r\n";
  testproc::Answer upload = testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                                           cookie + "Content-Type: multipart/form-data; boundary=lockB\r\n", form);
  EXPECT_EQ(upload.status, 423) << upload.body;
  EXPECT_EQ(fileBytes(srv.root() / "files/docs/a.txt"), "original");
  EXPECT_EQ(testprog::Sha256Sum(srv.root() / "files/docs/a.txt"), before);
  // The folder's listing shows the lock as a badge with the app's reason,
  // and the file's owner as a viewer of it while the lock holds.
  testproc::Answer listed = testproc::Send(srv.port(), "GET", "/api/files/manager?q=index&path=Files://docs", cookie, "");
  ASSERT_EQ(listed.status, 200) << listed.body;
  nlohmann::json row;
  const nlohmann::json listing = nlohmann::json::parse(listed.body);
  for (const auto& f : listing["files"])
    if (f["basename"] == "a.txt") row = f;
  EXPECT_EQ(row["locked"], true) << listed.body;
  EXPECT_EQ(row["lock"]["plugin"], "hostcall");
  EXPECT_EQ(row["lock"]["reason"], "waiting for signatures");
  EXPECT_FALSE(row["lock"].contains("until"));
  EXPECT_EQ(row["perm"], "viewer");

  EXPECT_EQ(app("file_unlock", {{"ref", "in:0"}}), nlohmann::json::parse(R"({"ok":true,"was_locked":true})"));
  EXPECT_EQ(davPut(), "204");
  EXPECT_EQ(fileBytes(srv.root() / "files/docs/a.txt"), "changed by dav");
  testproc::Answer unlocked = testproc::Send(srv.port(), "GET", "/api/files/manager?q=index&path=Files://docs", cookie, "");
  EXPECT_EQ(unlocked.body.find("\"locked\""), std::string::npos) << unlocked.body;

  // A lock whose end comes in a second is gone after the sweeper's next
  // pass; one without an end stays.
  EXPECT_EQ(app("file_lock", {{"ref", "in:0"}, {"ttl_days", -1}})["ok"], true);
  std::string storage = testprog::Trimmed(srv.SQL("SELECT id FROM storages WHERE name='Files'"));
  ASSERT_EQ(srv.SQL("INSERT INTO app_plugin_locks (storage_id, path_hash, rel, plugin_id, plugin_name, until) "
                    "VALUES (?, 'soon', 'docs/soon.txt', 1, 'hostcall', datetime('now', '+1 second'))",
                    {storage}),
            "");
  for (int i = 0; i < 600 && testprog::Trimmed(srv.SQL("SELECT count(*) FROM app_plugin_locks WHERE path_hash='soon'")) != "0";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(testprog::Trimmed(srv.SQL("SELECT count(*) FROM app_plugin_locks WHERE path_hash='soon'")), "0");
  EXPECT_EQ(testprog::Trimmed(srv.SQL("SELECT count(*) FROM app_plugin_locks")), "1");
  std::error_code ec;
  fs::remove_all(toolData, ec);
}

}  // namespace
