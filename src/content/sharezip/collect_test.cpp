#include "content/sharezip/collect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"

namespace tavmo::sharezip {
namespace {

TEST(CollectFiles, RelativeNamesWithoutBookkeeping) {
  char tmpl[] = "/tmp/tavmo-sharezip-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string root = tmpl;
  for (const char* rel : {"share/a.txt", "share/sub/b.txt", "share/.thumbs/t.jpg", "share/sub/.versions/v1",
                          "outside.txt"}) {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
    std::ofstream(root + "/" + rel) << rel;
  }
  // A link out of the storage is never followed.
  std::filesystem::create_symlink("/etc/hostname", root + "/share/link.txt");
  storage::local::Driver d;
  base::Context ctx;
  ASSERT_TRUE(d.Init(ctx, storage::Config{{"path", root}}));

  auto files = CollectFiles(ctx, d, "share");
  ASSERT_TRUE(files) << files.error().message();
  std::vector<std::string> rels;
  for (const auto& f : *files) rels.push_back(f.Rel + "=" + f.Path);
  std::sort(rels.begin(), rels.end());
  EXPECT_EQ(rels, (std::vector<std::string>{"a.txt=share/a.txt", "sub/b.txt=share/sub/b.txt"}));
  EXPECT_FALSE(CollectFiles(ctx, d, "missing"));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tavmo::sharezip
