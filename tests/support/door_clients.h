// A server with every file-protocol door open and a client of each door
// signed in as its administrator: WebDAV and S3 over HTTP (curl signs the
// S3 requests), SFTP with the password, NFS through an export of the
// server's first storage, FTPS.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/ftp_raw.h"
#include "support/tavmo_proc.h"

namespace tavmo::testdoors {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DoorClients {
 public:
  // Starts the server of o with every door open besides what o sets,
  // signs in as email with password and checks every door once; a fatal
  // failure when something did not work.
  void Open(testproc::Options o, std::string email, std::string password) {
    email_ = std::move(email);
    password_ = std::move(password);
    const std::string name = o.name;
    o.env.insert(o.env.end(), {"TAVMO_FTPS=1", "TAVMO_FTPS_ADDR=127.0.0.1:0", "TAVMO_SFTP=1",
                               "TAVMO_SFTP_ADDR=127.0.0.1:0", "TAVMO_NFS=1", "TAVMO_NFS_ADDR=127.0.0.1:0",
                               "TAVMO_SECRET_KEY=door clients test secret key of 32 bytes"});
    proc = std::make_unique<testproc::Process>(TAVMO_BIN, o);
    ASSERT_TRUE(proc->WaitReady()) << proc->Log();
    ftpPort = proc->LoggedPort("ftps: listening");
    ASSERT_NE(ftpPort, 0) << proc->Log();
    sftpPort = proc->LoggedPort("sftp: listening");
    ASSERT_NE(sftpPort, 0) << proc->Log();
    nfsPort = proc->LoggedPort("nfs: listening");
    ASSERT_NE(nfsPort, 0) << proc->Log();
    testproc::Answer in = testproc::Send(port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                                         nlohmann::json{{"email", email_}, {"password", password_}}.dump());
    ASSERT_EQ(in.status, 200) << in.body;
    auto token = nlohmann::json::parse(in.body, nullptr, false);
    ASSERT_TRUE(token.is_object() && token.contains("token")) << in.body;
    cookie = "Cookie: tavmo_session=" + token["token"].get<std::string>() + "\r\n";
    testproc::Answer minted =
        testproc::Send(port(), "POST", "/api/auth/s3-keys", cookie + "Content-Type: application/json\r\n", "{}");
    ASSERT_EQ(minted.status, 201) << minted.body;
    auto key = nlohmann::json::parse(minted.body);
    keyID = key["key"]["access_key_id"];
    secret = key["secret"];
    basic = "Authorization: Basic " +
            testcmd::Run({"sh", "-c", "printf %s \"$0\" | base64 -w0", email_ + ":" + password_}).out + "\r\n";
    home = testproc::FreshDir(name + "_home");
    // The storage the server made for itself at its first start.
    testproc::Answer storages = testproc::Send(port(), "GET", "/api/admin/storages", cookie);
    ASSERT_EQ(storages.status, 200) << storages.body;
    nlohmann::json made = nlohmann::json::parse(storages.body, nullptr, false);
    if (made.is_object() && made.contains("storages")) made = made["storages"];
    ASSERT_TRUE(made.is_array() && !made.empty()) << storages.body;
    storage = made[0].value("name", "");
    testproc::Answer exported =
        testproc::Send(port(), "POST", "/api/auth/nfs-exports", cookie + "Content-Type: application/json\r\n",
                       nlohmann::json{{"label", "doors"}, {"storage", storage}}.dump());
    ASSERT_EQ(exported.status, 201) << exported.body;
    nfsURL = "nfs://127.0.0.1" + nlohmann::json::parse(exported.body)["path"].get<std::string>() +
             "?version=3&nfsport=" + std::to_string(nfsPort) + "&mountport=" + std::to_string(nfsPort);
    ExpectEveryDoorWorks();
  }

  int port() const { return proc->port(); }
  // A WebDAV listing of path (under /dav/) with the password.
  testproc::Answer dav(const std::string& path = "") const {
    return testproc::Send(port(), "PROPFIND", "/dav/" + path, basic + "Depth: 1\r\n");
  }
  // An S3 request for path (under /s3/) signed by curl: its body, a line
  // break and the status.
  std::string s3(const std::string& path = "") const {
    return testcmd::Run({"curl", "-s", "-o", "-", "-w", "\n%{http_code}", "--aws-sigv4", "aws:amz:us-east-1:s3",
                         "--user", keyID + ":" + secret,
                         "http://127.0.0.1:" + std::to_string(port()) + "/s3/" + path},
                        "", 60s)
        .out;
  }
  // SFTP with the password (one prompt) running commands ("ls" unless
  // given): its exit code and what it said.
  testcmd::Result sftp(const std::string& commands = "ls\n") const {
    return testcmd::Run({"sshpass", "-p", password_, "sftp", "-o", "BatchMode=no", "-o", "PubkeyAuthentication=no",
                         "-o", "NumberOfPasswordPrompts=1", "-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                         "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20", "-P",
                         std::to_string(sftpPort), "-b", "-", email_ + "@127.0.0.1"},
                        commands, 60s, {"HOME=" + home.string()});
  }
  // nfs-ls of the export's root.
  testcmd::Result nfs() const { return testcmd::Run({"nfs-ls", nfsURL}, "", 60s); }
  // An FTPS session signed in, or null (last holds the last reply).
  std::unique_ptr<testftp::Conn> ftp(std::string* last) const {
    return testftp::SignIn(ftpPort, email_, password_, last);
  }

  // Every door answers as it does with everything it needs there.
  void ExpectEveryDoorWorks() const {
    EXPECT_EQ(dav().status, 207);
    EXPECT_TRUE(s3().ends_with("\n200"));
    std::string last;
    EXPECT_TRUE(ftp(&last)) << last;
    auto s = sftp();
    EXPECT_EQ(s.code, 0) << s.out;
    auto n = nfs();
    EXPECT_EQ(n.code, 0) << n.out;
  }

  std::unique_ptr<testproc::Process> proc;
  int ftpPort = 0, sftpPort = 0, nfsPort = 0;
  std::string cookie, keyID, secret, basic, storage, nfsURL;
  fs::path home;

 private:
  std::string email_, password_;
};

}  // namespace tavmo::testdoors
