// What callers get when an operation finds no row: db::ErrNotFound on every
// engine, the engine's text kept, through WithTx too; a failure that is no
// missing row never passes for one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "catalogue/db/not_found.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"
#include "lib/sql/sql.h"

namespace tavmo::db::sqlstore {
namespace {

class NotFoundAnswerTest : public StoreTest {};

base::Status statusOf(const auto& r) {
  if (r) return base::Ok();
  return base::Fail(r.error());
}

TEST_F(NotFoundAnswerTest, OperationsOnAbsentRowsAnswerNotFoundWithTheEngineText) {
  const int64_t none = 987654;
  const std::string hash(64, 'f');
  struct absentRow {
    const char* name;
    std::function<base::Status(const base::Context&)> run;
  };
  const std::vector<absentRow> ops = {
      // Reads by id, name, key or hash.
      {"GetStorage", [&](const base::Context& c) { return statusOf(store->GetStorage(c, none)); }},
      {"GetStorageByName", [&](const base::Context& c) { return statusOf(store->GetStorageByName(c, "nowhere")); }},
      {"GetNode", [&](const base::Context& c) { return statusOf(store->GetNode(c, none)); }},
      {"GetNodeByPath", [&](const base::Context& c) { return statusOf(store->GetNodeByPath(c, none, hash)); }},
      {"GetNodeVersion", [&](const base::Context& c) { return statusOf(store->GetNodeVersion(c, none)); }},
      {"GetUser", [&](const base::Context& c) { return statusOf(store->GetUser(c, none)); }},
      {"GetUserByEmail", [&](const base::Context& c) { return statusOf(store->GetUserByEmail(c, "no@one.test")); }},
      {"GetUserUsage", [&](const base::Context& c) { return statusOf(store->GetUserUsage(c, none)); }},
      {"GetAPITokenByHash", [&](const base::Context& c) { return statusOf(store->GetAPITokenByHash(c, hash)); }},
      {"GetSetting", [&](const base::Context& c) { return statusOf(store->GetSetting(c, "no.such.setting")); }},
      {"GetShareByToken", [&](const base::Context& c) { return statusOf(store->GetShareByToken(c, hash)); }},
      {"GetStagedUpload", [&](const base::Context& c) { return statusOf(store->GetStagedUpload(c, "absent")); }},
      {"GetUploader", [&](const base::Context& c) { return statusOf(store->GetUploader(c, none)); }},
      {"GetUploadDeletion", [&](const base::Context& c) { return statusOf(store->GetUploadDeletion(c, hash)); }},
      {"GetDraftByKey", [&](const base::Context& c) { return statusOf(store->GetDraftByKey(c, "absent")); }},
      {"GetAppPluginByName", [&](const base::Context& c) { return statusOf(store->GetAppPluginByName(c, "absent")); }},
      {"GetReplicationTarget", [&](const base::Context& c) { return statusOf(store->GetReplicationTarget(c, none)); }},
      // Writes that need their row.
      {"DeleteWebhookTarget", [&](const base::Context& c) { return statusOf(store->DeleteWebhookTarget(c, none)); }},
      {"SoftDeleteNodeComment",
       [&](const base::Context& c) { return statusOf(store->SoftDeleteNodeComment(c, none)); }},
  };
  for (const auto& op : ops) {
    for (bool inTx : {false, true}) {
      base::Status got = inTx ? store->WithTx(ctx, op.run) : op.run(ctx);
      ASSERT_FALSE(got) << op.name << " found a row";
      EXPECT_TRUE(IsNotFound(got.error())) << op.name << (inTx ? " in a transaction: " : ": ") << got.error().message();
      // The text callers log or show stays what the engine said.
      EXPECT_NE(got.error().message().find("no rows in result set"), std::string::npos)
          << op.name << ": " << got.error().message();
    }
  }
}

TEST_F(NotFoundAnswerTest, OtherFailuresAreNotNotFound) {
  auto other = OpenSharedStore(ctx);
  ASSERT_TRUE(other) << other.error().message();
  ASSERT_TRUE((*other)->Close());
  auto closed = (*other)->GetNode(ctx, 1);
  ASSERT_FALSE(closed);
  EXPECT_FALSE(IsNotFound(closed.error())) << closed.error().message();

  // A transaction's own failure stays its own.
  const base::Sentinel kRefused{"refused"};
  auto refused = store->WithTx(ctx, [&](const base::Context&) -> base::Status { return base::Fail(kRefused); });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kRefused));
  EXPECT_FALSE(IsNotFound(refused.error()));
}

}  // namespace
}  // namespace tavmo::db::sqlstore
