// Sessions per document, members, the log and its limits, the lease, the
// session key and saves, on one relay and on two relays sharing a catalogue.
#include <gtest/gtest.h>

#include <barrier>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "content/coedit/relay_fixture.h"

namespace tavmo::coedit {
namespace {

using testing::LetterBody;

class CoEditRelayTest : public testing::CoEditFixture {};

std::string ErrText(const base::Error& e) { return e.message(); }

TEST_F(CoEditRelayTest, TwoRelaysOpeningOneDocumentAtOnceEndWithOneSession) {
  auto other = OpenSharedStore(ctx);
  ASSERT_TRUE(other) << other.error().message();
  auto a = MakeRelay();
  auto b = MakeRelay(*other);

  // Both relays open one fresh document at the same moment, many times over:
  // exactly one creates the session; the other finds it and, since nothing
  // is stored in it yet, is told it is not ready.
  for (int round = 0; round < 12; ++round) {
    OpenRequest req = Req("/race/" + std::to_string(round) + ".txt");
    std::barrier start(2);
    base::Result<Hello> got[2] = {base::Fail("not run"), base::Fail("not run")};
    std::thread ta([&] {
      start.arrive_and_wait();
      got[0] = a->Open(ctx, req, Who(1));
    });
    std::thread tb([&] {
      start.arrive_and_wait();
      got[1] = b->Open(ctx, req, Who(2));
    });
    ta.join();
    tb.join();
    int created = 0;
    for (auto& g : got) {
      if (g) {
        EXPECT_TRUE(g->Created);
        EXPECT_EQ(g->Me.Client, "c1");
        ++created;
      } else {
        EXPECT_TRUE(base::Is(g.error(), kErrNotReady)) << ErrText(g.error());
      }
    }
    EXPECT_EQ(created, 1) << "round " << round;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM coedit_sessions"), 12);

  // The race decided, the loser joins once the session is ready: one
  // session row holding c1 and c2.
  OpenRequest req = Req("/race/final.txt");
  Hello first = Ready(*a, req, 1);
  auto second = b->Open(ctx, req, Who(2));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->Created);
  EXPECT_EQ(second->SID, first.SID);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM coedit_sessions WHERE doc_key = '" + req.Doc + "'"), 1);
  auto members = store->ListCoEditMembers(ctx, first.SID);
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].Client, "c1");
  EXPECT_EQ((*members)[1].Client, "c2");
  // Both were handed the same raw session key.
  EXPECT_EQ(first.Key.size(), 32u);
  EXPECT_TRUE(first.Key == second->Key);
}

