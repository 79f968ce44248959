#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/update_snapshot.h"

namespace tavmo::server {
namespace {

TEST(UpdateSnapshot, NamesTheDatabaseAndItsSnapshot) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> dsns = {
      {"file:/data/instance.sqlite?_pragma=busy_timeout(5000)", "/data/instance.sqlite"},
      {"  /data//x/../instance.sqlite ", "/data/instance.sqlite"},
      {":memory:", std::nullopt},
      {"file::memory:?cache=shared", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [dsn, want] : dsns) EXPECT_EQ(sqlitePathFromDSN(dsn), want) << dsn;
  base::Time t = base::FromUnixSeconds(1796094900);  // 2026-12-01T03:15:00Z
  EXPECT_EQ(snapshotPath("/data/instance.sqlite", "v0.64.0", t), "/data/instance.sqlite.pre-0.64.0-20261201T031500Z");
}

TEST(UpdateSnapshot, MasksPasswordsInWhatItLogs) {
  EXPECT_EQ(maskPasswords("pg_dump host=db password=s3cret user=x"), "pg_dump host=db password=xxxxx user=x");
  EXPECT_EQ(maskPasswords("PASSWORD=a;pwd=b"), "PASSWORD=xxxxx;pwd=xxxxx");
  EXPECT_EQ(maskPasswords("mysqldump mysql://ann:hunter2@db:3306/files"), "mysqldump mysql://ann:xxxxx@db:3306/files");
  EXPECT_EQ(maskPasswords("https://example.org/a:b@c"), "https://example.org/a:b@c");
  EXPECT_EQ(maskPasswords("nothing here"), "nothing here");
}

}  // namespace
}  // namespace tavmo::server
