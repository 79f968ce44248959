// Clients that stop reading a download half-way, against the real
// executable started with every signal at its default disposition (as a
// shell or an init system starts it): the file manager, WebDAV, an S3
// presigned GET and a share link each serve a 50 MB file to a client that
// reads a part of the body and closes its socket. The server must stay up
// and answer the next request; a process killed by SIGPIPE ends with that
// signal and logs nothing.
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "base/time.h"
#include "lib/sigv4/sigv4.h"
#include "support/hostile.h"
#include "support/s3_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmo::testproc::Answer;
using tavmo::testproc::Send;
using tavmo::testproc::Sock;

constexpr int64_t kBigSize = 50 << 20;

// Sends request, reads the answer's header block and then up to part
// bytes of its body, and closes the socket with the rest unread. The
// answer's status, 0 when none came.
int readPartAndClose(int port, const std::string& request, size_t part) {
  Sock s(port, 10s);
  if (!s.ok() || !s.Send(request)) return 0;
  std::string got;
  char buf[16384];
  size_t head = std::string::npos;
  while (head == std::string::npos || got.size() - head < part) {
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (head == std::string::npos) {
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) head = end + 4;
    }
  }
  return got.size() > 12 ? std::atoi(got.c_str() + 9) : 0;
}

// How the process ended, for the failure message.
std::string ending(tavmo::testproc::Process& p) {
  if (!p.Exited(2s)) return "still running";
  if (p.TermSignal() != 0) return std::string("was killed by ") + ::strsignal(p.TermSignal());
  return "ended with exit code " + std::to_string(p.ExitCode());
}

TEST(AbortedReads, AServerSurvivesClientsThatStopReadingDownloads) {
  tavmo::testproc::S3Server s("aborted_reads");
  ASSERT_EQ(s.SetupError(), "");
  {
    std::ofstream big(s.Media() / "big.bin", std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 % 251);
    for (int64_t i = 0; i < kBigSize / static_cast<int64_t>(block.size()); ++i) big << block;
  }
  const int port = s.port();
  const std::string host = "127.0.0.1:" + std::to_string(port);
  std::string cookie = s.SignIn(tavmo::testproc::kS3AdminEmail, tavmo::testproc::kS3AdminPassword);
  ASSERT_FALSE(cookie.empty());
  tavmo::testproc::S3Key key = s.Mint(cookie, nlohmann::json::object());
  ASSERT_FALSE(key.ID.empty());
  Answer shared = Send(port, "POST", "/api/files/share", cookie + "Content-Type: application/json\r\n",
                       R"({"path":"media://big.bin"})");
  ASSERT_EQ(shared.status, 200) << shared.body;
  std::string token = nlohmann::json::parse(shared.body)["token"];

  tavmo::sigv4::Request get;
  get.Scheme = "http";
  get.Host = host;
  get.Path = "/s3/media/big.bin";
  std::string presigned = tavmo::sigv4::Presign(get, {key.ID, key.Secret, ""}, {"eu-central-1", "s3"},
                                                std::chrono::minutes(10), tavmo::base::Now());
  std::string presignedPath = presigned.substr(presigned.find("/s3/"));
  std::string basic = "Authorization: Basic " +
                      tavmo::base::Base64Encode(std::string(tavmo::testproc::kS3AdminEmail) + ":" +
                                                tavmo::testproc::kS3AdminPassword) +
                      "\r\n";

  struct door {
    std::string name, path, headers;
  };
  const std::vector<door> doors{
      {"file manager", "/api/files/manager?q=download&adapter=media&path=media://big.bin", cookie},
      {"WebDAV", "/dav/media/big.bin", basic},
      {"S3 presigned GET", presignedPath, ""},
      {"share link", "/s/" + token + "?nojs=1", ""},
  };
  for (const auto& d : doors) {
    // The whole body once, so the door is known to serve the file.
    Answer whole = tavmo::testproc::SendAsWithin(60, port, host, "GET", d.path, d.headers, "");
    ASSERT_EQ(whole.status, 200) << d.name << ": " << whole.head << "\n" << s.proc().Log();
    ASSERT_EQ(static_cast<int64_t>(whole.body.size()), kBigSize) << d.name;
    // Then clients that give up after a part, a few times over: each leaves
    // the server writing to a socket its peer has closed.
    for (size_t part : {size_t{0}, size_t{100000}, size_t{1} << 20, size_t{100000}, size_t{4} << 20}) {
      std::string req = "GET " + d.path + " HTTP/1.1\r\nHost: " + host + "\r\n" + d.headers + "\r\n";
      EXPECT_EQ(readPartAndClose(port, req, part), 200) << d.name << " after " << part << " bytes";
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(s.proc().Alive()) << d.name << ": the server " << ending(s.proc()) << "\n" << s.proc().Log();
    EXPECT_TRUE(tavmo::testproc::Healthy(port, 5000ms)) << d.name;
    EXPECT_EQ(Send(port, "GET", "/api/auth/me", cookie).status, 200) << d.name;
  }
}

}  // namespace
