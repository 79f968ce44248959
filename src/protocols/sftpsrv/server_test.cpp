#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/testdir.h"
#include "protocols/sftpsrv/internal.h"
#include "protocols/sftpsrv/server.h"

namespace tavmo::sftpsrv {
namespace {

namespace fsys = std::filesystem;

size_t generatedLines(const base::CapturedLog& log) {
  size_t n = 0;
  for (const auto& l : log.Lines()) n += l.find("sftp: generated a host key") != std::string::npos;
  return n;
}

TEST(SFTPBanList, EightFailuresWithinTenMinutesBanUntilTenMinutesAfterTheLast) {
  base::Time now = base::Now();
  banList b;
  b.now = [&] { return now; };
  for (int i = 0; i < 7; i++) {
    b.fail("10.0.0.1");
    now += base::minutes(9);
  }
  EXPECT_FALSE(b.banned("10.0.0.1")) << "seven failures";
  b.fail("10.0.0.1");
  EXPECT_TRUE(b.banned("10.0.0.1"));
  EXPECT_FALSE(b.banned("10.0.0.2"));
  now += base::minutes(9);
  EXPECT_TRUE(b.banned("10.0.0.1")) << "banned connections do not count, but the window holds";
  now += base::minutes(2);
  EXPECT_FALSE(b.banned("10.0.0.1")) << "ten minutes after the last failure";
  EXPECT_EQ(b.size(), 0u);

  // A failure after the window starts counting afresh; a success clears.
  for (int i = 0; i < 7; i++) b.fail("10.0.0.3");
  b.ok("10.0.0.3");
  b.fail("10.0.0.3");
  EXPECT_FALSE(b.banned("10.0.0.3"));
  for (int i = 0; i < 7; i++) b.fail("10.0.0.4");
  now += base::minutes(11);
  b.fail("10.0.0.4");
  EXPECT_FALSE(b.banned("10.0.0.4"));

  // Past 4096 entries the void ones are swept.
  for (int i = 0; i < 4097; i++) b.fail("h" + std::to_string(i));
  now += base::minutes(11);
  b.fail("last");
  EXPECT_EQ(b.size(), 1u);
}

TEST(SFTPBanList, IPv6SourcesCountByTheirNetwork) {
  EXPECT_EQ(banKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(banKey("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
  EXPECT_EQ(banKey("2001:db8:1:3::1"), "2001:db8:1:3::/64");
  EXPECT_EQ(banKey("::ffff:10.0.0.1"), "::ffff:10.0.0.1");
  EXPECT_EQ(banKey("10.0.0.1"), "10.0.0.1");
}

TEST(SFTPHostKeys, MadeOnceWithTheirModesAndReadBackAsTheyAre) {
  fsys::path tmp = base::MakeTestDir("sftp-hostkeys");
  std::string dir = (tmp / "ssh").string();
  base::CapturedLog captured;
  base::Logger log = captured.TextLogger();
  auto first = hostKeys(dir, log);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ(fsys::status(dir).permissions() & fsys::perms::all, fsys::perms::owner_all);
  for (const char* f : {"ssh_host_ed25519_key", "ssh_host_rsa_key"}) {
    EXPECT_EQ(fsys::status(fsys::path(dir) / f).permissions() & fsys::perms::all,
              fsys::perms::owner_read | fsys::perms::owner_write)
        << f;
  }
  EXPECT_TRUE((*first)[0].view().starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_TRUE((*first)[1].view().starts_with("-----BEGIN RSA PRIVATE KEY-----"));
  EXPECT_EQ(generatedLines(captured), 2u);

  auto second = hostKeys(dir, log);
  ASSERT_TRUE(second);
  EXPECT_EQ(generatedLines(captured), 2u) << "nothing new on the next start";
  EXPECT_TRUE((*second)[0] == (*first)[0] && (*second)[1] == (*first)[1]);

  std::ofstream(fsys::path(dir) / "ssh_host_rsa_key") << "not a key";
  auto broken = hostKeys(dir, log);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("sftpsrv: parse ssh_host_rsa_key: ")) << broken.error().message();
  EXPECT_EQ(hostKeys("", log).error().message(), "sftpsrv: HostKeyDir is required");
  fsys::remove_all(tmp);
}

TEST(SFTPServerConfig, DisabledBuildsNothingAndMissingServicesAreNamed) {
  Config off;
  auto none = New(off);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->get(), nullptr);
  Config on;
  on.Enabled = true;
  auto refused = New(on);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "sftpsrv: Store, Auth, Resolver and Body are required");
}

TEST(SFTPServerConfig, MediaTypesComeFromTheLastSegmentsExtension) {
  EXPECT_EQ(mimeOf("a/b/photo.JPG"), "image/jpeg");
  EXPECT_EQ(mimeOf("notes.txt"), "text/plain; charset=utf-8");
  EXPECT_EQ(mimeOf("dir.d/README"), "application/octet-stream");
  EXPECT_EQ(mimeOf("archive.unknownext"), "application/octet-stream");
}

}  // namespace
}  // namespace tavmo::sftpsrv
