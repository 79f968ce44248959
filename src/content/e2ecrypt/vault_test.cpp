#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "base/io.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/vault_fixture.h"
#include "content/e2ecrypt/vaultindex.h"
#include "content/e2ecrypt/vaultread.h"
#include "content/e2ecrypt/vaulttree.h"
#include "kit/e2eformat/vault.h"

namespace tavmo::e2ecrypt {
namespace {

std::string Msg(const base::Status& st) { return st ? "" : st.error().message(); }
template <class T>
std::string Msg(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

TEST(VaultTreeOps, PathsNamesAndLimits) {
  VaultTree t;
  EXPECT_EQ(t.Lookup(""), t.Root());
  EXPECT_EQ(t.Lookup("/"), t.Root());
  EXPECT_EQ(t.Lookup("//"), t.Root());
  EXPECT_EQ(Msg(t.Mkdir("a//b", 1)), "\"a//b\": not a name a vault can hold");
  ASSERT_TRUE(t.Mkdir("a", 5));
  ASSERT_TRUE(t.PutFile("a/f", 7, 0, nullptr));
  EXPECT_EQ(t.Lookup("a//b"), nullptr);
  struct Case {
    std::string op, path, want;
  } cases[] = {
      {"mkdir", "a/f", "a/f: a file or folder with that name is already there"},
      {"put", "a", "a: is a folder"},
      {"put", "a/f/x", "a/f: not a folder"},
      {"put", "nope/x", "nope/x: no such file or folder in the vault"},
      {"mkdir", "a/b\tc", "\"b\\tc\" (control): not a name a vault can hold"},
      {"mkdir", "a/\xff", "\"\\xff\" (not UTF-8): not a name a vault can hold"},
      {"mkdir", "/", "the vault root: not a name a vault can hold"},
      {"put", "a/..", "\"..\" (dot): not a name a vault can hold"},
  };
  for (const auto& c : cases) {
    std::string got = c.op == "mkdir" ? Msg(t.Mkdir(c.path, 0)) : Msg(t.PutFile(c.path, 0, 0, nullptr));
    EXPECT_EQ(got, c.want) << c.op << " " << c.path;
  }
  EXPECT_EQ(t.Len(), 2);
  // NFD in, NFC stored, either form found.
  ASSERT_TRUE(t.Mkdir("Cafe\xCC\x81", 0));
  EXPECT_NE(t.Root()->Child("Caf\xC3\xA9"), nullptr);
  EXPECT_NE(t.Lookup("Cafe\xCC\x81"), nullptr);
  // Sizes and contents must agree.
  auto content = std::make_shared<VaultContent>();
  EXPECT_EQ(Msg(t.PutFile("z", 0, 0, content)), "e2edecrypt: a file's size and its content disagree");
  EXPECT_EQ(Msg(t.PutFile("z", 0, -1, nullptr)), "e2edecrypt: a file's size and its content disagree");
  EXPECT_TRUE(t.PutFile("z", 0, 5, nullptr));
  EXPECT_TRUE(base::Is(t.PutFile("z", 0, -1, nullptr).error(), kErrVaultBadName) == false);

  // 256 levels, not 257.
  VaultTree deep;
  std::string p;
  for (int i = 1; i <= 256; i++) {
    p += (i > 1 ? "/" : "") + std::string("d");
    ASSERT_TRUE(deep.Mkdir(p, 0)) << i;
  }
  EXPECT_TRUE(base::Is(deep.Mkdir(p + "/d", 0).error(), kErrVaultTooDeep));
  EXPECT_EQ(deep.Len(), 256);
}

TEST(VaultTreeOps, MovesRemovesAndClones) {
  VaultTree t;
  ASSERT_TRUE(t.Mkdir("a", 0));
  ASSERT_TRUE(t.Mkdir("a/b", 0));
  ASSERT_TRUE(t.Mkdir("a/b/c", 0));
  ASSERT_TRUE(t.PutFile("x", 0, 0, nullptr));
  EXPECT_TRUE(base::Is(t.Move("a", "a/b/a").error(), kErrVaultMoveIntoSelf));
  EXPECT_TRUE(t.Move("a", "a"));
  EXPECT_TRUE(base::Is(t.Move("a", "x").error(), kErrVaultEntryExists));
  EXPECT_EQ(Msg(t.Move("nope", "y")), "nope: no such file or folder in the vault");
  // a holds two levels below it: a target at level 253 (depth 254) fits,
  // one deeper does not.
  std::string p = "deep";
  ASSERT_TRUE(t.Mkdir(p, 0));
  for (int i = 2; i <= 254; i++) {
    p += "/d";
    ASSERT_TRUE(t.Mkdir(p, 0));
  }
  std::string at253 = p.substr(0, p.size() - 2);
  EXPECT_TRUE(t.CheckMove("a", at253 + "/a"));
  EXPECT_TRUE(base::Is(t.CheckMove("a", p + "/a").error(), kErrVaultTooDeep));
  ASSERT_TRUE(t.Move("a", "moved"));
  EXPECT_NE(t.Lookup("moved/b/c"), nullptr);
  EXPECT_EQ(t.Lookup("moved/b/c")->Path(), "moved/b/c");

  VaultTree clone = t.Clone();
  ASSERT_TRUE(clone.PutFile("only-in-clone", 0, 0, nullptr));
  EXPECT_EQ(t.Lookup("only-in-clone"), nullptr);
  EXPECT_EQ(clone.Len(), t.Len() + 1);
  int64_t before = t.Len();
  for (int i = 0; i < 10; i++) ASSERT_TRUE(t.PutFile("moved/b/f" + std::to_string(i), 0, 0, nullptr));
  ASSERT_EQ(t.Len(), before + 10);
  ASSERT_TRUE(t.Remove("moved"));
  EXPECT_EQ(t.Len(), before + 10 - 13);  // moved, b, c and the ten files
  EXPECT_EQ(clone.Len(), before + 1);
}

// Helpers to write bodies by hand.
std::string V(uint64_t v) {
  std::string s;
  while (v >= 0x80) {
    s.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  s.push_back(static_cast<char>(v));
  return s;
}
std::string Entry(int kind, uint64_t parent, std::string_view name) {
  std::string e(1, static_cast<char>(kind));
  e += V(parent) + V(name.size()) + std::string(name) + V(9);
  if (kind == 2) e += V(0) + std::string(1, '\0');
  return e + V(0);
}
std::string Body(const std::vector<std::string>& entries, std::string graves = V(0)) {
  std::string b = std::string(1, '\1') + V(0) + V(0) + V(entries.size());
  for (const auto& e : entries) b += e;
  return b + graves + V(0);
}

TEST(VaultIndexBody, EncodesAndRefusesDamage) {
  VaultTree empty;
  auto e = EncodeVaultBody(empty, {}).value();
  EXPECT_EQ(e.Body, std::string("\x01\x00\x00\x00\x00\x00", 6));
  auto ok = DecodeVaultBody(Body({Entry(1, 0, "a"), Entry(2, 1, "f"), Entry(2, 0, "b")}) + std::string(10, '\0'), 16, 5,
                            "v/idx/0000000000000005.tvi");
  ASSERT_TRUE(ok) << Msg(ok);
  EXPECT_EQ(ok->Tree.Len(), 3);
  EXPECT_NE(ok->Tree.Lookup("a/f"), nullptr);
  EXPECT_EQ(ok->BodyLen, Body({Entry(1, 0, "a"), Entry(2, 1, "f"), Entry(2, 0, "b")}).size());

  std::string pack(16, '\x01');
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"empty", "", "the index body ends early"},
      {"descending siblings", Body({Entry(2, 0, "b"), Entry(2, 0, "a")}),
       "entry 2: \"a\" is not after \"b\", the name before it in its folder"},
      {"child before its folder", Body({Entry(2, 2, "f"), Entry(1, 0, "a")}), "entry 1: its folder comes after it"},
      {"file as a parent", Body({Entry(2, 0, "f"), Entry(2, 1, "g")}),
       "entry 2: not in pre-order, or its parent is not a folder"},
      {"varint 0x80 0x00", std::string("\x01\x80\x00", 3), "a number in the index is not written minimally"},
      {"varint of 2^53", std::string("\x01\x80\x80\x80\x80\x80\x80\x80\x10", 9),
       "a number in the index is larger than 2^53 - 1"},
      {"varint of nine bytes", std::string("\x01\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10),
       "a number in the index is larger than 2^53 - 1"},
      {"bad name", Body({Entry(2, 0, "a/b")}), "entry 1: the name \"a/b\" is not allowed (slash)"},
      {"too many entries", std::string(1, '\1') + V(0) + V(0) + V(1000001),
       "the index holds 1000001 entries, more than a reader accepts (1000000)"},
      {"count beyond the body", std::string(1, '\1') + V(0) + V(0) + V(1000), "the index body ends early"},
      {"pack table beyond the body", std::string(1, '\1') + V(0) + V(1000), "the pack table is longer than the index"},
      {"unused pack", std::string(1, '\1') + V(0) + V(1) + pack + V(0) + V(0) + V(0),
       "the pack table lists 01010101010101010101010101010101, which no file uses"},
      {"grave died in 1", Body({}, V(1) + pack + V(1)),
       "the graveyard says 01010101010101010101010101010101 died in generation 1 (this is 5)"},
      {"grave from the future", Body({}, V(1) + pack + V(6)),
       "the graveyard says 01010101010101010101010101010101 died in generation 6 (this is 5)"},
      {"padding not zero", Body({}) + "\x01", "the padding after the body is not zero"},
      {"empty file with content", std::string(1, '\1') + V(0) + V(0) + V(1) + "\x02" + V(0) + V(1) + "f" + V(0) + V(0) +
                                      "\x01",
       "entry 1: an empty file with content"},
      {"file without content", std::string(1, '\1') + V(0) + V(0) + V(1) + "\x02" + V(0) + V(1) + "f" + V(0) + V(5) +
                                   std::string(1, '\0') + V(0) + V(0) + V(0),
       "entry 1: a file of 5 bytes with no content"},
  };
  for (const auto& c : cases) {
    auto r = DecodeVaultBody(c.body, 16, 5, "v/idx/0000000000000005.tvi");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), "v/idx/0000000000000005.tvi: " + c.want + ": damaged") << c.name;
    EXPECT_TRUE(base::Is(r.error(), kErrVaultDamaged)) << c.name;
  }
  // Newer formats are not damage.
  auto v2 = DecodeVaultBody("\x02", 16, 5, "p");
  ASSERT_FALSE(v2);
  EXPECT_EQ(v2.error().message(), "this folder needs a newer tavmo: unsupported feature(s) vault index version 2");
  auto flags = DecodeVaultBody(std::string("\x01\x09", 2), 16, 5, "p");
  ASSERT_FALSE(flags);
  EXPECT_EQ(flags.error().message(),
            "this folder needs a newer tavmo: unsupported feature(s) vault deduplication, vault index flag bit 3");
  EXPECT_FALSE(base::Is(flags.error(), kErrVaultDamaged));
  // Extension bytes: read, read-only, and not written again.
  std::string withExt = Body({std::string("\x02") + V(0) + V(1) + "f" + V(0) + V(0) + std::string(1, '\0') + V(2) + "xy"});
  auto ext = DecodeVaultBody(withExt, 16, 5, "p");
  ASSERT_TRUE(ext) << Msg(ext);
  EXPECT_EQ(ext->ReadOnly, "a newer tavmo wrote this vault: it carries data this version would lose by writing");
  EXPECT_EQ(Msg(EncodeVaultBody(ext->Tree, {})), "e2edecrypt: refusing to write an entry with extension bytes");
}

struct VaultFolder : ::testing::Test {
  std::filesystem::path folder = base::MakeTestDir("vault");
  VaultKeys keys = NewVaultKeys(std::string(32, 'k'), std::string(16, 'v')).value();
  SeededStream rnd{"vault test"};
  std::filesystem::path dir() { return folder; }
  void TearDown() override { std::filesystem::remove_all(folder); }
};

TEST_F(VaultFolder, SealedIndexesOpenOnlyAsTheirs) {
  VaultTree t;
  auto body = EncodeVaultBody(t, {}).value();
  std::string salt(16, 's');
  std::string file = SealVaultIndex(keys, 1, body.Body, salt).value();
  EXPECT_EQ(file.size(), 65536u);
  EXPECT_EQ(OpenVaultIndex(keys, 16, 1, file).value().Size, 65536u);
  EXPECT_EQ(SealVaultIndex(keys, 1, std::string(65480, '\0'), salt)->size(), 65536u);
  EXPECT_EQ(SealVaultIndex(keys, 1, std::string(65481, '\0'), salt)->size(), 67584u);
  EXPECT_TRUE(base::Is(SealVaultIndex(keys, 1, std::string(33554377, '\0'), salt).error(), kErrVaultIndexTooLarge));
  auto other = NewVaultKeys(std::string(32, 'o'), std::string(16, 'v')).value();
  std::string changedSalt = file;
  changedSalt[30] ^= 1;
  std::string changedBody = file;
  changedBody[100] ^= 1;
  for (const auto& [name, bytes, k] : {std::tuple{"other vault", file, &other}, std::tuple{"salt", changedSalt, &keys},
                                       std::tuple{"body", changedBody, &keys}}) {
    auto r = OpenVaultIndex(*k, 16, 1, bytes);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().message(), "v/idx/0000000000000001.tvi: it does not verify (damaged, or another vault's): damaged");
  }
  EXPECT_EQ(Msg(OpenVaultIndex(keys, 16, 2, file)),
            "v/idx/0000000000000002.tvi: bad vault header: the generation is not its name: damaged");
  EXPECT_EQ(Msg(OpenVaultIndex(keys, 16, 1, file.substr(1))),
            "v/idx/0000000000000001.tvi: 65535 bytes is not the size of an index file: damaged");
  // A padding byte of 1 inside a file that verifies.
  std::string padded = body.Body + std::string(10, '\0');
  padded[8] = 1;
  EXPECT_EQ(Msg(OpenVaultIndex(keys, 16, 1, SealVaultIndex(keys, 1, padded, salt).value())),
            "v/idx/0000000000000001.tvi: the padding after the body is not zero: damaged");
}

