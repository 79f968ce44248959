#include "catalogue/db/templates.h"

#include <gtest/gtest.h>

#include <string>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"

namespace tavmo::db::sqlstore {
namespace {

class TemplatesTest : public StoreTest {
 protected:
  base::Result<model::Template> templatesPut(std::string key, std::string subject, int64_t expected,
                                             int64_t tenant = 0) {
    model::Template t;
    t.TenantID = tenant;
    t.Key = std::move(key);
    t.Subject = std::move(subject);
    t.Body = "<p>" + t.Subject + "</p>";
    t.UpdatedBy = 7;
    return store->PutTemplate(ctx, t, expected);
  }
};

TEST_F(TemplatesTest, StorageOrderNumbersOrderedAndClearsUnordered) {
  model::Storage a = MakeStorage("a"), b = MakeStorage("b"), c = MakeStorage("c");
  ASSERT_TRUE(store->SetStorageOrder(ctx, {b.ID}, {}));
  // c and a ordered; b in the unordered list loses its number; an unknown
  // id changes nothing.
  ASSERT_TRUE(store->SetStorageOrder(ctx, {c.ID, a.ID, 999}, {b.ID, 998}));
  auto order = [&](int64_t id) {
    std::optional<int64_t> v;
    EXPECT_TRUE(db_.QueryRow(ctx, "SELECT sort_order FROM storages WHERE id=?", id).Scan(v));
    return v;
  };
  EXPECT_EQ(order(c.ID), 1);
  EXPECT_EQ(order(a.ID), 2);
  EXPECT_EQ(order(b.ID), std::nullopt);
  // An id in both lists ends with its position.
  ASSERT_TRUE(store->SetStorageOrder(ctx, {b.ID}, {b.ID}));
  EXPECT_EQ(order(b.ID), 1);
}

TEST_F(TemplatesTest, SavesFollowRevisions) {
  auto first = templatesPut("welcome", "Hi", 0);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Revision, 1);
  EXPECT_EQ(first->UpdatedBy, 7);
  EXPECT_FALSE(first->LastErrorAt);

  ASSERT_TRUE(store->NoteTemplateFailure(ctx, 0, "welcome", 1, std::string(3000, 'x'), base::FromUnixSeconds(1000)));
  auto noted = store->GetTemplate(ctx, 0, "welcome");
  ASSERT_TRUE(noted && *noted);
  EXPECT_EQ((*noted)->LastError, std::string(2000, 'x'));
  EXPECT_EQ((*noted)->LastErrorAt, base::FromUnixSeconds(1000));

  auto second = templatesPut("welcome", "Hello", 1);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Revision, 2);
  EXPECT_EQ(second->Subject, "Hello");
  EXPECT_EQ(second->LastError, "");
  EXPECT_FALSE(second->LastErrorAt);

  // A note for the old revision leaves the newer one alone.
  ASSERT_TRUE(store->NoteTemplateFailure(ctx, 0, "welcome", 1, "late", base::FromUnixSeconds(2000)));
  EXPECT_EQ(store->GetTemplate(ctx, 0, "welcome").value()->LastError, "");

  // A stale editor, a vanished template and an empty key are refused.
  EXPECT_TRUE(base::Is(templatesPut("welcome", "Stale", 1).error(), kErrTemplateChanged));
  EXPECT_TRUE(base::Is(templatesPut("fresh", "New", 3).error(), kErrTemplateChanged));
  EXPECT_EQ(templatesPut("  ", "x", 0).error().message(), "template: empty name");
  // Expected revision 0 overwrites whatever is stored.
  EXPECT_EQ(templatesPut("welcome", "Forced", 0).value().Revision, 3);
}

TEST_F(TemplatesTest, TenantsListAndDeleteApart) {
  ASSERT_TRUE(templatesPut("b", "B", 0, 5));
  ASSERT_TRUE(templatesPut("a", "A", 0, 5));
  ASSERT_TRUE(templatesPut("a", "Instance", 0, 0));
  auto list = store->ListTemplates(ctx, 5);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Key, "a");
  EXPECT_EQ((*list)[1].Key, "b");

  EXPECT_FALSE(store->GetTemplate(ctx, 5, "missing").value());
  EXPECT_EQ(store->DeleteTenantTemplates(ctx, 0).error().message(), "templates: not a tenant");
  EXPECT_EQ(store->DeleteTemplate(ctx, 5, "b").value(), true);
  EXPECT_EQ(store->DeleteTemplate(ctx, 5, "b").value(), false);
  EXPECT_EQ(store->DeleteTenantTemplates(ctx, 5).value(), 1);
  EXPECT_EQ(store->ListTemplates(ctx, 0).value().size(), 1u);
}

}  // namespace
}  // namespace tavmo::db::sqlstore
