#include "backends/storage/drivers/s3/s3.h"

#include <gtest/gtest.h>

#include "backends/storage/drivers/s3/client.h"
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
