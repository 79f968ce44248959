// The app runtime's pieces that exist before its registry, through their
// test tools as an operator runs them: detached signatures made with the
// openssl command line (tests/tools/plugsig_check.cpp), the app clock seen
// by a guest and one app's log mirrored to a server log
// (tests/tools/appruntime_check.cpp).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tavmo;

class AppRuntimeTools : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testproc::FreshDir("app_runtime_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  testcmd::Result sh(const std::string& script) { return testcmd::Run({"sh", "-c", "cd " + dir_.string() + " && " + script}, "", 60s); }
  void write(const std::string& name, const std::string& bytes) { std::ofstream(dir_ / name, std::ios::binary) << bytes; }
  fs::path dir_;
};

TEST_F(AppRuntimeTools, SignaturesMadeWithOpenSSL) {
  if (!testcmd::Have("openssl")) GTEST_SKIP() << "openssl is not installed";
  const std::string digest = "5891b5b522d5df086d0ff0b110fbd9d21bb4fc7163af34d08286a2e846f6be03";
  auto made = sh("openssl genpkey -algorithm ed25519 -out k.pem && openssl pkey -in k.pem -pubout -outform DER | "
                 "tail -c 32 | base64 > k.pub && printf '%s' " + digest + " > m && "
                 "openssl pkeyutl -sign -inkey k.pem -rawin -in m | base64 -w0 > m.sig && "
                 "printf '%s' Hello > hello && openssl pkeyutl -sign -inkey k.pem -rawin -in hello | base64 -w0 > hello.sig && "
                 "printf '%s' hello > hello.lower && printf '' > empty.sig && "
                 "printf '%s' " + digest + " | tr a-f A-F > m.upper");
  ASSERT_EQ(made.code, 0) << made.out;
  std::string pub = testproc::ReadText(dir_ / "k.pub");
  write("k.unpadded", pub.substr(0, pub.find('=')));
  std::string flipped = digest;
  flipped[7] = flipped[7] == '0' ? '1' : '0';
  write("m.flipped", flipped);

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--key", "k.pub", "--sig", "m.sig", "m"}, 0, "ok\n"},
      {{"--key", "k.pub", "--sig", "m.sig", "m.upper"}, 0, "ok\n"},
      {{"--key", "k.pub", "--sig", "m.sig", "m.flipped"}, 1, "signature invalid: does not verify against any trusted key\n"},
      {{"--key", "k.pub", "--sig", "empty.sig", "m"}, 1, "signature required\n"},
      {{"--key", "k.unpadded", "--sig", "m.sig", "m"}, 1,
       "trusted key \"" + pub.substr(0, 12) + "…\": not a 32-byte ed25519 public key in hex or base64\n"},
      {{"--key", "k.pub", "--sig", "hello.sig", "hello"}, 0, "ok\n"},
      {{"--key", "k.pub", "--sig", "hello.sig", "hello.lower"}, 1,
       "signature invalid: does not verify against any trusted key\n"},
      {{"--sig", "m.sig", "m.flipped"}, 3, "unverified: no trusted key is configured\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{"sh", "-c", "cd " + dir_.string() + " && exec \"$@\"", "-", PLUGSIG_CHECK, "verify"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testcmd::Run(argv, "", 60s);
    EXPECT_EQ(r.code, c.code) << c.args.back() << ": " << r.out;
    EXPECT_EQ(r.out, c.out) << c.args.back();
  }

  // A build claim signed over its payload, as a storage plug-in's maker
  // signs it, and one signed over its digest alone.
  write("claim", "tavmo-storage-build-v1\nsftp-store\n2.1.0\nlinux-amd64\n" + digest);
  auto signedBoth = sh("openssl pkeyutl -sign -inkey k.pem -rawin -in claim | base64 -w0 > claim.sig");
  ASSERT_EQ(signedBoth.code, 0) << signedBoth.out;
  auto build = [&](const std::string& sig, const std::string& version) {
    return testcmd::Run({PLUGSIG_CHECK, "verify-build", "--key", path("k.pub"), "--sig", path(sig), "--name", "sftp-store",
                         "--version", version, "--platform", "Linux-AMD64", "--sha256", digest},
                        "", 60s);
  };
  EXPECT_EQ(build("claim.sig", "v2.1.0").out, "ok\n");
  EXPECT_EQ(build("m.sig", "2.1.0").out, "ok, legacy: the signature covers only the digest\n");
  auto other = build("claim.sig", "2.2.0");
  EXPECT_EQ(other.code, 1);
  EXPECT_EQ(other.out, "signature invalid: does not verify against any trusted key for sftp-store 2.2.0 on linux-amd64\n");
}

