// Sealed blobs on disk: names, room, streaming through temporaries, and
// nothing left behind by a refused or failed upload.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "base/strings.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "content/coedit/relay_fixture.h"
#include "lib/crypto/hash.h"

namespace tavmo::coedit {
namespace {

using testing::LetterBody;

class CoEditBlobTest : public testing::CoEditFixture {
 protected:
  std::string ReadBlob(Relay& r, const std::string& sid, std::string_view client, std::string_view name) {
    auto b = r.Blob(ctx, sid, client, name);
    EXPECT_TRUE(b) << b.error().message();
    if (!b) return {};
    auto all = base::ReadAll(*b->File);
    EXPECT_TRUE(all);
    EXPECT_EQ(static_cast<int64_t>(all->size()), b->Size);
    return *all;
  }
};

// Fails every blob row insert, as a database that went away would.
class blobRowsFail final : public db::ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  base::Result<bool> InsertCoEditBlob(const base::Context&, const model::CoEditBlob&) override {
    return base::Fail("disk I/O error");
  }
};

TEST_F(CoEditBlobTest, TheRoomIsFilledExactlyAndNeverPassed) {
  auto r = MakeRelay(nullptr, [](Options& o) { o.MaxBlobBytes = 300'000; });
  auto h = r->Open(ctx, Req(), Who(1));
  ASSERT_TRUE(h);
  const std::string dir = r->SessionDir(h->SID);
  ASSERT_EQ(dir, blobRoot + "/coedit/" + h->SID);

  LetterBody base(100'000, 'b');
  ASSERT_EQ(r->PutBlob(ctx, h->SID, "c1", "base", base).value(), 100'000);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(r->Session(ctx, h->SID)->HasBase);

  // One byte more than the room left is refused and leaves no file.
  LetterBody over(200'001, 'o');
  auto refused = r->PutBlob(ctx, h->SID, "c1", "piece-1", over);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), kErrTooLarge));
  const std::string base_file = base::HexEncode("base") + "-" + crypto::Sha256Hex(std::string(100'000, 'b'));
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{base_file});

  LetterBody exact(200'000, 'e');
  ASSERT_EQ(r->PutBlob(ctx, h->SID, "c1", "piece-1", exact).value(), 200'000);
  EXPECT_EQ(r->Session(ctx, h->SID)->BlobBytes, 300'000);
  EXPECT_EQ(ReadBlob(*r, h->SID, "c1", "piece-1"), std::string(200'000, 'e'));
  auto row = store->GetCoEditBlob(ctx, h->SID, "piece-1").value();
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SHA256, crypto::Sha256Hex(std::string(200'000, 'e')));

  // With no room left nothing is even read.
  LetterBody more(1);
  EXPECT_TRUE(base::Is(r->PutBlob(ctx, h->SID, "c1", "piece-2", more).error(), kErrTooLarge));
  EXPECT_EQ(more.reads, 0);
  EXPECT_EQ(FilesIn(dir).size(), 2u);
}

TEST_F(CoEditBlobTest, RefusalsLeaveNoFileBehind) {
  auto r = MakeRelay();
  Hello h = Ready(*r);
  auto watcher = r->Open(ctx, Req(), Who(2, false));
  ASSERT_TRUE(watcher);
  const std::string dir = r->SessionDir(h.SID);
  const auto before = FilesIn(dir);
  ASSERT_EQ(before.size(), 1u);

  struct cse {
    const char* what;
    std::string sid, client, name;
    int64_t size;
    int64_t fail_after;
    const base::Sentinel* want;  // null: a plain error of the body
    bool body_read;
  };
  const std::vector<cse> cases = {
      {"a second base", h.SID, "c1", "base", 10, -1, &kErrBlobExists, false},
      {"a watcher's piece", h.SID, watcher->Me.Client, "piece", 10, -1, &kErrReadOnly, false},
      {"a name with a slash", h.SID, "c1", "../x", 10, -1, &kErrBlobName, false},
      {"an empty name", h.SID, "c1", "", 10, -1, &kErrBlobName, false},
      {"a name too long", h.SID, "c1", std::string(129, 'n'), 10, -1, &kErrBlobName, false},
      {"no such member", h.SID, "c9", "piece", 10, -1, &kErrNotMember, false},
      {"a session id that is no id", "../../etc", "c1", "piece", 10, -1, &kErrNoBlob, false},
      {"an empty body", h.SID, "c1", "piece", 0, -1, &kErrPayload, true},
      {"a body cut off on its way", h.SID, "c1", "piece", 500'000, 200'000, nullptr, true},
  };
  for (const auto& c : cases) {
    LetterBody body(c.size, 'p', c.fail_after);
    auto got = r->PutBlob(ctx, c.sid, c.client, c.name, body);
    ASSERT_FALSE(got) << c.what;
    if (c.want) {
      EXPECT_TRUE(base::Is(got.error(), *c.want)) << c.what << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), "the body was cut off") << c.what;
    }
    EXPECT_EQ(body.reads > 0, c.body_read) << c.what;
    EXPECT_EQ(FilesIn(dir), before) << c.what;
  }
  EXPECT_EQ(r->Session(ctx, h.SID)->BlobBytes, 100);
  // A watcher may read the base but not what is not there.
  EXPECT_EQ(ReadBlob(*r, h.SID, watcher->Me.Client, "base"), std::string(100, 'b'));
  EXPECT_TRUE(base::Is(r->Blob(ctx, h.SID, "c1", "piece").error(), kErrNoBlob));
  EXPECT_TRUE(base::Is(r->Blob(ctx, h.SID, "c9", "base").error(), kErrNotMember));
  EXPECT_TRUE(base::Is(r->Blob(ctx, h.SID, "c1", "a/b").error(), kErrBlobName));

  // A file whose row cannot be written goes again.
  auto failing = MakeRelay(std::make_shared<blobRowsFail>(store));
  LetterBody piece(1000, 'q');
  auto lost = failing->PutBlob(ctx, h.SID, "c1", "piece", piece);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "disk I/O error");
  EXPECT_EQ(FilesIn(dir), before);
  EXPECT_EQ(r->Session(ctx, h.SID)->BlobBytes, 100);
}

TEST_F(CoEditBlobTest, TwoRelaysStoringOneNameKeepOneRowAndItsFile) {
  auto other = OpenSharedStore(ctx);
  ASSERT_TRUE(other);
  auto a = MakeRelay();
  auto b = MakeRelay(*other);
  Hello h = Ready(*a);
  const std::string dir = a->SessionDir(h.SID);

  LetterBody first(5000, 'a');
  ASSERT_TRUE(a->PutBlob(ctx, h.SID, "c1", "piece", first));
  // The same bytes from the other relay: refused, and the file both wrote
  // is the stored row's, so it stays.
  LetterBody same(5000, 'a');
  auto again = b->PutBlob(ctx, h.SID, "c1", "piece", same);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrBlobExists)) << again.error().message();
  EXPECT_EQ(a->Blob(ctx, h.SID, "c1", "piece")->Size, 5000);
  // Other bytes under that name: refused, and only their file goes.
  LetterBody different(5000, 'z');
  ASSERT_TRUE(base::Is(b->PutBlob(ctx, h.SID, "c1", "piece", different).error(), kErrBlobExists));
  EXPECT_EQ(FilesIn(dir).size(), 2u);  // the base and the piece
  std::string got;
  auto blob = b->Blob(ctx, h.SID, "c1", "piece");
  ASSERT_TRUE(blob);
  EXPECT_EQ(base::ReadAll(*blob->File).value(), std::string(5000, 'a'));
  EXPECT_EQ(a->Session(ctx, h.SID)->BlobBytes, 5100);
}

}  // namespace
}  // namespace tavmo::coedit
