// The SQL text helpers of the catalogue store for the engines it serves.
#include "catalogue/db/sqlstore/dialect.h"

#include <gtest/gtest.h>

namespace tavmo::db::sqlstore {
namespace {

TEST(UpsertForMySQL, Rewrites) {
  EXPECT_EQ(UpsertForMySQL("INSERT INTO t (a) VALUES (?)"), "INSERT INTO t (a) VALUES (?)");
  EXPECT_EQ(UpsertForMySQL("INSERT INTO settings (setting_key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)\n"
                           "\t\tON CONFLICT(setting_key) DO UPDATE SET value = excluded.value, "
                           "updated_at = CURRENT_TIMESTAMP"),
            "INSERT INTO settings (setting_key, value, updated_at) VALUES (?, ?, CURRENT_TIMESTAMP)\n"
            " ON DUPLICATE KEY UPDATE value = VALUES(value), updated_at = CURRENT_TIMESTAMP");
  EXPECT_EQ(UpsertForMySQL("insert into node_tags (node_id, tag_id) values (?, ?) on conflict (node_id,\ntag_id) "
                           "do update set\n  node_id = excluded.node_id"),
            "insert into node_tags (node_id, tag_id) values (?, ?)\n ON DUPLICATE KEY UPDATE node_id = "
            "VALUES(node_id)");
  // Columns without "excluded." keep referring to the stored row.
  EXPECT_EQ(UpsertForMySQL("INSERT INTO c (k, n) VALUES (?, 1) ON CONFLICT (k) DO UPDATE SET n = n + excluded.n"),
            "INSERT INTO c (k, n) VALUES (?, 1)\n ON DUPLICATE KEY UPDATE n = n + VALUES(n)");
}

TEST(EscapeLike, EscapesMetaCharacters) {
  EXPECT_EQ(EscapeLike("a_b%c\\d"), "a\\_b\\%c\\\\d");
  EXPECT_EQ(EscapeLike("plain"), "plain");
  EXPECT_EQ(EscapeLike(""), "");
}

}  // namespace
}  // namespace tavmo::db::sqlstore
