// The document server's configured address becomes a source in the editor
// frame's content-security policy; an address that could break out of
// that policy stops the real executable at its start with a sentence
// naming the setting, and a plain one starts.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

tavmo::testproc::Options docserverOptions(const fs::path& data, const std::string& url) {
  tavmo::testproc::Options o;
  o.env = {"TAVMO_ADMIN_EMAIL=root@example.test", "TAVMO_ADMIN_PASSWORD=the document server test password",
           "TAVMO_ONLYOFFICE_URL=" + url, "TAVMO_ONLYOFFICE_JWT=document server test secret"};
  o.name = "docserver_address";
  o.data_dir = data;
  return o;
}

TEST(DocumentServerAddress, AnAddressThatCouldLeaveThePolicyStopsTheStart) {
  for (const std::string bad : {"https://docs.example/ 'unsafe-eval'", "https://docs.example;script-src *"}) {
    fs::path data = tavmo::testproc::FreshDir("docserver_bad");
    tavmo::testproc::Process p(TAVMO_BIN, docserverOptions(data, bad));
    ASSERT_TRUE(p.Exited(60s)) << "the server started with " << bad << "\n" << p.Log();
    EXPECT_NE(p.ExitCode(), 0) << p.Log();
    EXPECT_NE(p.Log().find("config: onlyoffice.url (TAVMO_ONLYOFFICE_URL)"), std::string::npos) << p.Log();
    EXPECT_EQ(p.Log().find("document server test secret"), std::string::npos) << "the secret reached the log";
    fs::remove_all(data);
  }
  fs::path data = tavmo::testproc::FreshDir("docserver_good");
  tavmo::testproc::Process p(TAVMO_BIN, docserverOptions(data, "http://127.0.0.1:9/ds/"));
  ASSERT_TRUE(p.WaitReady()) << p.Log();
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.Exited(20s)) << p.Log();
  EXPECT_EQ(p.ExitCode(), 0) << p.Log();
  fs::remove_all(data);
}

}  // namespace