TEST_F(CoEditRelayTest, ConcurrentJoinsThroughTwoRelaysEachGetTheirOwnPlace) {
  auto other = OpenSharedStore(ctx);
  ASSERT_TRUE(other) << other.error().message();
  auto a = MakeRelay();
  auto b = MakeRelay(*other);
  Hello first = Ready(*a);
  constexpr int kPerRelay = 3;
  std::barrier start(2 * kPerRelay);
  std::vector<base::Result<Hello>> got;
  for (int i = 0; i < 2 * kPerRelay; ++i) got.emplace_back(base::Fail("not run"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kPerRelay; ++i) {
    threads.emplace_back([&, i] {
      Relay& r = i % 2 == 0 ? *a : *b;
      start.arrive_and_wait();
      got[i] = r.Open(ctx, Req(), Who(10 + i));
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> clients;
  std::set<int64_t> indexes;
  for (auto& g : got) {
    ASSERT_TRUE(g) << g.error().message();
    EXPECT_EQ(g->SID, first.SID);
    clients.insert(g->Me.Client);
    indexes.insert(g->Me.IndexUser);
  }
  EXPECT_EQ(clients.size(), got.size());
  EXPECT_EQ(indexes.size(), got.size());
  auto s = a->Session(ctx, first.SID);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Members, 1 + 2 * kPerRelay);
  EXPECT_EQ(s->Head, 1 + 2 * kPerRelay);
  // The log has one join per member at sequence numbers without gaps.
  auto entries = a->Entries(ctx, first.SID, 0, 0);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), static_cast<size_t>(s->Head));
  for (size_t i = 0; i < entries->size(); ++i) {
    EXPECT_EQ((*entries)[i].Seq, static_cast<int64_t>(i + 1));
    EXPECT_EQ((*entries)[i].Kind, "join");
    ASSERT_TRUE((*entries)[i].Joined);
    EXPECT_EQ((*entries)[i].Joined->Client, (*entries)[i].Client);
  }
}

TEST_F(CoEditRelayTest, AppendKeepsOneOrderAndRefusesWhatBreaksIt) {
  auto r = MakeRelay();
  Hello c1 = Ready(*r);
  auto c2 = r->Open(ctx, Req(), Who(2));
  ASSERT_TRUE(c2);
  auto watcher = r->Open(ctx, Req(), Who(3, false));
  ASSERT_TRUE(watcher);
  // Joins of c1, c2 and the watcher c3 make the head 3.
  ASSERT_EQ(watcher->Head, 3);

  // A base one behind the head names the head and writes nothing.
  auto behind = r->Append(ctx, c1.SID, "c1", "lock", 2, 1, "x");
  ASSERT_FALSE(behind);
  EXPECT_EQ(behind.error().message(), "coedit: the log's head is 3");
  ASSERT_NE(base::As<ConflictError>(behind.error()), nullptr);
  EXPECT_EQ(base::As<ConflictError>(behind.error())->Head, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM coedit_entries"), 3);

  auto lock = r->Append(ctx, c1.SID, "c1", "lock", 3, 1, "sealed lock");
  ASSERT_TRUE(lock) << lock.error().message();
  EXPECT_EQ(*lock, 4);

  struct refusal {
    const char* what;
    std::string client, kind;
    int64_t base, ctr;
    std::string ct;
    const base::Sentinel* want;
  };
  const std::vector<refusal> refusals = {
      {"a kind members do not write", "c1", "join", 4, 2, "x", &kErrKind},
      {"no payload", "c1", "lock", 4, 2, "", &kErrPayload},
      {"a payload over the entry limit", "c1", "lock", 4, 2, std::string((2 << 20) + 1, 'p'), &kErrTooLarge},
      {"a watcher", "c3", "lock", 4, 1, "x", &kErrReadOnly},
      {"no such member", "c9", "lock", 4, 1, "x", &kErrNotMember},
      {"the same counter again", "c1", "release", 4, 1, "x", &kErrCounter},
      {"changes without the lease", "c2", "changes", 4, 1, "x", &kErrLease},
  };
  for (const auto& c : refusals) {
    auto got = r->Append(ctx, c1.SID, c.client, c.kind, c.base, c.ctr, c.ct);
    ASSERT_FALSE(got) << c.what;
    EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.what << ": " << got.error().message();
    EXPECT_EQ(got.error().message(), c.want->message()) << c.what;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM coedit_entries"), 4);

  // The lease: a stale view of the changes is not granted even when free;
  // held, it keeps others out until it ends; changes renew it.
  EXPECT_FALSE(r->Lease(ctx, c1.SID, "c2", "acquire", 1).value());
  EXPECT_TRUE(r->Lease(ctx, c1.SID, "c2", "acquire", 0).value());
  EXPECT_FALSE(r->Lease(ctx, c1.SID, "c1", "acquire", 0).value());
  EXPECT_TRUE(r->Lease(ctx, c1.SID, "c2", "acquire", 0).value()) << "the holder extends it";
  EXPECT_TRUE(base::Is(r->Lease(ctx, c1.SID, "c3", "acquire", 0).error(), kErrReadOnly));
  EXPECT_TRUE(base::Is(r->Lease(ctx, c1.SID, "c2", "steal", 0).error(), kErrBadRequest));
  auto changes = r->Append(ctx, c1.SID, "c2", "changes", 4, 1, "edit one");
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(*changes, 5);
  Advance(std::chrono::seconds(59));
  ASSERT_TRUE(r->Append(ctx, c1.SID, "c2", "changes", 5, 2, "edit two")) << "renewed by the last changes";
  Advance(std::chrono::seconds(61));
  auto lapsed = r->Append(ctx, c1.SID, "c2", "changes", 6, 3, "edit three");
  ASSERT_FALSE(lapsed);
  EXPECT_TRUE(base::Is(lapsed.error(), kErrLease));
  // Lapsed, the lease goes to whoever has seen the last changes.
  EXPECT_FALSE(r->Lease(ctx, c1.SID, "c1", "acquire", 5).value());
  EXPECT_TRUE(r->Lease(ctx, c1.SID, "c1", "acquire", 6).value());
  EXPECT_FALSE(r->Lease(ctx, c1.SID, "c1", "release", 6).value());
  EXPECT_EQ(r->Session(ctx, c1.SID)->LeaseHolder, "");

  auto s = r->Session(ctx, c1.SID).value();
  EXPECT_EQ(s.Head, 6);
  EXPECT_EQ(s.ChangesHead, 6);
  EXPECT_EQ(s.LogBytes, int64_t(std::string("sealed lock").size() + std::string("edit one").size() +
                                 std::string("edit two").size()));
  auto log = r->Entries(ctx, c1.SID, 3, 0).value();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].CT, "sealed lock");
  EXPECT_EQ(log[2].CT, "edit two");
  EXPECT_EQ(log[2].Ctr, 2);
  EXPECT_EQ(EntryJSON(log[1]), fmt::format(R"({{"at":{},"client":"c2","ct":"ZWRpdCBvbmU=","ctr":1,"kind":"changes","seq":5}})",
                                           log[1].At));
}

TEST_F(CoEditRelayTest, AFullLogRefusesTheByteTooMany) {
  auto r = MakeRelay();
  Hello h = Ready(*r);
  ASSERT_TRUE(r->Lease(ctx, h.SID, "c1", "acquire", 0).value());
  // 32 entries of the largest size fill the 64 MiB log but for one byte.
  const std::string big(2 << 20, 'e');
  int64_t head = h.Head;
  for (int i = 1; i <= 31; ++i) {
    auto seq = r->Append(ctx, h.SID, "c1", "changes", head, i, big);
    ASSERT_TRUE(seq) << i << ": " << seq.error().message();
    head = *seq;
  }
  const std::string last((2 << 20) - 1, 'e');
  head = r->Append(ctx, h.SID, "c1", "changes", head, 32, last).value();
  EXPECT_EQ(r->Session(ctx, h.SID)->LogBytes, (int64_t{64} << 20) - 1);
  auto over = r->Append(ctx, h.SID, "c1", "changes", head, 33, "ab");
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), kErrLogFull));
  EXPECT_EQ(over.error().message(),
            "coedit: the session log is full; save, and the next opening starts a new session");
  auto exact = r->Append(ctx, h.SID, "c1", "changes", head, 33, "a");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(r->Session(ctx, h.SID)->LogBytes, int64_t{64} << 20);
}

