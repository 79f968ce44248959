#include <gtest/gtest.h>

#include <string>

#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/keyedits.h"
#include "content/e2ecrypt/marker.h"

namespace tavmo::e2ecrypt {
namespace {

// A version 2 key file as it stands on disk: spaced, unsorted, with a
// member this reader does not know.
const std::string kV2 =
    "{ \"v\": 2, \"salt\": \"c2FsdHNhbHRzYWx0c2FsdA==\", \"iter\": 600000, \"verify\": \"dmVyaWZ5dmVyaWZ5\", "
    "\"fmk\": \"wrapped\", \"fmk_pw\": \"Zm1rZm1r\", \"zz_future\": { \"b\": [1, 2.50], \"a\": \"x y\" } }";

base::Time At() { return base::FromUnixMillis(1772355907123); }  // 2026-03-01T09:05:07.123Z

TEST(KeyFileEdits, ConversionStartsAndFinishes) {
  std::string started = StartConversion(kV2, At(), Cleanup{true, false}).value();
  EXPECT_EQ(started,
            "{\"conv\":{\"cleanup\":{\"versions\":true,\"trash\":false},\"pending\":true,\"started\":\"2026-03-01T09:"
            "05:07.123Z\"},\"fmk\":\"wrapped\",\"fmk_pw\":\"Zm1rZm1r\",\"iter\":600000,\"req\":[\"conv\"],\"salt\":"
            "\"c2FsdHNhbHRzYWx0c2FsdA==\",\"v\":3,\"verify\":\"dmVyaWZ5dmVyaWZ5\",\"zz_future\":{\"b\":[1,2.50],\"a\":"
            "\"x y\"}}");
  EXPECT_TRUE(ParseMarker(started)->ConvPending);
  auto cleanup = ConversionCleanup(started);
  ASSERT_TRUE(cleanup);
  EXPECT_TRUE(cleanup->Versions);
  EXPECT_FALSE(cleanup->Trash);
  EXPECT_FALSE(ConversionCleanup(StartConversion(kV2, At()).value()));
  EXPECT_FALSE(ConversionCleanup("not json"));
  std::string finished = FinishConversion(started).value();
  EXPECT_EQ(finished.find("conv"), std::string::npos) << finished;
  EXPECT_EQ(finished.find("req"), std::string::npos);
  EXPECT_NE(finished.find("\"v\":2"), std::string::npos);
  EXPECT_NE(finished.find("\"zz_future\":{\"b\":[1,2.50],\"a\":\"x y\"}"), std::string::npos);
}

TEST(KeyFileEdits, NamesAndReadBackTable) {
  std::string names = std::string(kV2).replace(kV2.find("\"v\": 2"), 6, "\"v\": 3") .insert(1,
      "\"req\":[\"names\",\"conv\"],\"conv\":{\"pending\":true},\"names\":{\"root_id\":\"AAAAAAAAAAAAAAAAAAAAAA\","
      "\"pending\":true,\"long\":220,\"key\":\"k\",\"enc\":\"b64url\",\"alg\":\"AES-SIV-512\"},");
  ASSERT_TRUE(ParseMarker(names)) << names;
  std::string f = FinishConversion(names).value();
  EXPECT_NE(f.find("\"req\":[\"names\"]"), std::string::npos) << f;
  EXPECT_NE(f.find("\"v\":3"), std::string::npos);
  std::string done = FinishNames(f).value();
  EXPECT_NE(done.find("\"names\":{\"alg\":\"AES-SIV-512\",\"enc\":\"b64url\",\"key\":\"k\",\"long\":220,\"root_id\""),
            std::string::npos)
      << done;
  EXPECT_EQ(done.find("pending"), std::string::npos);

  struct Case {
    std::string file;
    std::string err;
    bool notMarker;
  } cases[] = {
      {"[1]", "not a tavmo encrypted-folder marker (.tavmo-e2e.json)", true},
      {kV2, "e2e: this folder has no encrypted names", false},
      {std::string(kV2).insert(1, "\"names\":\"x\","), "not a tavmo encrypted-folder marker (.tavmo-e2e.json)", true},
  };
  for (const auto& c : cases) {
    auto r = FinishNames(c.file);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(r.error().message(), c.err);
    EXPECT_EQ(base::Is(r.error(), kErrNotMarker), c.notMarker);
  }
  // names without "names" in req still reads back; an unknown feature does not.
  std::string loose =
      std::string(kV2).replace(kV2.find("\"v\": 2"), 6, "\"v\": 3").insert(1, "\"req\":[],\"names\":{\"pending\":true},");
  EXPECT_TRUE(FinishNames(loose));
  std::string unknown = std::string(kV2).replace(kV2.find("\"v\": 2"), 6, "\"v\": 3").insert(1, "\"req\":[\"zebra\"],");
  auto r = StartConversion(unknown, At());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "e2e: the rewritten key file does not read back: this folder needs a newer tavmo: unsupported feature(s) "
            "zebra");
}

}  // namespace
}  // namespace tavmo::e2ecrypt
