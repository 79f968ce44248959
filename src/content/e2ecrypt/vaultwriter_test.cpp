#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/io.h"
#include "base/testdir.h"
#include "content/e2ecrypt/errors.h"
#include "content/e2ecrypt/vaultread.h"
#include "content/e2ecrypt/vaultwriter.h"
#include "kit/e2eformat/vault.h"

namespace tavmo::e2ecrypt {
namespace {

template <class T>
std::string WriterMsg(const base::Result<T>& r) {
  return r ? "" : r.error().message();
}

// Packs kept in memory; a source over them for reading back; failures
// chosen per call.
struct MemoryVault final : VaultSource {
  std::map<std::string, std::string> packs, indexes;
  int calls = 0;
  std::function<base::Status(int call, std::string_view id, std::string_view pack)> fault;

  VaultPackSink Sink() {
    return [this](const base::Context&, std::string_view id, std::string_view pack) -> base::Status {
      int call = ++calls;
      if (fault) {
        auto st = fault(call, id, pack);
        if (!st) return st;
      }
      packs[std::string(id)] = std::string(pack);
      return base::Ok();
    };
  }
  base::Result<std::vector<VaultObject>> ListIndexes(const base::Context&) override {
    std::vector<VaultObject> out;
    for (const auto& [g, f] : indexes) out.push_back({std::stoull(g), "", static_cast<int64_t>(f.size()), {}});
    return out;
  }
  base::Result<std::vector<VaultObject>> ListPacks(const base::Context&) override {
    std::vector<VaultObject> out;
    for (const auto& [id, p] : packs) out.push_back({0, id, static_cast<int64_t>(p.size()), {}});
    return out;
  }
  base::Result<std::string> ReadIndex(const base::Context&, uint64_t g) override {
    auto it = indexes.find(std::to_string(g));
    if (it == indexes.end()) return base::Fail(kErrNotInVault);
    return it->second;
  }
  base::Result<std::string> ReadPack(const base::Context&, std::string_view id, int64_t off, int64_t len) override {
    auto it = packs.find(std::string(id));
    if (it == packs.end()) return base::Fail(kErrNotInVault);
    return it->second.substr(static_cast<size_t>(off), static_cast<size_t>(len));
  }
  void Store(const VaultCommit& c) { indexes[std::to_string(c.Index.Generation)] = c.File; }
};

struct VaultWriting : ::testing::Test {
  VaultKeys keys = NewVaultKeys(std::string(32, 'k'), std::string(16, 'v')).value();
  SeededStream rnd{"writer test"};
  MemoryVault vault;
  base::Context ctx = base::Background();