TEST_F(CoEditRelayTest, SavesMoveOnlyForwardAndWithinTheLog) {
  auto r = MakeRelay();
  Hello h = Ready(*r);
  ASSERT_TRUE(r->Lease(ctx, h.SID, "c1", "acquire", 0).value());
  ASSERT_TRUE(r->Append(ctx, h.SID, "c1", "changes", 1, 1, "x"));  // head 2
  auto watcher = r->Open(ctx, Req(), Who(9, false));                // head 3
  ASSERT_TRUE(watcher);

  EXPECT_TRUE(base::Is(r->Saved(ctx, h.SID, "c1", 4, "sig-4").error(), kErrSaveBeyond));
  EXPECT_TRUE(base::Is(r->Saved(ctx, h.SID, "c1", 2, "").error(), kErrBadRequest));
  EXPECT_TRUE(base::Is(r->Saved(ctx, h.SID, watcher->Me.Client, 2, "sig").error(), kErrReadOnly));
  auto saved = r->Saved(ctx, h.SID, "c1", 2, "sig-2");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, 4);
  EXPECT_TRUE(base::Is(r->Saved(ctx, h.SID, "c1", 1, "sig-1").error(), kErrLaterSave));
  ASSERT_TRUE(r->SavedTo(ctx, h.SID, "c1", 2, "sig-2b", "/docs/copy.txt")) << "the same point again";
  auto s = r->Session(ctx, h.SID).value();
  EXPECT_EQ(s.SavedThrough, 2);
  EXPECT_EQ(s.SavedSig, "sig-2b");
  EXPECT_EQ(s.SavedTo, "/docs/copy.txt");
  auto log = r->Entries(ctx, h.SID, 3, 0).value();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Kind, "saved");
  EXPECT_EQ(log[0].Through, 2);
  EXPECT_EQ(log[0].CT, "");
}