TEST_F(VaultFolder, FilesReadBackAcrossChunksAndPacks) {
  testvault::Writer w(dir(), keys, 16, &rnd);
  VaultTree t;
  std::string big(3 << 20, '\0');
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31 + (i >> 10));
  ASSERT_TRUE(t.Mkdir("docs", 1));
  ASSERT_TRUE(w.Put(t, "docs/big.bin", big, 2));
  ASSERT_TRUE(w.Put(t, "one", "1", 3));
  ASSERT_TRUE(w.Put(t, "empty", "", 4));
  ASSERT_TRUE(w.Commit(t, 1));
  DirVaultSource src(dir(), 16);
  auto st = LoadVault(base::Background(), src, keys, 16, 0, 0).value();
  EXPECT_EQ(st.Index.Generation, 1u);
  EXPECT_EQ(st.ReadOnly(), "");
  EXPECT_TRUE(st.Writable());
  VaultReader r(src, keys);
  const VaultNode* f = st.Index.Tree.Lookup("docs/big.bin");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(r.ReadRange(base::Background(), *f, 1048570, 1048591).value(), big.substr(1048570, 21));
  EXPECT_EQ(r.ReadRange(base::Background(), *f, 0, 1 << 30).value(), big);
  EXPECT_EQ(r.ReadRange(base::Background(), *f, big.size(), big.size()).value(), "");
  EXPECT_EQ(Msg(r.ReadRange(base::Background(), *f, big.size() + 1, big.size() + 2)), "e2edecrypt: a bad range [3145729, 3145728)");
  EXPECT_TRUE(base::Is(r.ReadChunk(base::Background(), *f, 3).error(), kErrVaultEndOfData));
  EXPECT_EQ(r.ReadChunk(base::Background(), *f, 2).value(), big.substr(2 << 20));
  base::StringWriter out;
  EXPECT_EQ(r.WriteTo(base::Background(), *st.Index.Tree.Lookup("one"), out).value(), 1);
  EXPECT_EQ(r.WriteTo(base::Background(), *st.Index.Tree.Lookup("empty"), out).value(), 0);
  EXPECT_EQ(out.Take(), "1");
  EXPECT_GT(st.Index.Packs.size(), 40u);  // 3 MiB in packs of 64 KiB

  // A pack of the wrong size fails every read from it with the same error.
  const std::string& pack = f->Content->Extents[0].Pack;
  std::filesystem::resize_file(dir() / e2eformat::VaultPackPath(pack), 65535);
  DirVaultSource fresh(dir(), 16);
  VaultReader r2(fresh, keys);
  auto e1 = r2.ReadRange(base::Background(), *f, 0, 10);
  ASSERT_FALSE(e1);
  EXPECT_TRUE(base::Is(e1.error(), kErrVaultDamaged));
  EXPECT_EQ(e1.error().message(), "v/p/" + base::HexEncode(pack).substr(0, 2) + "/" + base::HexEncode(pack) +
                                      ".tvp: 65535 bytes, a pack of this vault is 65536: damaged");
  std::filesystem::resize_file(dir() / e2eformat::VaultPackPath(pack), 65536);  // the outcome is kept
  EXPECT_EQ(Msg(r2.ReadRange(base::Background(), *f, 0, 10)), e1.error().message());
}

