#include "backends/storage/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "backends/storage/replicated.h"

namespace tavmo::storage {
namespace {

// A driver that declares some capabilities and answers Stat from a table.
class Bare : public Driver {
 public:
  storage::Capabilities caps;
  std::map<std::string, Object> objects;
  int stats = 0;
  storage::Capabilities Capabilities() const override { return caps; }
  base::Status Init(const base::Context&, const Config&) override { return base::Ok(); }
  base::Result<std::vector<Object>> List(const base::Context&, std::string_view) override {
    return std::vector<Object>{};
  }
  std::string Name() const override { return "bare"; }
  base::Result<Reader> Read(const base::Context&, std::string_view) override { return base::Fail(ErrNotFound); }
  base::Result<Object> Stat(const base::Context&, std::string_view p) override {
    ++stats;
    auto it = objects.find(std::string(p));
    if (it == objects.end()) return base::Fail(ErrNotFound);
    return it->second;
  }
};

class WriteDelete : public Bare, public Writer, public Deleter {
 public:
  base::Status Write(const base::Context&, std::string_view, base::Reader&, int64_t) override { return base::Ok(); }
  base::Status Delete(const base::Context&, std::string_view) override { return base::Ok(); }
};

class Walking : public Bare, public TreeWalker, public SpaceReporter {
 public:
  base::Status WalkTree(const base::Context&, std::string_view, const Visit&) override { return base::Ok(); }
  base::Result<storage::Space> Space(const base::Context&, std::string_view) override {
    return storage::Space{10, 4, 6, "dev:1"};
  }
};

// A stand-in for the replicated wrapper's two forms.
class Wrapper : public Bare, public ReplicatedView {
 public:
  Wrapper(Driver& p, bool plain) : p_(p), plain_(plain) {}
  Driver& Primary() override { return p_; }
  bool Plain() const override { return plain_; }
  void Stop() override {}