TEST_F(CoEditRelayTest, OpeningJoinsReplacesOrRefusesAnExistingSession) {
  auto r = MakeRelay();
  struct step {
    const char* what;
    std::function<void(OpenRequest&)> change;  // of the request
    bool someone_stays;                          // a member is still in the old session
    bool unsaved;                                // the old session has unsaved changes
    std::string want;                            // "join", "replace" or an error text
  };
  const std::vector<step> steps = {
      {"the same file and build", {}, false, false, "join"},
      {"another build, nobody in it", [](OpenRequest& q) { q.Build = "notes@2"; }, false, false, "replace"},
      {"another build, someone in it", [](OpenRequest& q) { q.Build = "notes@2"; }, true, false,
       std::string(kErrOtherBuild.message())},
      {"another app, changes unsaved", [](OpenRequest& q) { q.App = "draw"; }, false, true,
       std::string(kErrOtherBuild.message())},
      {"the file changed, nobody in it", [](OpenRequest& q) { q.FileSig = "size=13"; }, false, false, "replace"},
      {"the file changed, someone in it", [](OpenRequest& q) { q.FileSig = "size=13"; }, true, false,
       std::string(kErrFileChanged.message())},
      {"the other key mode, nobody in it", [](OpenRequest& q) { q.KeyMode = "folder"; }, false, false, "replace"},
      {"the same file, changes unsaved", {}, false, true, "join"},
  };
  int n = 0;
  for (const auto& st : steps) {
    OpenRequest req = Req("/open/" + std::to_string(n++) + ".txt");
    Hello old = Ready(*r, req);
    if (st.unsaved) {
      ASSERT_TRUE(r->Lease(ctx, old.SID, "c1", "acquire", 0).value());
      ASSERT_TRUE(r->Append(ctx, old.SID, "c1", "changes", old.Head, 1, "x"));
    }
    if (!st.someone_stays) {
      ASSERT_TRUE(r->Leave(ctx, old.SID, "c1", "left"));
    }
    auto w = r->Watch(old.SID, "c1");
    if (st.change) st.change(req);
    auto got = r->Open(ctx, req, Who(2));
    if (st.want == "join") {
      ASSERT_TRUE(got) << st.what << ": " << got.error().message();
      EXPECT_FALSE(got->Created) << st.what;
      EXPECT_EQ(got->SID, old.SID) << st.what;
      EXPECT_EQ(got->Me.Client, "c2") << st.what;
      EXPECT_TRUE(w->TakeNotify()) << st.what;
    } else if (st.want == "replace") {
      ASSERT_TRUE(got) << st.what << ": " << got.error().message();
      EXPECT_TRUE(got->Created) << st.what;
      EXPECT_NE(got->SID, old.SID) << st.what;
      EXPECT_EQ(got->Me.Client, "c1") << st.what;
      EXPECT_FALSE(r->Session(ctx, old.SID)) << st.what;
      EXPECT_EQ(w->Ended(), std::optional<std::string>("closed")) << st.what;
      EXPECT_FALSE(std::filesystem::exists(r->SessionDir(old.SID))) << st.what;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM coedit_entries WHERE sid = '" + old.SID + "'"), 0) << st.what;
    } else {
      ASSERT_FALSE(got) << st.what;
      EXPECT_EQ(got.error().message(), st.want) << st.what;
      EXPECT_TRUE(r->Session(ctx, old.SID)) << st.what;
      EXPECT_FALSE(w->Ended()) << st.what;
    }
  }

  // A save that went to another file leaves the idle session to be replaced
  // even by an unchanged request.
  OpenRequest req = Req("/open/saved-elsewhere.txt");
  Hello old = Ready(*r, req);
  ASSERT_TRUE(r->SavedTo(ctx, old.SID, "c1", old.Head, "sig-copy", "/open/copy.txt"));
  ASSERT_TRUE(r->Leave(ctx, old.SID, "c1", "left"));
  auto again = r->Open(ctx, req, Who(2));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->Created);
  // A save to its own path moves the signature a later opening must bring.
  req = Req("/open/saved-here.txt");
  old = Ready(*r, req);
  ASSERT_TRUE(r->Saved(ctx, old.SID, "c1", old.Head, "sig-after-save"));
  req.FileSig = "sig-after-save";
  auto rejoin = r->Open(ctx, req, Who(2));
  ASSERT_TRUE(rejoin) << rejoin.error().message();
  EXPECT_EQ(rejoin->SID, old.SID);
}