TEST_F(VaultFolder, GenerationsFallbacksAndRollbacks) {
  DirVaultSource none(dir(), 16);
  auto empty = LoadVault(base::Background(), none, keys, 16, 0, 0).value();
  EXPECT_EQ(empty.Index.Generation, 0u);
  EXPECT_EQ(empty.Index.Tree.Len(), 0);

  testvault::Writer w(dir(), keys, 16, &rnd);
  VaultTree t;
  ASSERT_TRUE(w.Put(t, "a.txt", "first", 1));
  // Packs but no index yet.
  ASSERT_TRUE(w.Commit(t, 1));
  std::filesystem::rename(dir() / "v/idx/0000000000000001.tvi", dir() / "kept");
  DirVaultSource packsOnly(dir(), 16);
  EXPECT_EQ(Msg(LoadVault(base::Background(), packsOnly, keys, 16, 0, 0)),
            "v/idx: the vault holds packs but no index: damaged");
  std::filesystem::rename(dir() / "kept", dir() / "v/idx/0000000000000001.tvi");
  for (uint64_t g = 2; g <= 3; g++) {
    ASSERT_TRUE(w.Put(t, "gen" + std::to_string(g), "x", 1));
    ASSERT_TRUE(w.Commit(t, g));
  }
  DirVaultSource src(dir(), 16);
  auto three = LoadVault(base::Background(), src, keys, 16, 0, 0).value();
  EXPECT_EQ(three.Index.Generation, 3u);
  // An older generation asked for: read-only.
  auto two = LoadVault(base::Background(), src, keys, 16, 2, 0).value();
  EXPECT_EQ(two.ReadOnly(), "generation 2 is an older state of this vault");
  EXPECT_TRUE(base::Is(two.Writable().error(), kErrVaultReadOnly));
  EXPECT_EQ(Msg(LoadVault(base::Background(), src, keys, 16, 9, 0)), "this vault has no generation 9 (the latest is 3)");

  // The newest damaged: one wait, then generation 2, read-only.
  std::string idx3 = (dir() / "v/idx/0000000000000003.tvi").string();
  std::string good;
  {
    auto f = base::ReadFile(idx3);
    good = f.value();
    std::string bad = good;
    bad[200] ^= 1;
    ASSERT_TRUE(base::WriteFileAtomic(idx3, bad));
  }
  int waits = 0;
  VaultSleep count = [&](const base::Context&, base::Duration d) -> base::Status {
    EXPECT_EQ(d, std::chrono::seconds(2));
    waits++;
    return base::Ok();
  };
  auto damaged = LoadVault(base::Background(), src, keys, 16, 0, 0, count).value();
  EXPECT_EQ(waits, 1);
  EXPECT_EQ(damaged.Index.Generation, 2u);
  EXPECT_TRUE(damaged.DamagedLatest);
  EXPECT_EQ(damaged.ReadOnly(),
            "the newest state of this vault (generation 3) is damaged; you are looking at generation 2");
  ASSERT_TRUE(base::WriteFileAtomic(idx3, good));

  // A source that offers generation 2 after 3 was seen.
  std::filesystem::remove(idx3);
  auto back = LoadVault(base::Background(), src, keys, 16, 0, 3).value();
  EXPECT_TRUE(back.RolledBack);
  EXPECT_EQ(back.ReadOnly(), "the server offers an older state of this vault than it did before");
  EXPECT_EQ(Msg(back.Writable()),
            "this vault is read-only here: the server offers an older state of this vault than it did before");
  EXPECT_EQ(Msg(LoadVault(base::Background(), src, keys, 16, 1, 0)), "");
  std::filesystem::remove(dir() / "v/idx/0000000000000001.tvi");
  EXPECT_EQ(Msg(LoadVault(base::Background(), src, keys, 16, 1, 0)), "generation 1 of this vault is not kept any more");
}

}  // namespace
}  // namespace tavmo::e2ecrypt
