#include "kit/errreport/errreport.h"

#include <gtest/gtest.h>

#include <mutex>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/http/router.h"
#include "lib/http/server.h"

namespace tavmo::errreport {
namespace {

base::LogRecord errRecord(base::Level level, std::string_view msg, const std::vector<base::LogAttr>* fixed,
                          std::span<const base::LogAttr> attrs) {
  return base::LogRecord{base::Now(), level, msg, fixed, attrs};
}

TEST(ErrReportEvents, WhichRecordsAreReported) {
  std::vector<base::LogAttr> withErr = {{"err", base::LogValue("disk full")}};
  std::vector<base::LogAttr> plain = {{"storage", base::LogValue(int64_t{3})}};
  EXPECT_FALSE(EventFor(errRecord(base::Level::kWarn, "sync: slow", nullptr, plain)));
  auto warn = EventFor(errRecord(base::Level::kWarn, "sync: failed", nullptr, withErr));
  ASSERT_TRUE(warn);
  EXPECT_EQ(warn->level, "warning");
  EXPECT_EQ(warn->message, "sync: failed");
  EXPECT_EQ(warn->tags["err"], "disk full");
  auto bare = EventFor(errRecord(base::Level::kError, "boom", nullptr, {}));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->level, "error");
  EXPECT_FALSE(bare->log);
}

TEST(ErrReportEvents, MaskingTagsAndHandlerAttributes) {
  for (std::string key : {"password", "session_token", "Authorization", "storage_secret_key", "api-key", "key", "Cookie",
                          "AccessKey", "client.key"})
    EXPECT_TRUE(SensitiveKey(key)) << key;
  for (std::string key : {"keyboard", "monkey", "path", "err"}) EXPECT_FALSE(SensitiveKey(key)) << key;

  EXPECT_EQ(TagForm("  first line \nsecond"), "first line");
  EXPECT_FALSE(TagForm(std::string(121, 'a')));
  EXPECT_TRUE(TagForm(std::string(120, 'a')));
  EXPECT_FALSE(TagForm(" \n"));

  std::vector<base::LogAttr> fixed = {{"component", base::LogValue("sync")}, {"storage", base::LogValue(int64_t{1})}};
  std::vector<base::LogAttr> own = {{"storage", base::LogValue(int64_t{2})},
                                    {"password", base::LogValue("hunter2")},
                                    {"detail", base::LogValue(std::string(121, 'd'))}};
  auto e = EventFor(errRecord(base::Level::kError, "sync: x", &fixed, own));
  ASSERT_TRUE(e && e->log);
  EXPECT_EQ((*e->log)["component"], "sync");
  EXPECT_EQ((*e->log)["storage"], "2");
  EXPECT_EQ((*e->log)["password"], "[filtered]");
  EXPECT_EQ(e->tags["password"], "[filtered]");
  EXPECT_EQ(e->tags.count("detail"), 0u);
  EXPECT_EQ((*e->log)["detail"].size(), 121u);
}

// A capture server standing in for the reporting service.
class ErrReportCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    http::Router r;
    r.Post("/sub/api/{project}/store/", [this](http::ResponseWriter& w, http::Request& req) {
      auto body = base::ReadAll(req.Body(), 1 << 20);
      std::lock_guard lock(mu_);
      auths_.push_back(req.header.Get("X-Sentry-Auth"));
      paths_.push_back(req.url.path);
      bodies_.push_back(body ? *body : "");
      (void)w.Write("{}");
    });
    http::ServerOptions o;
    o.addr = "127.0.0.1:0";
    o.handler = r;
    auto s = http::Server::Listen(o);
    ASSERT_TRUE(s) << s.error().message();
    srv_ = std::move(*s);
    srv_->Start();
  }
  void TearDown() override {
    Shutdown();
    if (srv_) srv_->Close();
  }
  std::string DSN() { return "http://pubkey@127.0.0.1:" + std::to_string(srv_->Port()) + "/sub/42"; }

  std::mutex mu_;
  std::vector<std::string> auths_, paths_, bodies_;
  std::unique_ptr<http::Server> srv_;
};

TEST_F(ErrReportCapture, EventsArriveFilteredAndLocalLinesStayWhole) {
  base::CapturedLog local;
  ASSERT_TRUE(Init(DSN(), "test", "1.2.3"));
  base::Logger logger(Wrap(local.TextLogger().handler()));
  logger.With({{"component", "auth"}}).Error("auth: sign-in store failed", {{"password", "x"}, {"user", "ann"}});
  logger.Warn("auth: slow", {{"user", "ann"}});    // a warning without an error: not reported
  logger.Info("auth: retried", {{"err", "busy"}});  // below warn: not reported
  ASSERT_TRUE(Flush());

  std::lock_guard lock(mu_);
  ASSERT_EQ(bodies_.size(), 1u);
  EXPECT_EQ(paths_[0], "/sub/api/42/store/");
  EXPECT_TRUE(base::Contains(auths_[0], "sentry_key=pubkey")) << auths_[0];
  auto ev = nlohmann::json::parse(bodies_[0]);
  EXPECT_EQ(ev["level"], "error");
  EXPECT_EQ(ev["message"]["formatted"], "auth: sign-in store failed");
  EXPECT_EQ(ev["release"], "1.2.3");
  EXPECT_EQ(ev["environment"], "test");
  EXPECT_EQ(ev["contexts"]["log"]["password"], "[filtered]");
  EXPECT_EQ(ev["contexts"]["log"]["component"], "auth");
  EXPECT_EQ(ev["tags"]["user"], "ann");
  EXPECT_FALSE(base::Contains(bodies_[0], "password=x"));
  EXPECT_FALSE(base::Contains(bodies_[0], "\"x\""));
  // What is written locally is unchanged.
  EXPECT_TRUE(base::Contains(local.Text(), "password=x")) << local.Text();
  EXPECT_TRUE(base::Contains(local.Text(), "auth: slow"));
}

TEST(ErrReportInit, RefusedAddresses) {
  base::CapturedLog cap;
  EXPECT_FALSE(Init("", "", "", cap.TextLogger()));
  EXPECT_EQ(cap.Text(), "");
  EXPECT_FALSE(Init("ftp://k@host/1", "", "", cap.TextLogger()));
  EXPECT_FALSE(Init("https://host/1", "", "", cap.TextLogger()));
  EXPECT_FALSE(Init("https://k@host/", "", "", cap.TextLogger()));
  EXPECT_TRUE(base::Contains(cap.Text(), "observability: sentry init failed"));
  EXPECT_TRUE(Flush());  // no client: nothing to wait for
}

}  // namespace
}  // namespace tavmo::errreport
