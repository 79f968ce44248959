// The server identity kept in the data directory.
#include "server/server_id.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testdir.h"

namespace tavmo::server {
namespace {

TEST(ServerID, MadeOnceKeptAfterwardsAndCheckedWhenRead) {
  auto dir = base::MakeTestDir("server-id");
  ASSERT_FALSE(dir.empty());
  auto first = LoadServerID(dir.string());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "server-id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LoadServerID(dir.string()).value(), *first);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << "no temporary file is left";

  std::ofstream(dir / "server-id") << "not an identity\n";
  auto bad = LoadServerID(dir.string());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("does not hold a server identity"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavmo::server
