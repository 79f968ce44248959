// Credentials of storage configurations sealed at rest and opened again:
// which values are sealed, that a sealed value is bound to its key, and
// that a wrong or missing key is an error that names no value.
#include "backends/storage/sealed.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tavmo::storage {
namespace {

secretbox::Box boxOf(std::string_view key) { return secretbox::Box::New(key).value(); }

TEST(SealedSecrets, SealsCredentialsOnlyAndOpensThemBack) {
  auto box = boxOf("a secret key long enough for the tests here");
  nlohmann::json cfg = {{"url", "https://dav.example.test/files"},
                        {"username", "amy"},
                        {"password", "hunter2"},
                        {"secret_key", "s3cr3t"},
                        {"api_token", "   "},
                        {"private_key", "***"},
                        {"port", 22}};
  auto sealed = SealSecrets("webdav", cfg.dump(), box);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_EQ(sealed->find("hunter2"), std::string::npos);
  EXPECT_EQ(sealed->find("s3cr3t"), std::string::npos);
  auto j = nlohmann::json::parse(*sealed);
  EXPECT_TRUE(secretbox::IsSealed(j["password"].get<std::string>()));
  EXPECT_TRUE(secretbox::IsSealed(j["secret_key"].get<std::string>()));
  // Blank and placeholder credentials and every other key stay as typed.
  EXPECT_EQ(j["api_token"], "   ");
  EXPECT_EQ(j["private_key"], "***");
  EXPECT_EQ(j["username"], "amy");
  EXPECT_EQ(j["url"], cfg["url"]);
  EXPECT_EQ(j["port"], 22);

  // Sealing twice leaves sealed values alone.
  auto again = SealSecrets("webdav", *sealed, box);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *sealed);

  auto opened = OpenSecrets(*sealed, box);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(nlohmann::json::parse(*opened), cfg);
}

TEST(SealedSecrets, WithoutAKeyNothingIsSealedAndPlainValuesOpenAsThemselves) {
  secretbox::Box off;
  std::string plain = R"({"password":"hunter2","url":"https://x.test/"})";
  EXPECT_EQ(SealSecrets("webdav", plain, off).value(), plain);
  EXPECT_EQ(OpenSecrets(plain, off).value(), plain);
  // A keyed server opens a configuration saved before it had a key.
  EXPECT_EQ(OpenSecrets(plain, boxOf("another secret key of enough length")).value(), plain);
  for (std::string_view odd : {"", "[1,2]", "not json"}) {
    EXPECT_EQ(SealSecrets("webdav", odd, boxOf("k")).value(), odd);
    EXPECT_EQ(OpenSecrets(odd, boxOf("k")).value(), odd);
  }
}

TEST(SealedSecrets, ASealedValueOpensOnlyUnderItsKeyAndItsBox) {
  auto box = boxOf("the first secret key of this server");
  auto sealed = SealSecrets("sftp", R"({"password":"hunter2"})", box).value();
  std::string value = nlohmann::json::parse(sealed)["password"];

  struct Case {
    const char* name;
    std::string config;
    secretbox::Box box;
    const char* says;
  } cases[] = {
      {"another secret key", sealed, boxOf("a different secret key entirely"), "does not open with this server's secret key"},
      {"no secret key", sealed, secretbox::Box(), "no secret key is configured"},
      {"copied under another key", nlohmann::json{{"passphrase", value}}.dump(), box, "does not open with this server's secret key"},
  };
  for (const auto& c : cases) {
    auto opened = OpenSecrets(c.config, c.box);
    ASSERT_FALSE(opened) << c.name;
    EXPECT_NE(opened.error().message().find(c.says), std::string::npos) << c.name << ": " << opened.error().message();
    EXPECT_EQ(opened.error().message().find(value), std::string::npos) << c.name;
    EXPECT_EQ(opened.error().message().find("hunter2"), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace tavmo::storage
