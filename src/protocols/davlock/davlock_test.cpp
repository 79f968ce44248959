#include "protocols/davlock/davlock.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "base/io.h"
#include "base/testdir.h"
#include "lib/json/json.h"

namespace tavmo::davlock {
namespace {

using webdav::Condition;
using webdav::LockDetails;

const base::Time kT0 = base::FromUnixSeconds(1'700'000'000);

LockDetails details(std::string root, bool zero, base::Duration d = base::seconds(600), bool transient = false) {
  LockDetails ld;
  ld.Root = std::move(root);
  ld.Duration = d;
  ld.ZeroDepth = zero;
  ld.Transient = transient;
  return ld;
}

Condition token(std::string t) {
  Condition c;
  c.Token = std::move(t);
  return c;
}

std::string mustCreate(System& s, LockDetails d, base::Time now = kT0) {
  auto tok = s.Create(now, d);
  EXPECT_TRUE(tok) << tok.error().message();
  return tok ? *tok : "";
}

TEST(DavLock, OverlapRules) {
  struct Case {
    std::string existing;
    bool existingZero;
    std::string fresh;
    bool freshZero;
    bool ok;
  };
  const Case cases[] = {
      {"/a", false, "/a/b", true, false},  {"/a", false, "/a/b", false, false}, {"/a", false, "/", false, false},
      {"/a", true, "/a/b", true, true},    {"/a", true, "/a/b", false, true},   {"/a", true, "/", false, false},
      {"/a", true, "/", true, true},       {"/a", true, "/a", true, false},     {"/a/b", true, "/a", false, false},
      {"/a", false, "/ab", false, true},
  };
  for (const Case& c : cases) {
    auto s = System::Memory();
    mustCreate(*s, details(c.existing, c.existingZero));
    LockDetails d = details(c.fresh, c.freshZero);
    auto tok = s->Create(kT0, d);
    EXPECT_EQ(bool(tok), c.ok) << c.existing << (c.existingZero ? " (0)" : " (inf)") << " then " << c.fresh
                               << (c.freshZero ? " (0)" : " (inf)");
    if (!tok) {
      EXPECT_TRUE(base::Is(tok.error(), webdav::ErrLocked));
    }
  }
}

TEST(DavLock, RootsAreCleanedAndTokensAreOpaque) {
  auto s = System::Memory();
  for (std::string root : {"a", "/a/", "/a/./"}) {
    LockDetails d = details(root, true);
    auto tok = s->Create(kT0, d);
    ASSERT_TRUE(tok);
    EXPECT_EQ(d.Root, "/a");
    EXPECT_EQ(tok->size(), std::string("opaquelocktoken:").size() + 32);
    EXPECT_TRUE(tok->starts_with("opaquelocktoken:"));
    ASSERT_TRUE(s->Unlock(kT0, *tok));
  }
}

TEST(DavLock, ConfirmHoldsTheCoveringLockUntilReleased) {
  auto s = System::Memory();
  std::string everything = mustCreate(*s, details("/", false));
  // The first condition names no lock; the second covers the name.
  auto rel = s->Confirm(kT0, "/x/y", "", {token("opaquelocktoken:nope"), token(everything)});
  ASSERT_TRUE(rel) << rel.error().message();
  // Held: neither another request, a refresh nor an unlock get it.
  EXPECT_TRUE(base::Is(s->Confirm(kT0, "/z", "", {token(everything)}).error(),
                       webdav::ErrConfirmationFailed));
  EXPECT_TRUE(base::Is(s->Refresh(kT0, everything, base::seconds(5)).error(), webdav::ErrLocked));
  EXPECT_TRUE(base::Is(s->Unlock(kT0, everything).error(), webdav::ErrLocked));
  // A held lock past its expiry stays until released, then goes.
  base::Time late = kT0 + base::seconds(601);
  EXPECT_EQ(s->Len(), 1u);
  LockDetails other = details("/other", true);
  EXPECT_FALSE(s->Create(late, other));  // still there, still covering
  (*rel)();
  EXPECT_TRUE(s->Create(late, other));
  EXPECT_EQ(s->Len(), 1u);
}

TEST(DavLock, TimeoutsLapseAndAreCapped) {
  auto s = System::Memory(Limits{.MaxLocks = 2, .MaxTimeout = base::hours(1)});
  LockDetails zero = details("/z", true, base::seconds(0));
  ASSERT_TRUE(s->Create(kT0, zero));
  LockDetails forever = details("/f", true, base::Duration(-1));
  std::string f = mustCreate(*s, forever);
  EXPECT_EQ(s->Len(), 1u);  // the 0-second lock went with the next operation
  // Infinite is shortened to the cap and reported so.
  auto disc = s->Discover(kT0, "/f");
  ASSERT_EQ(disc.size(), 1u);
  EXPECT_EQ(disc[0].Details.Duration, base::hours(1));
  auto refreshed = s->Refresh(kT0, f, base::Duration(-1));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->Duration, base::hours(1));
  // Client locks are counted; the handler's own are not.
  LockDetails second = details("/g", true);
  ASSERT_TRUE(s->Create(kT0, second));
  LockDetails third = details("/h", true);
  EXPECT_TRUE(base::Is(s->Create(kT0, third).error(), webdav::ErrLockLimit));
  LockDetails mine = details("/h", true, base::Duration(-1), true);
  EXPECT_TRUE(s->Create(kT0, mine));
  EXPECT_EQ(mine.Duration.count(), -1);
}

TEST(DavLock, ForgetDropsLocksOfRemovedResources) {
  auto s = System::Memory();
  mustCreate(*s, details("/d/a", true));
  mustCreate(*s, details("/d/b/c", false));
  std::string keep = mustCreate(*s, details("/dd", true));
  s->Forget(kT0, "/d");
  EXPECT_EQ(s->Len(), 1u);
  EXPECT_EQ(s->Discover(kT0, "/dd").at(0).Token, keep);
}

TEST(DavLock, FileSurvivesRestartWithoutTransientOrLapsedLocks) {
  std::string folder = (base::MakeTestDir("davlock") / "dav").string();
  std::string token;
  {
    auto s = System::New(folder);
    ASSERT_TRUE(s) << s.error().message();
    LockDetails d = details("/media/a.txt", true, base::seconds(3600));
    d.OwnerXML = "<href xmlns=\"DAV:\">me</href>";
    auto tok = (*s)->Create(base::Now(), d);
    ASSERT_TRUE(tok);
    token = *tok;
    LockDetails gone = details("/media/b.txt", true, base::seconds(1));
    ASSERT_TRUE((*s)->Create(base::Now() - base::seconds(10), gone));
    LockDetails mine = details("/media/c.txt", true, base::Duration(-1), true);
    ASSERT_TRUE((*s)->Create(base::Now(), mine));
  }
  std::string file = folder + "/dav-locks.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto text = base::ReadFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->find("c.txt"), std::string::npos);
  auto doc = json::Parse(*text);
  ASSERT_TRUE(doc);
  ASSERT_TRUE(doc->is_array());

  auto again = System::New(folder);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->Len(), 1u);
  auto found = (*again)->Discover(base::Now(), "/media/a.txt");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Token, token);
  EXPECT_EQ(found[0].Details.OwnerXML, "<href xmlns=\"DAV:\">me</href>");
  EXPECT_TRUE((*again)->Unlock(base::Now(), token));
  EXPECT_EQ(*base::ReadFile(file), "[]");
}

TEST(DavLock, DamagedFilesLoadWhatTheyCan) {
  std::string folder = base::MakeTestDir("davlock").string();
  std::string file = folder + "/dav-locks.json";
  ASSERT_TRUE(base::WriteFileAtomic(
      file, R"([null,{"root":"/x"},{"token":"opaquelocktoken:1","root":"y","duration_ns":-1,"owner_xml":"","zero_depth":true,"expiry":"0001-01-01T00:00:00Z"}])"));
  auto s = System::New(folder);
  ASSERT_TRUE(s);
  auto found = (*s)->Discover(base::Now(), "/y");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Details.Duration.count(), -1);

  ASSERT_TRUE(base::WriteFileAtomic(file, R"({"not":"a list"})"));
  auto empty = System::New(folder);
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->Len(), 0u);
  EXPECT_EQ(*base::ReadFile(file), R"({"not":"a list"})");  // untouched until the next change
  EXPECT_FALSE(System::New(""));
}

}  // namespace
}  // namespace tavmo::davlock
