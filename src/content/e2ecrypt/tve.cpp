#include "content/e2ecrypt/tve.h"

#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "content/e2ecrypt/content.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/names.h"
#include "content/e2ecrypt/sealed.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/tve.h"
#include "lib/json/raw.h"

namespace tavmo::e2ecrypt {
namespace {

constexpr std::string_view kTvePath = ".tve";
constexpr std::string_view kTveHeaderPath = ".tve header";
constexpr int64_t kMaxSafeInteger = 9007199254740991;

base::Error HeaderDamaged(std::string_view word) { return Corrupt(kTveHeaderPath, fmt::format("damaged ({})", word)); }

bool ValidUTF8Text(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    if (base::InvalidRune(d)) return false;
    i += d.width;
  }
  return true;
}

bool Whole(const json::RawValue* v, double lo, double hi, int64_t& out) {
  if (v == nullptr || v->kind != json::RawKind::kNumber) return false;
  auto d = json::RawDouble(*v);
  if (!d || std::floor(*d) != *d || *d < lo || *d > hi) return false;
  out = static_cast<int64_t>(*d);
  return true;
}

}  // namespace

base::Result<TveHeader> ParseTveHeader(std::string_view header, TveHeader* partial) {
  if (!ValidUTF8Text(header)) return base::Fail(HeaderDamaged("not UTF-8"));
  auto parsed = json::ParseRaw(header);
  if (!parsed || parsed->kind != json::RawKind::kObject) return base::Fail(HeaderDamaged("not JSON"));
  const json::RawValue& h = *parsed;
  // Members of another type than the format's do not read into it.
  auto typed = [&](std::string_view name, json::RawKind kind) {
    const json::RawValue* v = h.Find(name);
    return v == nullptr || v->IsNull() || v->kind == kind;
  };
  using K = json::RawKind;
  if (!typed("salt", K::kString) || !typed("iter", K::kNumber) || !typed("verify", K::kString) ||
      !typed("fmk", K::kString) || !typed("fmk_pw", K::kString) || !typed("rk", K::kObject) ||
      !typed("esc", K::kObject) || !typed("dek", K::kString) || !typed("name", K::kString) ||
      !typed("chunk", K::kNumber) || !typed("nonce", K::kString) || !typed("size", K::kNumber) ||
      !typed("req", K::kArray)) {
    return base::Fail(HeaderDamaged("not JSON"));
  }
  auto str = [&](std::string_view name) -> const json::RawValue* {
    const json::RawValue* v = h.Find(name);
    return v == nullptr || v->IsNull() ? nullptr : v;
  };
  TveHeader out;
  Marker& m = out.Slots;
  if (!str("salt") || !str("iter") || !str("verify")) return base::Fail(HeaderDamaged("password slot"));
  auto salt = base::Base64Decode(str("salt")->text);
  if (!salt || salt->empty()) return base::Fail(HeaderDamaged("salt"));
  m.Salt = std::move(*salt);
  if (!Whole(str("iter"), 1, static_cast<double>(kMaxIterations), m.Iter)) return base::Fail(HeaderDamaged("iter"));
  m.Verify = str("verify")->text;
  if (!str("fmk") || str("fmk")->text != "wrapped" || !str("fmk_pw")) return base::Fail(HeaderDamaged("fmk"));
  m.V = 2;
  m.Fmk = "wrapped";
  m.FmkPw = str("fmk_pw")->text;
  if (!str("dek") || !str("name")) return base::Fail(HeaderDamaged("dek/name"));
  out.DEK = str("dek")->text;
  out.Name = str("name")->text;
  int64_t chunk = 0;
  if (!Whole(str("chunk"), kMinChunkLog2, kMaxChunkLog2, chunk)) return base::Fail(HeaderDamaged("chunk"));
  out.Chunk = static_cast<int>(chunk);
  auto prefix = str("nonce") ? base::Base64Decode(str("nonce")->text) : base::Result<std::string>(base::Fail("none"));
  if (!prefix || prefix->size() != kNoncePrefixSize) return base::Fail(HeaderDamaged("nonce"));
  out.Prefix = std::move(*prefix);
  if (!Whole(str("size"), 0, static_cast<double>(kMaxSafeInteger), out.Size)) return base::Fail(HeaderDamaged("size"));
  if (const json::RawValue* rk = str("rk")) {
    const json::RawValue* rs = rk->Find("salt");
    const json::RawValue* rb = rk->Find("blob");
    if (rs == nullptr || rb == nullptr || rs->kind != K::kString || rb->kind != K::kString || rs->text.empty() ||
        rb->text.empty()) {
      return base::Fail(HeaderDamaged("rk"));
    }
    m.Rk = RecoverySlot{rs->text, rb->text};
  }
  std::vector<std::string> features;
  if (const json::RawValue* req = str("req")) {
    for (const auto& item : req->items) {
      if (item.kind != K::kString) return base::Fail(HeaderDamaged("req"));
      features.push_back(item.text);
    }
  }
  if (!features.empty()) {
    if (partial != nullptr) *partial = out;
    return base::Fail(Unsupported(std::move(features)));
  }
  return out;
}

