#include "backends/storage/drivers/s3/s3.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backends/storage/drivers/s3/client.h"
#include "base/log.h"
#include "base/strings.h"
#include "lib/http/testserver_test.h"

namespace {

using namespace tavmo;
using namespace std::chrono_literals;
namespace s3 = tavmo::storage::s3;
using http::testing::Answer;
using http::testing::Conn;
using http::testing::RawRequest;
using http::testing::TestServer;

std::shared_ptr<s3::Driver> driverAt(const std::string& endpoint, nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json cfg = {{"bucket", "bkt"}, {"prefix", "pre"}, {"endpoint", endpoint}, {"access_key", "AK"},
                        {"secret_key", "SK"}};
  cfg.update(extra);
  auto d = std::make_shared<s3::Driver>();
  auto st = d->Init(base::Background(), cfg);
  EXPECT_TRUE(st) << st.error().message();
  return d;
}

TEST(S3Driver, DescriptorAndRegistration) {
  s3::Register();
  auto d = storage::DescriptorFor("s3");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Label, "S3 / Hetzner / MinIO");
  std::vector<std::string> keys;
  for (const auto& f : d->Fields) keys.push_back(f.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"bucket", "prefix", "region", "endpoint", "access_key", "secret_key",
                                            "path_style", "disable_presign", "insecure_skip_tls_verify",
                                            "attempt_timeout_s", "max_attempts", "total_timeout_s"}));
  EXPECT_TRUE(d->Field("prefix")->Root);
  EXPECT_TRUE(d->Field("secret_key")->Secret);
  EXPECT_EQ(d->Field("attempt_timeout_s")->Default, nlohmann::json(10));
  EXPECT_EQ(d->Field("max_attempts")->Max, 20);
  EXPECT_EQ(d->Field("total_timeout_s")->Default, nlohmann::json(15));
  EXPECT_EQ(d->Field("total_timeout_s")->I18nKey, "storages.fields.s3TotalTimeout");
  auto made = storage::Get("s3");
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->Name(), "s3");
  // Presigning stays off until the storage allows it.
  EXPECT_FALSE((*made)->Capabilities().Presign);
}

TEST(S3Driver, InitAndKeys) {
  auto none = std::make_shared<s3::Driver>();
  EXPECT_EQ(none->Init(base::Background(), {{"prefix", "p"}}).error().message(), "s3: config.bucket required");
  EXPECT_FALSE(none->Init(base::Background(), {{"bucket", "b"}, {"endpoint", "ftp://x"}}));

  struct pathCase {
    nlohmann::json cfg;
    bool pathStyle;
    std::string region;
  };
  for (const auto& c : std::vector<pathCase>{
           {{{"bucket", "b"}, {"endpoint", "http://127.0.0.1:9"}}, true, "auto"},
           {{{"bucket", "b"}, {"endpoint", "http://127.0.0.1:9"}, {"path_style", false}}, false, "auto"},
           {{{"bucket", "b"}, {"region", "eu-central-1"}}, false, "eu-central-1"},
           {{{"bucket", "b"}, {"region", 5}, {"path_style", "yes"}}, false, "auto"}}) {
    s3::Driver d;
    ASSERT_TRUE(d.Init(base::Background(), c.cfg)) << c.cfg.dump();
    EXPECT_EQ(d.pathStyle(), c.pathStyle) << c.cfg.dump();
    EXPECT_EQ(d.region(), c.region) << c.cfg.dump();
  }

  auto d = driverAt("http://127.0.0.1:9", {{"prefix", "data"}});
  for (const auto& [path, key] : std::vector<std::pair<std::string, std::string>>{
           {"../../etc", "data/etc"}, {"", "data"}, {"/", "data"}, {"a//b/./c", "data/a/b/c"}, {"a/../../b", "data/b"}}) {
    EXPECT_EQ(d->objectKey(path), key) << path;
  }
  EXPECT_EQ(d->listingPrefix(""), "data/");
  EXPECT_EQ(d->listingPrefix("x"), "data/x/");
  auto bare = driverAt("http://127.0.0.1:9", {{"prefix", ""}});
  EXPECT_EQ(bare->listingPrefix(""), "");
}

