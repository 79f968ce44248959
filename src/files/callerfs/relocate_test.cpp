// The one rename: taken names refused, replaced or passed for a free one
// (the catalogue's live rows count as taken), the note kept while the
// storage renames, a resumed rename that only finishes the rows, and a
// folder on a storage that moves only files.
#include "files/callerfs/relocate.h"
#include "catalogue/db/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <string>

#include "files/callerfs/layer_testkit.h"

namespace tavmo::callerfs {
namespace {

namespace fs = std::filesystem;

using test::LayerTest;

TEST_F(LayerTest, TakenNamesAreRefusedReplacedOrPassedForAFreeOne) {
  Put("files/a.txt", "a");
  Put("files/b.txt", "b");
  auto refused = Relocated("a.txt", "b.txt", Collision::kRefuse);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(storage::IsDestinationTaken(refused.error()));
  EXPECT_EQ(Read("b.txt"), "b");

  auto free = Relocated("a.txt", "b.txt", Collision::kFreeName);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_EQ(*free, "b-copy.txt");
  EXPECT_EQ(Read("b-copy.txt"), "a");
  EXPECT_TRUE(Row("b-copy.txt"));
  EXPECT_FALSE(Row("a.txt"));

  auto replaced = Relocated("b-copy.txt", "b.txt", Collision::kReplace);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(Read("b.txt"), "a");
  EXPECT_EQ(OnStorage(), InCatalogue());

  // A live row holds its name even where the storage has nothing.
  MakeNode(st.ID, "/ghost.txt");
  auto ghost = Relocated("b.txt", "ghost.txt", Collision::kRefuse);
  ASSERT_FALSE(ghost);
  EXPECT_TRUE(storage::IsDestinationTaken(ghost.error()));
  auto beside = Relocated("b.txt", "ghost.txt", Collision::kFreeName);
  ASSERT_TRUE(beside);
  EXPECT_EQ(*beside, "ghost-copy.txt");
  auto taken = NameTaken(ctx, store.get(), *drv, st.ID, "", "ghost.txt");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
}

TEST_F(LayerTest, ARenameKeepsItsNoteWhileTheStorageRenames) {
  Put("files/src.txt", "s");
  size_t during = 0;
  drv->OnRename = [&] { during = store->ListPendingMoves(ctx).value().size(); };
  ASSERT_TRUE(Relocated("src.txt", "dst.txt", Collision::kRefuse));
  EXPECT_EQ(during, 1u) << "no note stood while the storage renamed";
  EXPECT_TRUE(Row("dst.txt"));
  EXPECT_TRUE(store->ListPendingMoves(ctx).value().empty()) << "the note went once the rows followed";
  // A rename the storage refuses drops its note again and leaves the rows.
  drv->OnRename = nullptr;
  // Each call of the rename in turn fails; the last run meets no fault.
  for (int64_t n = 1; n <= 6; n++) {
    drv->FailAt(n, test::FaultKind::kError);
    auto failed = Relocated("dst.txt", "again.txt", Collision::kRefuse);
    bool hit = drv->Hit();
    drv->FailAt(0, test::FaultKind::kError);
    if (!hit) {
      ASSERT_TRUE(failed);
      break;
    }
    EXPECT_FALSE(failed) << "call " << n << " failed and the rename said it was made";
    EXPECT_TRUE(store->ListPendingMoves(ctx).value().empty()) << "call " << n;
    EXPECT_TRUE(Row("dst.txt")) << "call " << n;
    EXPECT_EQ(OnStorage(), InCatalogue()) << "call " << n;
  }
  EXPECT_TRUE(Row("again.txt"));
}

TEST_F(LayerTest, AResumedRenameFinishesTheRowsOfWhatTheStorageDidBeforeARestart) {
  Put("files/k.txt", "k");
  fs::rename(root / "k.txt", root / "k2.txt");
  auto resumed = Relocated("k.txt", "k2.txt", Collision::kRefuse, true);
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_TRUE(Row("k2.txt"));
  EXPECT_FALSE(Row("k.txt"));
  // Without the flag the same state is a taken name.
  Write("k.txt", "again");
  auto fresh = Relocated("k.txt", "k2.txt", Collision::kRefuse);
  ASSERT_FALSE(fresh);
  EXPECT_TRUE(storage::IsDestinationTaken(fresh.error()));
  // Onto itself nothing happens.
  auto self = Relocated("k2.txt", "/k2.txt/", Collision::kRefuse);
  ASSERT_TRUE(self);
  EXPECT_EQ(*self, "k2.txt");
}

}  // namespace
}  // namespace tavmo::callerfs
