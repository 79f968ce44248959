#include "kit/netfs/netfs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

namespace tavmo::netfs {
namespace {

using namespace std::chrono_literals;

TEST(NetFS, NamesAreClassifiedWithTheirLabels) {
  struct Case {
    std::string name;
    bool local;
    std::string type;
    bool network;
  } cases[] = {
      {"nfs", false, "NFS", true},       {"NFS4", false, "NFS", true},     {"smbfs", false, "SMB", true},
      {"smb3", false, "SMB", true},      {"cifs", false, "CIFS", true},    {"fuse.sshfs", true, "FUSE", true},
      {"macfuse", true, "FUSE", true},   {"xyzfs", false, "xyzfs", true},  {"ext4", true, "", false},
      {std::string("nfs\0\0", 5), false, "NFS", true}, {"", false, "", false},
  };
  for (const auto& c : cases) {
    Info i = Classify(c.name, c.local);
    EXPECT_EQ(i.Type, c.type) << c.name;
    EXPECT_EQ(i.Network, c.network) << c.name;
  }
  nlohmann::json j = Classify("ext4", true);
  EXPECT_EQ(j.dump(), R"({"network":false})");
  j = Classify("cifs", false);
  EXPECT_EQ(j.dump(), R"({"network":true,"type":"CIFS"})");
}

TEST(NetFS, TheMountTableNamesTheTypeOfADevice) {
  // Injected mount data: a local root, an NFS export, a CIFS share with a
  // blank in its mount point, a FUSE mount.
  const std::string info =
      "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "40 22 0:52 / /mnt/nfs rw,relatime shared:20 - nfs4 srv:/export rw,vers=4.2\n"
      "41 22 0:53 / /mnt/my\\040share rw - cifs //srv/share rw,vers=3.1.1\n"
      "42 22 0:54 / /mnt/sshfs rw,nosuid master:3 - fuse.sshfs me@host: rw,user_id=0\n"
      "garbage line\n";
  EXPECT_EQ(MountType(info, 254, 1), "ext4");
  EXPECT_EQ(MountType(info, 0, 52), "nfs4");
  EXPECT_EQ(MountType(info, 0, 53), "cifs");
  EXPECT_EQ(MountType(info, 0, 54), "fuse.sshfs");
  EXPECT_EQ(MountType(info, 9, 9), "");
  for (std::string n : {"nfs4", "cifs", "fuse.sshfs", "9p", "ceph", "glusterfs", "lustre", "afs", "davfs"})
    EXPECT_TRUE(NetworkType(n)) << n;
  for (std::string n : {"ext4", "xfs", "btrfs", "overlay", "tmpfs", "zfs"}) EXPECT_FALSE(NetworkType(n)) << n;
  EXPECT_EQ(MagicType(0x6969), "nfs");
  EXPECT_EQ(MagicType(0xFE534D42), "smb3");
  EXPECT_EQ(MagicType(0xEF53), "");  // ext4
}

TEST(NetFS, ALocalFolderAndAMissingOne) {
  SetProbeForTest(nullptr);
  auto dir = std::filesystem::temp_directory_path();
  auto [info, ok] = ProbeWithin(dir.string(), 5s);
  ASSERT_TRUE(ok);
  EXPECT_FALSE(info.Network) << info.Type;
  auto [none, found] = ProbeWithin("/no/such/folder/anywhere", 5s);
  EXPECT_FALSE(found);
  EXPECT_TRUE(none.Type.empty());
}

TEST(NetFS, OneProbeAtATimeSharedAndKept) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> calls{0};
  SetProbeForTest([&](const std::string& p) -> base::Result<Probed> {
    calls++;
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
    if (p == "/gone") return base::Fail(base::Errorf("netfs: statfs /gone: no such file"));
    return Probed{"nfs", false};
  });
  // A probe that hangs: the first caller gives up at its limit, the second
  // waits on the same probe instead of starting another.
  EXPECT_FALSE(ProbeWithin("/mnt/a/b/../c", 50ms).second);
  EXPECT_FALSE(ProbeWithin("/mnt/a/c", 50ms).second);
  EXPECT_EQ(calls.load(), 1);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  auto [info, ok] = ProbeWithin("/mnt/a/c/", 5s);
  ASSERT_TRUE(ok);
  EXPECT_EQ(info.Type, "NFS");
  EXPECT_TRUE(info.Network);
  EXPECT_EQ(calls.load(), 1);
  // A failed probe is kept like any other answer.
  EXPECT_FALSE(ProbeWithin("/gone", 5s).second);
  EXPECT_FALSE(ProbeWithin("/gone", 5s).second);
  EXPECT_EQ(calls.load(), 2);
  SetProbeForTest(nullptr);
}

}  // namespace
}  // namespace tavmo::netfs
