#include "content/thumb/archive.h"

#include <cstring>
#include <set>

#include "base/strings.h"
#include "content/thumb/errors.h"

namespace tavmo::thumb {

namespace {

constexpr int64_t kWindow = 256 << 10;
constexpr int64_t kMaxEntries = 200000;
constexpr size_t kDrawn = 12;
// The end record, its comment at most 65,535 bytes.
constexpr int64_t kTailScan = 22 + 65535;

uint16_t u16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8));
}
uint32_t u32(const std::string& b, size_t at) { return u16(b, at) | (uint32_t(u16(b, at + 2)) << 16); }
uint64_t u64(const std::string& b, size_t at) { return u32(b, at) | (uint64_t(u32(b, at + 4)) << 32); }

base::Result<std::string> readAt(base::ReaderAt& r, int64_t off, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    auto k = r.ReadAt(out.data() + got, out.size() - got, off + static_cast<int64_t>(got));
    if (!k) return base::Fail(k.error());
    if (*k == 0) return base::Fail(base::Error(base::kErrUnexpectedEOF));
    got += *k;
  }
  return out;
}

base::Error bad(std::string_view why) { return base::Errorf("thumb: archive: {}", why); }

}  // namespace

base::Status budgetReaderAt::load(int64_t off) {
  int64_t len = std::min(kWindow, size_ - off);
  if (left_ < len) return base::Fail(ErrArchiveTooLarge);
  left_ -= len;
  auto r = TRY(fetch_(off, len));
  base::LimitReader lim(*r, len);
  auto bytes = base::ReadAll(lim);
  (void)r->Close();
  if (!bytes) return base::Fail(bytes.error());
  if (bytes->empty()) return base::Fail(base::Error(base::kErrUnexpectedEOF));
  win_ = std::move(*bytes);
  winOff_ = off;
  return base::Ok();
}

base::Result<size_t> budgetReaderAt::ReadAt(char* buf, size_t n, int64_t off) {
  if (auto st = ctx_.Err(); !st) return base::Fail(st.error());
  if (off >= size_) return size_t{0};
  size_t copied = 0;
  while (copied < n) {
    if (off >= size_) break;
    if (winOff_ < 0 || off < winOff_ || off >= winOff_ + static_cast<int64_t>(win_.size())) {
      if (auto st = load(off); !st) return base::Fail(st.error());
    }
    size_t from = static_cast<size_t>(off - winOff_);
    size_t k = std::min(n - copied, win_.size() - from);
    std::memcpy(buf + copied, win_.data() + from, k);
    copied += k;
    off += static_cast<int64_t>(k);
  }
  return copied;
}

base::Result<size_t> budgetReader::Read(char* buf, size_t n) {
  if (auto st = ctx_.Err(); !st) return base::Fail(st.error());
  if (left_ <= 0) return base::Fail(ErrArchiveTooLarge);
  auto k = r_.Read(buf, std::min<size_t>(n, static_cast<size_t>(left_)));
  if (k) left_ -= static_cast<int64_t>(*k);
  return k;
}

base::Result<std::vector<std::string>> zipNames(base::ReaderAt& r, int64_t size) {
  auto wrap = [](const base::Error& e) {
    if (base::Is(e, ErrArchiveTooLarge) || base::Is(e, ErrEncrypted)) return e;
    return base::Wrap(e, "thumb: archive");
  };
  int64_t tailLen = std::min(size, kTailScan);
  auto tail = readAt(r, size - tailLen, tailLen);
  if (!tail) return base::Fail(wrap(tail.error()));
  size_t at = std::string::npos;
  for (size_t i = tail->size() >= 22 ? tail->size() - 22 + 1 : 0; i-- > 0;) {
    if (tail->compare(i, 4, "PK\x05\x06") == 0) {
      at = i;
      break;
    }
  }
  if (at == std::string::npos) return base::Fail(bad("not a zip archive (no end of central directory)"));
  uint64_t entries = u16(*tail, at + 10), cdSize = u32(*tail, at + 12), cdOff = u32(*tail, at + 16);
  if (entries == 0xffff || cdSize == 0xffffffff || cdOff == 0xffffffff) {
    int64_t eocd = size - tailLen + static_cast<int64_t>(at);
    if (eocd < 20) return base::Fail(bad("zip64 locator missing"));
    auto loc = readAt(r, eocd - 20, 20);
    if (!loc) return base::Fail(wrap(loc.error()));
    if (loc->compare(0, 4, "PK\x06\x07") != 0) return base::Fail(bad("zip64 locator missing"));
    uint64_t z64 = u64(*loc, 8);
    if (z64 > static_cast<uint64_t>(size) - 56) return base::Fail(bad("the zip64 directory lies outside the file"));
    auto rec = readAt(r, static_cast<int64_t>(z64), 56);
    if (!rec) return base::Fail(wrap(rec.error()));
    if (rec->compare(0, 4, "PK\x06\x06") != 0) return base::Fail(bad("zip64 end record missing"));
    entries = u64(*rec, 32);
    cdSize = u64(*rec, 40);
    cdOff = u64(*rec, 48);
  }
  if (cdOff > static_cast<uint64_t>(size) || cdSize > static_cast<uint64_t>(size) - cdOff) {
    return base::Fail(bad("the central directory lies outside the file"));
  }
  if (entries > static_cast<uint64_t>(kMaxEntries)) return base::Fail(ErrArchiveTooLarge);
  std::vector<std::string> names;
  int64_t pos = static_cast<int64_t>(cdOff), end = static_cast<int64_t>(cdOff + cdSize);
  for (uint64_t i = 0; i < entries; i++) {
    if (pos + 46 > end) return base::Fail(bad("the central directory ends early"));
    auto head = readAt(r, pos, 46);
    if (!head) return base::Fail(wrap(head.error()));
    if (head->compare(0, 4, "PK\x01\x02") != 0) return base::Fail(bad("a central directory entry is damaged"));
    uint16_t flags = u16(*head, 8);
    int64_t nameLen = u16(*head, 28), extra = u16(*head, 30), comment = u16(*head, 32);
    if (pos + 46 + nameLen + extra + comment > end) return base::Fail(bad("the central directory ends early"));
    if (flags & 1) return base::Fail(ErrArchiveEncrypted);
    auto name = readAt(r, pos + 46, nameLen);
    if (!name) return base::Fail(wrap(name.error()));
    names.push_back(std::move(*name));
    pos += 46 + nameLen + extra + comment;
  }
  return names;
}

std::vector<textLine> archiveLines(const std::vector<std::string>& names) {
  std::vector<textLine> out;
  std::set<std::string> seen;
  int64_t hidden = 0;
  for (const auto& raw : names) {
    std::string n = base::ReplaceAll(raw, "\\", "/");
    size_t i = 0;
    while (i < n.size() && n[i] == '/') i++;
    n = n.substr(i);
    while (n.starts_with("./")) n = n.substr(2);
    if (n.empty() || n == ".") continue;
    auto slash = n.find('/');
    std::string top = slash == std::string::npos ? n : n.substr(0, slash) + "/";
    if (!seen.insert(top).second) continue;
    if (out.size() < kDrawn) {
      out.push_back({top, slash != std::string::npos, false});
    } else {
      hidden++;
    }
  }
  if (hidden > 0) out.push_back({base::Errorf("+{}", hidden).message(), false, true});
  return out;
}

}  // namespace tavmo::thumb
