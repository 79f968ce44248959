#include "content/e2ecrypt/vaultindex.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "content/e2ecrypt/errors.h"
#include "kit/e2eformat/e2eformat.h"
#include "kit/e2eformat/vault.h"
#include "lib/crypto/aead.h"

namespace tavmo::e2ecrypt {
namespace {

constexpr uint64_t kMaxVarint = (uint64_t{1} << 53) - 1;
constexpr std::string_view kNewerWriter =
    "a newer tavmo wrote this vault: it carries data this version would lose by writing";

void AppendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

std::string HexID(std::string_view id) { return base::HexEncode(id); }

// Reads the body; keeps only the first failure, after which every read
// gives zeros and moves nothing.
class VaultDecoder {
 public:
  explicit VaultDecoder(std::string_view b) : b_(b) {}
  bool failed() const { return err_.has_value(); }
  const std::optional<base::Error>& err() const { return err_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return failed() ? 0 : b_.size() - pos_; }

  void Fail(std::string msg) {
    if (!err_) err_ = base::Error(std::move(msg));
  }

  uint8_t Byte() {
    if (failed()) return 0;
    if (pos_ >= b_.size()) {
      Fail("the index body ends early");
      return 0;
    }
    return static_cast<uint8_t>(b_[pos_++]);
  }
  std::string_view Bytes(size_t n) {
    if (failed()) return {};
    if (b_.size() - pos_ < n) {
      Fail("the index body ends early");
      return {};
    }
    std::string_view out = b_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  std::string ID() { return std::string(Bytes(16)); }
  uint64_t Uvarint() {
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) {
      if (failed()) return 0;
      if (pos_ >= b_.size()) {
        Fail("the index body ends early");
        return 0;
      }
      auto c = static_cast<uint8_t>(b_[pos_++]);
      v |= static_cast<uint64_t>(c & 0x7f) << (7 * i);
      if ((c & 0x80) == 0) {
        if (i > 0 && c == 0) {
          Fail("a number in the index is not written minimally");
          return 0;
        }
        if (v > kMaxVarint) {
          Fail("a number in the index is larger than 2^53 - 1");
          return 0;
        }
        return v;
      }
    }
    Fail("a number in the index is larger than 2^53 - 1");
    return 0;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
  std::optional<base::Error> err_;
};

base::Error VaultDamage(std::string_view path, std::string_view reason) {
  return Corrupt(path, base::Wrap(base::Error(kErrVaultDamaged), reason));
}

std::string VaultFlagName(int bit) {
  return bit == 0 ? "vault deduplication" : fmt::format("vault index flag bit {}", bit);
}

uint64_t NeededBody(uint64_t size, int c) {
  uint64_t chunk = uint64_t{1} << c;
  return size + 16 * ((size + chunk - 1) / chunk);
}

struct OpenFolder {
  VaultNode* node;
  uint64_t number;
  std::string last;
  bool any = false;
};

}  // namespace

VaultIndex EmptyVaultIndex() { return VaultIndex{}; }

base::Result<EncodedVaultBody> EncodeVaultBody(const VaultTree& tree, const std::vector<VaultGrave>& graves) {
  EncodedVaultBody out;
  out.Packs = tree.PackTable();
  std::map<std::string_view, uint64_t> position;
  for (size_t i = 0; i < out.Packs.size(); i++) position[out.Packs[i]] = i;
  std::string& b = out.Body;
  b.push_back(1);
  AppendUvarint(b, 0);
  AppendUvarint(b, out.Packs.size());
  for (const auto& p : out.Packs) b += p;
  AppendUvarint(b, static_cast<uint64_t>(tree.Len()));
  std::map<const VaultNode*, uint64_t> numbers;
  numbers[tree.Root()] = 0;
  uint64_t next = 1;
  TRY(tree.Walk([&](VaultNode& n, int level) -> base::Status {
    if (std::string p = VaultNameProblem(n.Name); !p.empty()) {
      return base::Fail(base::Wrap(base::Error(kErrVaultBadName), fmt::format("{}: {}", n.Path(), p)));
    }
    if (level > kVaultMaxDepth) return base::Fail(kErrVaultTooDeep);
    if (n.HasExt()) return base::Fail("e2edecrypt: refusing to write an entry with extension bytes");
    numbers[&n] = next++;
    b.push_back(n.Dir ? 1 : 2);
    AppendUvarint(b, numbers.at(n.Parent()));
    AppendUvarint(b, n.Name.size());
    b += n.Name;
    AppendUvarint(b, static_cast<uint64_t>(std::max<int64_t>(0, n.MTime)));
    if (!n.Dir) {
      AppendUvarint(b, static_cast<uint64_t>(n.Size));
      if (n.Size == 0) {
        b.push_back(0);
      } else {
        if (!n.Content) return base::Fail(base::Errorf("e2edecrypt: {}: its bytes are not stored yet", n.Path()));
        const VaultContent& c = *n.Content;
        if (c.BodyLen() != NeededBody(static_cast<uint64_t>(n.Size), c.ChunkLog2)) {
          return base::Fail(base::Errorf("e2edecrypt: {}: its extents do not hold its body", n.Path()));
        }
        b.push_back(1);
        b += c.ID;
        b.push_back(static_cast<char>(c.ChunkLog2));
        AppendUvarint(b, c.Extents.size());
        for (const auto& e : c.Extents) {
          AppendUvarint(b, position.at(e.Pack));
          AppendUvarint(b, e.Offset);
          AppendUvarint(b, e.Length);
        }
      }
    }
    AppendUvarint(b, 0);
    return base::Ok();
  }));
  std::vector<VaultGrave> sorted = graves;
  std::sort(sorted.begin(), sorted.end(), [](const VaultGrave& x, const VaultGrave& y) { return x.Pack < y.Pack; });
  AppendUvarint(b, sorted.size());
  for (size_t i = 0; i < sorted.size(); i++) {
    if (i > 0 && sorted[i].Pack == sorted[i - 1].Pack) {
      return base::Fail(base::Errorf("e2edecrypt: the graveyard names {} twice", HexID(sorted[i].Pack)));
    }
    if (position.count(sorted[i].Pack)) {
      return base::Fail(base::Errorf("e2edecrypt: the graveyard names {}, which the tree uses", HexID(sorted[i].Pack)));
    }
    b += sorted[i].Pack;
    AppendUvarint(b, sorted[i].Died);
  }
  AppendUvarint(b, 0);
  return out;
}

base::Result<VaultIndex> DecodeVaultBody(std::string_view body, int packLog2, uint64_t generation,
                                         std::string_view path) {
  VaultIndex idx;
  idx.Generation = generation;
  VaultDecoder d(body);
  // Every failure of the decoder is damage.
  auto result = [&]() -> base::Result<VaultIndex> { return base::Fail(VaultDamage(path, d.err()->message())); };
  uint8_t version = d.Byte();
  if (d.failed()) return result();
  if (version != 1) return base::Fail(Unsupported({fmt::format("vault index version {}", version)}));
  uint64_t flags = d.Uvarint();
  if (d.failed()) return result();
  if (flags != 0) {
    std::vector<std::string> features;
    for (int bit = 0; bit <= 52; bit++) {
      if (flags & (uint64_t{1} << bit)) features.push_back(VaultFlagName(bit));
    }
    return base::Fail(Unsupported(std::move(features)));
  }
  uint64_t packs = d.Uvarint();
  if (!d.failed() && d.remaining() / 16 < packs) d.Fail("the pack table is longer than the index");
  if (d.failed()) return result();
  idx.Packs.reserve(packs);
  for (uint64_t i = 0; i < packs && !d.failed(); i++) {
    std::string id = d.ID();
    if (!idx.Packs.empty() && id <= idx.Packs.back()) d.Fail("the pack table is not in ascending order");
    idx.Packs.push_back(std::move(id));
  }
  std::vector<bool> used(idx.Packs.size(), false);
  uint64_t entries = d.Uvarint();
  if (!d.failed() && entries > static_cast<uint64_t>(kVaultReaderEntries)) {
    d.Fail(fmt::format("the index holds {} entries, more than a reader accepts ({})", entries, kVaultReaderEntries));
  }
  if (!d.failed() && d.remaining() / 6 < entries) d.Fail("the index body ends early");
  std::vector<OpenFolder> stack{{idx.Tree.Root(), 0, "", false}};
  const uint64_t packSize = uint64_t{1} << packLog2;
  for (uint64_t e = 1; e <= entries && !d.failed(); e++) {
    uint8_t kind = d.Byte();
    uint64_t parent = d.Uvarint();
    uint64_t nameLen = d.Uvarint();
    if (!d.failed() && (nameLen == 0 || nameLen > 255)) {
      d.Fail(fmt::format("entry {}: a name of {} bytes", e, nameLen));
      break;
    }
    std::string name(d.Bytes(nameLen));
    uint64_t mtime = d.Uvarint();
    if (d.failed()) break;
    if (kind != 1 && kind != 2) {
      d.Fail(fmt::format("entry {}: an entry of unknown kind {}", e, kind));
      break;
    }
    if (std::string p = VaultNameProblem(name); !p.empty()) {
      d.Fail(fmt::format("entry {}: the name {} is not allowed ({})", e, base::Quote(name), p));
      break;
    }
    if (parent >= e) {
      d.Fail(fmt::format("entry {}: its folder comes after it", e));
      break;
    }
    while (!stack.empty() && stack.back().number != parent) stack.pop_back();
    if (stack.empty()) {
      d.Fail(fmt::format("entry {}: not in pre-order, or its parent is not a folder", e));
      break;
    }
    OpenFolder& folder = stack.back();
    if (folder.any && name <= folder.last) {
      d.Fail(fmt::format("entry {}: {} is not after {}, the name before it in its folder", e, base::Quote(name),
                         base::Quote(folder.last)));
      break;
    }
    folder.last = name;
    folder.any = true;
    if (stack.size() > static_cast<size_t>(kVaultMaxDepth)) {
      d.Fail(fmt::format("entry {}: nested deeper than {}", e, kVaultMaxDepth));
      break;
    }
    auto node = std::make_unique<VaultNode>();
    node->Name = std::move(name);
    node->Dir = kind == 1;
    node->MTime = static_cast<int64_t>(mtime);
    if (kind == 2) {
      uint64_t size = d.Uvarint();
      uint8_t ck = d.Byte();
      if (d.failed()) break;
      node->Size = static_cast<int64_t>(size);
      if (ck == 0) {
        if (size != 0) {
          d.Fail(fmt::format("entry {}: a file of {} bytes with no content", e, size));
          break;
        }
      } else if (ck == 1) {
        if (size == 0) {
          d.Fail(fmt::format("entry {}: an empty file with content", e));
          break;
        }
        auto content = std::make_shared<VaultContent>();
        content->ID = d.ID();
        int c = d.Byte();
        if (d.failed()) break;
        if (c < 10 || c > 24) {
          d.Fail(fmt::format("entry {}: a chunk size of 2^{}", e, c));
          break;
        }
        content->ChunkLog2 = c;
        uint64_t chunk = uint64_t{1} << c;
        if ((size + chunk - 1) / chunk > (uint64_t{1} << 32)) {
          d.Fail(fmt::format("entry {}: more chunks than a STREAM counts", e));
          break;
        }
        uint64_t count = d.Uvarint();
        if (d.failed()) break;
        if (count == 0 || count > d.remaining() / 3) {
          d.Fail(fmt::format("entry {}: {} extents", e, count));
          break;
        }
        content->Extents.reserve(count);
        uint64_t total = 0;
        for (uint64_t x = 0; x < count && !d.failed(); x++) {
          uint64_t pos = d.Uvarint(), off = d.Uvarint(), len = d.Uvarint();
          if (d.failed()) break;
          if (pos >= idx.Packs.size()) {
            d.Fail(fmt::format("entry {}: an extent in pack {} of a table of {}", e, pos, idx.Packs.size()));
          } else if (len == 0) {
            d.Fail(fmt::format("entry {}: an empty extent", e));
          } else if (off < 32) {
            d.Fail(fmt::format("entry {}: an extent inside a pack header", e));
          } else if (off + len > packSize) {
            d.Fail(fmt::format("entry {}: an extent past the end of its pack", e));
          } else if ((total += len) > (uint64_t{1} << 60)) {
            d.Fail(fmt::format("entry {}: its extents are larger than any file", e));
          } else {
            used[pos] = true;
            content->Extents.push_back({idx.Packs[pos], off, len});
          }
        }
        if (d.failed()) break;
        if (total != NeededBody(size, c)) {
          d.Fail(fmt::format("entry {}: its extents hold {} bytes, a {}-byte file needs {}", e, total, size,
                             NeededBody(size, c)));
          break;
        }
        node->Content = std::move(content);
      } else {
        d.Fail(fmt::format("entry {}: content of unknown kind {}", e, ck));
        break;
      }
    }
    uint64_t extLen = d.Uvarint();
    std::string ext(d.Bytes(extLen));
    if (d.failed()) break;
    if (!ext.empty()) {
      VaultTreeAccess::SetExt(*node, std::move(ext));
      idx.ReadOnly = kNewerWriter;
    }
    bool dir = node->Dir;
    VaultNode* raw = VaultTreeAccess::AttachNew(idx.Tree, folder.node, std::move(node));
    if (dir) stack.push_back({raw, e, "", false});
  }
  if (d.failed()) return result();
  for (size_t i = 0; i < used.size(); i++) {
    if (!used[i]) {
      d.Fail(fmt::format("the pack table lists {}, which no file uses", HexID(idx.Packs[i])));
      return result();
    }
  }
  uint64_t graves = d.Uvarint();
  if (!d.failed() && d.remaining() / 17 < graves) d.Fail("the graveyard is longer than the index");
  if (d.failed()) return result();
  idx.Grave.reserve(graves);
  for (uint64_t i = 0; i < graves && !d.failed(); i++) {
    std::string id = d.ID();
    uint64_t died = d.Uvarint();
    if (d.failed()) break;
    if (!idx.Grave.empty() && id <= idx.Grave.back().Pack) {
      d.Fail("the graveyard is not in ascending order");
    } else if (std::binary_search(idx.Packs.begin(), idx.Packs.end(), id)) {
      d.Fail(fmt::format("the graveyard names {}, which is in the pack table", HexID(id)));
    } else if (died < 2 || died > generation) {
      d.Fail(fmt::format("the graveyard says {} died in generation {} (this is {})", HexID(id), died, generation));
    } else {
      idx.Grave.push_back({std::move(id), died});
    }
  }
  uint64_t extLen = d.Uvarint();
  std::string_view ext = d.Bytes(extLen);
  if (d.failed()) return result();
  if (!ext.empty()) idx.ReadOnly = kNewerWriter;
  idx.BodyLen = d.pos();
  for (size_t i = d.pos(); i < body.size(); i++) {
    if (body[i] != 0) return base::Fail(VaultDamage(path, "the padding after the body is not zero"));
  }
  return idx;
}

base::Result<std::string> SealVaultIndex(const VaultKeys& keys, uint64_t generation, std::string_view body,
                                         std::string_view keySalt) {
  uint64_t size = e2eformat::VaultIndexFileSize(body.size());
  if (size > e2eformat::kMaxIndexFileWritten) return base::Fail(kErrVaultIndexTooLarge);
  std::string out(e2eformat::kVaultMagic);
  out.push_back(1);
  out.push_back(static_cast<char>(e2eformat::kIndexKind));
  out.append(6, '\0');
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>(generation >> s));
  out += keySalt;
  if (out.size() != e2eformat::kIndexHeaderSize) return base::Fail("e2edecrypt: an index key salt is 16 bytes");
  crypto::Secret key = TRY(keys.IndexKey(keySalt));
  auto gcm = TRY(crypto::AesGcm::New(key.view()));
  std::string plain(body);
  plain.resize(size - 56, '\0');
  std::string sealed = TRY(gcm.SealWithNonce(std::string(12, '\0'), plain, out));
  crypto::Cleanse(plain);
  out += sealed;
  if (out.size() != size) return base::Fail("e2edecrypt: the sealed index is not its padded size");
  return out;
}

base::Result<VaultIndex> OpenVaultIndex(const VaultKeys& keys, int packLog2, uint64_t generation,
                                        std::string_view file) {
  std::string path = e2eformat::VaultIndexPath(generation);
  if (!e2eformat::ValidVaultIndexSize(file.size())) {
    return base::Fail(VaultDamage(path, fmt::format("{} bytes is not the size of an index file", file.size())));
  }
  if (auto st = e2eformat::CheckVaultIndexHeader(file, generation); !st) {
    return base::Fail(VaultDamage(path, st.error().message()));
  }
  crypto::Secret key = TRY(keys.IndexKey(file.substr(24, 16)));
  auto gcm = TRY(crypto::AesGcm::New(key.view()));
  auto plain = gcm.OpenWithNonce(std::string(12, '\0'), file.substr(40), file.substr(0, 40));
  if (!plain) return base::Fail(VaultDamage(path, "it does not verify (damaged, or another vault's)"));
  auto idx = DecodeVaultBody(*plain, packLog2, generation, path);
  crypto::Cleanse(*plain);
  if (!idx) return base::Fail(idx.error());
  if (file.size() != e2eformat::VaultIndexFileSize(idx->BodyLen)) {
    return base::Fail(VaultDamage(path, "its size is not the padded size of the body it holds"));
  }
  idx->Size = file.size();
  return idx;
}

}  // namespace tavmo::e2ecrypt
