#include "content/realtime/changelog.h"

#include <gtest/gtest.h>

namespace tavmo::realtime {
namespace {

ChangeEvent ev(std::string name = "", std::string newName = "", bool derived = false) {
  return ChangeEvent{"upload", std::move(name), std::move(newName), derived};
}

TEST(ChangeLog, CursorsThatCannotBeTrustedAnswerChanged) {
  ChangeLog log(0);
  auto [first, cur] = log.ChangedSince(1, "", "");
  EXPECT_TRUE(first);
  EXPECT_EQ(cur, log.Epoch() + ".0");
  EXPECT_EQ(log.Epoch().size(), 16u);
  EXPECT_FALSE(log.ChangedSince(1, "Docs", cur).first);
  for (std::string bad : {std::string("nodot"), std::string("0123456789abcdef.0"), log.Epoch() + ".x",
                          log.Epoch() + ".", log.Epoch() + ".5", log.Epoch() + ".-1"}) {
    auto [changed, now] = log.ChangedSince(1, "Docs", bad);
    EXPECT_TRUE(changed) << bad;
    EXPECT_EQ(now, cur) << bad;
  }
  log.EmitChange(1, "Docs", ev("a.txt"));
  auto [changed, after] = log.ChangedSince(1, "Docs", cur);
  EXPECT_TRUE(changed);
  EXPECT_EQ(after, log.Epoch() + ".1");
  EXPECT_FALSE(log.ChangedSince(1, "Docs", after).first);
  EXPECT_TRUE(log.ChangedSince(1, "Docs", log.Epoch() + ".2").first);  // ahead of the log
  // Another log is another start: its cursors never match.
  ChangeLog other(0);
  EXPECT_NE(other.Epoch(), log.Epoch());
  EXPECT_TRUE(other.ChangedSince(1, "Docs", after).first);
  EXPECT_EQ(log.String(), "changelog(epoch=" + log.Epoch() + ")");
}

TEST(ChangeLog, WhichQuestionsAChangeTouches) {
  struct Case {
    std::string dir, name, newName, asked;
    bool touched;
  } cases[] = {
      {"Docs/a/b", "x.txt", "", "Docs", true},
      {"Docs/a/b", "x.txt", "", "Docs/a/b", true},
      {"Docs/a/b", "x.txt", "", "/Docs/a/b/ ", true},
      {"Docs/a/b", "x.txt", "", "Docs/a/c", false},
      {"Docs/a/b", "x.txt", "", "Docs/a/b/c", false},
      {"Docs/a/b", "c", "", "Docs/a/b/c", true},
      {"", "a", "z", "a/b", true},   // a renamed to z
      {"", "a", "z", "z/q", true},
      {"", "a", "z", "y", false},
      {"Docs", "", "", "Docs/sub/deep", true},  // the folder as a whole
      {"Docs", "", "", "Other", false},
      {"x", "f", "", "", true},  // the root hears everything
      {"Docs2", "f", "", "Docs", false},
  };
  for (const auto& c : cases) {
    ChangeLog log(0);
    auto [_, cur] = log.ChangedSince(7, "", "");
    log.EmitChange(7, c.dir, ev(c.name, c.newName));
    EXPECT_EQ(log.ChangedSince(7, c.asked, cur).first, c.touched)
        << c.dir << " " << c.name << "->" << c.newName << " asked " << c.asked;
  }
}

TEST(ChangeLog, WhatIsNeverRecorded) {
  ChangeLog log(0);
  auto [_, cur] = log.ChangedSince(3, "", "");
  log.EmitChange(3, "", ev("", "", true));                 // a derived recount
  log.EmitChange(3, ".tavmo-trash", ev("1-abc__x"));       // inside the trash
  log.EmitChange(3, "a/.versions/9", ev("1"));            // inside kept versions
  log.EmitChange(3, "a", ev(".thumbs"));                  // only reserved names
  log.EmitChange(0, "a", ev("x"));                        // no storage
  EXPECT_FALSE(log.ChangedSince(3, "", cur).first);
  EXPECT_EQ(log.ChangedSince(3, "", cur).second, cur);
  log.EmitChange(3, "a", ev(".thumbs", "pics"));  // out of a reserved name: kept
  EXPECT_TRUE(log.ChangedSince(3, "a", cur).first);
  // Storages keep their own numbers.
  EXPECT_EQ(log.ChangedSince(4, "", "").second, log.Epoch() + ".0");
}

TEST(ChangeLog, OverwrittenChangesAnswerChanged) {
  ChangeLog log(4);
  auto [_, old] = log.ChangedSince(1, "", "");
  log.EmitChange(1, "a", ev("x"));
  auto [__, one] = log.ChangedSince(1, "b", "");
  for (int i = 0; i < 4; i++) log.EmitChange(1, "c", ev("y"));
  // Change 1 (in a) is overwritten: a cursor before it cannot be judged.
  EXPECT_TRUE(log.ChangedSince(1, "b", old).first);
  // The cursor after change 1 still can: changes 2-5 are kept, none in b.
  EXPECT_FALSE(log.ChangedSince(1, "b", one).first);
  EXPECT_TRUE(log.ChangedSince(1, "c", one).first);
}

TEST(ChangeLog, OnlyVisibleChangesCount) {
  ChangeLog log(0);
  auto [_, cur] = log.ChangedSince(1, "", "");
  log.EmitChange(1, "shared", ev("secret.txt"));
  auto none = [](std::string_view p) { return p != "shared/secret.txt" && p != "shared/renamed.txt"; };
  EXPECT_FALSE(log.ChangedSinceFor(1, "shared", cur, none).first);
  log.EmitChange(1, "shared", ev("secret.txt", "open.txt"));  // visible by its new name
  EXPECT_TRUE(log.ChangedSinceFor(1, "shared", cur, none).first);
  auto [__, cur2] = log.ChangedSince(1, "", "");
  log.EmitChange(1, "shared", ev());  // the folder as a whole: the folder's own test
  EXPECT_TRUE(log.ChangedSinceFor(1, "shared", cur2, none).first);
  EXPECT_FALSE(log.ChangedSinceFor(1, "shared", cur2, [](std::string_view p) { return p != "shared"; }).first);
}

class countingEmitter final : public Emitter {
 public:
  int calls = 0;
  void EmitChange(int64_t, const std::string&, const ChangeEvent&) override { calls++; }
};

TEST(ChangeLog, WrapRecordsThenPassesOn) {
  auto log = NewChangeLog(0);
  auto inner = std::make_shared<countingEmitter>();
  auto chain = log->Wrap(inner);
  auto [_, cur] = log->ChangedSince(2, "", "");
  chain->EmitChange(2, "a", ev("f"));
  chain->EmitChange(2, "", ev("", "", true));
  EXPECT_EQ(inner->calls, 2);  // passed on unchanged, derived ones too
  EXPECT_EQ(log->ChangedSince(2, "", cur).second, log->Epoch() + ".1");
  log->Wrap(nullptr)->EmitChange(2, "a", ev("g"));
  EXPECT_EQ(log->ChangedSince(2, "", cur).second, log->Epoch() + ".2");
}

}  // namespace
}  // namespace tavmo::realtime
