#include "kit/e2eformat/vault.h"

#include <bit>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "kit/e2eformat/e2eformat.h"
#include "lib/json/raw.h"

namespace tavmo::e2eformat {
namespace {

base::Error Reason(const base::Sentinel& s, std::string_view reason) {
  return base::Error(fmt::format("{}: {}", s.message(), reason)).WithSentinel(s);
}

bool IsLowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool AllZero(std::string_view s) {
  for (char c : s) {
    if (c != 0) return false;
  }
  return true;
}

base::Error HeaderErr(std::string_view reason) { return Reason(kErrBadVaultHeader, reason); }

}  // namespace

std::string VaultInfo::IDHex() const { return base::HexEncode(ID); }

VaultKeyFile ParseVaultKeyFile(std::string_view keyFile) {
  VaultKeyFile out;
  auto parsed = json::ParseRaw(keyFile);
  if (!parsed || parsed->kind != json::RawKind::kObject) {
    out.Err = Reason(kErrMalformedVaultKeyFile, "not a JSON object");
    return out;
  }
  const json::RawValue& root = *parsed;
  const json::RawValue* req = root.Find("req");
  if (req == nullptr || req->kind != json::RawKind::kArray) return out;
  bool listed = false;
  for (const auto& item : req->items) listed = listed || (item.kind == json::RawKind::kString && item.text == "vault");
  if (!listed) return out;
  out.Vault = true;
  auto fail = [&](std::string_view reason) {
    out.Err = Reason(kErrMalformedVaultKeyFile, reason);
    return out;
  };
  const json::RawValue* block = root.Find("vault");
  if (block == nullptr) return fail("no vault block");
  if (block->kind != json::RawKind::kObject) return fail("the vault block is not an object");
  const json::RawValue* bv = block->Find("v");
  std::optional<int64_t> format = bv != nullptr ? json::RawInteger(*bv) : std::nullopt;
  if (!format) return fail("vault.v is not an integer");
  if (*format > kVaultFormat) {
    out.Err = Reason(kErrNewerVault, fmt::format("vault format {}, this tavmo reads {}", *format, kVaultFormat));
    return out;
  }
  if (*format < kVaultFormat) return fail(fmt::format("vault.v is {}", *format));
  const json::RawValue* v = root.Find("v");
  if (v == nullptr || json::RawInteger(*v) != 3) return fail("the key file version is not 3");
  if (req->items.size() > 1) return fail("req names more than the vault");
  const json::RawValue* fmk = root.Find("fmk");
  if (fmk == nullptr || fmk->kind != json::RawKind::kString || fmk->text != "wrapped") return fail("fmk is not \"wrapped\"");
  const json::RawValue* fmkPw = root.Find("fmk_pw");
  if (fmkPw == nullptr || fmkPw->kind != json::RawKind::kString || fmkPw->text.empty()) return fail("no fmk_pw");
  const json::RawValue* id = block->Find("id");
  if (id == nullptr || id->kind != json::RawKind::kString || id->text.size() != 22 ||
      id->text.find_first_of("=+/") != std::string::npos) {
    return fail("vault.id is not 22 base64url characters");
  }
  auto idBytes = base::Base64RawURLDecode(id->text);
  if (!idBytes || idBytes->size() != 16) return fail("vault.id is not 16 bytes");
  const json::RawValue* pack = block->Find("pack");
  std::optional<int64_t> n = pack != nullptr ? json::RawInteger(*pack) : std::nullopt;
  if (!n || *n < kMinPackLog2 || *n > kMaxPackLog2) return fail("vault.pack is not 16 to 24");
  out.Info = VaultInfo{kVaultFormat, std::move(*idBytes), static_cast<int>(*n)};
  return out;
}

bool SameVaultBlock(std::string_view a, std::string_view b) {
  auto pa = json::ParseRaw(a);
  auto pb = json::ParseRaw(b);
  if (!pa || !pb || pa->kind != json::RawKind::kObject || pb->kind != json::RawKind::kObject) return false;
  for (std::string_view name : {"v", "req", "vault"}) {
    const json::RawValue* ma = pa->Find(name);
    const json::RawValue* mb = pb->Find(name);
    if ((ma == nullptr) != (mb == nullptr)) return false;
    if (ma != nullptr && json::Canonical(*ma) != json::Canonical(*mb)) return false;
  }
  return true;
}

std::optional<std::string> ParseVaultID(std::string_view text) {
  if (text.size() != 32 || !IsLowerHex(text)) return std::nullopt;
  auto b = base::HexDecode(text);
  if (!b) return std::nullopt;
  return std::move(*b);
}

std::optional<uint64_t> ParseVaultGeneration(std::string_view text) {
  if (text.size() != 16 || !IsLowerHex(text)) return std::nullopt;
  uint64_t g = 0;
  for (char c : text) g = g << 4 | static_cast<uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  if (g == 0) return std::nullopt;
  return g;
}

VaultPath ParseVaultPath(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  VaultPath out;
  if (path == ".tavmo-e2e.json") {
    out.Kind = VaultPathKind::KeyFile;
    return out;
  }
  std::vector<std::string_view> seg;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    seg.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (seg.size() == 3 && seg[0] == "v" && seg[1] == "idx") {
    std::string_view name = seg[2];
    if (name.size() >= 6 && name.starts_with(".tmp-")) {
      out.Kind = VaultPathKind::Temp;
    } else if (name.ends_with(".tvi")) {
      if (auto g = ParseVaultGeneration(name.substr(0, name.size() - 4))) {
        out.Kind = VaultPathKind::Index;
        out.Generation = *g;
      }
    }
    return out;
  }
  if (seg.size() == 4 && seg[0] == "v" && seg[1] == "p" && seg[3].ends_with(".tvp")) {
    std::string_view name = seg[3];
    auto id = ParseVaultID(name.substr(0, name.size() - 4));
    if (id && seg[2] == name.substr(0, 2)) {
      out.Kind = VaultPathKind::Pack;
      out.ID = std::move(*id);
    }
  }
  return out;
}

std::string VaultPackPath(std::string_view id) {
  std::string hex = base::HexEncode(id);
  return fmt::format("v/p/{}/{}.tvp", hex.substr(0, 2), hex);
}

std::string VaultIndexPath(uint64_t generation) { return fmt::format("v/idx/{:016x}.tvi", generation); }

base::Status CheckVaultPackHeader(std::string_view head, int packLog2, std::string_view id) {
  if (head.size() < kPackHeaderSize) return base::Fail(HeaderErr("shorter than a pack header"));
  if (head.substr(0, 8) != kVaultMagic) return base::Fail(HeaderErr("no vault magic"));
  auto byte = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  if (byte(8) != kVaultFormat) return base::Fail(HeaderErr(fmt::format("format version {}", byte(8))));
  if (byte(9) != kPackKind) return base::Fail(HeaderErr("not a pack"));
  if (byte(10) != packLog2) {
    return base::Fail(HeaderErr(fmt::format("pack size 2^{}, the vault's is 2^{}", byte(10), packLog2)));
  }
  if (!AllZero(head.substr(11, 5))) return base::Fail(HeaderErr("reserved bytes are not zero"));
  if (head.substr(16, 16) != id) return base::Fail(HeaderErr("the pack id is not its name"));
  return base::Ok();
}

base::Status CheckVaultIndexHeader(std::string_view head, uint64_t generation) {
  if (head.size() < kIndexHeaderSize) return base::Fail(HeaderErr("shorter than an index header"));
  if (head.substr(0, 8) != kVaultMagic) return base::Fail(HeaderErr("no vault magic"));
  auto byte = [&](size_t i) { return static_cast<unsigned char>(head[i]); };
  if (byte(8) != kVaultFormat) return base::Fail(HeaderErr(fmt::format("format version {}", byte(8))));
  if (byte(9) != kIndexKind) return base::Fail(HeaderErr("not an index file"));
  if (!AllZero(head.substr(10, 6))) return base::Fail(HeaderErr("reserved bytes are not zero"));
  uint64_t g = 0;
  for (size_t i = 16; i < 24; i++) g = g << 8 | byte(i);
  if (generation == 0 || g != generation) return base::Fail(HeaderErr("the generation is not its name"));
  return base::Ok();
}

uint64_t VaultPadme(uint64_t length) {
  if (length < 2) return length;
  int e = 63 - std::countl_zero(length);
  int b = 64 - std::countl_zero(static_cast<uint64_t>(e));
  int low = e - b;
  if (low <= 0) return length;
  uint64_t mask = (uint64_t{1} << low) - 1;
  return (length + mask) & ~mask;
}

uint64_t VaultIndexFileSize(uint64_t bodyLength) {
  uint64_t s = VaultPadme(bodyLength + 56);
  return s < kMinIndexFileSize ? kMinIndexFileSize : s;
}

bool ValidVaultIndexSize(uint64_t size) {
  return size >= kMinIndexFileSize && size <= kMaxIndexFileRead && VaultPadme(size) == size;
}

}  // namespace tavmo::e2eformat
