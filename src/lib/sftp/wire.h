// The SFTP version 3 wire format: packet and status numbers, file
// attributes, and the reader and writer of the packets' basic types
// (big-endian integers, length-prefixed strings).
//
// A Decoder reads from a view it does not own and fails softly: a read past
// the end sets a flag and yields zeros, so a handler decodes every field
// and checks ok() once. An Encoder appends to a string. Both are plain
// values for one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavmo::sftp {

// Packet types.
enum PacketType : uint8_t {
  kInit = 1,
  kVersion = 2,
  kOpen = 3,
  kClose = 4,
  kRead = 5,
  kWrite = 6,
  kLstat = 7,
  kFstat = 8,
  kSetstat = 9,
  kFsetstat = 10,
  kOpendir = 11,
  kReaddir = 12,
  kRemove = 13,
  kMkdir = 14,
  kRmdir = 15,
  kRealpath = 16,
  kStat = 17,
  kRename = 18,
  kReadlink = 19,
  kSymlink = 20,
  kStatus = 101,
  kHandle = 102,
  kData = 103,
  kName = 104,
  kAttrs = 105,
  kExtended = 200,
  kExtendedReply = 201,
};

// Status codes a client sees.
enum Code : uint32_t {
  kOK = 0,
  kEOF = 1,
  kNoSuchFile = 2,
  kPermissionDenied = 3,
  kFailure = 4,
  kBadMessage = 5,
  kNoConnection = 6,
  kConnectionLost = 7,
  kOpUnsupported = 8,
};
// The usual text of a code ("No such file").
std::string_view CodeText(Code c);

// Open flags (pflags of OPEN).
enum OpenFlag : uint32_t {
  kOpenRead = 0x01,
  kOpenWrite = 0x02,
  kOpenAppend = 0x04,
  kOpenCreate = 0x08,
  kOpenTruncate = 0x10,
  kOpenExclusive = 0x20,
};

// Attribute flags.
enum AttrFlag : uint32_t {
  kAttrSize = 0x01,
  kAttrUIDGID = 0x02,
  kAttrPermissions = 0x04,
  kAttrACModTime = 0x08,
  kAttrExtended = 0x80000000u,
};

// The largest packet: its length field may say at most this many bytes.
inline constexpr uint32_t kMaxPacket = 262144;

// File attributes as they travel; only fields whose flag is set mean
// anything.
struct Attrs {
  uint32_t Flags = 0;
  uint64_t Size = 0;
  uint32_t UID = 0;
  uint32_t GID = 0;
  uint32_t Permissions = 0;  // type bits (S_IFDIR, S_IFREG) and mode bits
  uint32_t ATime = 0;
  uint32_t MTime = 0;
  std::vector<std::pair<std::string, std::string>> Extended;

  bool Has(AttrFlag f) const { return (Flags & f) != 0; }
};

class Decoder {
 public:
  explicit Decoder(std::string_view data) : d_(data) {}
  uint8_t U8();
  uint32_t U32();
  uint64_t U64();
  // The bytes of a string (a view into the decoded data).
  std::string_view String();
  Attrs ReadAttrs();
  bool ok() const { return ok_; }
  size_t Left() const { return d_.size(); }

 private:
  bool take(size_t n);
  std::string_view d_;
  bool ok_ = true;
};

class Encoder {
 public:
  explicit Encoder(std::string& out) : out_(out) {}
  // Starts a packet: room for its length, then the type. End fills the
  // length in.
  void Begin(PacketType type);
  void End();
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v);
  void U64(uint64_t v);
  void String(std::string_view s);
  void WriteAttrs(const Attrs& a);
  std::string& out() { return out_; }

 private:
  std::string& out_;
  size_t start_ = 0;
};

// Big-endian integers in place.
inline uint32_t LoadU32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}
inline void StoreU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

}  // namespace tavmo::sftp
