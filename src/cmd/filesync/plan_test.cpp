// The three-way plan: every row of its table, the first run, the 2 s
// first-sync match, the order of the steps, conflict names, and a
// randomized check against a reference model that no step ever deletes or
// replaces what a side changed since the last pass.
#include "cmd/filesync/plan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace tavmo::filesync {
namespace {

// One side's state of a path in a table row.
struct S {
  enum Kind { kAbsent, kDir, kFile } kind = kAbsent;
  int64_t size = 0, ms = 0;
};
S absent() { return {}; }
S dir() { return {S::kDir}; }
S file(int64_t size, int64_t ms) { return {S::kFile, size, ms}; }

std::optional<Node> nodeOf(const std::string& rel, S s) {
  if (s.kind == S::kAbsent) return std::nullopt;
  return Node{rel, s.kind == S::kDir, s.kind == S::kFile ? s.size : 0, s.kind == S::kFile ? s.ms : 0};
}

struct Row {
  int row;
  S local, server;
  std::optional<BaselineEntry> base;
  bool first;
  std::string kind;  // "" for nothing
  std::string reason;
};

base::Time at(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = -1;
  return base::FromUnixSeconds(std::mktime(&t));
}

// Runs a test body with TZ set, then puts the old zone back.
class Zone {
 public:
  explicit Zone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

const BaselineEntry kFileRow{"10:1000", "10:1000", false};
const BaselineEntry kDirRow{"dir", "dir", true};

TEST(FilesyncPlan, EveryRowOfTheTable) {
  Zone zone("UTC");
  const base::Time now = at(2026, 3, 2, 9, 5);
  const std::vector<Row> rows = {
      {1, dir(), absent(), std::nullopt, false, "mkdir_remote", "new folder"},
      {1, dir(), absent(), kDirRow, true, "mkdir_remote", "new folder"},
      {2, dir(), absent(), kDirRow, false, "delete_local", "folder removed on the server"},
      // Rows 1 to 4 look only at whether a row exists.
      {2, dir(), absent(), kFileRow, false, "delete_local", "folder removed on the server"},
      {3, absent(), dir(), std::nullopt, false, "mkdir_local", "new folder on the server"},
      {3, absent(), dir(), kDirRow, true, "mkdir_local", "new folder on the server"},
      {4, absent(), dir(), kDirRow, false, "delete_remote", "folder removed locally"},
      {5, dir(), dir(), std::nullopt, false, "", ""},
      {5, dir(), dir(), kDirRow, false, "", ""},
      {6, dir(), file(10, 1000), std::nullopt, false, "conflict", "one side has a folder where the other has a file"},
      {6, file(10, 1000), dir(), kFileRow, false, "conflict", "one side has a folder where the other has a file"},
      {7, file(10, 1000), file(10, 3000), std::nullopt, false, "", ""},
      {7, file(10, 3000), file(10, 1000), std::nullopt, true, "", ""},
      {8, file(10, 1000), file(10, 3001), std::nullopt, false, "conflict", "changed in both places"},
      {8, file(10, 1000), file(11, 1000), std::nullopt, false, "conflict", "changed in both places"},
      {9, file(10, 1000), file(10, 1000), kFileRow, false, "", ""},
      {10, file(12, 1000), file(10, 1000), kFileRow, false, "upload", "changed locally"},
      {10, file(10, 1001), file(10, 1000), kFileRow, true, "upload", "changed locally"},
      {11, file(10, 1000), file(10, 5000), kFileRow, false, "download", "changed on the server"},
      {12, file(11, 1000), file(12, 1000), kFileRow, false, "conflict", "changed in both places"},
      // Both sides changed to the same signature: still a conflict (the pass
      // compares the bytes).
      {12, file(11, 1000), file(11, 1000), kFileRow, false, "conflict", "changed in both places"},
      {13, file(10, 1000), absent(), std::nullopt, false, "upload", "new file"},
      {14, file(10, 1000), absent(), kFileRow, true, "upload", "first run - nothing is deleted"},
      {15, file(10, 1000), absent(), kFileRow, false, "delete_local", "deleted on the server"},
      {16, file(10, 2000), absent(), kFileRow, false, "upload", "deleted on the server but edited here - kept"},
      {17, absent(), file(10, 1000), std::nullopt, false, "download", "new file on the server"},
      {18, absent(), file(10, 1000), kFileRow, true, "download", "first run - nothing is deleted"},
      {19, absent(), file(10, 1000), kFileRow, false, "delete_remote", "deleted locally"},
      {20, absent(), file(10, 9000), kFileRow, false, "download", "deleted here but edited on the server - kept"},
      {21, absent(), absent(), kFileRow, false, "", ""},
      {21, absent(), absent(), kFileRow, true, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(fmt::format("row {} (first run {})", r.row, r.first));
    Snapshot local, server;
    Baseline base;
    if (auto n = nodeOf("notes.txt", r.local)) local.emplace("notes.txt", *n);
    if (auto n = nodeOf("notes.txt", r.server)) server.emplace("notes.txt", *n);
    if (r.base) base.emplace("notes.txt", *r.base);
    std::vector<Action> plan = Plan(local, server, base, r.first, now);
    if (r.kind.empty()) {
      EXPECT_TRUE(plan.empty()) << plan.front().Kind;
      continue;
    }
    ASSERT_EQ(plan.size(), 1u);
    const Action& a = plan[0];
    EXPECT_EQ(a.Kind, r.kind);
    EXPECT_EQ(a.Rel, "notes.txt");
    EXPECT_EQ(a.Reason, r.reason);
    EXPECT_EQ(a.LocalSig, local.contains("notes.txt") ? local.at("notes.txt").Signature() : "");
    EXPECT_EQ(a.RemoteSig, server.contains("notes.txt") ? server.at("notes.txt").Signature() : "");
    EXPECT_FALSE(a.Hold);
    bool fromServer = a.Kind == "download" || (a.Kind == "conflict" && !a.Mixed);
    EXPECT_EQ(a.RemoteMod, fromServer ? r.server.ms : 0);
    EXPECT_EQ(a.RemoteSize, fromServer ? r.server.size : 0);
    EXPECT_EQ(a.Mixed, r.row == 6);
    EXPECT_EQ(a.ConflictName, a.Kind == "conflict" ? "notes (server copy 2026-03-02 09-05).txt" : "");
  }
}

TEST(FilesyncPlan, OrderSignaturesAndEmptyInputs) {
  EXPECT_TRUE(Plan({}, {}, {}, false, base::Now()).empty());
  EXPECT_TRUE(Plan({}, {}, {}, true, base::Now()).empty());

  // The server lost folder a (with a/b) and gained c/d; a/new was added
  // here since: it is uploaded before the folder's deletion is tried.
  Snapshot local{{"a", {"a", true}},
                 {"a/b", {"a/b", false, 3, 30}},
                 {"a/new", {"a/new", false, 4, 40}},
                 {"z", {"z", false, 1, 10}}};
  Snapshot server{{"c", {"c", true}}, {"c/d", {"c/d", false, 5, 50}}, {"z", {"z", false, 1, 10}}};
  Baseline base{{"a", kDirRow}, {"a/b", {"3:30", "3:30", false}}, {"z", {"1:10", "1:10", false}}};
  std::vector<Action> plan = Plan(local, server, base, false, base::Now());
  std::vector<std::string> got;
  for (const Action& a : plan) got.push_back(a.Kind + " " + a.Rel);
  EXPECT_EQ(got, (std::vector<std::string>{"mkdir_local c", "upload a/new", "download c/d", "delete_local a/b",
                                           "delete_local a"}));
  EXPECT_EQ(plan[1].LocalSig, "4:40");
  EXPECT_EQ(plan[1].RemoteSig, "");
  EXPECT_EQ(plan[2].RemoteSig, "5:50");
  EXPECT_EQ(plan[0].LocalSig, "");
  EXPECT_EQ(plan[0].RemoteSig, "dir");

  // A first run with history deletes nothing on either side.
  std::vector<Action> first = Plan(local, server, base, true, base::Now());
  for (const Action& a : first) EXPECT_FALSE(isDeletion(a.Kind)) << a.Kind << " " << a.Rel;
}

TEST(FilesyncPlan, ConflictNames) {
  Zone zone("Europe/Istanbul");
  const base::Time t = at(2026, 3, 2, 9, 5);
  struct Case {
    std::string rel, side, want;
    bool zero = false;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "server", "notes (server copy 2026-03-02 09-05).txt"},
      {"deep/er/notes.txt", "server", "notes (server copy 2026-03-02 09-05).txt"},
      {"notes.txt", "local", "notes (local copy 2026-03-02 09-05).txt"},
      {"notes.txt", "server", "notes (server copy).txt", true},
      {"Makefile", "server", "Makefile (server copy 2026-03-02 09-05)"},
      {"archive.tar.gz", "server", "archive.tar (server copy 2026-03-02 09-05).gz"},
      // A dot-file has an empty stem.
      {".bashrc", "server", " (server copy 2026-03-02 09-05).bashrc"},
      // Earlier markers go, numbers included: never two suffixes.
      {"notes (server copy 2025-03-01 14-05).txt", "server", "notes (server copy 2026-03-02 09-05).txt"},
      {"report (server copy 2025-01-01 10-00) (2).txt", "server", "report (server copy 2026-03-02 09-05).txt"},
      {"r (local copy) (server copy 2025-01-01 10-00).txt", "server", "r (server copy 2026-03-02 09-05).txt"},
      // A stem that is nothing but a marker is kept whole.
      {"(server copy).txt", "server", "(server copy) (server copy 2026-03-02 09-05).txt"},
      // Not a marker: a copy word elsewhere, a bad date.
      {"server copy.txt", "server", "server copy (server copy 2026-03-02 09-05).txt"},
      {"a (server copy 2025-1-1 10-00).txt", "server",
       "a (server copy 2025-1-1 10-00) (server copy 2026-03-02 09-05).txt"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conflictName(c.rel, c.side, c.zero ? base::kZeroTime : t), c.want) << c.rel;
  }
}

// ---- the randomized check ----

// The reference model: the same decisions, put as the rules the sync
// promises rather than as the table.
std::optional<std::string> referenceKind(const Node* L, const Node* S, const BaselineEntry* B, bool first) {
  bool gone = B != nullptr && !first;  // a row that may lead to a deletion
  if (!L && !S) return std::nullopt;
  if (L && S) {
    if (L->IsDir && S->IsDir) return std::nullopt;
    if (L->IsDir != S->IsDir) return "conflict";
    bool lc = !B || L->Signature() != B->Local;
    bool sc = !B || S->Signature() != B->Remote;
    if (!B) return sameFileBySig(*L, *S) ? std::nullopt : std::optional<std::string>("conflict");
    if (lc && sc) return "conflict";
    if (lc) return "upload";
    if (sc) return "download";
    return std::nullopt;
  }
  const Node* here = L ? L : S;
  bool isLocal = L != nullptr;
  if (here->IsDir) {
    if (gone) return isLocal ? "delete_local" : "delete_remote";
    return isLocal ? "mkdir_remote" : "mkdir_local";
  }
  bool unchanged = B && here->Signature() == (isLocal ? B->Local : B->Remote);
  if (gone && unchanged) return isLocal ? "delete_local" : "delete_remote";
  return isLocal ? "upload" : "download";
}

TEST(FilesyncPlan, RandomStatesNeverLoseAChange) {
  const uint64_t seed = 0x5eed2520ull;
  std::mt19937_64 gen(seed);
  const std::vector<std::string> sigs = {"1:1000", "1:2500", "2:1000", "7:99000"};
  std::vector<std::string> universe;
  for (std::string a : {"a", "b"}) {
    universe.push_back(a);
    for (std::string b : {"a", "b"}) {
      universe.push_back(a + "/" + b);
      for (std::string c : {"a", "b"}) universe.push_back(a + "/" + b + "/" + c);
    }
  }
  auto pick = [&](size_t n) { return static_cast<size_t>(gen() % n); };
  auto fileNode = [&](const std::string& rel, const std::string& sig) {
    auto colon = sig.find(':');
    return Node{rel, false, std::stoll(sig.substr(0, colon)), std::stoll(sig.substr(colon + 1))};
  };
  // A side as a real tree: an entry only inside a folder of that side.
  auto side = [&](Snapshot& s) {
    for (const std::string& rel : universe) {
      std::string_view parent = relDir(rel);
      if (!parent.empty() && (!s.contains(std::string(parent)) || !s.at(std::string(parent)).IsDir)) continue;
      switch (pick(5)) {
        case 0:
        case 1:
          break;
        case 2:
          s.emplace(rel, Node{rel, true});
          break;
        default:
          s.emplace(rel, fileNode(rel, sigs[pick(sigs.size())]));
      }
    }
  };
  for (int round = 0; round < 10000; ++round) {
    SCOPED_TRACE(fmt::format("seed {:#x}, case {}", seed, round));
    Snapshot local, server;
    side(local);
    side(server);
    Baseline base;
    for (const std::string& rel : universe) {
      if (pick(3) == 0) continue;
      // Often one side still matches its row, as after a real pass.
      auto sideSig = [&](const Snapshot& s) {
        auto it = s.find(rel);
        if (it != s.end() && pick(3) != 0) return it->second.Signature();
        return pick(4) == 0 ? std::string("dir") : sigs[pick(sigs.size())];
      };
      BaselineEntry e{sideSig(local), sideSig(server), false};
      e.IsDir = e.Local == "dir";
      base.emplace(rel, e);
    }
    const bool first = pick(8) == 0;
    std::vector<Action> plan = Plan(local, server, base, first, base::Now());

    std::map<std::string, const Action*> byRel;
    bool deleting = false;
    for (size_t i = 0; i < plan.size(); ++i) {
      const Action& a = plan[i];
      ASSERT_TRUE(byRel.emplace(a.Rel, &a).second) << "two steps for " << a.Rel;
      // Nothing is created or transferred after the first deletion, and
      // contents are deleted before their folders.
      if (isDeletion(a.Kind)) {
        deleting = true;
      } else {
        ASSERT_FALSE(deleting) << a.Kind << " " << a.Rel << " after a deletion";
      }
      for (size_t j = 0; j < i; ++j) {
        const std::string& earlier = plan[j].Rel;
        bool earlierInside = earlier.starts_with(a.Rel + "/");
        bool inEarlier = a.Rel.starts_with(earlier + "/");
        if (isDeletion(a.Kind) && isDeletion(plan[j].Kind)) {
          ASSERT_FALSE(inEarlier) << a.Rel << " deleted after its folder " << earlier;
        } else if (!isDeletion(a.Kind) && !isDeletion(plan[j].Kind)) {
          ASSERT_FALSE(earlierInside) << earlier << " planned before its folder " << a.Rel;
        }
      }
    }
    std::set<std::string> all;
    for (const auto& [k, _] : local) all.insert(k);
    for (const auto& [k, _] : server) all.insert(k);
    for (const auto& [k, _] : base) all.insert(k);
    for (const std::string& rel : all) {
      const Node* L = local.contains(rel) ? &local.at(rel) : nullptr;
      const Node* S = server.contains(rel) ? &server.at(rel) : nullptr;
      const BaselineEntry* B = base.contains(rel) ? &base.at(rel) : nullptr;
      auto want = referenceKind(L, S, B, first);
      auto it = byRel.find(rel);
      if (!want) {
        ASSERT_EQ(it, byRel.end()) << rel << ": " << it->second->Kind;
        continue;
      }
      ASSERT_NE(it, byRel.end()) << rel << ": no step, want " << *want;
      const Action& a = *it->second;
      ASSERT_EQ(a.Kind, *want) << rel;
      ASSERT_EQ(a.LocalSig, sigOf(L));
      ASSERT_EQ(a.RemoteSig, sigOf(S));
      // The safety property, on its own terms: what a step deletes or
      // replaces is exactly what the last pass recorded for that side.
      if (a.Kind == "delete_local") {
        ASSERT_TRUE(B && !first && !S) << rel;
        ASSERT_TRUE(L->IsDir || L->Signature() == B->Local) << rel << " deleted though changed here";
      } else if (a.Kind == "delete_remote") {
        ASSERT_TRUE(B && !first && !L) << rel;
        ASSERT_TRUE(S->IsDir || S->Signature() == B->Remote) << rel << " deleted though changed on the server";
      } else if (a.Kind == "download") {
        ASSERT_TRUE(!L || (B && L->Signature() == B->Local)) << rel << " download over a local change";
      } else if (a.Kind == "upload") {
        ASSERT_TRUE(!S || (B && S->Signature() == B->Remote)) << rel << " upload over a server change";
      } else if (a.Kind == "conflict") {
        ASSERT_TRUE(L && S) << rel;
      }
    }
  }
}

}  // namespace
}  // namespace tavmo::filesync
