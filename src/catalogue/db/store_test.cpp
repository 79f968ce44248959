// Hundreds of generated callers: optimising them buys nothing and costs
// most of this file's build time.
#pragma GCC optimize("O0")

#include "catalogue/db/store.h"

#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "catalogue/db/store_forwarding.h"
#include "catalogue/db/store_hooks.h"
#include "catalogue/db/store_records.h"
#include "catalogue/db/store_unimplemented.h"
#include "catalogue/db/store_views.h"
#include "catalogue/listorder/listorder.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"

namespace tavmo::db {
namespace {

template <class T>
struct IsOpt : std::false_type {};
template <class T>
struct IsOpt<std::optional<T>> : std::true_type {};

// How an argument is recognised on the far side: value parameters by their
// value, reference parameters by the address of the object they refer to
// (so a copy on the way would show).
template <class Declared, class V>
std::string Print(const V& v) {
  if constexpr (std::is_reference_v<Declared>) {
    return "ref:" + std::to_string(reinterpret_cast<uintptr_t>(&v));
  } else if constexpr (std::is_same_v<V, std::string_view>) {
    return "str:" + std::string(v);
  } else if constexpr (std::is_same_v<V, base::Time>) {
    return "time:" + std::to_string(base::UnixNanos(v));
  } else if constexpr (IsOpt<V>::value) {
    return v ? "opt:" + Print<typename V::value_type>(*v) : "opt:none";
  } else {
    static_assert(std::is_arithmetic_v<V>, "value parameters are scalars");
    return "num:" + std::to_string(v);
  }
}

// Distinct sample arguments: every scalar differs from every other.
struct Samples {
  int next = 0;
  std::deque<std::string> texts;

