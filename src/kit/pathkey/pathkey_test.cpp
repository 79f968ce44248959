#define OPENSSL_SUPPRESS_DEPRECATED
#include "kit/pathkey/pathkey.h"

#include <gtest/gtest.h>
#include <openssl/md5.h>

#include <cstdio>
#include <string>

namespace tavmo::pathkey {
namespace {

std::string md5Hex(const std::string& input) {
  unsigned char d[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
  char hex[2 * MD5_DIGEST_LENGTH + 1];
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return hex;
}

// MD5 over the given key text, a zero byte and the low 32 bits of id
// little-endian, computed with OpenSSL directly.
std::string expected(int64_t id, const std::string& key) {
  std::string input = key;
  input.push_back('\0');
  const auto low = static_cast<uint32_t>(static_cast<uint64_t>(id));
  for (int i = 0; i < 4; ++i) input.push_back(static_cast<char>((low >> (8 * i)) & 0xff));
  return md5Hex(input);
}

TEST(Hash, MatchesMD5OfCleanedPathZeroAndStorageID) {
  struct Case {
    std::string path, key;
  };
  const Case cases[] = {
      {"a/b", "/a/b"},
      {"/a/b", "/a/b"},
      {"/a/b/", "/a/b"},
      {"/a//b/./", "/a/b"},
      {"/a/../b", "/b"},
      {"a/./b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"..", ""},
      {"", ""},
      {"/", ""},
      {"/.", ""},
      {"//", ""},
      {"/a/b//", "/a/b"},
      {"/Ünïcode/名前.txt", "/Ünïcode/名前.txt"},
      {"/a b/ c ", "/a b/ c "},
      {"/.hidden/..x", "/.hidden/..x"},
  };
  for (int64_t id : {int64_t{0}, int64_t{1}, int64_t{0x12345678}, int64_t{-1}}) {
    for (const auto& c : cases) {
      EXPECT_EQ(Hash(id, c.path), expected(id, c.key)) << "id " << id << " path " << c.path;
    }
  }
}

TEST(Hash, StoredFormatIsStable) {
  // Fixed values: rows in existing catalogues carry them.
  EXPECT_EQ(Hash(1, "a/b"), "f518b193bbb98c1240263649b0b152f2");
  EXPECT_EQ(Hash(7, "/"), "a38d04f6f06effaf94b5d577ccf1059b");
  EXPECT_EQ(Hash(0x12345678, "/docs/report.pdf"), "16c8fab971ab67d6b23ff58c3065db28");
}

TEST(Hash, OnlyLowStorageBitsAndPathTakePart) {
  EXPECT_EQ(Hash(5, "/x"), Hash((int64_t{1} << 32) | 5, "/x"));
  EXPECT_EQ(Hash(0, "/x"), Hash(int64_t{1} << 40, "/x"));
  EXPECT_NE(Hash(5, "/x"), Hash(6, "/x"));
  EXPECT_NE(Hash(5, "/x"), Hash(5, "/X"));
  EXPECT_NE(Hash(5, "/a b"), Hash(5, "/a  b"));
}

// SQL that hashes a path itself appends these bytes to the path.
TEST(TailHex, IsTheHashedTail) {
  EXPECT_EQ(TailHex(1), "0001000000");
  EXPECT_EQ(TailHex(0x12345678), "0078563412");
  EXPECT_EQ(TailHex((int64_t{1} << 32) | 5), TailHex(5));
  for (int64_t id : {int64_t{0}, int64_t{7}, int64_t{-1}}) {
    std::string input = "/docs/名前.txt", hex = TailHex(id);
    for (size_t i = 0; i < hex.size(); i += 2) input.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    EXPECT_EQ(Hash(id, "/docs/名前.txt"), md5Hex(input)) << id;
  }
}

}  // namespace
}  // namespace tavmo::pathkey
