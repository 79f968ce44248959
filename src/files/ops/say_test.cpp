#include "files/ops/say.h"

#include <gtest/gtest.h>

namespace tavmo::ops {
namespace {

TEST(Say, TrashBatchSentences) {
  EXPECT_EQ(SayTrashBatch("en", "restore", false, 3, 2, "exists", "a.txt"),
            "3 items restored - 2 items were not restored: something already has the name, such as “a.txt”");
  EXPECT_EQ(SayTrashBatch("en", "purge", false, 0, 3, "not_found", ""),
            "3 items were not deleted: they are no longer in the trash");
  // purge has no "exists" words: it falls back to the other failure.
  EXPECT_EQ(SayTrashBatch("en", "purge", false, 0, 1, "exists", "x"), "1 item could not be deleted permanently");
  EXPECT_EQ(SayTrashBatch("en", "restore", true, 1234, 0, "", ""), "Restoring 1,234 items…");
  EXPECT_EQ(SayTrashBatch("en", "restore", false, 0, 0, "", ""), "0 items restored");
  EXPECT_EQ(SayTrashBatch("en", "copy", false, 1, 0, "", ""), "");
}

TEST(Say, RowReasons) {
  EXPECT_EQ(rowReason("something already exists at this path: b.txt; and more"),
            (std::pair<std::string, std::string>{"exists", "b.txt"}));
  EXPECT_EQ(rowReason("trash: the item is not in the trash").first, "not_found");
  EXPECT_EQ(rowReason("disk on fire").first, "failed");
  Op coded;
  coded.ErrorCode = "name_taken";
  coded.ErrorParams = {{"name", "c.txt"}};
  EXPECT_EQ(rowReasonOf(coded), (std::pair<std::string, std::string>{"exists", "c.txt"}));
  coded.ErrorCode = "not_in_trash";
  EXPECT_EQ(rowReasonOf(coded).first, "not_found");
}

TEST(Say, TrashEmptyStates) {
  struct Case {
    std::string status;
    int64_t total, done, failed, bytes;
    std::string want;
  } cases[] = {
      {"ok", 0, 0, 0, 0, "Trash emptied: there was nothing to delete."},
      {"ok", 4, 4, 0, 0, "Trash emptied: 4 items deleted for good."},
      {"ok", 1, 1, 0, 2048, "Trash emptied: 1 item deleted for good, " + srvtext::Bytes("en", 2048) + " freed."},
      {"partial", 10, 10, 3, 0, "Trash emptied, but 3 items could not be deleted and are still in the trash."},
      {"failed", 10, 10, 10, 0, "None of the 10 items could be deleted; they are still in the trash."},
      {"failed", 10, 4, 0, 0,
       "Emptying the trash stopped before it finished, after 4 items. What is left is still in the trash."},
      {"pending", 5, 0, 0, 0, "Emptying the trash… waiting for another purge to finish"},
      {"running", 5000, 1200, 0, 0, "Emptying the trash… 1,200 of 5,000"},
      {"cancelled", 9, 2, 0, 0, "Emptying the trash was stopped after 2 items; the rest is still in the trash."},
  };
  for (const auto& c : cases) {
    Op op;
    op.Kind = std::string(KindTrashEmpty);
    op.Status = c.status;
    op.Total = c.total;
    op.Done = c.done;
    op.Failed = c.failed;
    op.BytesDone = c.bytes;
    EXPECT_EQ(sayRow("en", op), c.want) << c.status;
  }
  EXPECT_EQ(SayTrashEmpty("en", nullptr), "");
  EXPECT_EQ(SayTrashEmptyPreview("en", 0, 0), "There is nothing to delete: the trash is empty.");
  EXPECT_EQ(SayTrashEmptyPreview("en", 1, 0), "This permanently deletes 1 item. It cannot be undone.");
}

TEST(Say, RestoreAndPurgeRows) {
  Op op;
  op.Kind = std::string(KindRestore);
  op.Status = "failed";
  op.Total = 3;
  op.Done = 1;
  op.Error = "something already exists at this path: d.txt";
  EXPECT_EQ(sayRow("en", op), "1 item restored - 2 items were not restored: something already has the name, such as “d.txt”");
  op.Status = "pending";
  EXPECT_EQ(sayRow("en", op), "Restoring 3 items…");
  op.Kind = std::string(KindCopy);
  EXPECT_EQ(sayRow("en", op), "");
}

}  // namespace
}  // namespace tavmo::ops
