// The fixture of the folder sync's tests against the real executable: one
// server per suite with its storage "Files" in a scratch folder and a
// signed-in administrator's token; per test a client folder (L, the pair's
// local side), a server folder named after the test (the pair's remote
// "Files://<test>"), a sync store, and writes to the server as another
// user of it would make them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cmd/cliclient/client.h"
#include "cmd/filesync/store.h"
#include "support/fm_server.h"

namespace tavmo::testsync {

inline void putFile(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
}

class SyncServerTest : public ::testing::Test {
 protected:
  // For the suite's SetUpTestSuite; name prefixes the scratch folder.
  static void startServer(const std::string& name) {
    server_ = std::make_unique<testproc::FmServer>(name);
    server_->Start();
    auto signedIn = cliclient::New({url(), "", "", "", false})
                        .Login(base::Background(), {"admin@tavmo.invalid", testproc::FmServer::kPassword, "", ""});
    ASSERT_TRUE(signedIn) << signedIn.error().message();
    token_ = signedIn->Token;
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    name_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    work_ = server_->root() / "clients" / name_;
    std::filesystem::create_directories(work_ / "L");
    std::filesystem::create_directories(server_->root() / "files" / name_);
    store_.Dir = (work_ / "store").string();
  }
  static std::string url() { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  static cliclient::Client client() { return cliclient::New({url(), token_, "", "", false}); }
  std::string remote() const { return "Files://" + name_; }
  std::filesystem::path L() const { return work_ / "L"; }
  // The server's own file of the test's folder.
  std::filesystem::path srv(const std::string& rel) const { return server_->root() / "files" / name_ / rel; }
  // A server file written through the client into folder (a path of the
  // storage), as another user would.
  void serverWrite(const std::string& folder, const std::string& name, const std::string& body) {
    std::filesystem::path tmp = work_ / "upload.tmp";
    putFile(tmp, body);
    auto r = client().UploadTo(base::Background(), tmp.string(), cliclient::RemotePath{"Files", folder}, name, "");
    ASSERT_TRUE(r) << r.error().message();
  }
  void serverMkdir(const std::string& folder) {
    auto r = client().Mkdir(base::Background(), "Files://" + folder);
    ASSERT_TRUE(r) << r.error().message();
  }

  static inline std::unique_ptr<testproc::FmServer> server_;
  static inline std::string token_;
  std::string name_;
  std::filesystem::path work_;
  filesync::Store store_;
};

}  // namespace tavmo::testsync
