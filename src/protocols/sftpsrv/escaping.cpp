#include "protocols/sftpsrv/escaping.h"

#include <array>
#include <cstdint>

#include "lib/sftp/wire.h"

namespace tavmo::sftpsrv {

namespace {

// Path strings after the request id, by packet type.
constexpr std::array<uint8_t, 256> pathFieldCounts() {
  std::array<uint8_t, 256> n{};
  for (uint8_t t : {sftp::kOpen, sftp::kLstat, sftp::kSetstat, sftp::kOpendir, sftp::kRemove, sftp::kMkdir,
                    sftp::kRmdir, sftp::kRealpath, sftp::kStat, sftp::kReadlink}) {
    n[t] = 1;
  }
  n[sftp::kRename] = 2;
  n[sftp::kSymlink] = 2;
  return n;
}
constexpr std::array<uint8_t, 256> kPathFields = pathFieldCounts();

// Extended requests whose name is followed by paths.
int extendedPathFields(std::string_view name) {
  if (name == "posix-rename@openssh.com" || name == "hardlink@openssh.com") return 2;
  if (name == "statvfs@openssh.com") return 1;
  return 0;
}

struct span {
  size_t start;  // the length prefix
  size_t end;
};

bool needsEscape(std::string_view s) {
  for (char c : s) {
    if (c == '\0' || c == '\\') return true;
  }
  return false;
}

}  // namespace

std::string_view escapePacket(std::string_view packet, std::string& rebuilt) {
  if (packet.size() <= 8) return packet;
  uint8_t type = static_cast<uint8_t>(packet[4]);
  size_t pos = 9;
  int count = kPathFields[type];
  if (type == sftp::kExtended) {
    if (packet.size() < 13) return packet;
    uint32_t n = sftp::LoadU32(packet.data() + 9);
    if (n > packet.size() - 13) return packet;
    count = extendedPathFields(packet.substr(13, n));
    pos = 13 + n;
  }
  if (count == 0) return packet;
  std::array<span, 2> spans{};
  bool any = false;
  for (int i = 0; i < count; i++) {
    if (pos + 4 > packet.size()) return packet;
    uint32_t n = sftp::LoadU32(packet.data() + pos);
    if (n > packet.size() - pos - 4) return packet;
    spans[i] = span{pos, pos + 4 + n};
    any = any || needsEscape(packet.substr(pos + 4, n));
    pos += 4 + n;
  }
  if (!any) return packet;
  rebuilt.clear();
  rebuilt.reserve(packet.size() + 16);
  rebuilt.append(packet.substr(0, 4));
  size_t copied = 4;
  for (int i = 0; i < count; i++) {
    rebuilt.append(packet.substr(copied, spans[i].start - copied));
    size_t lenAt = rebuilt.size();
    rebuilt.append(4, '\0');
    for (char c : packet.substr(spans[i].start + 4, spans[i].end - spans[i].start - 4)) {
      if (c == '\0') {
        rebuilt.append(2, '\0');
      } else if (c == '\\') {
        rebuilt.push_back('\0');
        rebuilt.push_back('\x01');
      } else {
        rebuilt.push_back(c);
      }
    }
    sftp::StoreU32(rebuilt.data() + lenAt, static_cast<uint32_t>(rebuilt.size() - lenAt - 4));
    copied = spans[i].end;
  }
  rebuilt.append(packet.substr(copied));
  sftp::StoreU32(rebuilt.data(), static_cast<uint32_t>(rebuilt.size() - 4));
  return rebuilt;
}

base::Result<std::string_view> escapingConn::next(std::string_view in, size_t& used) {
  used = 0;
  if (in.size() < 4) return std::string_view{};
  uint32_t n = sftp::LoadU32(in.data());
  if (n > kMaxPacketLength) return base::Fail(ErrPacketTooLong);
  if (in.size() < 4 + static_cast<size_t>(n)) return std::string_view{};
  used = 4 + static_cast<size_t>(n);
  return escapePacket(in.substr(0, used), scratch_);
}

std::string rawPath(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return std::string(path);
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); i++) {
    if (path[i] == '\0' && i + 1 < path.size() && (path[i + 1] == '\0' || path[i + 1] == '\x01')) {
      out.push_back(path[i + 1] == '\0' ? '\0' : '\\');
      i++;
      continue;
    }
    out.push_back(path[i]);
  }
  return out;
}

}  // namespace tavmo::sftpsrv
