// The cases both backends must answer alike, run by the tests of each
// backend over a store it opens.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backends/appdata/appdata.h"
#include "base/context.h"

namespace tavmo::appdata::testing {

// Opens a fresh store (no app has data yet) with the given byte budget.
using Opener = std::function<std::unique_ptr<Store>(int64_t maxBytes)>;

inline std::string ErrText(const base::Status& st) { return st ? "ok" : st.error().message(); }
template <class T>
std::string ErrText(const base::Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// want nullptr: success.
template <class R>
void ExpectOutcome(const R& r, const base::Sentinel* want, const std::string& what) {
  if (want == nullptr) {
    EXPECT_TRUE(r.has_value()) << what << ": " << ErrText(r);
  } else {
    ASSERT_FALSE(r.has_value()) << what << ": succeeded, want " << want->message();
    EXPECT_TRUE(base::Is(r.error(), *want)) << what << ": " << r.error().message() << ", want "
                                            << want->message();
  }
}

// Names, scopes, keys, values, prefixes and cursors, each checked by every
// operation that takes it, in the order app, scope, key, value.
inline void CheckValidation(Store& s) {
  const base::Context ctx = base::Background();
  const std::string k512(512, 'k'), k513(513, 'k');
  const std::string v64k(65536, 'v'), v64k1(65537, 'v');
  const std::string d19 = "t:" + std::string(19, '9'), d20 = "t:" + std::string(20, '9');
  const std::string a32(32, 'a'), a33(33, 'a');
  struct Case {
    std::string what, app, scope, key, value;
    const base::Sentinel* want;
  };
  const Case cases[] = {
      {"plain", "ocr", "app", "k", "v", nullptr},
      {"512-byte key", "ocr", "app", k512, "v", nullptr},
      {"513-byte key", "ocr", "app", k513, "v", &ErrBadKey},
      {"empty key", "ocr", "app", "", "v", &ErrBadKey},
      {"key with a space", "ocr", "app", "a b", "v", &ErrBadKey},
      {"key with DEL", "ocr", "app", "a\x7f", "v", &ErrBadKey},
      {"key with a high byte", "ocr", "app", "\xc3\xa9", "v", &ErrBadKey},
      {"every printable byte", "ocr", "app", "!~az09{}", "v", nullptr},
      {"64 KiB value", "ocr", "app", "big", v64k, nullptr},
      {"64 KiB + 1 value", "ocr", "app", "big", v64k1, &ErrBadValue},
      {"invalid UTF-8", "ocr", "app", "k", "\xff\xfe", &ErrBadValue},
      {"a lone surrogate", "ocr", "app", "k", "\xed\xa0\x80", &ErrBadValue},
      {"a NUL byte", "ocr", "app", "k", std::string("a\0b", 3), &ErrBadValue},
      {"empty value", "ocr", "app", "empty", "", nullptr},
      {"multi-byte value", "ocr", "app", "k", "\xc3\xa7\xe2\x82\xac\xf0\x9f\x98\x80", nullptr},
      {"tenant 0", "ocr", "t:0", "k", "v", nullptr},
      {"19 digits", "ocr", d19, "k", "v", nullptr},
      {"t: alone", "ocr", "t:", "k", "v", &ErrBadScope},
      {"20 digits", "ocr", d20, "k", "v", &ErrBadScope},
      {"tenant", "ocr", "tenant", "k", "v", &ErrBadScope},
      {"App", "ocr", "App", "k", "v", &ErrBadScope},
      {"t:x", "ocr", "t:1x", "k", "v", &ErrBadScope},
      {"32-character app", a32, "app", "k", "v", nullptr},
      {"33-character app", a33, "app", "k", "v", &ErrBadApp},
      {"upper-case app", "Bad", "app", "k", "v", &ErrBadApp},
      {"app climbing out", "../x", "app", "k", "v", &ErrBadApp},
      {"app with a slash", "a/b", "app", "k", "v", &ErrBadApp},
      {"app beginning with -", "-a", "app", "k", "v", &ErrBadApp},
      {"empty app", "", "app", "k", "v", &ErrBadApp},
      {"app checked before the scope", "A", "App", "k", "v", &ErrBadApp},
      {"scope checked before the key", "ocr", "App", "", "v", &ErrBadScope},
      {"key checked before the value", "ocr", "app", "", "\xff", &ErrBadKey},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectOutcome(s.Put(ctx, c.app, c.scope, c.key, c.value, {}), c.want, "Put");
    // The value plays no part in the others.
    const base::Sentinel* noValue = c.want == &ErrBadValue ? nullptr : c.want;
    ExpectOutcome(s.Get(ctx, c.app, c.scope, c.key), noValue, "Get");
    ExpectOutcome(s.Delete(ctx, c.app, c.scope, c.key, 0), noValue, "Delete");
    // Values of counters are the store's own: a good key with any value is a
    // good Incr (on a fresh key, as the Put may have made a plain record).
    ExpectOutcome(s.Incr(ctx, c.app, c.scope, noValue == nullptr ? "n" : c.key, 1), noValue, "Incr");
  }
  struct ListCase {
    std::string what, app, scope, prefix, after;
    const base::Sentinel* want;
  };
  const ListCase lists[] = {
      {"everything", "ocr", "app", "", "", nullptr},
      {"prefix and cursor", "ocr", "app", "a", "b", nullptr},
      {"512-byte prefix", "ocr", "app", k512, "", nullptr},
      {"513-byte prefix", "ocr", "app", k513, "", &ErrBadKey},
      {"prefix with a space", "ocr", "app", "a b", "", &ErrBadKey},
      {"cursor with a space", "ocr", "app", "", "a b", &ErrBadKey},
      {"513-byte cursor", "ocr", "app", "", k513, &ErrBadKey},
      {"bad scope first", "ocr", "tenant", "a b", "", &ErrBadScope},
      {"bad app first", "Bad", "tenant", "", "", &ErrBadApp},
  };
  for (const ListCase& c : lists) {
    SCOPED_TRACE(c.what);
    ExpectOutcome(s.List(ctx, c.app, c.scope, c.prefix, c.after, 10), c.want, "List");
  }
  for (std::string bad : {"Bad", "../x", "a/b", ""}) {
    SCOPED_TRACE(bad);
    ExpectOutcome(s.Usage(ctx, bad), &ErrBadApp, "Usage");
    ExpectOutcome(s.Drop(ctx, bad), &ErrBadApp, "Drop");
  }
}

// Put conditions, counters and deletes with revisions, as one app's history:
// each step runs on what the ones before left.
inline void CheckWriteRules(Store& s) {
  const base::Context ctx = base::Background();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  enum Op { kPut, kIncr, kDel, kGet };
  struct Step {
    std::string what;
    Op op;
    std::string key, value;
    Cond cond;
    int64_t n = 0;     // Incr's step, Delete's revision
    int64_t want = 0;  // Put: revision; Incr: value; Delete: 1 deleted; Get: revision, 0 absent
    const base::Sentinel* err = nullptr;
    std::string wantValue = "";  // Get
    bool wantCounter = false;    // Get
  };
  const Step steps[] = {
      {"create", kPut, "k", "v", {}, 0, 1},
      {"read back", kGet, "k", "", {}, 0, 1, nullptr, "v"},
      {"rewrite at the revision", kPut, "k", "v2", {false, 1}, 0, 2},
      {"if-absent on an existing key", kPut, "k", "v3", {true, 0}, 0, 0, &ErrConditionFailed},
      {"an old revision", kPut, "k", "v3", {false, 1}, 0, 0, &ErrConditionFailed},
      {"if-rev on an absent key", kPut, "nope", "v", {false, 3}, 0, 0, &ErrConditionFailed},
      {"if-absent with if-rev is never met", kPut, "k", "v3", {true, 2}, 0, 0, &ErrConditionFailed},
      {"if-absent with if-rev on an absent key", kPut, "nope", "v", {true, 1}, 0, 0, &ErrConditionFailed},
      {"failed writes changed nothing", kGet, "k", "", {}, 0, 2, nullptr, "v2"},
      {"if-absent on an absent key", kPut, "r", "x", {true, 0}, 0, 1},
      {"unconditional", kPut, "r", "x", {}, 0, 2},
      {"unconditional again", kPut, "r", "y", {}, 0, 3},
      {"if-rev 3 at 3", kPut, "r", "z", {false, 3}, 0, 4},
      {"first incr", kIncr, "c", "", {}, 5, 5},
      {"a counter at 1", kGet, "c", "", {}, 0, 1, nullptr, "5", true},
      {"incr down", kIncr, "c", "", {}, -2, 3},
      {"a counter at 2", kGet, "c", "", {}, 0, 2, nullptr, "3", true},
      {"put on a counter", kPut, "c", "x", {}, 0, 0, &ErrCounterKey},
      {"if-absent put on a counter", kPut, "c", "x", {true, 0}, 0, 0, &ErrCounterKey},
      {"incr on a plain record", kIncr, "k", "", {}, 1, 0, &ErrCounterKey},
      {"incr by 0 creates", kIncr, "z", "", {}, 0, 0},
      {"a counter at 0", kGet, "z", "", {}, 0, 1, nullptr, "0", true},
      {"incr to the top", kIncr, "big", "", {}, kMax, kMax},
      {"incr past the top", kIncr, "big", "", {}, 1, 0, &ErrCounterRange},
      {"the top stays", kGet, "big", "", {}, 0, 1, nullptr, std::to_string(kMax), true},
      {"incr to the bottom", kIncr, "small", "", {}, kMin, kMin},
      {"incr below the bottom", kIncr, "small", "", {}, -1, 0, &ErrCounterRange},
      {"delete an absent key with a revision", kDel, "nope", "", {}, 7, 0},
      {"delete at a wrong revision", kDel, "k", "", {}, 1, 0, &ErrConditionFailed},
      {"still there", kGet, "k", "", {}, 0, 2, nullptr, "v2"},
      {"delete at the revision", kDel, "k", "", {}, 2, 1},
      {"gone", kGet, "k", "", {}, 0, 0},
      {"created again at 1", kPut, "k", "again", {}, 0, 1},
      {"delete a counter unconditionally", kDel, "c", "", {}, 0, 1},
      {"a deleted counter may become a record", kPut, "c", "plain", {}, 0, 1},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.what);
    switch (st.op) {
      case kPut: {
        auto r = s.Put(ctx, "ocr", "app", st.key, st.value, st.cond);
        ExpectOutcome(r, st.err, "Put");
        if (r && st.err == nullptr) {
          EXPECT_EQ(*r, st.want);
        }
        break;
      }
      case kIncr: {
        auto r = s.Incr(ctx, "ocr", "app", st.key, st.n);
        ExpectOutcome(r, st.err, "Incr");
        if (r && st.err == nullptr) {
          EXPECT_EQ(*r, st.want);
        }
        break;
      }
      case kDel: {
        auto r = s.Delete(ctx, "ocr", "app", st.key, st.n);
        ExpectOutcome(r, st.err, "Delete");
        if (r && st.err == nullptr) {
          EXPECT_EQ(*r, st.want == 1);
        }
        break;
      }
      case kGet: {
        auto r = s.Get(ctx, "ocr", "app", st.key);
        ASSERT_TRUE(r) << ErrText(r);
        EXPECT_EQ(r->Found, st.want != 0);
        if (st.want == 0) {
          EXPECT_EQ(r->E, Entry{});
        } else {
          EXPECT_EQ(r->E, (Entry{st.key, st.wantValue, st.want, st.wantCounter}));
        }
        break;
      }
    }
  }
  // Scopes and apps keep their own records.
  ASSERT_EQ(s.Put(ctx, "ocr", "t:1", "k", "tenant one", {}).value_or(-1), 1);
  ASSERT_EQ(s.Put(ctx, "ocr", "t:2", "k", "tenant two", {}).value_or(-1), 1);
  ASSERT_EQ(s.Put(ctx, "other", "app", "k", "other app", {}).value_or(-1), 1);
  EXPECT_EQ(s.Get(ctx, "ocr", "t:1", "k")->E.Value, "tenant one");
  EXPECT_EQ(s.Get(ctx, "ocr", "t:2", "k")->E.Value, "tenant two");
  EXPECT_EQ(s.Get(ctx, "ocr", "app", "k")->E.Value, "again");
  EXPECT_EQ(s.Get(ctx, "other", "app", "k")->E.Value, "other app");
  EXPECT_FALSE(s.Get(ctx, "other", "t:1", "k")->Found);
}

// The byte budget and the figures: key bytes plus value bytes over every
// scope of the app.
inline void CheckBudgetAndUsage(const Opener& open) {
  const base::Context ctx = base::Background();
  {
    auto s = open(100);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Put(ctx, "ocr", "app", "a", std::string(99, 'x'), {}).value_or(-1), 1);
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{1, 100}));
    ExpectOutcome(s->Put(ctx, "ocr", "app", "b", "", {}), &ErrSizeLimit, "a new key");
    ExpectOutcome(s->Put(ctx, "ocr", "t:5", "b", "", {}), &ErrSizeLimit, "a new key in another scope");
    ExpectOutcome(s->Put(ctx, "ocr", "app", "a", std::string(100, 'x'), {}), &ErrSizeLimit, "a longer value");
    ExpectOutcome(s->Incr(ctx, "ocr", "app", "n", 1), &ErrSizeLimit, "a new counter");
    EXPECT_EQ(s->Put(ctx, "ocr", "app", "a", std::string(99, 'y'), {}).value_or(-1), 2) << "an equal value";
    EXPECT_EQ(s->Put(ctx, "ocr", "app", "a", std::string(90, 'z'), {}).value_or(-1), 3) << "a shorter value";
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{1, 91}));
    EXPECT_EQ(s->Put(ctx, "ocr", "app", "b", std::string(8, 'b'), {}).value_or(-1), 1) << "fits again";
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{2, 100}));
    // Another app has a budget of its own.
    EXPECT_EQ(s->Put(ctx, "other", "app", "a", std::string(99, 'x'), {}).value_or(-1), 1);
    // A counter that grows by a digit grows the data.
    EXPECT_TRUE(s->Delete(ctx, "ocr", "app", "b", 0).value_or(false));
    EXPECT_EQ(s->Incr(ctx, "ocr", "app", "n", 9).value_or(-1), 9);
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{2, 93}));
    EXPECT_EQ(s->Incr(ctx, "ocr", "app", "n", 90).value_or(-1), 99);
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{2, 94}));
    ASSERT_TRUE(s->Close());
  }
  {
    auto s = open(0);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{0, 0})) << "never written";
    ASSERT_TRUE(s->Put(ctx, "ocr", "app", "ab", "xyz", {}));
    ASSERT_TRUE(s->Put(ctx, "ocr", "app", "c", "", {}));
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{2, 6}));
    EXPECT_TRUE(s->Delete(ctx, "ocr", "app", "ab", 0).value_or(false));
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{1, 1}));
    // Failed writes leave the figures as they were.
    ASSERT_TRUE(s->Incr(ctx, "ocr", "t:3", "cnt", 10));
    (void)s->Put(ctx, "ocr", "t:3", "cnt", "x", {});
    (void)s->Delete(ctx, "ocr", "t:3", "cnt", 9);
    (void)s->Incr(ctx, "ocr", "t:3", "cnt", std::numeric_limits<int64_t>::max());
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{2, 1 + 3 + 2}));
    // The default budget is 256 MiB, far above these few bytes.
    EXPECT_TRUE(s->Put(ctx, "ocr", "app", "large", std::string(kMaxValueBytes, 'l'), {}));
    // Dropping takes every scope and the figures.
    ASSERT_TRUE(s->Drop(ctx, "ocr")) << "drop";
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{0, 0}));
    EXPECT_FALSE(s->Get(ctx, "ocr", "t:3", "cnt").value_or(Store::Found{{}, true}).Found);
    EXPECT_EQ(s->Put(ctx, "ocr", "app", "ab", "xyz", {}).value_or(-1), 1) << "a fresh start";
    EXPECT_EQ(s->Usage(ctx, "ocr").value_or(UsageFigures{-1, -1}), (UsageFigures{1, 5}));
    ASSERT_TRUE(s->Drop(ctx, "never-wrote")) << "dropping an app without data";
    ASSERT_TRUE(s->Close());
  }
}