TEST_F(CoEditRelayTest, WhoMayOpenAndJoin) {
  auto r = MakeRelay();
  OpenRequest req = Req();
  // A watcher starts nothing, and nobody but the creator joins before the
  // session is ready.
  EXPECT_TRUE(base::Is(r->Open(ctx, req, Who(5, false)).error(), kErrWatcherOnly));
  auto first = r->Open(ctx, req, Who(1));
  ASSERT_TRUE(first);
  EXPECT_TRUE(base::Is(r->Open(ctx, req, Who(2)).error(), kErrNotReady));
  LetterBody base(10);
  ASSERT_TRUE(r->PutBlob(ctx, first->SID, "c1", "base", base));
  for (int user = 2; user <= 20; ++user) ASSERT_TRUE(r->Open(ctx, req, Who(user, user % 2 == 0))) << user;
  auto full = r->Open(ctx, req, Who(21));
  ASSERT_FALSE(full);
  EXPECT_TRUE(base::Is(full.error(), kErrFull));

  struct bad {
    const char* what;
    std::function<void(OpenRequest&, Identity&)> change;
    const base::Sentinel* want;
  };
  const std::vector<bad> bads = {
      {"no document", [](OpenRequest& q, Identity&) { q.Doc.clear(); }, &kErrBadRequest},
      {"no app", [](OpenRequest& q, Identity&) { q.App.clear(); }, &kErrBadRequest},
      {"no build", [](OpenRequest& q, Identity&) { q.Build.clear(); }, &kErrBadRequest},
      {"no file signature", [](OpenRequest& q, Identity&) { q.FileSig.clear(); }, &kErrBadRequest},
      {"an unknown key mode", [](OpenRequest& q, Identity&) { q.KeyMode = "plain"; }, &kErrBadRequest},
      {"no account", [](OpenRequest&, Identity& id) { id.User = 0; }, &kErrUnknownJoiner},
  };
  for (const auto& b : bads) {
    OpenRequest q = Req("/other.txt");
    Identity id = Who(1);
    b.change(q, id);
    auto got = r->Open(ctx, q, id);
    ASSERT_FALSE(got) << b.what;
    EXPECT_TRUE(base::Is(got.error(), *b.want)) << b.what << ": " << got.error().message();
  }

  // One person has one reference in a session and another in the next;
  // the person text defaults to the account id.
  auto members = store->ListCoEditMembers(ctx, first->SID).value();
  ASSERT_EQ(members.size(), 20u);
  ASSERT_EQ(members[1].UserID, 2);
  EXPECT_EQ(members[1].UserRef.size(), 16u);
  Hello elsewhere = Ready(*r, Req("/refs.txt"), 2);
  EXPECT_NE(elsewhere.Me.User, members[1].UserRef);
  Identity same = Who(2);
  same.Person = "2";
  auto again = r->Open(ctx, Req("/refs.txt"), same);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Me.User, elsewhere.Me.User);
  Identity someone = Who(2);
  someone.Person = "another person on account 2";
  EXPECT_NE(r->Open(ctx, Req("/refs.txt"), someone)->Me.User, elsewhere.Me.User);
}

