#include "edge/apierr/apierr.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edge/srvtext/testing.h"

namespace tavmo::apierr {
namespace {

using nlohmann::ordered_json;

class Coded : public ::testing::Test {
 protected:
  void TearDown() override {
    srvtext::SetPacks(nullptr);
    srvtext::SetDefault("");
  }
};

TEST_F(Coded, TextPicksLanguageAndNeedsAnEnglishKey) {
  EXPECT_EQ(Text("en", "bad_path"), "Give the file's path as storage://path.");
  EXPECT_EQ(Text("TR", "bad_path"), "Dosyanın yolunu storage://path biçiminde verin.");
  EXPECT_EQ(Text("xx", "bad_path"), "Give the file's path as storage://path.");
  srvtext::SetDefault("tr");
  EXPECT_EQ(Text("xx", "bad_path"), "Dosyanın yolunu storage://path biçiminde verin.");
  EXPECT_EQ(Text("en", ""), "");
  srvtext::SetPacks(std::make_shared<srvtext::StaticPacks>(
      std::map<std::string, std::map<std::string, std::string>>{{"en", {{"server.error.plugin_only", "From a plug-in."}}}}));
  EXPECT_EQ(Text("en", "plugin_only"), "");
  EXPECT_EQ(Text("en", "request_too_large", {{"max", "2 MB"}}), "The request is larger than this server takes (2 MB).");
}

TEST_F(Coded, CountParamSelectsPluralOnlyWhenWhole) {
  srvtext::testing::ScopedBuiltinPacks packs({{"en",
                                               {{"server.error.files_left", "{count} files are left."},
                                                {"server.error.files_left_one", "One file is left."}}}});
  struct Case {
    std::string count, want;
  } cases[] = {
      {"1", "One file is left."}, {"+1", "One file is left."},  {"2", "2 files are left."},
      {"-1", "One file is left."}, {"1.0", "1.0 files are left."}, {"one", "one files are left."},
      {"", " files are left."},   {"99999999999999999999", "99999999999999999999 files are left."},
  };
  for (const auto& c : cases) EXPECT_EQ(Text("en", "files_left", {{"count", c.count}}), c.want) << c.count;
}

TEST_F(Coded, MapBuildsTheEnvelope) {
  ordered_json extra = {{"code", "READ_ONLY"}, {"error", "overridden"}, {"params", {{"x", "y"}}}, {"message", 5}};
  ordered_json env = Map("en", "read_only", {}, extra);
  EXPECT_EQ(env.dump(), R"({"code":"READ_ONLY","error":"read_only","message":"This storage is read-only."})");

  env = Map("tr", "too_many", {{"max", "100"}}, {{"detail", "d"}});
  EXPECT_EQ(env.dump(),
            R"({"detail":"d","error":"too_many","message":"Bir seferde en fazla 100 öğe geri yüklenebilir. Onları daha küçük gruplar hâlinde geri yükleyin.","params":{"max":"100"}})");

  // A code without a catalogue key still carries its code, with an empty message.
  EXPECT_EQ(Map("en", "invalid_rule").dump(), R"({"error":"invalid_rule","message":""})");
  Error e{"quota_exceeded", {}, std::nullopt};
  EXPECT_EQ(Map("en", e)["message"], "Your storage quota is full.");
}

TEST_F(Coded, StoredFormRoundTrips) {
  std::string stored = Encode("too_many", {{"max", "5"}, {"a", "\"q\""}}, "restore: 7 items");
  EXPECT_EQ(stored, R"({"error_code":"too_many","params":{"a":"\"q\"","max":"5"},"detail":"restore: 7 items"})");
  Decoded d = Decode(stored);
  EXPECT_EQ(d.Code, "too_many");
  EXPECT_EQ(d.Params, (srvtext::Vars{{"max", "5"}, {"a", "\"q\""}}));
  EXPECT_EQ(d.Detail, "restore: 7 items");

  EXPECT_EQ(Encode("restarted", {}, ""), R"({"error_code":"restarted"})");
  EXPECT_EQ(Decode(R"({"error_code":"restarted"})").Code, "restarted");
  EXPECT_EQ(Encode("", {{"x", "y"}}, "plain failure"), "plain failure");
}

TEST_F(Coded, DecodeKeepsAnythingElseAsDetail) {
  for (std::string text : {
           std::string("plain failure"),
           std::string(""),
           std::string(R"({"error_code" :"too_many"})"),  // blank before the colon
           std::string(R"( {"error_code":"too_many"})"),
           std::string(R"({"error_code":"Too_many"})"),
           std::string(R"({"error_code":"1st"})"),
           std::string(R"({"error_code":""})"),
           std::string(R"({"error_code":5})"),
           std::string(R"({"error_code":"x","params":{"n":5}})"),
           std::string(R"({"error_code":"x","detail":["a"]})"),
           std::string(R"({"error_code":"x")"),
           std::string(R"({"error_code":"x"} trailing)"),
       }) {
    Decoded d = Decode(text);
    EXPECT_EQ(d.Code, "") << text;
    EXPECT_TRUE(d.Params.empty()) << text;
    EXPECT_EQ(d.Detail, text);
  }
}

inline const base::Sentinel kErrFull{"quota: exceeded"};

TEST_F(Coded, ErrorsCarryCodeAndKeepTheirCause) {
  base::Error plain = New("quota_exceeded");
  EXPECT_EQ(plain.message(), "Your storage quota is full.");
  EXPECT_EQ(CodeOf(plain), "quota_exceeded");

  base::Error caused = New("quota_exceeded", {{"used", "5"}}, base::Error(kErrFull));
  EXPECT_EQ(caused.message(), "quota: exceeded");
  EXPECT_TRUE(base::Is(caused, kErrFull));
  base::Error wrapped = base::Wrap(caused, "upload");
  ASSERT_NE(From(wrapped), nullptr);
  EXPECT_EQ(From(wrapped)->Params.at("used"), "5");
  EXPECT_TRUE(base::Is(wrapped, kErrFull));
  ASSERT_NE(From(wrapped)->Unwrap(), nullptr);
  EXPECT_EQ(From(wrapped)->Unwrap()->message(), "quota: exceeded");

  EXPECT_EQ(New("not_in_the_catalogue").message(), "not_in_the_catalogue");
  EXPECT_EQ(New("too_many", {{"max", "3"}}).message(),
            "At most 3 items can be restored at once. Restore them in smaller groups.");
  EXPECT_EQ(CodeOf(base::Error("uncoded")), "");
}

TEST(Codes, EveryCodeIsWellFormedAndHasTurkish) {
  const auto* en = srvtext::BuiltinPack("en");
  const auto* tr = srvtext::BuiltinPack("tr");
  ASSERT_NE(en, nullptr);
  ASSERT_NE(tr, nullptr);
  size_t codes = 0;
  for (const auto& [key, text] : *en) {
    if (!key.starts_with("server.error.")) continue;
    codes++;
    EXPECT_TRUE(ValidCode(key.substr(13))) << key;
    EXPECT_TRUE(tr->contains(key)) << key;
  }
  EXPECT_GE(codes, 275u);
  EXPECT_FALSE(ValidCode("_x"));
  EXPECT_FALSE(ValidCode("a-b"));
  EXPECT_TRUE(ValidCode("a1_b"));
}

}  // namespace
}  // namespace tavmo::apierr
