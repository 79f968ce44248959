// Every operation of the catalogue store's operation list, called on a
// migrated PostgreSQL database through the store the driver makes: none
// may answer "not implemented", send a statement PostgreSQL refuses
// (SQLSTATE class 42: syntax, unknown names, type mismatches, untyped
// parameters; 0A: unsupported features) or read a result it cannot scan.
// Each operation runs twice: with empty arguments on an empty catalogue,
// and with the ids of a storage, an account and a folder that exist and
// non-empty texts, so that updates find their rows. What each operation
// does with its rows is the store suite's (run on PostgreSQL too); this
// proves that nothing of the list is left out on this engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/log.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/postgres/driver.h"
#include "catalogue/db/migrate.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_records.h"
#include "catalogue/db/store_unimplemented.h"
#include "catalogue/listorder/listorder.h"
#include "catalogue/model/accounts.h"
#include "catalogue/model/apps.h"
#include "catalogue/model/files.h"
#include "catalogue/model/sharing.h"
#include "kit/pathkey/pathkey.h"
#include "lib/sql/postgres.h"
#include "lib/sql/postgres_testing.h"

namespace tavmo::db::postgres {
namespace {

// The arguments of one pass: scalars either empty or naming rows that exist.
struct Fill {
  bool rows = false;
  int64_t id = 0;
};

template <class T>
T Arg(const Fill& f) {
  using D = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<D, TxFunc>) {
    return [](const base::Context&) { return base::Ok(); };
  } else if constexpr (std::is_same_v<D, bool>) {
    return f.rows;
  } else if constexpr (std::is_same_v<D, int64_t> || std::is_same_v<D, OptID>) {
    return D(f.id);
  } else if constexpr (std::is_same_v<D, IDs> || std::is_same_v<D, OptIDs>) {
    return f.rows ? D(IDs{f.id}) : D();
  } else if constexpr (std::is_same_v<D, Time> || std::is_same_v<D, OptTime>) {
    return f.rows ? D(base::Now()) : D();
  } else if constexpr (std::is_same_v<D, Strings> || std::is_same_v<D, OptStrings>) {
    return f.rows ? D(Strings{"x"}) : D();
  } else if constexpr (std::is_same_v<D, OptString>) {
    return f.rows ? D("x") : D();
  } else {
    return D{};
  }
}

// Argument storage for a parameter type: text parameters (string_view)
// point at a string held beside them.
template <class T>
struct Slot {
  using D = std::remove_cvref_t<T>;
  explicit Slot(const Fill& f) : v(Arg<D>(f)) {}
  D& get() { return v; }
  D v;
};
template <>
struct Slot<std::string_view> {
  explicit Slot(const Fill& f) : text(f.rows ? "x" : "") {}
  std::string_view& get() { return v = text; }
  std::string text;
  std::string_view v;
};

// One operation called with the arguments of a pass. M is the operation,
// a member of one of the area interfaces Store is made of; its parameter
// types give the slots. A plain function per operation (rather than a
// closure in a std::function and std::apply over the slots) keeps this
// file to a few instantiations per operation.
template <auto M>
struct SweepOp;
template <class Area, class R, class... P, R (Area::*M)(const base::Context&, P...)>
struct SweepOp<M> {
  static base::Status Run(Store& s, const base::Context& ctx, const Fill& f) {
    return Call(s, ctx, f, std::index_sequence_for<P...>{});
  }
  template <std::size_t... I>
  static base::Status Call(Store& s, const base::Context& ctx, const Fill& f, std::index_sequence<I...>) {
    std::tuple<Slot<std::remove_cvref_t<P>>...> slots{Slot<std::remove_cvref_t<P>>(f)...};
    auto r = (s.*M)(ctx, std::get<I>(slots).get()...);
    if (!r) return base::Fail(r.error());
    return base::Ok();
  }
};

struct Op {
  const char* name;
  base::Status (*call)(Store&, const base::Context&, const Fill&);
};

std::vector<Op> Operations() {
#define STORE_AREA_BEGIN(area)
#define STORE_AREA_END(area)
#define STORE_OP(area, name, R, params) {#name, &SweepOp<&Store::name>::Run},
#define STORE_OP_NOCTX(area, name, R, params)
  return {
#include "catalogue/db/store_ops.def"
  };
#undef STORE_OP_NOCTX
#undef STORE_OP
#undef STORE_AREA_END
#undef STORE_AREA_BEGIN
}

// Why an answer shows an operation missing or broken on this engine;
// empty for an answer that may be right for the arguments given.
std::string Fault(const base::Error& err) {
  if (base::As<NotImplemented>(err) != nullptr) return "not implemented";
  if (const auto* e = base::As<sql::postgres::EngineError>(err)) {
    if (e->state.starts_with("42") || e->state.starts_with("0A")) return "refused statement";
  }
  const std::string& m = err.message();
  if (m.find("(SQLSTATE 42") != std::string::npos || m.find("(SQLSTATE 0A") != std::string::npos)
    return "refused statement";
  if (m.find("sql: Scan error") != std::string::npos || m.find("sql: expected") != std::string::npos ||
      m.find("converting") != std::string::npos)
    return "unreadable result";
  return "";
}

TEST(PostgresStoreSweep, EveryOperationRunsOnPostgreSQL) {
  auto server = sql::postgres::testing::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto scratch = sql::postgres::testing::ScratchDatabase::Create(server.dsn, "store_sweep");
  ASSERT_TRUE(scratch) << scratch.error().message();
  base::Context ctx = base::Background();
  base::CapturedLog log;
  Driver driver(log.TextLogger());
  sql::DB db = driver.Open(ctx, scratch->DSN()).value();
  ASSERT_TRUE(db::Migrate(ctx, driver, db, log.TextLogger())) << log.Text();
  auto store = driver.NewStore(db).value();
  // The check itself tells a statement PostgreSQL refuses.
  auto refused = db.Exec(ctx, "SELECT no_such_column FROM nodes");
  ASSERT_FALSE(refused);
  ASSERT_EQ(Fault(refused.error()), "refused statement");

  // A storage, an account and a folder, each with the id the second pass
  // names (the first rows of a new database).
  model::Storage st;
  st.Name = "x";
  st.Driver = "local";
  st.MountPath = "/x";
  const int64_t id = store->CreateStorage(ctx, st).value().ID;
  ASSERT_EQ(store->CreateUser(ctx, "sweep@example.test", "", "user", "en", "UTC").value().ID, id);
  model::Node n;
  n.StorageID = id;
  n.Path = "/x";
  n.PathHash = pathkey::Hash(id, "/x");
  n.StorageKey = "/x";
  n.Name = "x";
  n.Type = "dir";
  ASSERT_EQ(store->CreateNode(ctx, n).value().ID, id);

  // Removals last, so that the rest of a pass still finds the rows.
  std::vector<Op> ops = Operations();
  ASSERT_GT(ops.size(), 500u);
  auto removes = [](const Op& op) {
    std::string_view n = op.name;
    return n.starts_with("Delete") || n.starts_with("Remove") || n.starts_with("Purge") || n.starts_with("Hard");
  };
  std::stable_partition(ops.begin(), ops.end(), [&](const Op& op) { return !removes(op); });
  std::vector<std::string> faults;
  auto pass = [&](const Fill& f, const char* label) {
    for (const Op& op : ops) {
      auto res = op.call(*store, ctx, f);
      if (res) continue;
      if (std::string why = Fault(res.error()); !why.empty())
        faults.push_back(std::string(label) + " " + op.name + ": " + why + ": " + res.error().message());
    }
  };
  pass(Fill{}, "empty:");
  pass(Fill{true, id}, "rows:");
  EXPECT_TRUE(store->Close());

  std::string all;
  for (const auto& f : faults) all += f + "\n";
  EXPECT_TRUE(faults.empty()) << faults.size() << " of " << 2 * ops.size() << " calls:\n" << all;
}

}  // namespace
}  // namespace tavmo::db::postgres