inline std::vector<std::string> Keys(const Page& p) {
  std::vector<std::string> out;
  for (const Entry& e : p.Entries) out.push_back(e.Key);
  return out;
}

// Paging, prefixes and cursors, in byte order.
inline void CheckList(Store& s) {
  const base::Context ctx = base::Background();
  using V = std::vector<std::string>;
  for (std::string k : {"a", "b", "c"}) ASSERT_TRUE(s.Put(ctx, "abc", "app", k, "v" + k, {}));
  ASSERT_TRUE(s.Incr(ctx, "abc", "app", "c0", 7));
  ASSERT_TRUE(s.Put(ctx, "abc", "t:1", "a0", "elsewhere", {}));
  auto page = s.List(ctx, "abc", "app", "", "", 2);
  ASSERT_TRUE(page) << ErrText(page);
  EXPECT_EQ(Keys(*page), (V{"a", "b"}));
  EXPECT_EQ(page->Next, "b");
  EXPECT_EQ(page->Entries[0], (Entry{"a", "va", 1, false}));
  page = s.List(ctx, "abc", "app", "", "b", 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(Keys(*page), (V{"c", "c0"}));
  EXPECT_EQ(page->Next, "");
  EXPECT_EQ(page->Entries[1], (Entry{"c0", "7", 1, true}));

  struct Case {
    std::string what, prefix, after;
    int limit;
    V want;
    std::string next;
  };
  const Case cases[] = {
      {"all", "", "", 10, {"a", "b", "c", "c0"}, ""},
      {"exactly a page", "", "", 4, {"a", "b", "c", "c0"}, ""},
      {"prefix", "c", "", 10, {"c", "c0"}, ""},
      {"prefix, cursor before it", "b", "a", 10, {"b"}, ""},
      {"prefix, cursor after it", "b", "c", 10, {}, ""},
      {"prefix, cursor inside", "c", "c!", 10, {"c0"}, ""},
      {"a cursor equal to the prefix is ignored", "c", "c", 10, {"c", "c0"}, ""},
      {"prefix paged", "c", "", 1, {"c"}, "c"},
      {"prefix of nothing", "d", "", 10, {}, ""},
      {"cursor past the end", "", "z", 10, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = s.List(ctx, "abc", "app", c.prefix, c.after, c.limit);
    ASSERT_TRUE(p) << ErrText(p);
    EXPECT_EQ(Keys(*p), c.want);
    EXPECT_EQ(p->Next, c.next);
  }

  // Byte order, whatever the database's collation: "B" < "_" < "a".
  for (std::string k : {"a", "_", "B", "a~", "a!"}) ASSERT_TRUE(s.Put(ctx, "order", "app", k, "", {}));
  EXPECT_EQ(Keys(*s.List(ctx, "order", "app", "", "", 10)), (V{"B", "_", "a", "a!", "a~"}));
  EXPECT_EQ(Keys(*s.List(ctx, "order", "app", "a", "", 10)), (V{"a", "a!", "a~"}));

  // Page sizes: 1 to 500 as asked, anything else 100.
  for (int i = 0; i < 250; ++i) {
    char k[16];
    std::snprintf(k, sizeof k, "k%03d", i);
    ASSERT_TRUE(s.Put(ctx, "many", "app", k, "", {}));
  }
  for (int limit : {0, -1, 501}) {
    SCOPED_TRACE(limit);
    auto p = s.List(ctx, "many", "app", "", "", limit);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Entries.size(), 100u);
    EXPECT_EQ(p->Next, "k099");
  }
  auto all = s.List(ctx, "many", "app", "", "", 500);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Entries.size(), 250u);
  EXPECT_EQ(all->Next, "");
  // Walking the pages gives every key once.
  std::vector<std::string> walked;
  std::string after;
  for (int guard = 0; guard < 10; ++guard) {
    auto p = s.List(ctx, "many", "app", "k", after, 100);
    ASSERT_TRUE(p);
    for (auto& k : Keys(*p)) walked.push_back(k);
    if (p->Next.empty()) break;
    after = p->Next;
  }
  ASSERT_EQ(walked.size(), 250u);
  EXPECT_EQ(walked.front(), "k000");
  EXPECT_EQ(walked.back(), "k249");
}