TEST_F(AppRuntimeTools, GuestSeesTheAppClock) {
  auto refused = testcmd::Run({APPRUNTIME_CHECK, "clock", WALLCLOCK_GUEST}, "", 60s, {"TAVMO_APP_CLOCK=2030-01-01"});
  EXPECT_EQ(refused.code, 1) << refused.out;
  EXPECT_TRUE(refused.out.starts_with("TAVMO_APP_CLOCK=\"2030-01-01\" is not an RFC 3339 time: ")) << refused.out;

  std::regex shape(R"(^wall=(\S+) mono=(\d+)\n$)");
  std::smatch m;
  auto moved = testcmd::Run({APPRUNTIME_CHECK, "clock", WALLCLOCK_GUEST}, "", 60s, {"TAVMO_APP_CLOCK=2030-01-01T09:00:00Z"});
  ASSERT_EQ(moved.code, 0) << moved.out;
  ASSERT_TRUE(std::regex_match(moved.out, m, shape)) << moved.out;
  // The guest read its clock moments after the tool started: app time
  // begins at the moment asked for and runs on from there.
  std::string wall = m[1];
  EXPECT_TRUE(wall.starts_with("2030-01-01T09:0")) << wall;

  auto real = testcmd::Run({APPRUNTIME_CHECK, "clock", WALLCLOCK_GUEST}, "", 60s, {"TAVMO_APP_CLOCK=  "});
  ASSERT_EQ(real.code, 0) << real.out;
  ASSERT_TRUE(std::regex_match(real.out, m, shape)) << real.out;
  EXPECT_FALSE(std::string(m[1]).starts_with("2030")) << real.out;
}

TEST_F(AppRuntimeTools, AppLogKeepsFoldsAndMirrorsCleanLines) {
  std::string in;
  for (int i = 1; i <= 501; ++i) in += nlohmann::json{{"level", "info"}, {"msg", "step " + std::to_string(i)}}.dump() + "\n";
  for (int i = 0; i < 3; ++i) in += R"({"level":"warn","msg":"quota nearly full"})" "\n";
  in += R"({"level":"error","msg":"forged\nlevel=INFO msg=\"ok\" \u001b[31mred"})" "\n";
  auto r = testcmd::Run({APPRUNTIME_CHECK, "log", "--app", "tidy", "--server-log", path("server.log")}, in, 60s);
  ASSERT_EQ(r.code, 0) << r.out.substr(0, 400);
  std::vector<nlohmann::json> lines;
  std::istringstream out(r.out);
  for (std::string l; std::getline(out, l);) lines.push_back(nlohmann::json::parse(l));
  ASSERT_EQ(lines.size(), 500u);
  EXPECT_EQ(lines[0]["msg"], "step 4");
  EXPECT_EQ(lines[498]["msg"], "quota nearly full");
  EXPECT_EQ(lines[498]["count"], 3);
  EXPECT_TRUE(lines[498].contains("last"));
  EXPECT_EQ(lines[499]["msg"], "forged\nlevel=INFO msg=\"ok\" \x1b[31mred");

  std::string server = testproc::ReadText(dir_ / "server.log");
  std::vector<std::string> serverLines;
  std::istringstream sl(server);
  for (std::string l; std::getline(sl, l);) serverLines.push_back(l);
  ASSERT_EQ(serverLines.size(), 2u) << server;
  EXPECT_NE(serverLines[0].find("level=WARN msg=\"quota nearly full\" app=tidy"), std::string::npos) << server;
  EXPECT_NE(serverLines[1].find("level=ERROR"), std::string::npos) << server;
  EXPECT_NE(serverLines[1].find("forged level=INFO"), std::string::npos) << server;
  EXPECT_EQ(server.find('\x1b'), std::string::npos) << server;
}

}  // namespace