TEST(S3Policy, SettingsAndAnswerLimits) {
  auto p = s3::policyFrom({{"attempt_timeout_s", 3}, {"max_attempts", 2}, {"insecure_skip_tls_verify", true}});
  EXPECT_EQ(p.AttemptTimeout, base::seconds(3));
  EXPECT_EQ(p.MaxAttempts, 2);
  EXPECT_EQ(p.TotalTimeout, base::seconds(15));
  EXPECT_TRUE(p.skipTLSVerify);
  EXPECT_EQ(p.answerLimit("PutObject"), base::seconds(3));
  for (auto op : {"CopyObject", "UploadPartCopy", "CompleteMultipartUpload"}) {
    EXPECT_EQ(p.answerLimit(op), base::Duration(std::chrono::minutes(10))) << op;
  }
  auto d = s3::policyFrom({{"insecure_skip_tls_verify", "true"}});
  EXPECT_FALSE(d.skipTLSVerify);
  EXPECT_EQ(d.MaxAttempts, 6);
  EXPECT_EQ(d.AttemptTimeout, base::seconds(10));
}

}  // namespace

namespace {

// A closed loopback port: connections to it are refused at once.
int refusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string listing(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes = {}) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
                  "<IsTruncated>false</IsTruncated>";
  for (const auto& k : keys) {
    x += "<Contents><Key>" + k + "</Key><Size>3</Size><ETag>&quot;e1&quot;</ETag>"
         "<LastModified>2026-01-02T03:04:05.000Z</LastModified></Contents>";
  }
  for (const auto& p : prefixes) x += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  return x + "</ListBucketResult>";
}

std::string errorDoc(std::string_view code) {
  return fmt::format("<?xml version=\"1.0\"?><Error><Code>{}</Code><Message>m</Message></Error>", code);
}

class Capture : public base::LogHandler {
 public:
  bool Enabled(base::Level) const override { return true; }
  void Handle(const base::LogRecord& r) override {
    std::lock_guard l(mu);
    lines.emplace_back(r.message);
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(lines, {});
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// A body that cannot seek.
class stream final : public base::Reader {
 public:
  explicit stream(std::string data, size_t cut = std::string::npos) : data_(std::move(data)), cut_(cut) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, std::min(data_.size(), cut_) - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t cut_;
  size_t off_ = 0;
};

}  // namespace

TEST(S3Resilience, RefusedConnectionsBecomeOneUnavailableError) {
  for (int attempts : {4, 1}) {
    std::string endpoint = fmt::format("http://127.0.0.1:{}", refusedPort());
    auto d = driverAt(endpoint, {{"max_attempts", attempts}, {"attempt_timeout_s", 1}});
    auto began = std::chrono::steady_clock::now();
    auto got = d->Stat(base::Background(), "a.txt");
    ASSERT_FALSE(got);
    const std::string& text = got.error().message();
    EXPECT_TRUE(base::Is(got.error(), storage::ErrUnavailable)) << text;
    std::string head = "s3: head: s3 endpoint " + endpoint + " is unavailable: the connection was refused (" +
                       std::to_string(attempts) + (attempts == 1 ? " attempt in " : " attempts in ");
    EXPECT_TRUE(text.starts_with(head)) << text;
    EXPECT_TRUE(base::Contains(text, "HeadObject: ")) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  }
}

TEST(S3Resilience, AnswerLimitsAndTheBudget) {
  // No answer at all: cut after the attempt timeout, repeated only while
  // the budget leaves room for a whole attempt.
  std::atomic<int> silent{0};
  std::unique_ptr<TestServer> quiet;
  quiet = std::make_unique<TestServer>([&](Conn&, RawRequest&) {
    silent++;
    quiet->Stall(10s);
  });
  struct budgetCase {
    int total;
    int attempts;
  };
  for (const auto& c : std::vector<budgetCase>{{1, 1}, {3, 2}}) {
    silent = 0;
    auto d = driverAt(quiet->URL(""), {{"attempt_timeout_s", 1}, {"total_timeout_s", c.total}});
    auto got = d->Read(base::Background(), "a.txt");
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Contains(got.error().message(),
                               fmt::format("is unavailable: no answer within 1s of sending the request ({} attempt",
                                           c.attempts)))
        << got.error().message();
    EXPECT_EQ(silent.load(), c.attempts);
  }