base::Result<TveHeader> ReadTvePrefix(base::Reader& src, TveHeader* partial) {
  char prefix[e2eformat::kTvePrefixSize];
  if (!base::ReadFull(src, prefix, sizeof prefix)) return base::Fail(Corrupt(kTvePath, "truncated before its header"));
  if (std::string_view(prefix, 8) != e2eformat::kTveMagic) return base::Fail("not a tavmo encrypted file (.tve)");
  int version = static_cast<unsigned char>(prefix[8]);
  if (version != 1) return base::Fail(Unsupported({fmt::format(".tve version {}", version)}));
  uint32_t len = 0;
  for (int i = 9; i < 13; i++) len = len << 8 | static_cast<unsigned char>(prefix[i]);
  if (len == 0 || len > e2eformat::kMaxTveHeader) return base::Fail(HeaderDamaged("header length out of range"));
  std::string header(len, '\0');
  if (!base::ReadFull(src, header.data(), header.size())) {
    return base::Fail(Corrupt(kTvePath, "truncated inside its header"));
  }
  return ParseTveHeader(header, partial);
}

base::Result<TveKeys> TveHeader::Unlock(const base::Context& ctx, std::string_view secret, bool recovery) const {
  Keys k = TRY(recovery ? Slots.UnlockRecoveryKey(secret) : Slots.UnlockPassword(ctx, secret));
  TveKeys out;
  auto dek = OpenValue(k.FMK.view(), DEK);
  if (!dek || dek->size() != 32) {
    return base::Fail(Corrupt(kTveHeaderPath, "its file key does not open under its own key (damaged)"));
  }
  out.DEK = std::move(*dek);
  auto name = OpenValue(k.FMK.view(), Name);
  if (!name || !ValidUTF8Text(name->view())) {
    return base::Fail(Corrupt(kTveHeaderPath, "its name does not open under its own key (damaged)"));
  }
  out.Name = NFC(name->view());
  if (std::string p = NameProblem(out.Name); !p.empty()) {
    return base::Fail(Corrupt(kTveHeaderPath, fmt::format("the decrypted name is not safe to write ({})", p)));
  }
  return out;
}

base::Status DecryptTve(base::Writer& dst, base::Reader& src, const TveHeader& h, const TveKeys& keys) {
  auto r = DecryptStream(dst, src, keys.DEK.view(), h.Prefix, h.Chunk, h.Size);
  if (!r) {
    if (base::Is(r.error(), kErrDamaged)) return base::Fail(Corrupt(keys.Name, r.error()));
    return base::Fail(r.error());
  }
  return base::Ok();
}

base::Result<TveWritten> WriteTve(const base::Context& ctx, base::Writer& dst, base::Reader& src, int64_t length,
                                  std::string_view name, std::string_view password, std::string_view escrowKey,
                                  bool hideName, RandomSource* rnd, int chunkLog2) {
  std::string n = NFC(name);
  if (std::string p = NameProblem(n); !p.empty()) return base::Fail("e2e: invalid name (" + p + ")");
  if (chunkLog2 < kMinChunkLog2 || chunkLog2 > kMaxChunkLog2) {
    return base::Fail(base::Errorf("e2e: unsupported chunk size 2^{}", chunkLog2));
  }
  // The slots are a new key file's, without version and name slot.
  Created c = TRY(CreateFolder(ctx, password, kMinIterations, escrowKey, false, false, rnd));
  auto slots = TRY(json::ParseRaw(c.Marker));
  crypto::Secret dek = crypto::Secret::Take(TRY(RandomBytes(rnd, 32)));
  std::string prefix = TRY(RandomBytes(rnd, kNoncePrefixSize));
  std::string sealedDek = TRY(SealValue(c.Keys.FMK.view(), dek.view(), rnd));
  std::string sealedName = TRY(SealValue(c.Keys.FMK.view(), n, rnd));
  std::string header = "{";
  for (std::string_view member : {"salt", "iter", "verify", "fmk", "fmk_pw", "rk", "esc"}) {
    if (const json::RawValue* v = slots.Find(member)) {
      if (header.size() > 1) header += ",";
      header += json::QuoteString(member) + ":" + json::Compact(c.Marker, *v);
    }
  }
  header += ",\"dek\":" + json::QuoteString(sealedDek) + ",\"name\":" + json::QuoteString(sealedName) +
            fmt::format(",\"chunk\":{}", chunkLog2) + ",\"nonce\":" + json::QuoteString(base::Base64Encode(prefix)) +
            fmt::format(",\"size\":{}}}", length);
  if (header.size() > e2eformat::kMaxTveHeader) return base::Fail("e2e: the .tve header is over 65,536 bytes");
  std::string out(e2eformat::kTveMagic);
  out.push_back(1);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(header.size() >> s));
  out += header;
  TRY(dst.Write(out));
  TRY(EncryptStream(dst, src, dek.view(), prefix, chunkLog2, length));
  TveWritten w;
  w.RecoveryKey = c.RecoveryKey;
  if (hideName) {
    w.FileName = "encrypted-" + base::HexEncode(TRY(RandomBytes(rnd, 4))) + ".tve";
  } else {
    w.FileName = n + ".tve";
  }
  return w;
}

}  // namespace tavmo::e2ecrypt
