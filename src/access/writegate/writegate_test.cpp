#include "access/writegate/writegate.h"

#include <gtest/gtest.h>

#include <map>

namespace tavmo::writegate {
namespace {

// Locks on exact paths plus one vault, as an access set would hold them.
class GateAccessSet : public Locks, public Vaults {
 public:
  std::map<std::string, model::AppPluginLock> locks;
  std::optional<std::string> vault;  // the vault folder, "" for the root

  std::optional<model::AppPluginLock> Lock(std::string_view path) const override {
    auto it = locks.find(std::string(path));
    if (it == locks.end()) return std::nullopt;
    return it->second;
  }
  std::optional<model::AppPluginLock> LockWithin(std::string_view path) const override {
    std::string p(path);
    for (const auto& [rel, lock] : locks) {
      if (p.empty() || rel == p || rel.starts_with(p + "/")) return lock;
    }
    return std::nullopt;
  }
  std::optional<std::string> VaultRoot(std::string_view path) const override {
    if (!vault) return std::nullopt;
    std::string p(path);
    if (vault->empty() || p == *vault || p.starts_with(*vault + "/")) return *vault;
    return std::nullopt;
  }
};

// Only the lock interface, without a vault lookup.
class GateLocksOnly : public Locks {
 public:
  std::optional<model::AppPluginLock> Lock(std::string_view) const override { return std::nullopt; }
  std::optional<model::AppPluginLock> LockWithin(std::string_view) const override { return std::nullopt; }
};

std::string gateAnswer(const Locks* locks, int64_t app, std::vector<Target> targets) {
  auto st = Check(locks, app, targets);
  return st ? "ok" : st.error().message();
}

TEST(WriteGate, RulesInOrder) {
  GateAccessSet set;
  set.vault = "v";
  model::AppPluginLock lock;
  lock.PluginID = 9;
  lock.PluginName = "kanban";
  lock.Rel = "board/cards";
  set.locks["board/cards"] = lock;

  struct Case {
    const char* name;
    const Locks* locks;
    int64_t app;
    std::vector<Target> targets;
    std::string want;
  };
  std::vector<Case> cases = {
      {"reserved folder", &set, 0, {Writes("a/.thumbs/x")}, "\".thumbs\" is reserved for tavmo's own use"},
      {"reserved on upload too", &set, 0, {Writes("a/.thumbs/x").As(syspath::VerbUpload)},
       "\".thumbs\" is reserved for tavmo's own use"},
      {"plain file", &set, 0, {Writes("a/b.txt")}, "ok"},
      {"inside a vault", &set, 0, {Writes("v/doc.tve")}, "inside a vault, only the vault API writes: v/doc.tve"},
      {"vault route", &set, 0, {Writes("v/doc.tve").ForVault()}, "ok"},
      {"vault folder itself", &set, 0, {Writes("/v/")}, "ok"},
      {"key file written", &set, 0, {Writes("v/.tavmo-e2e.json")},
       "a vault's key file keeps its v, req and vault, and is not removed or moved on its own: v/.tavmo-e2e.json"},
      {"key file rewritten", &set, 0, {Writes("v/.tavmo-e2e.json").RewritesKeyFile()}, "ok"},
      {"key file named", &set, 0, {Names("v/.tavmo-e2e.json")}, "ok"},
      {"locked", &set, 0, {Writes("board/cards/1.json")}, "ok"},
      {"lock below a folder", &set, 0, {Writes("board")}, "locked by app kanban: board"},
      {"lock on the path", &set, 0, {Writes("board/cards")}, "locked by app kanban: board/cards"},
      {"owning app", &set, 9, {Writes("board/cards")}, "ok"},
      {"other app", &set, 8, {Writes("board/cards")}, "locked by app kanban: board/cards"},
      {"named skips locks", &set, 0, {Names("board/cards")}, "ok"},
      {"earliest rule wins", &set, 0, {Writes("board/cards"), Writes("x/.versions/1")},
       "\".versions\" is reserved for tavmo's own use"},
      {"no locks: reserved rule only", nullptr, 0, {Writes("v/doc.tve"), Writes("board")}, "ok"},
      {"locks without vault lookup", new GateLocksOnly, 0, {Writes("v/doc.tve")}, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gateAnswer(c.locks, c.app, c.targets), c.want) << c.name;
  }
  delete cases.back().locks;

  auto st = Check(&set, 0, {Writes("v/.tavmo-e2e.json")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrVaultKeyFile));
  const auto* vp = base::As<VaultPathError>(st.error());
  ASSERT_NE(vp, nullptr);
  EXPECT_TRUE(vp->KeyFile);
  EXPECT_EQ(vp->Root, "v");
  st = Check(&set, 0, {Writes("board")});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrLocked));
  ASSERT_NE(base::As<LockedError>(st.error()), nullptr);
  EXPECT_EQ(base::As<LockedError>(st.error())->Lock.PluginID, 9);
  st = Check(&set, 0, {Writes("a/.thumbs/x")});
  EXPECT_TRUE(syspath::IsReserved(st.error()));
}

TEST(WriteGate, VaultAtTheRootAndMountedWrites) {
  GateAccessSet set;
  set.vault = "";
  EXPECT_EQ(gateAnswer(&set, 0, {Writes(".tavmo-e2e.json")}).substr(0, 24), "a vault's key file keeps");
  EXPECT_EQ(gateAnswer(&set, 0, {Writes("doc.tve")}), "inside a vault, only the vault API writes: doc.tve");

  GateAccessSet plain;
  EXPECT_TRUE(RefusesMounted(&plain, "a/.thumbs/x"));
  EXPECT_FALSE(RefusesMounted(&plain, "a/.keepdir"));
  EXPECT_FALSE(RefusesMounted(&plain, "a/b.txt"));
}

// A key file a guard checked may be rewritten through a mounted door; the
// mark names one path, and nothing else in the vault opens with it.
TEST(WriteGate, ACheckedKeyFileIsTheOnlyOneTheMarkLetsThrough) {
  GateAccessSet set;
  set.vault = "v";
  base::Context plain = base::Background();
  base::Context checked = WithKeyFileChecked(plain, "/v/.tavmo-e2e.json");
  EXPECT_TRUE(RefusesMounted(plain, &set, "v/.tavmo-e2e.json"));
  EXPECT_FALSE(RefusesMounted(checked, &set, "v/.tavmo-e2e.json"));
  EXPECT_TRUE(RefusesMounted(checked, &set, "v/v/idx/0000000000000001.tvi"));
  EXPECT_TRUE(RefusesMounted(WithKeyFileChecked(plain, "w/.tavmo-e2e.json"), &set, "v/.tavmo-e2e.json"));
}

TEST(WriteGate, ActingApp) {
  base::Context ctx = base::Background();
  EXPECT_EQ(AppFrom(ctx), 0);
  EXPECT_EQ(AppFrom(WithApp(ctx, 42)), 42);
}

}  // namespace
}  // namespace tavmo::writegate
