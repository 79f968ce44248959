// The file manager's download through the real executable goes from the
// file to the socket with sendfile on a plain connection, through the
// whole chain of the server's answer writers (one that does not pass the
// file on turns it into reads and writes): strace counts the server's
// sendfile bytes while the whole file, a range and a suffix range are
// downloaded, and each answer carries exactly the file's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "support/command.h"
#include "support/fm_server.h"

namespace {

using tavmo::testproc::FmServer;
using tavmo::testproc::Send;

// The bytes sendfile returned in strace's lines so far.
int64_t sendfileTracedBytes(const std::string& out) {
  static const std::regex ret(R"(\) = ([0-9]+)$)");
  int64_t sum = 0;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("sendfile") == std::string::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, ret)) sum += std::stoll(m[1].str());
  }
  return sum;
}

}  // namespace

TEST(FmDownloadSendfile, BodiesGoFromTheFileToTheSocket) {
  if (!tavmo::testcmd::Have("strace")) GTEST_SKIP() << "strace is not installed (scripts/deps.sh installs it)";
  FmServer srv("fm_sendfile");
  std::string data(8 << 20, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>((i * 131 + i / 65536) & 0xff);
  srv.Write("files/big.bin", data);
  srv.Start();
  const std::string admin = srv.SignIn("admin");

  tavmo::testcmd::Child trace({"strace", "-f", "-e", "trace=sendfile", "-p", std::to_string(srv.pid())});
  ASSERT_TRUE(trace.Started());
  if (!trace.WaitFor("attached", std::chrono::seconds(60))) {
    const std::string out = trace.Output();
    if (out.find("Operation not permitted") != std::string::npos || out.find("ptrace") != std::string::npos)
      GTEST_SKIP() << "strace may not attach to the server here: " << out;
    FAIL() << "strace did not attach: " << out;
  }

  const std::string target = "/api/files/manager?q=download&path=Files://big.bin";
  struct Case {
    const char* what;
    std::string range;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"whole", "", 200, data},
      {"a range", "Range: bytes=1000-2000999\r\n", 206, data.substr(1000, 2000000)},
      {"a suffix", "Range: bytes=-300000\r\n", 206, data.substr(data.size() - 300000)},
  };
  int64_t sent = 0;
  for (const auto& c : cases) {
    auto a = srv.Get(target, admin + c.range);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.head;
    EXPECT_EQ(a.body.size(), c.body.size()) << c.what;
    EXPECT_TRUE(a.body == c.body) << c.what;
    sent += static_cast<int64_t>(c.body.size());
  }

  // strace's lines may come a little after the answers.
  int64_t traced = sendfileTracedBytes(trace.Output());
  for (int i = 0; i < 300 && traced < sent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    traced = sendfileTracedBytes(trace.Output());
  }
  EXPECT_GE(traced, sent) << trace.Output().substr(0, 4000);
  trace.Kill();
  EXPECT_EQ(srv.Get("/healthz").status, 200);
}
