// The S3 API of the real executable under hostile clients, one attack
// after another: signed streaming uploads past the cap that announce
// 16 MiB chunks and hold them, chunk headers that never end or announce
// too much, a trailer flood and a burst of huge garbage signatures. After
// each the server answers its health route at once and its threads and
// memory come back near idle.
//
// test-peer: s3
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/hmac.h"
#include "protocols/s3/sigv4.h"
#include "support/hostile.h"
#include "support/s3_server.h"

namespace {

namespace testproc = tavmo::testproc;
namespace s3 = tavmo::s3;
using namespace std::chrono_literals;
using testproc::Sock;

class S3Hostile : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<testproc::S3Server>("s3hostile");
    ASSERT_TRUE(server_->SetupError().empty()) << server_->SetupError();
    std::string admin = server_->SignIn(testproc::kS3AdminEmail, testproc::kS3AdminPassword);
    key_ = server_->Mint(admin, nlohmann::json::object());
    ASSERT_FALSE(key_.ID.empty()) << server_->proc().Log();
    watch_ = std::make_unique<testproc::RecoveryWatch>(server_->proc());
    ASSERT_TRUE(watch_->Settle());
  }

  // The header block of a signed streaming PUT of key (content_length is
  // what the framing will add up to, or more when the client lies).
  std::string streamingPut(const std::string& key, std::string_view variant, int64_t decoded, int64_t content_length) {
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    const std::string path = "/s3/media/" + key;
    const std::string when = s3::AmzDate(tavmo::base::Now());
    const std::string date = when.substr(0, 8);
    const std::string signedHeaders = "host;x-amz-content-sha256;x-amz-date;x-amz-decoded-content-length";
    std::string canonical = "PUT\n" + path + "\n\nhost:" + host + "\nx-amz-content-sha256:" + std::string(variant) +
                            "\nx-amz-date:" + when + "\nx-amz-decoded-content-length:" + std::to_string(decoded) +
                            "\n\n" + signedHeaders + "\n" + std::string(variant);
    std::string scope = date + "/us-east-1/s3/aws4_request";
    std::string toSign = "AWS4-HMAC-SHA256\n" + when + "\n" + scope + "\n" + tavmo::crypto::Sha256Hex(canonical);
    std::string sig = tavmo::base::HexEncode(
        tavmo::crypto::HmacSha256(s3::SigningKey(key_.Secret, date, "us-east-1", "s3"), toSign));
    return "PUT " + path + " HTTP/1.1\r\nHost: " + host + "\r\nX-Amz-Date: " + when +
           "\r\nX-Amz-Content-Sha256: " + std::string(variant) +
           "\r\nX-Amz-Decoded-Content-Length: " + std::to_string(decoded) +
           "\r\nContent-Length: " + std::to_string(content_length) + "\r\nAuthorization: AWS4-HMAC-SHA256 Credential=" +
           key_.ID + "/" + scope + ",SignedHeaders=" + signedHeaders + ",Signature=" + sig + "\r\n\r\n";
  }

  std::unique_ptr<testproc::S3Server> server_;
  testproc::S3Key key_;
  std::unique_ptr<testproc::RecoveryWatch> watch_;
};

TEST_F(S3Hostile, SurvivesOneAttackAfterAnother) {
  const int port = server_->port();
  const std::string fakeSig(64, '0');

  // 1. Forty signed streams that announce a 16 MiB chunk, send 2 MiB of it
  //    and hold: those past the cap are told to slow down at once, and
  //    the held ones cost what they sent, not what they announced.
  {
    auto before = server_->proc().Usage();
    std::vector<std::unique_ptr<Sock>> socks;
    std::string part(2 << 20, 'h');
    for (int i = 0; i < 40; i++) {
      auto s = std::make_unique<Sock>(port, 3000ms);
      ASSERT_TRUE(s->Send(streamingPut("held/" + std::to_string(i), s3::kStreamingSigned, 16 << 20, (16 << 20) + 200)));
      ASSERT_TRUE(s->Send("1000000;chunk-signature=" + fakeSig + "\r\n"));
      (void)s->Send(part);
      socks.push_back(std::move(s));
    }
    // Those told to slow down have their answer by now; held streams get
    // none (the short read times out with 0).
    std::this_thread::sleep_for(1s);
    int slowDown = 0;
    for (auto& s : socks) {
      timeval brief{0, 200 * 1000};
      ::setsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &brief, sizeof brief);
      if (s->Status() == 503) slowDown++;
    }
    EXPECT_EQ(slowDown, 8);
    auto held = server_->proc().Usage();
    EXPECT_LT(held.second - before.second, 32 * 6 * 1024) << "KiB held by 32 streams of 2 MiB";
    EXPECT_TRUE(testproc::Healthy(port));
  }
  watch_->Recovered("forty held signed streams");

  // 2. A chunk header that never ends, and one announcing past 16 MiB:
  //    refused as malformed.
  for (const std::string& header : {std::string(10000, '1'), "1000001;chunk-signature=" + fakeSig + "\r\n"}) {
    Sock s(port);
    ASSERT_TRUE(s.Send(streamingPut("bad/header", s3::kStreamingSigned, 1 << 20, 1 << 21)));
    (void)s.Send(header);
    EXPECT_EQ(s.Status(), 400);
  }
  EXPECT_FALSE(std::filesystem::exists(server_->Media() / "bad" / "header"));
  watch_->Recovered("endless and oversized chunk headers");

  // 3. An unsigned stream followed by a flood of trailer lines: eight are
  //    read, the rest is never held.
  {
    Sock s(port);
    std::string flood = "0\r\n";
    for (int i = 0; i < 100000; i++) flood += "x-amz-meta-" + std::to_string(i) + ":v\r\n";
    std::string body = flood + "\r\n";
    ASSERT_TRUE(s.Send(streamingPut("trailers/flood", s3::kStreamingUnsignedTrailer, 0, static_cast<int64_t>(body.size()))));
    (void)s.Send(body);
    EXPECT_GT(s.Status(), 0);
  }
  watch_->Recovered("trailer flood");

  // 4. Two hundred requests with 48 KiB of garbage for a signature.
  {
    std::vector<std::unique_ptr<Sock>> socks;
    for (int i = 0; i < 200; i++) {
      auto s = std::make_unique<Sock>(port);
      (void)s->Send("GET /s3/media/x HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: AWS4-HMAC-SHA256 " +
                    std::string(48 << 10, ',') + "\r\n\r\n");
      socks.push_back(std::move(s));
    }
    for (auto& s : socks) EXPECT_EQ(s->Status(), 400);
  }
  watch_->Recovered("garbage signatures");
  EXPECT_EQ(server_->proc().Log().find("terminate"), std::string::npos) << server_->proc().Log();
}

}  // namespace
