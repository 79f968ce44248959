// Every operation of the store's declared list has a SQLite implementation:
// an operation Store does not override is still answered by the
// not-implemented base. Derived from db/store_ops.def, so an operation added
// there without an implementation here fails this test.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "catalogue/db/drivers/sqlite/store.h"

namespace tavmo::db::sqlite {
namespace {

// The class a member function pointer belongs to: Store for an operation
// it overrides, the base for one it inherits.
template <class M>
struct StoreOpOwner;
template <class R, class C, class... A>
struct StoreOpOwner<R (C::*)(A...)> {
  using type = C;
};

struct StoreOpRow {
  const char* area;
  const char* name;
  bool built;
};

#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params) \
  StoreOpRow{#area, #name, std::is_same_v<StoreOpOwner<decltype(&Store::name)>::type, Store>},
#define STORE_OP_NOCTX(area, name, R, params) STORE_OP(area, name, R, params)
const StoreOpRow kStoreOpRows[] = {
#include "catalogue/db/store_ops.def"
};
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN

// Operations whose SQLite implementation is still to be written. Only
// shrinks: an entry that gets built must leave the list.
const std::set<std::string> kStoreOpsPending = {};

TEST(StoreCoverage, EveryDeclaredOperationHasASQLiteImplementation) {
  std::vector<std::string> missing, listed_but_built;
  for (const StoreOpRow& op : kStoreOpRows) {
    bool pending = kStoreOpsPending.contains(op.name);
    if (!op.built && !pending) missing.push_back(std::string(op.area) + "." + op.name);
    if (op.built && pending) listed_but_built.push_back(op.name);
  }
  EXPECT_TRUE(missing.empty()) << "not implemented on SQLite: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(listed_but_built.empty()) << "built, drop from the pending list: "
                                        << ::testing::PrintToString(listed_but_built);
  EXPECT_GT(std::size(kStoreOpRows), 500u);
}

}  // namespace
}  // namespace tavmo::db::sqlite