TEST_F(CoEditRelayTest, SessionKeysInTheirTwoModes) {
  auto nokey = MakeRelay(nullptr, [](Options& o) { o.Keys = nullptr; });
  auto refused = nokey->Open(ctx, Req(), Who(1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "coedit: no secret key to keep a session key with (TAVMO_SECRET_KEY)");

  // Folder mode works without a server key; the key is stored once.
  auto folder = nokey->Open(ctx, Req("/secret/a.txt", kModeFolder), Who(1));
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_TRUE(folder->SealedKey.empty());
  EXPECT_TRUE(folder->Key.empty());
  EXPECT_TRUE(base::Is(nokey->SetKey(ctx, folder->SID, "c1", "").error(), kErrBadRequest));
  EXPECT_TRUE(base::Is(nokey->SetKey(ctx, folder->SID, "c1", std::string(4097, 'k')).error(), kErrBadRequest));
  EXPECT_TRUE(base::Is(nokey->SetKey(ctx, folder->SID, "c7", "k").error(), kErrNotMember));
  ASSERT_TRUE(nokey->SetKey(ctx, folder->SID, "c1", "sealed in the browser"));
  EXPECT_TRUE(base::Is(nokey->SetKey(ctx, folder->SID, "c1", "again").error(), kErrKeySet));
  LetterBody base(10);
  ASSERT_TRUE(nokey->PutBlob(ctx, folder->SID, "c1", "base", base));
  auto joined = nokey->Open(ctx, Req("/secret/a.txt", kModeFolder), Who(2));
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(joined->SealedKey, "sealed in the browser");

  // Server mode: the key is kept sealed, bound to its session.
  auto r = MakeRelay();
  Hello h = Ready(*r);
  EXPECT_TRUE(base::Is(r->SetKey(ctx, h.SID, "c1", "mine").error(), kErrKeySet));
  auto row = r->Session(ctx, h.SID).value();
  EXPECT_TRUE(secretbox::IsSealed(row.SealedKey));
  EXPECT_EQ(row.SealedKey.find(base::Base64Encode(h.Key.view())), std::string::npos);
  // The same sealed key copied into another session does not open there.
  Hello other = Ready(*r, Req("/docs/other.txt"));
  auto moved = r->Session(ctx, other.SID).value();
  int64_t rev = moved.Rev;
  moved.SealedKey = row.SealedKey;
  ASSERT_TRUE(store->UpdateCoEditSession(ctx, moved, rev).value());
  auto broken = r->Open(ctx, Req("/docs/other.txt"), Who(2));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "coedit: the session key does not open");
  EXPECT_EQ(r->Session(ctx, other.SID)->Members, 1) << "a failed join adds nobody";
}