// Writers of one app from many threads: counters add up, exactly one
// if-absent write of a key wins, and the figures match the records.
inline void CheckConcurrentWriters(Store& s) {
  const base::Context ctx = base::Background();
  constexpr int kThreads = 8, kEach = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0}, won{0}, lost{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!s.Incr(ctx, "busy", "app", "hits", 1)) failures++;
      }
      auto r = s.Put(ctx, "busy", "app", "first", "thread " + std::to_string(t), {true, 0});
      if (r) won++;
      else if (base::Is(r.error(), ErrConditionFailed)) lost++;
      else failures++;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(lost.load(), kThreads - 1);
  auto hits = s.Get(ctx, "busy", "app", "hits");
  ASSERT_TRUE(hits);
  EXPECT_EQ(hits->E.Value, std::to_string(kThreads * kEach));
  EXPECT_EQ(hits->E.Rev, kThreads * kEach);
  auto first = s.Get(ctx, "busy", "app", "first");
  ASSERT_TRUE(first);
  auto u = s.Usage(ctx, "busy");
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, (UsageFigures{2, static_cast<int64_t>(4 + hits->E.Value.size() + 5 + first->E.Value.size())}));
}

// The figures equal the sum over the records the app holds.
inline UsageFigures Counted(Store& s, const std::string& app, const std::vector<std::string>& scopes) {
  UsageFigures u;
  for (const std::string& scope : scopes) {
    std::string after;
    for (;;) {
      auto p = s.List(base::Background(), app, scope, "", after, 500);
      if (!p) return UsageFigures{-1, -1};
      for (const Entry& e : p->Entries) {
        u.Keys++;
        u.Bytes += static_cast<int64_t>(e.Key.size() + e.Value.size());
      }
      if (p->Next.empty()) break;
      after = p->Next;
    }
  }
  return u;
}

}  // namespace tavmo::appdata::testing