  std::unique_ptr<VaultWriter> Writer(int n, const VaultIndex* base = nullptr) {
    return VaultWriter::New(&keys, n, base, &rnd, vault.Sink()).value();
  }
  static std::string Bytes(size_t n, char seed = 'a') {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(seed + i * 13 + (i >> 8));
    return s;
  }
  base::Result<VaultNode*> Put(VaultWriter& w, std::string_view path, const std::string& data) {
    base::StringReader in{data};
    return w.Write(ctx, path, 1, in, static_cast<int64_t>(data.size()));
  }
  std::string ReadBack(const VaultState& st, std::string_view path) {
    VaultReader r(vault, keys);
    base::StringWriter out;
    EXPECT_TRUE(r.WriteTo(ctx, *st.Index.Tree.Lookup(path), out));
    return out.Take();
  }
};

TEST_F(VaultWriting, PacksFillAndLeaveAtOnceAndReadBack) {
  auto w = Writer(16);
  auto n = Put(*w, "a.bin", Bytes(100000)).value();
  // One chunk of 100,016 stored bytes: the first pack is full and gone.
  EXPECT_EQ(vault.packs.size(), 1u);
  ASSERT_EQ(n->Content->Extents.size(), 2u);
  EXPECT_EQ(n->Content->Extents[0].Offset, 32u);
  EXPECT_EQ(n->Content->Extents[0].Length, 65504u);
  EXPECT_EQ(n->Content->Extents[1].Offset, 32u);
  ASSERT_TRUE(Put(*w, "empty", ""));
  ASSERT_TRUE(Put(*w, "one", "1"));
  ASSERT_TRUE(w->Mkdir("docs", 2));
  auto c = w->Commit(ctx).value();
  EXPECT_EQ(c.Index.Generation, 1u);
  EXPECT_EQ(c.Written.size(), 2u);
  for (const auto& [id, p] : vault.packs) EXPECT_EQ(p.size(), 65536u);
  vault.Store(c);
  auto st = LoadVault(ctx, vault, keys, 16, 0, 0).value();
  EXPECT_EQ(ReadBack(st, "a.bin"), Bytes(100000));
  EXPECT_EQ(ReadBack(st, "one"), "1");
  EXPECT_EQ(ReadBack(st, "empty"), "");
  EXPECT_EQ(WriterMsg(w->Mkdir("x", 0)), "e2edecrypt: this generation is already committed");

  auto big = Writer(24);
  auto node = Put(*big, "big", Bytes(3 << 20)).value();
  ASSERT_EQ(node->Content->Extents.size(), 1u);
  EXPECT_EQ(node->Content->Extents[0].Length, 3145776u);
}

TEST_F(VaultWriting, SourcesOfTheWrongSize) {
  auto w = Writer(16);
  base::StringReader longer{"123456"};
  EXPECT_EQ(WriterMsg(w->Write(ctx, "f", 0, longer, 5)), "f: its contents are longer than 5 bytes");
  base::StringReader shorter{"1234"};
  EXPECT_EQ(WriterMsg(w->Write(ctx, "f", 0, shorter, 5)), "f: reading its contents: unexpected EOF");
  base::StringReader none{""};
  EXPECT_EQ(WriterMsg(w->Write(ctx, "f", 0, none, -1)), "e2edecrypt: a negative size");
  EXPECT_EQ(w->Tree().Len(), 0);
}

TEST_F(VaultWriting, UnknownOutcomesTakeNewIds) {
  // The first pack's upload answers "unknown" twice: it lands under a third id.
  vault.fault = [](int call, std::string_view, std::string_view) -> base::Status {
    if (call <= 2) return base::Fail(base::Wrap(base::Error(kErrPackOutcomeUnknown), "connection lost"));
    return base::Ok();
  };
  auto w = Writer(16);
  ASSERT_TRUE(Put(*w, "small", Bytes(1000)));  // waits in the open pack
  auto n = Put(*w, "big", Bytes(100000)).value();
  const std::string third = w->Tree().Lookup("small")->Content->Extents[0].Pack;
  EXPECT_EQ(n->Content->Extents[0].Pack, third);
  auto c = w->Commit(ctx).value();
  ASSERT_EQ(c.Written.size(), 2u);
  EXPECT_EQ(c.Written[0], third);
  vault.Store(c);
  auto st = LoadVault(ctx, vault, keys, 16, 0, 0).value();
  EXPECT_EQ(ReadBack(st, "small"), Bytes(1000));
  EXPECT_EQ(ReadBack(st, "big"), Bytes(100000));

  // A third unknown answer fails the write; a plain failure at once.
  for (bool unknown : {true, false}) {
    vault.calls = 0;
    vault.fault = [unknown](int, std::string_view, std::string_view) -> base::Status {
      if (unknown) return base::Fail(base::Wrap(base::Error(kErrPackOutcomeUnknown), "timeout"));
      return base::Fail("disk full");
    };
    auto w2 = Writer(16);
    auto r = Put(*w2, "big", Bytes(100000));
    ASSERT_FALSE(r);
    EXPECT_EQ(vault.calls, unknown ? 3 : 1);
    EXPECT_EQ(w2->Tree().Lookup("big"), nullptr);
  }
  // The commit's own pack failing: the writer is spent.
  vault.fault = [](int, std::string_view, std::string_view) -> base::Status { return base::Fail("no space"); };
  auto w3 = Writer(16);
  ASSERT_TRUE(Put(*w3, "x", "x"));
  EXPECT_EQ(WriterMsg(w3->Commit(ctx)), "no space");
  EXPECT_EQ(WriterMsg(w3->Mkdir("d", 0)), "e2edecrypt: this generation is already committed");
}

TEST_F(VaultWriting, GravesForgettingAndRepacking) {
  auto w = Writer(16);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(Put(*w, "f" + std::to_string(i), Bytes(60000, static_cast<char>(i))));
  auto g1 = w->Commit(ctx).value();
  vault.Store(g1);
  ASSERT_EQ(g1.Index.Packs.size(), 3u);

  auto w2 = Writer(16, &g1.Index);
  ASSERT_TRUE(w2->Delete("f0"));
  ASSERT_TRUE(w2->Delete("f1"));
  auto g2 = w2->Commit(ctx).value();
  EXPECT_EQ(g2.Index.Generation, 2u);
  ASSERT_EQ(g2.Index.Grave.size(), 1u);  // f0's pack only; f1 shares its last pack with f2
  EXPECT_EQ(g2.Index.Grave[0].Died, 2u);
  auto w3 = Writer(16, &g2.Index);
  w3->ForgetGrave(g2.Index.Grave[0].Pack);
  auto g3 = w3->Commit(ctx).value();
  EXPECT_TRUE(g3.Index.Grave.empty());

  // Repacking moves the stored bytes; they still read back.
  auto w4 = Writer(16, &g3.Index);
  std::vector<std::string> old = g3.Index.Packs;
  ASSERT_TRUE(w4->Repack(ctx, old, [&](const base::Context& c, std::string_view id, int64_t off, int64_t len) {
    return vault.ReadPack(c, id, off, len);
  }));
  auto g4 = w4->Commit(ctx).value();
  vault.Store(g4);
  for (const auto& p : old) EXPECT_FALSE(std::binary_search(g4.Index.Packs.begin(), g4.Index.Packs.end(), p));
  EXPECT_EQ(g4.Index.Grave.size(), old.size());
  auto st = LoadVault(ctx, vault, keys, 16, 0, 0).value();
  EXPECT_EQ(ReadBack(st, "f2"), Bytes(60000, 2));
}

TEST_F(VaultWriting, AtMostAQuarterMillionEntries) {
  auto w = Writer(16);
  for (int i = 0; i < kVaultWriterEntries - 1; i++) ASSERT_TRUE(w->Mkdir("d" + std::to_string(i), 0)) << i;
  ASSERT_TRUE(Put(*w, "last", "x"));
  EXPECT_TRUE(base::Is(Put(*w, "one more", "y").error(), kErrVaultFull));
  EXPECT_TRUE(base::Is(w->Mkdir("one more", 0).error(), kErrVaultFull));
  EXPECT_TRUE(Put(*w, "last", "replaced"));
}

TEST(VaultPlans, GarbageCollectionWithAClock) {
  VaultIndex idx;
  idx.Generation = 10;
  idx.Grave = {{std::string(16, 'g'), 8}};
  base::Time now = base::FromUnixMillis(1767225600000);
  auto listing = [&](base::Duration age, bool zeroFor8 = false) {
    std::vector<VaultObject> out;
    for (uint64_t g = 1; g <= 10; g++) {
      VaultObject o;
      o.Generation = g;
      o.ModTime = (zeroFor8 && g == 8) ? base::Time{} : now - age;
      out.push_back(o);
    }
    return out;
  };
  std::vector<VaultObject> packs = {{0, std::string(16, 'g'), 65536, {}}, {0, std::string(16, 'o'), 65536, {}},
                                    {0, std::string(16, 's'), 65536, {}}};
  std::set<std::string> spare = {std::string(16, 's')};
  auto old = PlanVaultGC(&idx, listing(std::chrono::minutes(16)), packs, spare, now, 100);
  EXPECT_EQ(old.Indexes, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(old.Packs, (std::vector<std::string>{std::string(16, 'g'), std::string(16, 'o')}));
  EXPECT_EQ(old.Forget, std::vector<std::string>{std::string(16, 'g')});
  auto fresh = PlanVaultGC(&idx, listing(std::chrono::minutes(14)), packs, spare, now, 100);
  EXPECT_EQ(fresh.Indexes.size(), 0u);
  EXPECT_EQ(fresh.Packs, std::vector<std::string>{std::string(16, 'o')});  // orphans need no grace
  auto zero = PlanVaultGC(&idx, listing(std::chrono::minutes(16), true), packs, spare, now, 100);
  EXPECT_EQ(zero.Indexes, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));  // 8's unknown time keeps 7
  auto one = PlanVaultGC(&idx, listing(std::chrono::minutes(16)), packs, spare, now, 1);
  EXPECT_EQ(one.Indexes, std::vector<uint64_t>{1});
  EXPECT_TRUE(one.Packs.empty());
  idx.Generation = 9;
  EXPECT_TRUE(PlanVaultGC(&idx, listing(std::chrono::minutes(16)), packs, spare, now, 100).Forget.empty());
  EXPECT_TRUE(PlanVaultGC(nullptr, {}, packs, {}, now, 100).Empty());
}

TEST(VaultPlans, RepackOnlyWhatFitsInFewerPacks) {
  auto indexWith = [](std::vector<uint64_t> live) {
    VaultIndex idx;
    idx.Generation = 3;
    for (size_t i = 0; i < live.size(); i++) {
      std::string pack(16, static_cast<char>('A' + i));
      idx.Packs.push_back(pack);
      auto c = std::make_shared<VaultContent>();
      c->ID = std::string(16, static_cast<char>('a' + i));
      c->ChunkLog2 = 20;
      c->Extents = {{pack, 32, live[i]}};
      (void)idx.Tree.PutFile("f" + std::to_string(i), 0, static_cast<int64_t>(live[i] - 16), c);
    }
    return idx;
  };
  auto three = indexWith({10000, 10000, 10000});
  EXPECT_EQ(PlanVaultRepack(&three, 16).size(), 3u);
  auto two = indexWith({40000, 10000});
  EXPECT_TRUE(PlanVaultRepack(&two, 16).empty());
  auto single = indexWith({100});
  EXPECT_TRUE(PlanVaultRepack(&single, 16).empty());
  EXPECT_EQ(VaultLiveBytes(three)[1].second, 10000u);
}

}  // namespace
}  // namespace tavmo::e2ecrypt
