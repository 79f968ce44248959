#include "lib/sftp/wire.h"

namespace tavmo::sftp {

std::string_view CodeText(Code c) {
  switch (c) {
    case kOK: return "Success";
    case kEOF: return "End of file";
    case kNoSuchFile: return "No such file";
    case kPermissionDenied: return "Permission denied";
    case kFailure: return "Failure";
    case kBadMessage: return "Bad message";
    case kNoConnection: return "No connection";
    case kConnectionLost: return "Connection lost";
    case kOpUnsupported: return "Operation unsupported";
  }
  return "Unknown error";
}

bool Decoder::take(size_t n) {
  if (!ok_ || d_.size() < n) {
    ok_ = false;
    d_ = {};
    return false;
  }
  return true;
}

uint8_t Decoder::U8() {
  if (!take(1)) return 0;
  uint8_t v = static_cast<uint8_t>(d_[0]);
  d_.remove_prefix(1);
  return v;
}

uint32_t Decoder::U32() {
  if (!take(4)) return 0;
  uint32_t v = LoadU32(d_.data());
  d_.remove_prefix(4);
  return v;
}

uint64_t Decoder::U64() {
  uint64_t hi = U32();
  uint64_t lo = U32();
  return (hi << 32) | lo;
}

std::string_view Decoder::String() {
  uint32_t n = U32();
  if (!take(n)) return {};
  std::string_view s = d_.substr(0, n);
  d_.remove_prefix(n);
  return s;
}

Attrs Decoder::ReadAttrs() {
  Attrs a;
  a.Flags = U32();
  if (a.Has(kAttrSize)) a.Size = U64();
  if (a.Has(kAttrUIDGID)) {
    a.UID = U32();
    a.GID = U32();
  }
  if (a.Has(kAttrPermissions)) a.Permissions = U32();
  if (a.Has(kAttrACModTime)) {
    a.ATime = U32();
    a.MTime = U32();
  }
  if (a.Has(kAttrExtended)) {
    uint32_t count = U32();
    // Each pair takes at least 8 bytes: a count past what is left is a lie.
    if (count > Left() / 8) {
      take(Left() + 1);
      return a;
    }
    for (uint32_t i = 0; i < count && ok_; i++) {
      std::string_view k = String();
      std::string_view v = String();
      if (ok_) a.Extended.emplace_back(std::string(k), std::string(v));
    }
  }
  return a;
}

void Encoder::Begin(PacketType type) {
  start_ = out_.size();
  out_.append(4, '\0');
  U8(type);
}

void Encoder::End() { StoreU32(out_.data() + start_, static_cast<uint32_t>(out_.size() - start_ - 4)); }

void Encoder::U32(uint32_t v) {
  char b[4];
  StoreU32(b, v);
  out_.append(b, 4);
}

void Encoder::U64(uint64_t v) {
  U32(static_cast<uint32_t>(v >> 32));
  U32(static_cast<uint32_t>(v));
}

void Encoder::String(std::string_view s) {
  U32(static_cast<uint32_t>(s.size()));
  out_.append(s);
}

void Encoder::WriteAttrs(const Attrs& a) {
  uint32_t flags = a.Flags & ~kAttrExtended;
  if (!a.Extended.empty()) flags |= kAttrExtended;
  U32(flags);
  if (a.Has(kAttrSize)) U64(a.Size);
  if (a.Has(kAttrUIDGID)) {
    U32(a.UID);
    U32(a.GID);
  }
  if (a.Has(kAttrPermissions)) U32(a.Permissions);
  if (a.Has(kAttrACModTime)) {
    U32(a.ATime);
    U32(a.MTime);
  }
  if (!a.Extended.empty()) {
    U32(static_cast<uint32_t>(a.Extended.size()));
    for (const auto& [k, v] : a.Extended) {
      String(k);
      String(v);
    }
  }
}

}  // namespace tavmo::sftp