  // A request body earns extra answer time (1 s per 256 KiB); a read does not.
  TestServer slow([&](Conn& conn, RawRequest& r) {
    conn.ReadAllBody(r);
    std::this_thread::sleep_for(1500ms);
    Answer(conn, 200, "", "ETag: \"e\"\r\n");
  });
  auto d = driverAt(slow.URL(""), {{"attempt_timeout_s", 1}, {"max_attempts", 1}});
  base::StringReader body(std::string(512 << 10, 'x'));
  auto put = d->Write(base::Background(), "p.bin", body, 512 << 10);
  EXPECT_TRUE(put) << put.error().message();
  auto get = d->Read(base::Background(), "p.bin");
  ASSERT_FALSE(get);
  EXPECT_TRUE(base::Contains(get.error().message(), "no answer within 1s")) << get.error().message();

  // A download that stops arriving fails in the caller's read.
  TestServer pausing([&](Conn& conn, RawRequest&) {
    conn.Write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789");
    std::this_thread::sleep_for(2500ms);
  });
  auto p = driverAt(pausing.URL(""), {{"attempt_timeout_s", 1}});
  auto r = p->Read(base::Background(), "big.bin");
  ASSERT_TRUE(r) << r.error().message();
  char buf[64];
  auto first = (*r)->Read(buf, sizeof buf);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 10u);
  auto stalled = (*r)->Read(buf, sizeof buf);
  ASSERT_FALSE(stalled);
  EXPECT_TRUE(base::Contains(stalled.error().message(), "the answer stopped arriving for 1s"))
      << stalled.error().message();
  ASSERT_NE(storage::stall::AsStall(stalled.error()), nullptr);
  EXPECT_EQ(storage::stall::AsStall(stalled.error())->Kind, storage::stall::Kind::AnswerStalled);
}

TEST(S3Resilience, WhatIsRetriedAndWhatIsNot) {
  // 503 until the attempts run out: the store's answer is the reason.
  std::atomic<int> n{0};
  TestServer busy([&](Conn& conn, RawRequest&) {
    n++;
    Answer(conn, 503, errorDoc("SlowDown"));
  });
  auto d = driverAt(busy.URL(""), {{"max_attempts", 3}, {"total_timeout_s", 60}});
  auto got = d->List(base::Background(), "");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Contains(got.error().message(),
                             "is unavailable: the store answered 503 Service Unavailable (3 attempts in"))
      << got.error().message();
  EXPECT_EQ(n.load(), 3);

  // Refusals are tried once and left as they are.
  for (auto [status, code] : std::vector<std::pair<int, std::string>>{{403, "AccessDenied"}, {404, "NoSuchBucket"}}) {
    n = 0;
    TestServer refusing([&](Conn& conn, RawRequest&) {
      n++;
      Answer(conn, status, errorDoc(code));
    });
    auto r = driverAt(refusing.URL(""))->List(base::Background(), "");
    ASSERT_FALSE(r);
    EXPECT_FALSE(base::Is(r.error(), storage::ErrUnavailable)) << r.error().message();
    EXPECT_TRUE(base::Contains(r.error().message(), "api error " + code)) << r.error().message();
    EXPECT_EQ(n.load(), 1);
  }

  // A plain server behind an https endpoint: a TLS refusal, never retried.
  n = 0;
  TestServer plain([&](Conn& conn, RawRequest&) { n++; }, [&](int fd) {
    n++;
    const char junk[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n";
    (void)::send(fd, junk, sizeof junk - 1, MSG_NOSIGNAL);
    ::close(fd);
  });
  auto tls = driverAt(fmt::format("https://127.0.0.1:{}", plain.port()))->Stat(base::Background(), "a");
  ASSERT_FALSE(tls);
  EXPECT_FALSE(base::Is(tls.error(), storage::ErrUnavailable)) << tls.error().message();
  EXPECT_EQ(n.load(), 1);

  // The caller's cancellation comes back unchanged.
  TestServer hold([&](Conn&, RawRequest&) { std::this_thread::sleep_for(1s); });
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread later([c = cancel] {
    std::this_thread::sleep_for(200ms);
    c();
  });
  auto cancelled = driverAt(hold.URL(""))->Stat(ctx, "a");
  later.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::kErrCanceled)) << cancelled.error().message();
  EXPECT_FALSE(base::Is(cancelled.error(), storage::ErrUnavailable));
}

