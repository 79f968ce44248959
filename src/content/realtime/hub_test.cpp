#include "content/realtime/hub.h"
#include "content/realtime/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tavmo::realtime {
namespace {

using std::chrono::milliseconds;
using json = nlohmann::json;

struct Heard {
  int64_t ms;
  std::string msg;
};

// A hub on a manual clock, with clients whose queues are read after every
// millisecond so each message carries the time it was sent.
struct HubRig {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<Scheduler> sched = std::make_shared<Scheduler>(clock);
  Hub hub{sched};
  SteadyTime start = clock->Now();
  std::vector<std::unique_ptr<Client>> clients;
  std::vector<std::vector<Heard>> heard;

  Client& add(int64_t user, std::string name = "", std::string key = "", int64_t tenant = 0) {
    auto c = std::make_unique<Client>();
    c->ID = static_cast<int64_t>(clients.size()) + 1;
    c->UserID = user;
    c->Name = name.empty() ? "user" + std::to_string(user) : name;
    c->PresenceKey = std::move(key);
    c->Tenant = tenant;
    hub.Connect(*c);
    clients.push_back(std::move(c));
    heard.emplace_back();
    return *clients.back();
  }
  int64_t nowMs() const { return std::chrono::duration_cast<milliseconds>(clock->Now() - start).count(); }
  void collect() {
    for (size_t i = 0; i < clients.size(); i++)
      for (auto& m : clients[i]->Send.Drain()) heard[i].push_back({nowMs(), std::move(m)});
  }
  // Moves the clock to ms after the start, a millisecond at a time.
  void until(int64_t ms) {
    collect();
    while (nowMs() < ms) {
      sched->Advance(milliseconds(1));
      collect();
    }
  }
  std::vector<Heard> of(const Client& c, std::string_view type = "") {
    collect();
    for (size_t i = 0; i < clients.size(); i++) {
      if (clients[i].get() != &c) continue;
      std::vector<Heard> out;
      for (auto& h : heard[i])
        if (type.empty() || json::parse(h.msg)["type"] == type) out.push_back(h);
      return out;
    }
    return {};
  }
};

ChangeEvent up(std::string name) { return ChangeEvent{"upload", std::move(name), "", false}; }

TEST(Hub, RoomWindowsGrowUnderAStreamAndResetAfterQuiet) {
  struct Step {
    int64_t ms;
    ChangeEvent ev;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    int64_t until;
    std::vector<Heard> want;
  };
  std::vector<Step> stream;
  for (int64_t t = 0; t <= 6000; t += 100) stream.push_back({t, up("s")});
  const std::string a = R"({"type":"change","path":"Docs://p","action":"upload","name":"a"})";
  const std::string b = R"({"type":"change","path":"Docs://p","action":"upload","name":"b"})";
  auto s = [](int count) {
    return R"({"type":"change","path":"Docs://p","action":"upload","name":"s","count":)" + std::to_string(count) + "}";
  };
  const std::string s1 = R"({"type":"change","path":"Docs://p","action":"upload","name":"s"})";
  std::vector<Case> cases = {
      {"two changes 50 ms apart after a quiet spell", {{0, up("a")}, {50, up("b")}}, 1000, {{0, a}, {200, b}}},
      {"a change every 100 ms",
       stream,
       6000,
       // 0, then windows of 200, 400, 800 and 1500 ms at most.
       {{0, s1}, {200, s1}, {600, s(4)}, {1400, s(8)}, {2900, s(15)}, {4400, s(15)}, {5900, s(15)}}},
      {"a room quiet for a whole window sends at once and starts again at 200 ms",
       {{0, up("a")}, {100, up("b")}, {700, up("a")}, {750, up("b")}},
       2000,
       {{0, a}, {200, b}, {700, a}, {900, b}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    HubRig rig;
    Client& c = rig.add(1);
    rig.hub.Subscribe(c, 3, "/p", "Docs://p");
    rig.of(c).clear();
    rig.heard[0].clear();
    for (const auto& st : tc.steps) {
      rig.until(st.ms);
      rig.hub.EmitChange(3, "p", st.ev);
    }
    rig.until(tc.until);
    std::vector<Heard> got = rig.of(c, "change");
    ASSERT_EQ(got.size(), tc.want.size());
    for (size_t i = 0; i < got.size(); i++) {
      EXPECT_EQ(got[i].ms, tc.want[i].ms) << i;
      EXPECT_EQ(got[i].msg, tc.want[i].msg) << i;
    }
  }
}

TEST(Hub, ABatchNamesItsEntryOnlyWhenEveryChangeWasTheSame) {
  struct Case {
    std::vector<ChangeEvent> batch;
    std::string want;
  };
  std::vector<Case> cases = {
      {{up("a"), ChangeEvent{"rename", "b", "c", false}, ChangeEvent{"delete", "d", "", false}},
       R"({"type":"change","path":"Docs://p","action":"delete","count":3})"},
      {{ChangeEvent{"rename", "b", "c", false}, ChangeEvent{"rename", "b", "c", false},
        ChangeEvent{"rename", "b", "c", false}},
       R"({"type":"change","path":"Docs://p","action":"rename","name":"b","new_name":"c","count":3})"},
      // A derived change differs from a written one of the same names.
      {{up("a"), ChangeEvent{"upload", "a", "", true}}, R"({"type":"change","path":"Docs://p","action":"upload","count":2})"},
  };
  for (const auto& tc : cases) {
    HubRig rig;
    Client& c = rig.add(1);
    rig.hub.Subscribe(c, 3, "p/", "Docs://p");
    rig.hub.EmitChange(3, "/p", up("first"));
    rig.until(10);
    for (const auto& ev : tc.batch) rig.hub.EmitChange(3, "//p", ev);
    rig.until(1000);
    auto got = rig.of(c, "change");
    ASSERT_EQ(got.size(), 2u) << tc.want;
    EXPECT_EQ(got[1].msg, tc.want);
    EXPECT_EQ(got[1].ms, 200);
  }
}

TEST(Hub, ChangesNoOneCanHearCostNothing) {
  HubRig rig;
  Client& c = rig.add(1);
  // No room, no watch: nothing is armed, nothing is sent.
  rig.hub.EmitChange(3, "p", up("a"));
  EXPECT_EQ(rig.sched->Pending(), 0u);
  rig.hub.Subscribe(c, 3, "p", "Docs://p");
  rig.hub.Watch(c, {{3, "", "Docs://"}});
  rig.until(5);
  rig.heard[0].clear();
  // The server's own folders and names reach neither the room nor the watch.
  for (auto [folder, name] : std::vector<std::pair<std::string, std::string>>{
           {"p", ".keepdir"}, {".tavmo-trash/p", "x"}, {"p/.thumbs", "x.jpg"}, {".versions", "v1"}}) {
    rig.hub.EmitChange(3, folder, up(name));
    rig.hub.EmitChange(3, folder, ChangeEvent{"rename", "x", std::string(".tavmo-drafts"), false});
  }
  rig.until(3000);
  EXPECT_TRUE(rig.of(c).empty());
  EXPECT_EQ(rig.sched->Pending(), 0u);
  // A change in a folder nobody has open is not a room message.
  rig.hub.EmitChange(3, "q", up("a"));
  rig.until(3500);
  EXPECT_TRUE(rig.of(c, "change").empty());
}

TEST(Hub, FocusFollowsRenamesAndDeletesOfTheEntry) {
  struct Case {
    ChangeEvent ev;
    std::string focusAfter;  // "" when cleared
    bool presence;
  };
  std::vector<Case> cases = {
      {ChangeEvent{"rename", "a.txt", "b.txt", false}, "b.txt", true},
      {ChangeEvent{"move", "a.txt", "c.txt", false}, "c.txt", true},
      {ChangeEvent{"delete", "a.txt", "", false}, "", true},
      {ChangeEvent{"move", "a.txt", "", false}, "a.txt", false},
      {ChangeEvent{"rename", "other.txt", "z.txt", false}, "a.txt", false},
      {ChangeEvent{"upload", "a.txt", "", false}, "a.txt", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ev.Action + " " + tc.ev.Name + " " + tc.ev.NewName);
    HubRig rig;
    Client& me = rig.add(1, "Ann");
    Client& other = rig.add(2, "Bob");
    rig.hub.Subscribe(me, 3, "p", "Docs://p");
    rig.hub.Subscribe(other, 3, "p", "Docs://p");
    rig.hub.SetFocus(other, "a.txt");
    rig.collect();
    size_t before = rig.of(me, "presence").size();
    rig.hub.EmitChange(3, "p", tc.ev);
    auto list = rig.hub.Presence(3, "p");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].File, tc.focusAfter);
    auto presences = rig.of(me, "presence");
    EXPECT_EQ(presences.size() - before, tc.presence ? 1u : 0u);
    if (tc.presence) {
      json users = json::parse(presences.back().msg)["users"];
      ASSERT_EQ(users.size(), 1u);
      EXPECT_EQ(users[0].value("file", ""), tc.focusAfter);
    }
  }
}

// Members of one identity share the list of the others, but each hears the
// room under the path it subscribed with (a confined client names its
// folder from its own root), in presence and in changes alike.
TEST(Hub, MessagesKeepEachMembersOwnPath) {
  HubRig rig;
  Client& plain = rig.add(5, "Zoe");
  Client& confined = rig.add(5, "Zoe");
  Client& ann = rig.add(2, "Ann");
  rig.hub.Subscribe(plain, 1, "team/reports", "Files://team/reports");
  rig.hub.Subscribe(confined, 1, "team/reports", "Files://reports");
  rig.hub.Subscribe(ann, 1, "team/reports", "Files://team/reports");
  EXPECT_EQ(rig.of(plain, "presence").back().msg,
            R"({"type":"presence","path":"Files://team/reports","users":[{"id":2,"uid":"2","name":"Ann"}]})");
  EXPECT_EQ(rig.of(confined, "presence").back().msg,
            R"({"type":"presence","path":"Files://reports","users":[{"id":2,"uid":"2","name":"Ann"}]})");
  EXPECT_EQ(rig.of(ann, "presence").back().msg,
            R"({"type":"presence","path":"Files://team/reports","users":[{"id":5,"uid":"5","name":"Zoe"}]})");
  // So does a change in the room.
  rig.hub.EmitChange(1, "team/reports", up("a.txt"));
  rig.until(10);
  EXPECT_EQ(rig.of(plain, "change").back().msg,
            R"({"type":"change","path":"Files://team/reports","action":"upload","name":"a.txt"})");
  EXPECT_EQ(rig.of(confined, "change").back().msg,
            R"({"type":"change","path":"Files://reports","action":"upload","name":"a.txt"})");
  EXPECT_EQ(rig.of(ann, "change").size(), 1u);
}

TEST(Hub, PresenceMergesAnIdentityAndHidesTheReadersOwn) {
  HubRig rig;
  Client& tab1 = rig.add(5, "Zoe");
  Client& tab2 = rig.add(5, "Zoe");
  Client& bot = rig.add(5, "Zoe (Build agent)", "tok-9-Build agent");
  Client& ann = rig.add(2, "Ann");
  tab2.Avatar = "/avatars/5";
  for (Client* c : {&tab1, &tab2, &bot, &ann}) rig.hub.Subscribe(*c, 1, "", "Files://");
  rig.hub.SetFocus(tab2, "plan.md");
  auto last = [&](Client& c) { return json::parse(rig.of(c, "presence").back().msg); };
  EXPECT_EQ(last(ann).dump(),
            R"j({"path":"Files://","type":"presence","users":[{"avatar":"/avatars/5","file":"plan.md","id":5,"name":"Zoe","uid":"5"},{"id":5,"name":"Zoe (Build agent)","uid":"5/tok-9-Build agent"}]})j");
  // Both tabs of the account see the others but not themselves.
  EXPECT_EQ(rig.of(tab1, "presence").back().msg,
            R"j({"type":"presence","path":"Files://","users":[{"id":2,"uid":"2","name":"Ann"},{"id":5,"uid":"5/tok-9-Build agent","name":"Zoe (Build agent)"}]})j");
  EXPECT_EQ(last(tab2)["users"].size(), 2u);
  // Joining the same room again clears the focus and keeps the first path.
  rig.hub.Subscribe(tab2, 1, "/", "Other spelling");
  EXPECT_EQ(last(ann)["users"][0].count("file"), 0u);
  EXPECT_EQ(last(tab2)["path"], "Files://");
  // Leaving: the others hear; an empty list is an array.
  rig.hub.Unsubscribe(tab1);
  rig.hub.Unsubscribe(tab2);
  rig.hub.Unsubscribe(bot);
  EXPECT_EQ(rig.of(ann, "presence").back().msg, R"({"type":"presence","path":"Files://","users":[]})");
  // Moving to another room tells the room left.
  Client& bob = rig.add(3, "Bob");
  rig.hub.Subscribe(bob, 1, "", "Files://");
  rig.hub.Subscribe(bob, 1, "x", "Files://x");
  EXPECT_EQ(last(ann)["users"].size(), 0u);
  EXPECT_EQ(last(bob)["path"], "Files://x");
}

TEST(Hub, AnEmptiedRoomForgetsItsBatch) {
  HubRig rig;
  Client& c = rig.add(1);
  rig.hub.Subscribe(c, 3, "p", "Docs://p");
  rig.hub.EmitChange(3, "p", up("a"));
  rig.hub.EmitChange(3, "p", up("b"));  // pending
  rig.hub.Unsubscribe(c);
  EXPECT_EQ(rig.hub.Rooms(), 0u);
  rig.until(2000);
  EXPECT_EQ(rig.of(c, "change").size(), 1u);
  // Made again, the room starts afresh: the first change goes out at once.
  Client& d = rig.add(2);
  rig.hub.Subscribe(d, 3, "p", "Docs://p");
  rig.hub.EmitChange(3, "p", up("c"));
  EXPECT_EQ(rig.of(d, "change").size(), 1u);
}

TEST(Hub, WatchesReportFoldersRelativeToTheirRoot) {
  struct Case {
    std::string root, folder;
    std::optional<std::string> dir;  // none: not reported
  };
  std::vector<Case> cases = {
      {"", "", ""},
      {"/", "Projects/a", "Projects/a"},
      {"Projects", "Projects", ""},
      {"/Projects/", "Projects/a/b", "a/b"},
      {"Projects", "Projects2", std::nullopt},
      {"Projects", "Other/Projects", std::nullopt},
      {"Projects/./x/..", "Projects//c", "c"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.root + " <- " + tc.folder);
    HubRig rig;
    Client& c = rig.add(1);
    rig.hub.Watch(c, {{3, tc.root, "Docs://" + tc.root}});
    rig.hub.EmitChange(3, tc.folder, up("y.txt"));
    rig.hub.EmitChange(4, tc.folder, up("other storage"));
    auto got = rig.of(c, "tree_change");
    if (!tc.dir) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    json want = {{"type", "tree_change"}, {"root", "Docs://" + tc.root}, {"dirs", json::array({*tc.dir})},
                 {"action", "upload"}, {"name", "y.txt"}};
    EXPECT_EQ(json::parse(got[0].msg), want);
  }
}

TEST(Hub, WatchBatchesListSortedFoldersAndOverflow) {
  HubRig rig;
  Client& c = rig.add(1);
  rig.hub.Watch(c, {{3, "", "Docs://"}});
  rig.hub.EmitChange(3, "x", up("first"));
  rig.hub.EmitChange(3, "b", up("1"));
  rig.hub.EmitChange(3, "a", ChangeEvent{"delete", "2", "", false});
  // Derived changes never reach watches (rooms show them).
  rig.hub.EmitChange(3, "z", ChangeEvent{"modify", "", "", true});
  rig.until(1000);
  auto got = rig.of(c, "tree_change");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].ms, 200);
  EXPECT_EQ(got[1].msg, R"({"type":"tree_change","root":"Docs://","dirs":["a","b"],"action":"delete","count":2})");

  HubRig big;
  Client& d = big.add(1);
  big.hub.Watch(d, {{3, "", "Docs://"}});
  for (int i = 0; i < 300; i++) big.hub.EmitChange(3, "f" + std::to_string(i), up("n" + std::to_string(i)));
  big.until(300);
  got = big.of(d, "tree_change");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].ms, 200);
  EXPECT_EQ(got[1].msg, R"({"type":"tree_change","root":"Docs://","overflow":true,"action":"upload","count":299})");
  // Inside the doubled window, 300 more wait for it whole.
  for (int i = 0; i < 300; i++) big.hub.EmitChange(3, "g" + std::to_string(i), ChangeEvent{i % 2 ? "upload" : "delete", "n", "", false});
  big.until(3000);
  got = big.of(d, "tree_change");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].ms, 600);
  EXPECT_EQ(got[2].msg, R"({"type":"tree_change","root":"Docs://","overflow":true,"action":"upload","count":300})");
}

TEST(Hub, AFullQueueKeepsTheWatchBatchAndDropsRoomMessages) {
  HubRig rig;
  Client& c = rig.add(1);
  rig.hub.Subscribe(c, 3, "", "Docs://");
  rig.hub.Watch(c, {{3, "", "Docs://"}});
  rig.collect();
  rig.heard[0].clear();
  int junk = 0;
  while (c.Send.TryPush("junk")) junk++;
  EXPECT_EQ(junk, 32);
  for (int i = 0; i < 40; i++) rig.hub.EmitChange(3, "d" + std::to_string(i % 20), up("f"));
  // The batch is offered every window while the queue is full.
  rig.sched->Advance(milliseconds(1000));
  EXPECT_EQ(rig.sched->Pending(), 1u);
  EXPECT_EQ(c.Send.Drain().size(), 32u);
  rig.until(1300);
  auto got = rig.of(c);
  ASSERT_EQ(got.size(), 1u);
  json m = json::parse(got[0].msg);
  EXPECT_EQ(m["type"], "tree_change");
  EXPECT_EQ(m["count"], 40);
  EXPECT_EQ(m["dirs"].size(), 20u);
  // Each retry came one window after the last.
  EXPECT_GT(got[0].ms, 1000);
  EXPECT_LE(got[0].ms, 1200);
}

TEST(Hub, AReplacedWatchSendsNothing) {
  HubRig rig;
  Client& c = rig.add(1);
  rig.hub.Watch(c, {{3, "a", "Docs://a"}, {3, "a", "Docs://a"}});
  EXPECT_EQ(rig.hub.Watching(c), 2u);
  rig.hub.EmitChange(3, "a", up("1"));
  rig.hub.EmitChange(3, "a", up("2"));  // pending on both
  rig.hub.Watch(c, {{3, "b", "Docs://b"}});
  rig.until(2000);
  for (const auto& h : rig.of(c, "tree_change")) EXPECT_EQ(json::parse(h.msg).value("name", ""), "1");
  EXPECT_EQ(rig.of(c, "tree_change").size(), 2u);
  rig.hub.Watch(c, {});
  EXPECT_EQ(rig.hub.Watching(c), 0u);
  EXPECT_TRUE(rig.hub.WatchedRoots(3).empty());
}

TEST(Hub, WatchedRootsAreDistinctAndSorted) {
  HubRig rig;
  Client& a = rig.add(1);
  Client& b = rig.add(2);
  Client& c = rig.add(3);
  rig.hub.Watch(a, {{3, "/", "Docs://"}, {3, "Docs/", "Docs://Docs"}});
  rig.hub.Watch(b, {{3, "Docs", "Docs://Docs"}});
  rig.hub.Watch(c, {{4, "x", "Other://x"}});
  EXPECT_EQ(rig.hub.WatchedRoots(3), (std::vector<std::string>{"", "/Docs"}));
  rig.hub.Unsubscribe(a);
  EXPECT_EQ(rig.hub.WatchedRoots(3), (std::vector<std::string>{"/Docs"}));
}

TEST(Hub, AccessNoticesAreDebouncedAndAddressed) {
  HubRig rig;
  Client& u1 = rig.add(1);
  Client& u2 = rig.add(2);
  Client& u3 = rig.add(3);
  Client& u3b = rig.add(3);
  Client& t7 = rig.add(10, "", "", 7);
  Client& t8 = rig.add(11, "", "", 8);
  Client& t7user = rig.add(12, "", "", 7);
  rig.hub.AccessChanged({1});
  rig.until(50);
  rig.hub.AccessChanged({2, 0, -4});
  rig.until(100);
  rig.hub.AccessChanged({3});
  rig.until(2000);
  const std::string plain = R"({"type":"access.changed"})";
  for (Client* c : {&u1, &u2, &u3, &u3b}) {
    auto got = rig.of(*c);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].ms, 250);
    EXPECT_EQ(got[0].msg, plain);
  }
  for (Client* c : {&t7, &t8, &t7user}) EXPECT_TRUE(rig.of(*c).empty());

  // A tenant and a user of that tenant in one burst: one "all" notice.
  rig.hub.AccessChangedInTenant(7);
  rig.hub.AccessChangedInTenant(0);
  rig.hub.AccessChanged({12, 1});
  rig.until(2300);
  const std::string all = R"({"type":"access.changed","scope":"all"})";
  EXPECT_EQ(rig.of(t7).size(), 1u);
  EXPECT_EQ(rig.of(t7).back().msg, all);
  EXPECT_EQ(rig.of(t7user).size(), 1u);
  EXPECT_EQ(rig.of(t7user).back().msg, all);
  EXPECT_EQ(rig.of(u1).size(), 2u);
  EXPECT_EQ(rig.of(u1).back().msg, plain);
  EXPECT_TRUE(rig.of(t8).empty());
  EXPECT_EQ(rig.of(u2).size(), 1u);

  rig.hub.AccessChangedEverywhere();
  rig.until(2600);
  for (Client* c : {&u1, &u2, &u3, &t7, &t8}) EXPECT_EQ(rig.of(*c).back().msg, all);
  // Nothing pending, nothing armed.
  EXPECT_EQ(rig.sched->Pending(), 0u);
}

TEST(Hub, AppAndVaultNotices) {
  HubRig rig;
  Client& inRoom = rig.add(1);
  Client& elsewhere = rig.add(2);
  Client& idle = rig.add(3);
  rig.hub.Subscribe(inRoom, 3, "vault", "Docs://vault");
  rig.hub.Subscribe(elsewhere, 3, "other", "Docs://other");
  rig.collect();
  rig.hub.AppUpdated("drawio", "2.1.0");
  for (Client* c : {&inRoom, &elsewhere, &idle})
    EXPECT_EQ(rig.of(*c, "app.updated").back().msg, R"({"type":"app.updated","app":"drawio","version":"2.1.0"})");
  rig.hub.EmitVault(3, "/vault/", VaultEvent{"vault.lock", 0, true, VaultHolder{"Ann", "c-1", ""}});
  rig.hub.EmitVault(3, "vault", VaultEvent{"vault.lock", 0, false, std::nullopt});
  rig.hub.EmitVault(3, "vault", VaultEvent{"vault.generation", 18446744073709551615ull, false, std::nullopt});
  rig.hub.EmitVault(3, "vault", VaultEvent{"vault.other", 1, false, std::nullopt});
  auto got = rig.of(inRoom);
  ASSERT_EQ(got.size(), 5u);  // presence, app, three vault notices
  EXPECT_EQ(got[2].msg, R"({"type":"vault.lock","path":"Docs://vault","held":true,"holder":{"name":"Ann","client":"c-1"}})");
  EXPECT_EQ(got[3].msg, R"({"type":"vault.lock","path":"Docs://vault","held":false,"holder":null})");
  EXPECT_EQ(got[4].msg, R"({"type":"vault.generation","path":"Docs://vault","generation":18446744073709551615})");
  EXPECT_EQ(rig.of(elsewhere).size(), 2u);  // its presence and the app notice
}

TEST(Hub, ClientPathsAndIdentity) {
  Client c;
  c.UserID = 12;
  EXPECT_EQ(c.Identity(), "12");
  c.PresenceKey = "tok-7";
  EXPECT_EQ(c.Identity(), "12/tok-7");
  struct Case {
    bool confined;
    std::string adapter, rel, storage, path;
    bool want;
  };
  std::vector<Case> cases = {
      {false, "", "", "Any", "x", true},      {true, "Docs", "", "Docs", "x/y", true},
      {true, "Docs", "", "Other", "", false}, {true, "Docs", "team", "Docs", "team", true},
      {true, "Docs", "team", "Docs", "team/a", true}, {true, "Docs", "team", "Docs", "teamwork", false},
      {true, "Docs", "team", "Docs", "", false},
  };
  for (const auto& tc : cases) {
    c.Confined = tc.confined;
    c.ConfineAdapter = tc.adapter;
    c.ConfineRel = tc.rel;
    EXPECT_EQ(c.AllowsPath(tc.storage, tc.path), tc.want) << tc.adapter << "://" << tc.rel << " ? " << tc.path;
  }
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"", "7:"}, {"/", "7:"}, {"Projects/2024/", "7:/Projects/2024"}, {"/Projects//2024", "7:/Projects/2024"},
           {"a/./b/../c", "7:/a/c"}, {"../..", "7:"}}) {
    EXPECT_EQ(RoomKey(7, in), want) << in;
  }
}

TEST(Scheduler, RunsInDeadlineOrderAndForgetsCancelled) {
  auto clock = std::make_shared<ManualClock>();
  Scheduler s(clock);
  SteadyTime t0 = clock->Now();
  std::vector<std::pair<int, int64_t>> ran;
  auto note = [&](int id) {
    return [&, id](Scheduler::Handle) {
      ran.emplace_back(id, std::chrono::duration_cast<milliseconds>(clock->Now() - t0).count());
    };
  };
  s.After(milliseconds(30), note(3));
  Scheduler::Handle gone = s.After(milliseconds(10), note(1));
  s.After(milliseconds(20), [&](Scheduler::Handle) {
    ran.emplace_back(2, std::chrono::duration_cast<milliseconds>(clock->Now() - t0).count());
    s.After(milliseconds(5), note(4));  // armed from a callback, due in this advance
  });
  s.After(milliseconds(-5), note(0));
  s.Cancel(gone);
  s.Cancel(0);
  s.Advance(milliseconds(100));
  EXPECT_EQ(ran, (std::vector<std::pair<int, int64_t>>{{0, 0}, {2, 20}, {4, 25}, {3, 30}}));
  EXPECT_EQ(s.Pending(), 0u);
}

TEST(Scheduler, CancelDoesNotWaitForARunningCallback) {
  Scheduler s;
  std::mutex ownerMu;
  std::atomic<bool> started{false}, finished{false};
  std::unique_lock owner(ownerMu);
  Scheduler::Handle h = s.After(std::chrono::nanoseconds(0), [&](Scheduler::Handle) {
    started = true;
    std::lock_guard lk(ownerMu);  // the callback needs its owner's mutex
    finished = true;
  });
  while (!started) std::this_thread::yield();
  s.Cancel(h);  // would deadlock if it waited, as the owner holds ownerMu
  EXPECT_FALSE(finished);
  owner.unlock();
  while (!finished) std::this_thread::yield();
  // Real deadlines fire on the timer thread.
  std::atomic<int> fired{0};
  s.After(milliseconds(5), [&](Scheduler::Handle) { fired++; });
  Scheduler::Handle never = s.After(milliseconds(5), [&](Scheduler::Handle) { fired += 100; });
  s.Cancel(never);
  for (int i = 0; i < 400 && fired == 0; i++) std::this_thread::sleep_for(milliseconds(5));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace tavmo::realtime

namespace tavmo::realtime {
namespace {

TEST(OneShot, ATicketWorksOnceUntilItsExpiry) {
  auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  OneShot<Ticket> store([&] { return t; });
  auto a = store.Mint(Ticket{7, "Ann", "", "", "", "", ""}, std::chrono::seconds(60));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  auto [rec, ok] = store.Consume(*a);
  EXPECT_TRUE(ok);
  EXPECT_EQ(rec.UserID, 7);
  EXPECT_EQ(rec.Name, "Ann");
  EXPECT_FALSE(store.Consume(*a).second);
  EXPECT_FALSE(store.Consume("unknown").second);
  // Live up to and including its expiry, then refused and gone.
  auto edge = store.Mint(Ticket{1, "", "", "", "", "", ""}, std::chrono::seconds(60));
  auto late = store.Mint(Ticket{2, "", "", "", "", "", ""}, std::chrono::seconds(60));
  t += std::chrono::seconds(60);
  EXPECT_TRUE(store.Consume(*edge).second);
  t += std::chrono::seconds(1);
  EXPECT_FALSE(store.Consume(*late).second);
  EXPECT_EQ(store.Size(), 0u);
  // A mint sweeps the expired tickets nobody presented.
  for (int i = 0; i < 10; i++) ASSERT_TRUE(store.Mint(Ticket{i, "", "", "", "", "", ""}, std::chrono::seconds(1)));
  t += std::chrono::seconds(2);
  ASSERT_TRUE(store.Mint(Ticket{99, "", "", "", "", "", ""}, std::chrono::seconds(60)));
  EXPECT_EQ(store.Size(), 1u);
  // Stores share nothing.
  OneShot<std::string> other;
  auto o = other.Mint("x", std::chrono::seconds(60));
  EXPECT_FALSE(store.Consume(*o).second);
  EXPECT_TRUE(other.Consume(*o).second);
}

}  // namespace
}  // namespace tavmo::realtime
