// The path-escaping filter between an SFTP session's channel and its
// request server: it cuts the incoming bytes into whole packets (their
// length capped) and, in the path fields of path-carrying requests,
// replaces every NUL byte with 0x00 0x00 and every backslash with
// 0x00 0x01, so that the request server's path cleaning never sees them.
// The file system undoes it with rawPath on every path it gets.
//
// One escapingConn per session channel, used by its thread only; packets
// without such bytes pass through without a copy.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavmo::sftpsrv {

inline const base::Sentinel ErrPacketTooLong{"sftp: packet too long"};

// Packets a client may send: the length field says at most this.
inline constexpr size_t kMaxPacketLength = 262144;

class escapingConn {
 public:
  // The first whole packet of in (length field included), rewritten when
  // a path field holds a NUL or a backslash; used is the bytes of in it
  // took, 0 when the packet is not complete yet. A length above the cap is
  // ErrPacketTooLong. The view lives until the next call.
  base::Result<std::string_view> next(std::string_view in, size_t& used);

 private:
  std::string scratch_;
};

// The packet with its path fields escaped, or the packet itself (no copy)
// when none needs it or its fields cannot be found. rebuilt holds a
// rewritten packet.
std::string_view escapePacket(std::string_view packet, std::string& rebuilt);

// Undoes the escape: 0x00 0x00 is a NUL, 0x00 0x01 a backslash; any other
// byte, and a NUL followed by anything else, stays.
std::string rawPath(std::string_view path);

}  // namespace tavmo::sftpsrv