TEST(S3Resilience, RetryTokensAndDelays) {
  s3::policy p;
  p.MaxAttempts = 6;
  p.AttemptTimeout = base::seconds(10);
  p.TotalTimeout = base::seconds(15);
  s3::opClock fresh{storage::stall::Clock(p), "PutObject", std::nullopt};
  s3::budgetRetryer r(6);
  base::Error netErr = base::Error("dial").WithPayload(storage::stall::NetError{"dial", false});
  // The quota: 500 tokens, 5 a retry; given back when the retry succeeds.
  auto one = r.GetRetryToken(base::Background(), netErr, &fresh);
  ASSERT_TRUE(one);
  EXPECT_EQ(r.quota(), 495);
  (*one)();
  EXPECT_EQ(r.quota(), 500);
  for (int i = 0; i < 100; i++) ASSERT_TRUE(r.GetRetryToken(base::Background(), netErr, &fresh));
  auto paused = r.GetRetryToken(base::Background(), netErr, &fresh);
  ASSERT_FALSE(paused);
  EXPECT_TRUE(paused.error().message().starts_with("retries paused after many failures (")) << paused.error().message();
  EXPECT_TRUE(base::As<s3::retriesStoppedError>(paused.error()));
  // An attempt that took longer than the room left.
  s3::opClock spent{storage::stall::Clock(p, std::chrono::steady_clock::now() - 20s), "PutObject", std::nullopt};
  auto used = s3::budgetRetryer(6).GetRetryToken(base::Background(), netErr, &spent);
  ASSERT_FALSE(used);
  EXPECT_TRUE(used.error().message().starts_with("retry time used up: dial")) << used.error().message();
  // The delay never passes the room left.
  s3::opClock tight{storage::stall::Clock(p, std::chrono::steady_clock::now() - 14800ms), "PutObject", std::nullopt};
  for (int attempt = 1; attempt <= 6; attempt++) {
    auto d = r.RetryDelay(attempt, netErr, &tight);
    ASSERT_TRUE(d);
    EXPECT_LE(*d, base::milliseconds(200) * (1 << (attempt - 1)));
    EXPECT_GE(*d, base::Duration(0));
  }
  EXPECT_FALSE(r.IsErrorRetryable(base::Error("SSL certificate problem: self-signed certificate")
                                      .WithPayload(storage::stall::NetError{"read", false})));
  EXPECT_FALSE(r.IsErrorRetryable(base::Error("x").WithPayload(storage::stall::LookupError{"h", true, false})));
  EXPECT_TRUE(r.IsErrorRetryable(storage::stall::Stall(storage::stall::Kind::NoAnswer, base::seconds(1))));
}

