#include "protocols/sftpsrv/escaping.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "lib/sftp/wire.h"

namespace tavmo::sftpsrv {
namespace {

std::string escPacket(sftp::PacketType t, const std::function<void(sftp::Encoder&)>& body) {
  std::string out;
  sftp::Encoder e(out);
  e.Begin(t);
  e.U32(42);
  body(e);
  e.End();
  return out;
}

TEST(SFTPEscaping, OnlyPathFieldsWithBackslashOrNulAreRewritten) {
  std::string rebuilt;
  std::string plain = escPacket(sftp::kStat, [](sftp::Encoder& e) { e.String("/a/b c"); });
  std::string_view same = escapePacket(plain, rebuilt);
  EXPECT_EQ(same.data(), plain.data()) << "a clean packet passes without a copy";

  std::string rename = escPacket(sftp::kRename, [](sftp::Encoder& e) {
    e.String("/x/old");
    e.String("/x/a\\b\\c");
  });
  std::string want = escPacket(sftp::kRename, [](sftp::Encoder& e) {
    e.String("/x/old");
    e.String(std::string("/x/a\0\1b\0\1c", 10));
  });
  EXPECT_EQ(std::string(escapePacket(rename, rebuilt)), want);
  EXPECT_EQ(sftp::LoadU32(want.data()), sftp::LoadU32(rename.data()) + 2);

  // Flags and attributes after the path of an OPEN are kept.
  std::string open = escPacket(sftp::kOpen, [](sftp::Encoder& e) {
    e.String(std::string("n\0l", 3));
    e.U32(sftp::kOpenWrite);
    e.U32(0);
  });
  std::string openWant = escPacket(sftp::kOpen, [](sftp::Encoder& e) {
    e.String(std::string("n\0\0l", 4));
    e.U32(sftp::kOpenWrite);
    e.U32(0);
  });
  EXPECT_EQ(std::string(escapePacket(open, rebuilt)), openWant);

  auto ext = [](std::string_view name) {
    return escPacket(sftp::kExtended, [&](sftp::Encoder& e) {
      e.String(name);
      e.String("a\\b");
    });
  };
  std::string statvfs = ext("statvfs@openssh.com");
  EXPECT_NE(std::string(escapePacket(statvfs, rebuilt)), statvfs);
  std::string other = ext("fsync@openssh.com");
  EXPECT_EQ(escapePacket(other, rebuilt).data(), other.data());

  // Handles are no paths; a string that claims more than the packet holds
  // is left for the request server to judge.
  std::string write = escPacket(sftp::kWrite, [](sftp::Encoder& e) {
    e.String("1");
    e.U64(0);
    e.String("data \\ with \0 bytes");
  });
  EXPECT_EQ(escapePacket(write, rebuilt).data(), write.data());
  std::string lying = escPacket(sftp::kMkdir, [](sftp::Encoder& e) { e.U32(1000); });
  lying.append("a\\b");
  sftp::StoreU32(lying.data(), static_cast<uint32_t>(lying.size() - 4));
  EXPECT_EQ(escapePacket(lying, rebuilt).data(), lying.data());
}

TEST(SFTPEscaping, RawPathUndoesTheEscapeAndOnlyIt) {
  struct tc {
    std::string in, out;
  } cases[] = {
      {"/plain", "/plain"},
      {std::string("a\0\1b", 4), "a\\b"},
      {std::string("a\0\0b", 4), std::string("a\0b", 3)},
      // A client's own 0x00 0x01 arrives escaped as 0x00 0x00 0x01.
      {std::string("a\0\0\1", 4), std::string("a\0\1", 3)},
      {std::string("a\0x", 3), std::string("a\0x", 3)},
      {std::string("end\0", 4), std::string("end\0", 4)},
  };
  for (const auto& c : cases) EXPECT_EQ(rawPath(c.in), c.out);

  std::string rebuilt;
  std::string client = escPacket(sftp::kStat, [](sftp::Encoder& e) { e.String(std::string("x\0\1y\\z", 6)); });
  std::string_view esc = escapePacket(client, rebuilt);
  sftp::Decoder d(esc.substr(9));
  EXPECT_EQ(rawPath(d.String()), std::string("x\0\1y\\z", 6));
}

TEST(SFTPEscaping, FramingWaitsForWholePacketsAndCapsTheirLength) {
  escapingConn conn;
  std::string a = escPacket(sftp::kStat, [](sftp::Encoder& e) { e.String("/a"); });
  std::string b = escPacket(sftp::kStat, [](sftp::Encoder& e) { e.String("/b\\"); });
  std::string both = a + b;
  size_t used = 0;
  for (size_t cut : {0, 3, 4, 10}) {
    auto r = conn.next(std::string_view(a).substr(0, cut), used);
    ASSERT_TRUE(r);
    EXPECT_EQ(used, 0u);
  }
  auto first = conn.next(both, used);
  ASSERT_TRUE(first);
  EXPECT_EQ(std::string(*first), a);
  EXPECT_EQ(used, a.size());
  auto second = conn.next(std::string_view(both).substr(used), used);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size(), b.size() + 1);

  std::string big(4, '\0');
  sftp::StoreU32(big.data(), 262145);
  auto tooLong = conn.next(big, used);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().message(), "sftp: packet too long");
  std::string max(4 + 262144, '\0');
  sftp::StoreU32(max.data(), 262144);
  max[4] = static_cast<char>(sftp::kStat);
  auto atCap = conn.next(max, used);
  ASSERT_TRUE(atCap);
  EXPECT_EQ(used, max.size());
}

}  // namespace
}  // namespace tavmo::sftpsrv
