#include "kit/regfile/regfile.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/testdir.h"

#include "base/log.h"

namespace tavmo::regfile {
namespace {

namespace fs = std::filesystem;

fs::path TempDir() {
  auto d = base::MakeTestDir("regfile");
  EXPECT_FALSE(d.empty());
  return d;
}

TEST(RegFile, KindsAndSpecial) {
  struct Case {
    mode_t mode;
    const char* kind;
    bool special;
  } cases[] = {
      {S_IFIFO | 0644, "named pipe", true},      {S_IFSOCK | 0644, "socket", true},
      {S_IFCHR | 0644, "character device", true}, {S_IFBLK | 0644, "block device", true},
      {S_IFDIR | 0755, "folder", false},          {S_IFLNK | 0777, "symlink", false},
      {S_IFREG | 0644, "file", false},            {0, "irregular file", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Kind(c.mode), c.kind);
    EXPECT_EQ(Special(c.mode), c.special) << c.kind;
  }
}

TEST(RegFile, OpensOnlyRegularFiles) {
  fs::path dir = TempDir();
  fs::path fifo = dir / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A named pipe with no writer would block a plain open forever.
  auto p = OpenFile(fifo.string(), O_RDONLY);
  ASSERT_FALSE(p);
  EXPECT_TRUE(base::Is(p.error(), kErrNotRegular));
  EXPECT_EQ(p.error().message(), "open " + fifo.string() + ": not a regular file");
  EXPECT_TRUE(base::Is(OpenFile(dir.string(), O_RDONLY).error(), kErrNotRegular));

  // A link to a regular file is followed; creating a new file works.
  fs::path file = dir / "new.txt";
  auto created = OpenFile(file.string(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(created) << created.error().message();
  ASSERT_TRUE((*created)->Write("hello"));
  ASSERT_TRUE((*created)->Close());
  fs::create_symlink(file, dir / "link");
  auto linked = OpenFile((dir / "link").string(), O_RDONLY);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*base::ReadAll(**linked), "hello");
  fs::create_symlink(fifo, dir / "pipelink");
  EXPECT_TRUE(base::Is(OpenFile((dir / "pipelink").string(), O_RDONLY).error(), kErrNotRegular));
  EXPECT_FALSE(OpenFile((dir / "missing").string(), O_RDONLY));
  fs::remove_all(dir);
}

TEST(RegFile, ReportsEachPathOnce) {
  base::CapturedLog cap;
  base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(cap.TextLogger());
  Skipped s;
  s.Report("local", "/srv", "a/pipe", S_IFIFO | 0600);
  s.Report("local", "/srv", "a/pipe", S_IFIFO | 0600);
  s.Report("local", "/srv", "a/sock", S_IFSOCK | 0600);
  base::SetDefaultLogger(saved);
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("driver=local root=/srv path=a/pipe kind=\"named pipe\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("kind=socket"), std::string::npos);
}

}  // namespace
}  // namespace tavmo::regfile