TEST(S3Wire, SignedRequestsBodiesAndListings) {
  std::mutex mu;
  std::vector<RawRequest> seen;
  std::vector<std::string> bodies;
  std::atomic<int> puts{0};
  TestServer srv([&](Conn& conn, RawRequest& r) {
    std::string body = conn.ReadAllBody(r);
    {
      std::lock_guard l(mu);
      seen.push_back(r);
      bodies.push_back(body);
    }
    if (r.method == "PUT" && base::Contains(r.target, "retry.bin") && puts++ == 0) {
      return Answer(conn, 500, errorDoc("InternalError"));
    }
    if (r.method == "GET" && base::Contains(r.target, "list-type=2")) {
      return Answer(conn, 200, listing({"pre/a.txt", "pre/.empty", "pre/d/", "pre/./x", "pre/..", "pre/e//f",
                                        "pre/g/../h", "pre/g/.empty"},
                                       {"pre/d/", "pre/../", "pre/g/"}));
    }
    if (r.method == "POST" && base::Contains(r.target, "uploads")) {
      return Answer(conn, 200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
    }
    if (r.method == "PUT" && base::Contains(r.target, "partNumber=")) {
      return Answer(conn, 200, "", "ETag: \"p" + r.target.substr(r.target.find("partNumber=") + 11, 1) + "\"\r\n");
    }
    Answer(conn, 200, "", "ETag: \"e\"\r\n");
  });
  auto take = [&] {
    std::lock_guard l(mu);
    auto out = std::make_pair(std::exchange(seen, {}), std::exchange(bodies, {}));
    return out;
  };
  auto ctx = base::Background();
  auto d = driverAt(srv.URL(""));

  // A retried upload of a stream resends the same bytes.
  std::string mib(1 << 20, 'm');
  for (size_t i = 0; i < mib.size(); i += 997) mib[i] = static_cast<char>(i);
  stream once(mib);
  ASSERT_TRUE(d->Write(ctx, "retry.bin", once, static_cast<int64_t>(mib.size())));
  auto [reqs, data] = take();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(data[0] == mib && data[1] == mib);
  EXPECT_EQ(reqs[1].target, "/bkt/pre/retry.bin");
  EXPECT_TRUE(reqs[1].Header("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AK/")) << reqs[1].Header("Authorization");
  EXPECT_EQ(reqs[1].Header("x-amz-content-sha256"), "UNSIGNED-PAYLOAD");

  // 20 MiB that cannot seek: parts of 8, 8 and 4 MiB; cut short, the
  // upload is aborted.
  std::string twenty(20u << 20, 't');
  stream parts(twenty);
  ASSERT_TRUE(d->Write(ctx, "big.bin", parts, static_cast<int64_t>(twenty.size())));
  std::tie(reqs, data) = take();
  std::vector<std::string> shape;
  for (size_t i = 0; i < reqs.size(); i++) shape.push_back(reqs[i].method + " " + std::to_string(data[i].size()));
  EXPECT_EQ(shape, (std::vector<std::string>{"POST 0", "PUT 8388608", "PUT 8388608", "PUT 4194304", "POST " +
                                             std::to_string(data.back().size())}));
  EXPECT_TRUE(base::Contains(data.back(), "<ETag>&quot;p3&quot;</ETag><PartNumber>3</PartNumber>") ||
              base::Contains(data.back(), "<ETag>\"p3\"</ETag><PartNumber>3</PartNumber>"))
      << data.back();
  stream cut(twenty, 10u << 20);
  auto short_ = d->Write(ctx, "big.bin", cut, static_cast<int64_t>(twenty.size()));
  ASSERT_FALSE(short_);
  EXPECT_TRUE(short_.error().message().starts_with("s3: body ended after 10485760 bytes, declared 20971520"))
      << short_.error().message();
  std::tie(reqs, data) = take();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs.back().method, "DELETE");
  EXPECT_TRUE(base::Contains(reqs.back().target, "uploadId=U1")) << reqs.back().target;

  // Undeclared size: spooled in the spool folder, one PutObject, nothing left.
  std::filesystem::path spoolDir = std::filesystem::temp_directory_path() / ("s3spool_" + std::to_string(::getpid()));
  std::filesystem::remove_all(spoolDir);
  s3::SetSpoolFolder(spoolDir);
  stream unsized("unsized body");
  ASSERT_TRUE(d->Write(ctx, "u.txt", unsized, -1));
  std::tie(reqs, data) = take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(data[0], "unsized body");
  EXPECT_EQ(reqs[0].Header("Content-Length"), "12");
  EXPECT_TRUE(std::filesystem::is_empty(spoolDir));
  std::filesystem::remove_all(spoolDir);

  // Listings: markers, folder objects and keys that name no path.
  auto cap = std::make_shared<Capture>();
  auto old = base::DefaultLogger();
  base::SetDefaultLogger(base::Logger(cap));
  auto list = d->List(ctx, "");
  std::vector<std::string> walked;
  auto walk = d->WalkTree(ctx, "", [&](const storage::Object& o) {
    walked.push_back(o.Path + ":" + o.Kind);
    return base::Ok();
  });
  base::SetDefaultLogger(old);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(walk) << walk.error().message();
  std::vector<std::string> names;
  for (const auto& o : *list) names.push_back(o.Name + ":" + o.Kind + ":" + o.Etag);
  EXPECT_EQ(names, (std::vector<std::string>{"d:dir:", "g:dir:", "a.txt:file:e1"}));
  EXPECT_EQ(walked, (std::vector<std::string>{"/a.txt:file", "/d:dir", "/g:dir"}));
  auto logged = cap->take();
  ASSERT_EQ(logged.size(), 2u);  // one line per listing
  EXPECT_TRUE(logged[0].starts_with("s3: skipped keys"));
  std::tie(reqs, data) = take();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/bkt/?delimiter=%2F&list-type=2&prefix=pre%2F") << reqs[0].target;
  EXPECT_EQ(reqs[1].target, "/bkt/?list-type=2&prefix=pre%2F") << reqs[1].target;

  // Without keys nothing is signed.
  auto anon = std::make_shared<s3::Driver>();
  ASSERT_TRUE(anon->Init(ctx, {{"bucket", "bkt"}, {"prefix", "pre"}, {"endpoint", srv.URL("")}}));
  ASSERT_TRUE(anon->Mkdir(ctx, "n"));
  std::tie(reqs, data) = take();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/bkt/pre/n/.empty");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
}