  template <class V>
  V Make() {
    ++next;
    if constexpr (std::is_same_v<V, bool>) {
      return next % 2 == 0;
    } else if constexpr (std::is_arithmetic_v<V>) {
      return static_cast<V>(1000 + next);
    } else if constexpr (std::is_same_v<V, std::string_view>) {
      texts.push_back("text-" + std::to_string(next));
      return texts.back();
    } else if constexpr (std::is_same_v<V, base::Time>) {
      return base::FromUnixSeconds(1'700'000'000 + next);
    } else if constexpr (std::is_same_v<V, OptID> || std::is_same_v<V, OptTime>) {
      return V(Make<typename V::value_type>());
    } else {
      return V{};
    }
  }
};

struct Call {
  std::string op;
  const void* ctx = nullptr;
  std::vector<std::string> args;
};

// A store that remembers each call and fails it with the operation's name,
// so a caller can tell the answer came from here.
class RecordingStore : public Store {
 public:
  std::vector<Call> calls;

#define TAVMO_STORE_EACH_ITEM(t, n) c.args.push_back(Print<t>(n));
#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params)                                                \
  base::Result<R> name(const base::Context& ctx TAVMO_STORE_PARAMS(params)) override { \
    [[maybe_unused]] Call& c = calls.emplace_back(Call{#name, &ctx, {}});                             \
    TAVMO_STORE_EACH(params)                                                           \
    return base::Fail(base::Error(std::string(#name)));                                \
  }
#define STORE_OP_NOCTX(area, name, R, params)          \
  base::Result<R> name() override {                     \
    calls.push_back(Call{#name, nullptr, {}});          \
    return base::Fail(base::Error(std::string(#name))); \
  }
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN
#undef TAVMO_STORE_EACH_ITEM
};

// What the caller saw of one call.
struct Outcome {
  const void* ctx = nullptr;
  std::vector<std::string> args;
  std::string error;  // empty when the call succeeded
};

using Caller = Outcome (*)(Store&, Samples&, const base::Context&);

struct OpCall {
  std::string name;
  Caller call;
};

// One caller per operation, generated from the same declaration: it makes
// one distinct sample per parameter, in order, notes how each should look
// on the far side, and calls the operation with them.
std::vector<OpCall> AllCalls() {
  return {
#define TAVMO_STORE_EACH_ITEM(t, n)                          \
  std::decay_t<t> n = samples_.Make<std::decay_t<t>>();     \
  out_.args.push_back(Print<t>(n));
#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params)                                           \
  {#name, [](Store& store_, Samples& samples_, const base::Context& ctx_) {       \
     Outcome out_;                                                                \
     out_.ctx = &ctx_;                                                            \
     TAVMO_STORE_EACH(params)                                                     \
     auto res_ = store_.name(ctx_ TAVMO_STORE_ARGS(params));                      \
     if (!res_) out_.error = res_.error().message();                              \
     return out_;                                                                 \
   }},
#define STORE_OP_NOCTX(area, name, R, params)                               \
  {#name, [](Store& store_, Samples&, const base::Context&) {                \
     Outcome out_;                                                          \
     auto res_ = store_.name();                                             \
     if (!res_) out_.error = res_.error().message();                        \
     return out_;                                                           \
   }},
#include "catalogue/db/store_ops.def"
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN
#undef TAVMO_STORE_EACH_ITEM
  };
}

TEST(StoreInterface, DeclaresEveryOperationOnceByArea) {
  auto ops = StoreOperations();
  ASSERT_EQ(ops.size(), 596u);

  const std::map<std::string, size_t> want = {
      {"Lifecycle", 3},         {"Storages", 10},       {"Nodes", 57},         {"Trash", 4},
      {"CatalogueFolders", 9},  {"VersionsThumbnails", 20}, {"SyncRuns", 19},  {"Replication", 29},
      {"Users", 39},            {"Sessions", 9},        {"Credentials", 32},   {"Tenants", 34},
      {"Access", 48},           {"SignInProtection", 11}, {"Shares", 18},      {"Uploads", 26},
      {"PendingOps", 13},       {"NodeMeta", 29},         {"Notifications", 40},  {"Settings", 24},      {"Audit", 3},
      {"StoragePlugins", 6},    {"AppPlugins", 65},     {"Collaboration", 38}, {"Assistant", 10},
  };
  std::map<std::string, size_t> got;
  std::set<std::string_view> names;
  std::map<std::string, std::string_view> last;
  for (const auto& op : ops) {
    got[std::string(op.Area)]++;
    EXPECT_TRUE(names.insert(op.Name).second) << "declared twice: " << op.Name;
    auto& prev = last[std::string(op.Area)];
    EXPECT_LT(prev, op.Name) << "out of name order in " << op.Area;
    prev = op.Name;
  }
  EXPECT_EQ(got, want);
  for (std::string_view op : {"Close", "WithTx", "CreateNode", "UserNodeMetaPage", "UpdateAssistantConversation"}) {
    EXPECT_TRUE(names.contains(op)) << op;
  }
}

TEST(StoreInterface, ForwardingPassesEveryOperationOnUnchanged) {
  auto recorder = std::make_shared<RecordingStore>();
  ForwardingStore fwd(recorder);
  Samples samples;
  base::Context ctx;
  auto calls = AllCalls();
  ASSERT_EQ(calls.size(), StoreOperations().size());

  for (size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name);
    ASSERT_EQ(calls[i].name, StoreOperations()[i].Name);
    Outcome seen = calls[i].call(fwd, samples, ctx);
    ASSERT_EQ(recorder->calls.size(), i + 1) << "not forwarded";
    const Call& got = recorder->calls.back();
    EXPECT_EQ(got.op, calls[i].name);
    EXPECT_EQ(got.ctx, seen.ctx);
    EXPECT_EQ(got.args, seen.args);
    EXPECT_EQ(seen.error, calls[i].name) << "answer not passed back";
  }
}

TEST(StoreInterface, UnimplementedStoreRefusesEveryOperationByName) {
  UnimplementedStore store;
  Samples samples;
  base::Context ctx;
  for (const auto& c : AllCalls()) {
    Outcome o = c.call(store, samples, ctx);
    EXPECT_EQ(o.error, "db: " + c.name + " not implemented");
  }
  auto res = store.GetStorage(ctx, 7);
  ASSERT_FALSE(res);
  const NotImplemented* p = base::As<NotImplemented>(res.error());
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->Operation, "GetStorage");
}

// A dialect that built two operations; the rest still refuse.
class TwoOpStore : public UnimplementedStore {
 public:
  base::Result<model::Storage> GetStorage(const base::Context&, int64_t id) override {
    model::Storage s;
    s.ID = id;
    s.Name = "photos";
    return s;
  }
  base::Result<OptID> GetProviderIDForStorage(const base::Context&, int64_t storage_id) override {
    if (storage_id == 1) return OptID(3);
    return OptID();
  }
};

TEST(StoreInterface, DecoratorOverridesSomeAndForwardsTheRest) {
  class Renaming : public ForwardingStore {
   public:
    using ForwardingStore::ForwardingStore;
    base::Result<model::Storage> GetStorage(const base::Context& ctx, int64_t id) override {
      model::Storage s = TRY(ForwardingStore::GetStorage(ctx, id));
      s.Name += "!";
      return s;
    }
  };
  Renaming store(std::make_shared<TwoOpStore>());
  base::Context ctx;
  auto s = store.GetStorage(ctx, 9);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ID, 9);
  EXPECT_EQ(s->Name, "photos!");
  EXPECT_EQ(store.GetProviderIDForStorage(ctx, 1).value(), OptID(3));
  EXPECT_EQ(store.GetProviderIDForStorage(ctx, 2).value(), OptID());
  auto nodes = store.ListStorages(ctx);
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().message(), "db: ListStorages not implemented");
}

static_assert(StampReader<Store> && ShareStampReader<Store>);
static_assert(StampReader<TenantsStore> && !ShareStampReader<TenantsStore>);

}  // namespace
}  // namespace tavmo::db