 private:
  Driver& p_;
  bool plain_;
};

TEST(Contract, ComputeCapabilitiesAddsOptionalInterfaces) {
  WriteDelete wd;
  Capabilities c = ComputeCapabilities(wd);
  EXPECT_EQ(c, (Capabilities{false, false, true, false, false, true, false, false, false}));
  Bare presign;
  presign.caps.Presign = true;
  presign.caps.Read = true;
  c = ComputeCapabilities(presign);
  EXPECT_TRUE(c.Presign);
  EXPECT_TRUE(c.Read);
  EXPECT_FALSE(c.Write);
}

TEST(Contract, SentinelsMatchThroughWrapping) {
  base::Error e = base::Wrap(Detail(ErrKindMismatch, "\"x\" is not a regular file"), "upload");
  EXPECT_TRUE(base::Is(e, ErrKindMismatch));
  EXPECT_EQ(e.message(), "upload: storage: path exists with a different kind: \"x\" is not a regular file");

  const base::Error& taken = ErrDestinationTaken();
  EXPECT_EQ(taken.message(), "file already exists: the destination was taken while the change waited for its turn");
  EXPECT_TRUE(base::Is(taken, ErrExist));
  EXPECT_TRUE(IsDestinationTaken(base::Wrap(taken, "move")));
  EXPECT_FALSE(IsDestinationTaken(ErrnoError("rename", "a", EEXIST)));
  EXPECT_TRUE(base::Is(ErrnoError("rename", "a", EEXIST), ErrExist));
}

TEST(Contract, IsNameTooLong) {
  base::Error wrapped = base::Wrap(ErrNameTooLong, "s3");
  base::Error os = base::Wrap(ErrnoError("open", "x", ENAMETOOLONG), "local");
  base::Error other = ErrnoError("open", "x", ENOENT);
  EXPECT_TRUE(IsNameTooLong(&wrapped));
  EXPECT_TRUE(IsNameTooLong(&os));
  EXPECT_FALSE(IsNameTooLong(&other));
  EXPECT_FALSE(IsNameTooLong(nullptr));
}

Object entry(std::string path, std::string_view kind) {
  Object o;
  o.Path = o.Name = std::move(path);
  o.Kind = std::string(kind);
  return o;
}

TEST(Contract, FenceAt) {
  base::Context ctx;
  Walking w;
  w.objects[""] = entry("", KindDir);
  w.objects["f"] = entry("f", KindFile);
  EXPECT_EQ(FenceAt(ctx, &w, {"", "a/b"}), (std::vector<std::string>{"a/b"}));
  EXPECT_TRUE(FenceAt(ctx, &w, {"f", "a/b"}).empty());
  EXPECT_TRUE(FenceAt(ctx, &w, {}).empty());
  EXPECT_TRUE(FenceAt(ctx, nullptr, {"a"}).empty());

  Bare flat;
  EXPECT_TRUE(FenceAt(ctx, &flat, {"", "a"}).empty());
  EXPECT_EQ(flat.stats, 0);

  // The plain wrapper is looked through; a shaped one is not.
  Wrapper plain(w, true), shaped(w, false);
  plain.objects[""] = w.objects[""];
  shaped.objects[""] = w.objects[""];
  EXPECT_EQ(FenceAt(ctx, &plain, {"", "x"}), (std::vector<std::string>{"x"}));
  EXPECT_TRUE(FenceAt(ctx, &shaped, {"", "x"}).empty());
}

TEST(Contract, SpaceOfLooksThroughEveryWrapper) {
  base::Context ctx;
  Walking w;
  Wrapper shaped(w, false);
  auto s = SpaceOf(ctx, shaped, "");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Free, 6u);
  Bare none;
  auto u = SpaceOf(ctx, none, "");
  ASSERT_FALSE(u);
  EXPECT_TRUE(base::Is(u.error(), ErrUnsupported));
}

TEST(Contract, TallyCountsUpTheChain) {
  auto top = std::make_shared<Tally>();
  auto mid = std::make_shared<Tally>(top);
  auto leaf = std::make_shared<Tally>(mid);
  leaf->Found(3);
  leaf->Found(0);
  leaf->Found(-2);
  leaf->Done(1);
  for (auto* t : {top.get(), mid.get(), leaf.get()}) EXPECT_EQ(t->Load(), (std::pair<int64_t, int64_t>{1, 3}));
  leaf->Forget(2);
  EXPECT_EQ(top->Load(), (std::pair<int64_t, int64_t>{1, 1}));

  base::Context ctx;
  EXPECT_EQ(TallyOf(ctx), nullptr);
  EXPECT_EQ(TallyOf(WithTally(ctx, mid)), mid);
}

TEST(Contract, DetachMutationOutlivesTheRequest) {
  auto [req, cancel] = base::WithCancel(base::Background());
  auto [detached, stop] = DetachMutation(req);
  cancel();
  EXPECT_TRUE(req.Done());
  EXPECT_FALSE(detached.Done());
  auto deadline = detached.Deadline();
  ASSERT_TRUE(deadline.has_value());
  auto left = *deadline - base::Now();
  EXPECT_GT(left, std::chrono::minutes(119));
  EXPECT_LE(left, std::chrono::hours(2));
  stop();
}

TEST(Contract, RefineOfficeMime) {
  struct Case {
    std::string mime, name, want;
  } cases[] = {
      {"application/zip", "Reports/Q1.DOCX", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"application/zip", "a.odt/readme", "application/zip"},
      {"application/octet-stream", "x.docx", "application/octet-stream"},
      {"application/zip", "s.ods", "application/vnd.oasis.opendocument.spreadsheet"},
      {"application/zip", "deck.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"application/zip", "noext", "application/zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(RefineOfficeMime(c.mime, c.name), c.want) << c.name;
}

TEST(Contract, ApplyTLSVerify) {
  auto fresh = ApplyTLSVerify(nullptr, true);
  ASSERT_TRUE(fresh);
  EXPECT_TRUE(fresh->InsecureSkipVerify);
  EXPECT_EQ(fresh->MinVersion, kTLS12);
  auto mine = std::make_shared<const TLSConfig>(TLSConfig{0x0304, false, "pem", "h"});
  EXPECT_EQ(ApplyTLSVerify(mine, false), mine);
  auto copy = ApplyTLSVerify(mine, true);
  EXPECT_NE(copy, mine);
  EXPECT_FALSE(mine->InsecureSkipVerify);
  EXPECT_TRUE(copy->InsecureSkipVerify);
  EXPECT_EQ(copy->MinVersion, 0x0304);
}

class TextReader final : public base::ReadCloser {
 public:
  explicit TextReader(std::string s) : r_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  base::Status Close() override { return base::Ok(); }

 private:
  base::StringReader r_;
};

TEST(Contract, ReadersAndParts) {
  LimitedReadCloser limited(std::make_unique<TextReader>("hello world"), 5);
  EXPECT_EQ(*base::ReadAll(limited), "hello");
  EmptyReadCloser empty;
  EXPECT_EQ(*base::ReadAll(empty), "");

  base::StringReader r("0123456789");
  ASSERT_TRUE(SeekOpened(r, 4));
  EXPECT_EQ(*base::ReadAll(r), "456789");

  EXPECT_EQ(PlanParts(0).PartCount, 1);
  EXPECT_EQ(PlanParts(12 << 20).PartCount, 3);
  auto big = PlanParts(int64_t{100000} * (5 << 20));  // 100,000 parts of 5 MiB would be too many
  EXPECT_EQ(big.PartCount, 10000);
  EXPECT_EQ(big.PartSize, int64_t{10} * (5 << 20));
}

TEST(Contract, ObjectJSON) {
  Object o = entry("a/b.txt", KindFile);
  o.Name = "b.txt";
  o.Size = 3;
  o.Mime = "text/plain";
  o.Mtime = base::FromUnixSeconds(0);
  nlohmann::ordered_json j = o;
  EXPECT_EQ(j.dump(), R"({"path":"a/b.txt","name":"b.txt","size":3,"kind":"file","mime":"text/plain","mtime":"1970-01-01T00:00:00Z"})");
  Object back = j.get<Object>();
  EXPECT_EQ(back.Path, o.Path);
  EXPECT_EQ(back.Mtime, o.Mtime);
}

TEST(Contract, UnavailableDriverFailsEverything) {
  auto d = UnavailableDriver("s3", base::Error("replication target \"t\" could not be opened: boom"));
  base::Context ctx;
  EXPECT_EQ(d->Name(), "s3");
  auto st = d->Stat(ctx, "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "replication target \"t\" could not be opened: boom");
  base::StringReader r("x");
  EXPECT_FALSE(As<Writer>(d)->Write(ctx, "x", r, 1));
}

// A body that hands out its text in pieces of at most piece bytes.
class piecesBody final : public BufferedBody {
 public:
  piecesBody(std::string text, size_t piece, size_t buf) : BufferedBody(buf), text_(std::move(text)), piece_(piece) {}
  base::Status Close() override { return base::Ok(); }
  int fills = 0;

 protected:
  base::Result<size_t> Fill(char* into, size_t n) override {
    ++fills;
    size_t k = std::min({n, piece_, text_.size() - at_});
    std::memcpy(into, text_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t piece_, at_ = 0;
};

TEST(BufferedBodies, BuffersSmallReadsAndRangesOpenAsAsked) {
  std::string text(100000, '\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
  for (size_t readSize : {size_t{7}, size_t{4096}, size_t{65536}}) {
    piecesBody b(text, 30000, 32768);
    std::string got(readSize, '\0'), all;
    for (;;) {
      auto n = b.Read(got.data(), got.size());
      ASSERT_TRUE(n);
      if (*n == 0) break;
      all.append(got.data(), *n);
    }
    EXPECT_EQ(all, text) << readSize;
    EXPECT_LE(b.fills, 5) << readSize;  // four pieces and the end, however small the reads
  }
  EXPECT_EQ(DownloadBuffer(-1), size_t{1} << 20);
  EXPECT_EQ(DownloadBuffer(10), size_t{32} << 10);
  EXPECT_EQ(DownloadBuffer(100000), size_t{100000});
  EXPECT_EQ(DownloadBuffer(int64_t{1} << 20), size_t{1} << 20);

  std::vector<std::pair<int64_t, int64_t>> asked;
  auto open = [&](int64_t off, int64_t len) -> base::Result<Reader> {
    asked.emplace_back(off, len);
    return Reader(std::make_unique<piecesBody>(text.substr(off), 1000, 32768));
  };
  auto neg = RangeOver("x", -2, 5, open);
  ASSERT_FALSE(neg);
  EXPECT_EQ(neg.error().message(), "x: negative range offset -2");
  EXPECT_TRUE(asked.empty());
  auto none = RangeOver("x", 50, 0, open);
  ASSERT_TRUE(none);
  char c;
  EXPECT_EQ(*(*none)->Read(&c, 1), 0u);
  auto some = RangeOver("x", 10, 5, open);
  ASSERT_TRUE(some);
  EXPECT_EQ(*base::ReadAll(**some), text.substr(10, 5));
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {10, 5}}));
}

}  // namespace
}  // namespace tavmo::storage