TEST(S3Wire, FolderMovesSkipWhatVanishesMeanwhile) {
  std::mutex mu;
  std::vector<std::string> done;
  TestServer srv([&](Conn& conn, RawRequest& r) {
    conn.ReadAllBody(r);
    if (r.method == "HEAD") return Answer(conn, 404, "");
    if (r.method == "GET") return Answer(conn, 200, listing({"pre/f/a", "pre/f/b", "pre/f/c"}));
    std::string source = r.Header("x-amz-copy-source");
    if (r.method == "PUT" && source == "bkt/pre/f/b") return Answer(conn, 404, errorDoc("NoSuchKey"));
    {
      std::lock_guard l(mu);
      done.push_back(r.method + " " + (source.empty() ? r.target : source + ">" + r.target));
    }
    Answer(conn, r.method == "DELETE" ? 204 : 200, "");
  });
  auto d = driverAt(srv.URL(""));
  auto tally = std::make_shared<storage::Tally>();
  auto st = d->Move(storage::WithTally(base::Background(), tally), "f", "g");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(done, (std::vector<std::string>{"PUT bkt/pre/f/a>/bkt/pre/g/a", "DELETE /bkt/pre/f/a",
                                            "PUT bkt/pre/f/c>/bkt/pre/g/c", "DELETE /bkt/pre/f/c"}));
  EXPECT_EQ(tally->Load(), (std::pair<int64_t, int64_t>{2, 3}));
}

namespace {

// A root answered in two pages: a listing reads both, a first-page
// listing only the first.
TEST(S3Wire, AFirstPageListingStopsAfterOneAnswer) {
  std::atomic<int> lists{0};
  TestServer srv([&](Conn& conn, RawRequest& r) {
    conn.ReadAllBody(r);
    if (r.method != "GET" || !base::Contains(r.target, "list-type=2")) return Answer(conn, 404, errorDoc("NoSuchKey"));
    lists++;
    if (!base::Contains(r.target, "continuation-token=")) {
      return Answer(conn, 200,
                    base::ReplaceAll(listing({"pre/a.txt"}), "<IsTruncated>false</IsTruncated>",
                                     "<IsTruncated>true</IsTruncated><NextContinuationToken>t2</NextContinuationToken>"));
    }
    Answer(conn, 200, listing({"pre/b.txt"}));
  });
  auto d = driverAt(srv.URL(""));
  auto names = [](const std::vector<storage::Object>& objs) {
    std::vector<std::string> out;
    for (const auto& o : objs) out.push_back(o.Name);
    return out;
  };
  auto all = d->List(base::Background(), "/");
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(names(*all), (std::vector<std::string>{"a.txt", "b.txt"}));
  EXPECT_EQ(lists.exchange(0), 2);
  auto first = storage::As<storage::FirstPageLister>(*d)->ListFirstPage(base::Background(), "/");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(names(*first), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(lists.load(), 1);
}

}  // namespace