TEST_F(CoEditRelayTest, AuthoriseAcceptsOnlyTheMembersOwnToken) {
  auto r = MakeRelay();
  Hello h = Ready(*r, Req(), 1);
  auto token = NewToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  auto joined = r->Open(ctx, Req(), Who(2, true, *token));
  ASSERT_TRUE(joined);
  struct cse {
    const char* what;
    std::string sid, client, token;
    int64_t user;
    bool ok;
  };
  const std::vector<cse> cases = {
      {"its own token", h.SID, "c2", *token, 2, true},
      {"another token", h.SID, "c2", "token-1", 2, false},
      {"the token with a byte more", h.SID, "c2", *token + "0", 2, false},
      {"another account", h.SID, "c2", *token, 1, false},
      {"another member", h.SID, "c1", *token, 2, false},
      {"no token", h.SID, "c2", "", 2, false},
      {"no client", h.SID, "", *token, 2, false},
      {"no account", h.SID, "c2", *token, 0, false},
      {"an upper-case session id", base::ToUpper(h.SID), "c2", *token, 2, false},
      {"a short session id", h.SID.substr(1), "c2", *token, 2, false},
  };
  for (const auto& c : cases) {
    auto got = r->Authorise(ctx, c.sid, c.client, c.token, c.user);
    if (c.ok) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(got->Client, "c2");
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_TRUE(base::Is(got.error(), kErrNotMember)) << c.what << ": " << got.error().message();
    }
  }
  // Only the hash is stored.
  auto m = r->GetMember(ctx, h.SID, "c2").value();
  EXPECT_EQ(m.TokenHash, TokenHash(*token));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM coedit_members WHERE token_hash = '" + *token + "'"), 0);
}

TEST_F(CoEditRelayTest, LeavingFreesTheLeaseAndTellsWhoWatches) {
  std::vector<Departure> departed;
  auto r = MakeRelay(nullptr, [&](Options& o) {
    o.OnDeparture = [&](const base::Context&, const Departure& d) { departed.push_back(d); };
  });
  Hello h = Ready(*r);
  auto c2 = r->Open(ctx, Req(), Who(2));
  ASSERT_TRUE(c2);
  ASSERT_TRUE(r->Lease(ctx, h.SID, "c2", "acquire", 0).value());
  auto mine = r->Watch(h.SID, "c2");
  auto theirs = r->Watch(h.SID, "c1");
  (void)theirs->TakeNotify();
  ASSERT_TRUE(r->Leave(ctx, h.SID, "c2", "revoked"));
  EXPECT_EQ(mine->Ended(), std::optional<std::string>("revoked"));
  EXPECT_FALSE(theirs->Ended());
  EXPECT_TRUE(theirs->TakeNotify());
  auto s = r->Session(ctx, h.SID).value();
  EXPECT_EQ(s.LeaseHolder, "");
  EXPECT_EQ(s.Members, 1);
  auto log = r->Entries(ctx, h.SID, s.Head - 1, 0).value();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Kind, "leave");
  EXPECT_EQ(log[0].Client, "c2");
  ASSERT_EQ(departed.size(), 1u);
  EXPECT_EQ(departed[0].Reason, "revoked");
  EXPECT_EQ(departed[0].Removed.Client, "c2");
  EXPECT_EQ(departed[0].Path, "/docs/plan.txt");
  EXPECT_TRUE(base::Is(r->Leave(ctx, h.SID, "c2", "left").error(), kErrNotMember));
  EXPECT_TRUE(base::Is(r->Touch(ctx, h.SID, "c2").error(), kErrNotMember));
  EXPECT_TRUE(base::Is(r->Leave(ctx, "0123456789abcdef0123456789abcdef", "c1", "left").error(), kErrNoSession));

  // A member count already at 0 stays there, and the leave is still logged.
  auto row = r->Session(ctx, h.SID).value();
  int64_t rev = row.Rev;
  row.Members = 0;
  ASSERT_TRUE(store->UpdateCoEditSession(ctx, row, rev).value());
  ASSERT_TRUE(r->Leave(ctx, h.SID, "c1", "left"));
  EXPECT_EQ(r->Session(ctx, h.SID)->Members, 0);
  EXPECT_EQ(r->Entries(ctx, h.SID, 0, 0)->back().Kind, "leave");
}

}  // namespace
}  // namespace tavmo::coedit
