// What the two backends share: the statements, written once with "?" marks
// and the table names and record conditions of each backend, and the write,
// delete, read and list algorithms over a database handle.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "backends/appdata/appdata.h"
#include "lib/sql/sql.h"

namespace tavmo::appdata::detail {

// The statements of one backend, numbered for PostgreSQL.
struct Statements {
  bool pg = false;
  std::string usage_ensure;  // PostgreSQL only
  std::string usage_lock;    // the figures, locked for the write
  std::string record_lock;   // one record, locked for the write
  std::string update;
  std::string insert;
  std::string usage_add;
  std::string delete_read;
  std::string remove;
  std::string usage_sub;
  std::string get;
  std::string list[2][2];  // [after the cursor][with an upper bound]
  std::string usage_read;

  static Statements For(bool pg);
};

// The arguments of a statement, in order; the conditions that pick a record
// or an app's figures name the app on PostgreSQL only, whose tables hold
// every app.
struct Args {
  explicit Args(const Statements& st) : s(st) {}
  const Statements& s;
  std::vector<sql::Value> v;
  Args& Add(sql::Value x) {
    v.push_back(std::move(x));
    return *this;
  }
  Args& Record(std::string_view app, std::string_view scope, std::string_view key) {
    if (s.pg) Add(std::string(app));
    return Add(std::string(scope)).Add(std::string(key));
  }
  Args& Figures(std::string_view app) {
    if (s.pg) Add(std::string(app));
    return *this;
  }
};

// The record as a write finds it.
struct Current {
  std::string Value;
  int64_t Rev = 0;
  bool Counter = false;
};
// What a write stores, or the rule's refusal.
struct Next {
  std::string Value;
  bool Counter = false;
};
using Rule = base::Result<Next> (*)(const Current* cur, void* arg);

base::Result<int64_t> Write(const base::Context& ctx, const sql::DB& db, const Statements& s, int64_t maxBytes,
                            std::string_view app, std::string_view scope, std::string_view key, Rule rule,
                            void* arg);
base::Result<bool> Delete(const base::Context& ctx, const sql::DB& db, const Statements& s, std::string_view app,
                          std::string_view scope, std::string_view key, int64_t rev);
base::Result<Store::Found> Get(const base::Context& ctx, const sql::DB& db, const Statements& s,
                               std::string_view app, std::string_view scope, std::string_view key);
base::Result<Page> List(const base::Context& ctx, const sql::DB& db, const Statements& s, std::string_view app,
                        std::string_view scope, std::string_view prefix, std::string_view after, int limit);
base::Result<UsageFigures> ReadUsage(const base::Context& ctx, const sql::DB& db, const Statements& s,
                                     std::string_view app);

// The Put and Incr rules.
struct PutArg {
  std::string_view value;
  Cond cond;
};
base::Result<Next> PutRule(const Current* cur, void* arg);
struct IncrArg {
  int64_t step = 0;
  int64_t result = 0;  // the counter's new value, once the rule ran
};
base::Result<Next> IncrRule(const Current* cur, void* arg);

// The checks of Put, Incr and their kin in the order every operation makes
// them: app, scope, key (and the value for a Put).
base::Status CheckRecord(std::string_view app, std::string_view scope, std::string_view key);
base::Status CheckList(std::string_view app, std::string_view scope, std::string_view prefix,
                       std::string_view after);

inline int64_t Budget(int64_t maxBytes) { return maxBytes <= 0 ? kDefaultMaxBytes : maxBytes; }

}  // namespace tavmo::appdata::detail
