#include "backends/storageref/storageref.h"

#include <gtest/gtest.h>

#include <map>

namespace tavmo::storageref {
namespace {

const base::Sentinel kNone{"no rows"};

struct FakeStore {
  std::map<std::string, model::Storage, std::less<>> byName, byUID;
  int uidCalls = 0;
  base::Result<model::Storage> GetStorageByName(const base::Context&, std::string_view n) {
    auto it = byName.find(n);
    if (it == byName.end()) return base::Fail(kNone);
    return it->second;
  }
  base::Result<model::Storage> GetStorageByUID(const base::Context&, std::string_view u) {
    ++uidCalls;
    auto it = byUID.find(u);
    if (it == byUID.end()) return base::Fail(kNone);
    return it->second;
  }
};

TEST(StorageRef, UIDFormOnly) {
  EXPECT_TRUE(LooksLikeUID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_TRUE(LooksLikeUID("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(LooksLikeUID("0f8fad5b-d9cb-469f-a165-70867728950"));
  EXPECT_FALSE(LooksLikeUID("0f8fad5bd-9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(LooksLikeUID(" 0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(LooksLikeUID("0g8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST(StorageRef, ResolvesByUIDThenName) {
  FakeStore s;
  model::Storage a;
  a.ID = 1;
  a.Name = "photos";
  a.UID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  s.byName[a.Name] = a;
  s.byUID[a.UID] = a;
  model::Storage b;  // a storage whose name merely looks like an id
  b.ID = 2;
  b.Name = "11111111-2222-3333-4444-555555555555";
  s.byName[b.Name] = b;
  base::Context ctx;

  EXPECT_EQ(Resolve(ctx, s, a.UID)->ID, 1);
  EXPECT_EQ(Resolve(ctx, s, "photos")->ID, 1);
  EXPECT_EQ(s.uidCalls, 1);  // a plain name never asks by id
  EXPECT_EQ(Resolve(ctx, s, b.Name)->ID, 2);
  auto missing = Resolve(ctx, s, "nothing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), kNone));
}

}  // namespace
}  // namespace tavmo::storageref
