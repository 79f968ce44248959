// test-peer: docserver
// The capability inventory read once at the start of the real executable:
// the document server's row in the catalogue (read with sqlite3) says what
// the probe of the test document server found — "ok" while it answers its
// health check, "unreachable" while it answers 503, "unconfigured" without
// a signing secret — and neither the server's log nor the probe carries
// the signing secret; the capabilities answer follows a setting written
// meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/docserver_peer.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
namespace testcmd = tavmo::testcmd;
using namespace std::chrono_literals;

constexpr const char* kInventorySecret = "inventory-Signing-Secret-93kQ";

class CapabilityInventory : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testcmd::Run({"sqlite3", "-version"}).code != 0) GTEST_SKIP() << "sqlite3 is not installed";
    ds = std::make_unique<testproc::Docserver>("inventory", std::vector<std::string>{}, "");
    if (!ds->skip_.empty()) GTEST_SKIP() << ds->skip_;
    ASSERT_EQ(ds->error_, "");
    data = testproc::FreshDir("inventory_data");
  }
  void TearDown() override {
    server.reset();
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  void start(bool withSecret) {
    server.reset();
    testproc::Options o;
    o.env = {"TAVMO_ADMIN_EMAIL=root@example.test", "TAVMO_ADMIN_PASSWORD=the inventory test password",
             "TAVMO_SECRET_KEY=inventory test secret key of 32 bytes", "TAVMO_ONLYOFFICE_URL=" + ds->base(),
             "TAVMO_LOG_LEVEL=debug"};
    if (withSecret) o.env.push_back(std::string("TAVMO_ONLYOFFICE_JWT=") + kInventorySecret);
    o.name = "inventory";
    o.data_dir = data;
    server = std::make_unique<testproc::Process>(TAVMO_BIN, o);
    ASSERT_TRUE(server->WaitReady()) << server->Log();
  }
  void stop() {
    server->Signal(SIGTERM);
    ASSERT_TRUE(server->Exited(30s)) << server->Log();
  }
  std::string rows() {
    auto r = testcmd::Run({"sqlite3", (data / "instance.sqlite").string(),
                           "select name,last_state from external_services order by name"});
    EXPECT_EQ(r.code, 0) << r.out;
    return r.out;
  }
  void setMode(const std::string& mode) {
    auto a = testproc::Send(ds->port_, "POST", "/fake/health", "Content-Type: application/json\r\n",
                            "{\"mode\":\"" + mode + "\"}");
    ASSERT_EQ(a.status, 200) << a.body;
  }
  void expectNoSecretSent() {
    int probes = 0;
    for (const auto& line : ds->Log()) {
      if (line.value("path", "") != "/healthcheck") continue;
      ++probes;
      EXPECT_FALSE(line["answer"].value("authorization", true)) << "the probe carried credentials";
    }
    EXPECT_GT(probes, 0) << ds->RawLog();
    EXPECT_EQ(ds->RawLog().find(kInventorySecret), std::string::npos);
  }

  std::unique_ptr<testproc::Docserver> ds;
  fs::path data;
  std::unique_ptr<testproc::Process> server;
};

TEST_F(CapabilityInventory, TheStartProbesTheDocumentServerAndStoresItsState) {
  start(true);
  // The diagram editor is not configured: its row is not probed.
  EXPECT_EQ(rows(), "drawio|unconfigured\nonlyoffice|ok\n") << server->Log();
  stop();

  setMode("503");
  start(true);
  EXPECT_EQ(rows(), "drawio|unconfigured\nonlyoffice|unreachable\n") << server->Log();
  std::string log = server->Log();
  EXPECT_NE(log.find("external service: does not answer"), std::string::npos) << log;
  stop();
  EXPECT_EQ(server->Log().find(kInventorySecret), std::string::npos) << "the signing secret reached the log";
  int healthchecks = 0;
  for (const auto& line : ds->Log())
    if (line.value("path", "") == "/healthcheck" && line["answer"].value("status", 0) == 503) ++healthchecks;
  EXPECT_EQ(healthchecks, 2) << "one probe of two attempts at the start";
  expectNoSecretSent();

  // Repaired: the next start finds it again.
  setMode("ok");
  start(true);
  EXPECT_EQ(rows(), "drawio|unconfigured\nonlyoffice|ok\n") << server->Log();
  stop();
}

TEST_F(CapabilityInventory, WithoutASigningSecretTheDocumentServerIsUnconfigured) {
  start(false);
  EXPECT_EQ(rows(), "drawio|unconfigured\nonlyoffice|unconfigured\n") << server->Log();
  stop();
  for (const auto& line : ds->Log()) EXPECT_NE(line.value("path", ""), "/healthcheck") << "probed without a secret";
}

// The capabilities answer follows the settings table at once, whoever
// writes it: with the administrator signed in (the sign-in watch that
// tells the server nothing was committed is running), a setting another
// program writes into the catalogue shows in the very next answer.
TEST_F(CapabilityInventory, ASettingAnotherProgramWritesShowsInTheNextAnswer) {
  start(true);
  auto login = testproc::Send(server->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                              R"({"email":"root@example.test","password":"the inventory test password"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string jar =
      "Cookie: tavmo_session=" + nlohmann::json::parse(login.body, nullptr, false).value("token", "") + "\r\n";
  auto previews = [&] {
    auto a = testproc::Send(server->port(), "GET", "/api/capabilities", jar);
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_TRUE(j.is_object() && j.contains("caller_kind")) << a.body;
    return j.is_object() ? j.value("folder_previews", nlohmann::json()) : nlohmann::json();
  };
  for (int i = 0; i < 3; i++) EXPECT_EQ(previews(), true) << "nothing written yet";
  const fs::path db = data / "instance.sqlite";
  EXPECT_EQ(testproc::CatalogueSQL(db, "INSERT INTO settings (setting_key, value, updated_at) VALUES "
                                       "('thumbs.folder_previews', 'false', CURRENT_TIMESTAMP)"),
            "");
  EXPECT_EQ(previews(), false);
  EXPECT_EQ(previews(), false);
  EXPECT_EQ(testproc::CatalogueSQL(db, "UPDATE settings SET value='true' WHERE setting_key='thumbs.folder_previews'"),
            "");
  EXPECT_EQ(previews(), true);
  stop();
}

}  // namespace
