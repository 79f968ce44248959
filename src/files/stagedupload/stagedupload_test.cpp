#include "files/stagedupload/stagedupload.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "base/strings.h"
#include "content/realtime/emitter.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_hooks.h"
#include "lib/crypto/hash.h"

namespace tavmo::stagedupload {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The local driver, with a switch that makes every write fail.
class SwitchedDriver final : public storage::Driver,
                             public storage::Writer,
                             public storage::Mover,
                             public storage::Deleter {
 public:
  explicit SwitchedDriver(std::shared_ptr<storage::local::Driver> d) : d_(std::move(d)) {}
  std::atomic<bool> failWrites{false};

  storage::Capabilities Capabilities() const override { return d_->Capabilities(); }
  base::Status Init(const base::Context& c, const storage::Config& cfg) override { return d_->Init(c, cfg); }
  base::Result<std::vector<storage::Object>> List(const base::Context& c, std::string_view f) override {
    return d_->List(c, f);
  }
  std::string Name() const override { return "local"; }
  base::Result<storage::Reader> Read(const base::Context& c, std::string_view p) override { return d_->Read(c, p); }
  base::Result<storage::Object> Stat(const base::Context& c, std::string_view p) override { return d_->Stat(c, p); }
  base::Status Write(const base::Context& c, std::string_view p, base::Reader& r, int64_t size) override {
    if (failWrites) return base::Fail(storage::ErrnoError("open", p, EACCES));
    return d_->Write(c, p, r, size);
  }
  base::Status Move(const base::Context& c, std::string_view a, std::string_view b) override {
    return d_->Move(c, a, b);
  }
  base::Status Delete(const base::Context& c, std::string_view p) override { return d_->Delete(c, p); }

 private:
  std::shared_ptr<storage::local::Driver> d_;
};

// A storage that takes parts and keeps them in memory.
class PartsDriver final : public storage::Driver, public storage::Writer, public storage::PartUploader {
 public:
  std::mutex mu;
  std::map<std::string, std::string> files;
  std::vector<int64_t> partSizes;
  int singleWrites = 0;

  storage::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context&, std::string_view) override {
    return std::vector<storage::Object>{};
  }
  std::string Name() const override { return "parts"; }
  base::Result<storage::Reader> Read(const base::Context&, std::string_view) override {
    return base::Fail(storage::ErrUnsupported);
  }
  base::Result<storage::Object> Stat(const base::Context&, std::string_view p) override {
    std::lock_guard lk(mu);
    auto it = files.find(std::string(p));
    if (it == files.end()) return base::Fail(storage::ErrNotFound);
    storage::Object o;
    o.Path = it->first;
    o.Kind = std::string(storage::KindFile);
    o.Size = static_cast<int64_t>(it->second.size());
    o.Etag = "parts-etag";
    o.Mtime = base::Now();
    return o;
  }
  base::Status Write(const base::Context&, std::string_view p, base::Reader& r, int64_t) override {
    std::string all = TRY(base::ReadAll(r));
    std::lock_guard lk(mu);
    ++singleWrites;
    files[std::string(p)] = all;
    return base::Ok();
  }
  base::Result<storage::MultipartInit> InitMultipart(const base::Context&, std::string_view, int64_t,
                                                     int) override {
    pending.clear();
    return storage::MultipartInit{"u1", {}};
  }
  base::Result<std::string> UploadPart(const base::Context&, std::string_view, std::string_view, int n,
                                       base::Reader& r, int64_t size) override {
    // Read twice, as a driver that retries a part does.
    auto* s = dynamic_cast<base::Seeker*>(&r);
    if (s == nullptr) return base::Fail(base::Error("part body does not seek"));
    (void)TRY(base::ReadAll(r));
    TRY(s->Seek(0, base::Whence::kStart));
    std::string body = TRY(base::ReadAll(r));
    if (static_cast<int64_t>(body.size()) != size) return base::Fail(base::Error("short part"));
    std::lock_guard lk(mu);
    partSizes.push_back(size);
    pending[n] = body;
    return "etag-" + std::to_string(n);
  }
  base::Status CompleteMultipart(const base::Context&, std::string_view p, std::string_view,
                                 const std::vector<storage::PartCompletion>& parts) override {
    std::lock_guard lk(mu);
    std::string all;
    for (const auto& c : parts) all += pending[c.PartNumber];
    files[std::string(p)] = all;
    return base::Ok();
  }
  base::Status AbortMultipart(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }

 private:
  std::map<int, std::string> pending;
};

class RecordingMeter final : public Meter {
 public:
  std::atomic<int64_t> retries{0}, inFlight{0}, stagingBytes{0}, committed{0}, failed{0}, diskRefusals{0};
  std::atomic<int64_t> sweptUploads{-1}, sweptBytes{-1};
  void ChunkRetried() override { ++retries; }
  void Committed() override { ++committed; }
  void Failed() override { ++failed; }
  void GuardRefused(std::string_view g) override {
    if (g == "disk") ++diskRefusals;
  }
  void AddInFlight(int64_t d) override { inFlight += d; }
  void AddStagingBytes(int64_t d) override { stagingBytes += d; }
  void Swept(int64_t uploads, int64_t bytes, int64_t, int64_t) override {
    sweptUploads = uploads;
    sweptBytes = bytes;
  }
};

class RecordingNotices final : public notify::Service {
 public:
  base::Result<int64_t> Send(const base::Context&, const notify::Event& e) override {
    std::lock_guard lk(mu);
    events.push_back(e.Event);
    return static_cast<int64_t>(events.size());
  }
  std::vector<std::string> Events() {
    std::lock_guard lk(mu);
    return events;
  }
  std::mutex mu;
  std::vector<std::string> events;
};

// The folders' announcements, as the write path makes them.
class RecordingChanges final : public realtime::Emitter {
 public:
  void EmitChange(int64_t, const std::string& folder, const realtime::ChangeEvent& ev) override {
    std::lock_guard lk(mu);
    told.push_back(ev.Action + " " + folder);
    names.push_back(ev.Name);
  }
  std::mutex mu;
  std::vector<std::string> told, names;
};

class NoRules final : public db::RuleSettingsSource {
 public:
  base::Result<model::PermRuleSettings> RuleSettings(const base::Context&, const model::User&) override {
    return model::PermRuleSettings{};
  }
};

std::string pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 4096) % 23);
  return s;
}

class StagedUploadTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    files = fs::path(dir_) / "files";
    fs::create_directories(files / "docs");
    st = MakeStorage("team");
    auto local = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(local->Init(ctx, storage::Config{{"path", files.string()}}));
    drv = std::make_shared<SwitchedDriver>(local);
    area = std::make_shared<staging::Area>(fs::path(dir_) / "staging");
    auto u = store->CreateUser(ctx, "stager@x.test", "", "user", "", "");
    ASSERT_TRUE(u) << u.error().message();
    user = *u;
    writepath::SetChangeEmitter(changes);
    hooks.Configure(notices, nullptr);
    hooks.ObserveWrites("test", [this](const base::Context&, int64_t, const model::Node& n, const std::string&,
                                       bool replaced) {
      std::lock_guard lk(writesMu);
      writes.push_back(n.Name + (replaced ? " replaced" : " created"));
    });
    makeService(4096);
  }
  void TearDown() override {
    writepath::SetChangeEmitter(nullptr);
    stopRunner();
    svc.reset();
    opsSvc.reset();
    pool.Drain();
    StoreTest::TearDown();
  }
  void makeService(int64_t chunk) {
    stopRunner();
    ops::Service::Options oo;
    oo.Store = store;
    oo.Resolver = [this](const base::Context&, int64_t id) { return resolve(id); };
    opsSvc = std::make_shared<ops::Service>(std::move(oo));
    Service::Options o;
    o.Store = store;
    o.Area = area;
    o.Ops = opsSvc;
    o.Quota = std::make_shared<quota::Service>(store, std::make_shared<NoRules>());
    o.Drivers = [this](int64_t id) { return resolve(id); };
    o.Hooks = &hooks;
    o.Meter = meter;
    o.ChunkSize = chunk;
    o.TTL = 24h;
    o.Log = log.TextLogger();
    svc = std::make_shared<Service>(std::move(o));
    opsSvc->SetUploadCommitter(svc);
  }
  base::Result<storage::DriverPtr> resolve(int64_t id) {
    if (id == st.ID) return storage::DriverPtr(drv);
    if (parts && id == partsStorage) return storage::DriverPtr(parts);
    return base::Fail(base::Errorf("no storage {}", id));
  }
  void startRunner() {
    auto [c, cancel] = base::WithCancel(ctx);
    runCancel = cancel;
    runner = std::thread([this, c] { opsSvc->Run(c); });
  }
  void stopRunner() {
    if (!runner.joinable()) return;
    runCancel();
    opsSvc->Stop();
    runner.join();
  }
  ops::Op waitOp(int64_t id) {
    auto until = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      auto op = opsSvc->Get(ctx, id);
      if (!op) return {};
      if ((op->Status != ops::StatusPending && op->Status != ops::StatusRunning) ||
          std::chrono::steady_clock::now() > until)
        return *op;
      std::this_thread::sleep_for(5ms);
    }
  }

  model::StagedUpload begin(int64_t size, std::string path = "docs/big.bin", std::string hash = "",
                            int64_t chunk = 0) {
    Service::BeginInput in;
    in.StorageID = st.ID;
    in.Path = std::move(path);
    in.UserID = user.ID;
    in.Size = size;
    in.Hash = std::move(hash);
    in.Chunk = chunk;
    auto row = svc->Begin(ctx, in);
    EXPECT_TRUE(row) << row.error().message();
    return row.value_or(model::StagedUpload{});
  }
  base::Result<staging::Manifest> put(const std::string& id, std::string_view range, const std::string& body,
                                      int64_t length = -2) {
    auto row = svc->Owned(ctx, id, user.ID);
    if (!row) return base::Fail(row.error());
    base::StringReader r(body);
    return svc->Put(ctx, *row, range, length == -2 ? static_cast<int64_t>(body.size()) : length, r);
  }
  base::Status sendAll(const std::string& id, const std::string& data, int64_t chunk) {
    for (int64_t at = 0; at < static_cast<int64_t>(data.size()); at += chunk) {
      int64_t end = std::min<int64_t>(at + chunk, static_cast<int64_t>(data.size())) - 1;
      TRY(put(id, fmt::format("bytes {}-{}/{}", at, end, data.size()), data.substr(at, end - at + 1)));
    }
    return base::Ok();
  }
  base::Result<Service::Committed> commit(const std::string& id) {
    auto row = TRY(svc->Owned(ctx, id, user.ID));
    auto m = TRY(svc->Committable(ctx, row));
    return svc->Commit(ctx, row, m);
  }
  std::optional<model::Node> nodeAt(const std::string& path) {
    auto n = store->GetNodeByPath(ctx, st.ID, pathkey::Hash(st.ID, path));
    if (!n) return std::nullopt;
    return *n;
  }
  std::vector<std::string> writesSeen() {
    pool.Drain();
    std::lock_guard lk(writesMu);
    return writes;
  }

  fs::path files;
  model::Storage st;
  model::User user;
  std::shared_ptr<SwitchedDriver> drv;
  std::shared_ptr<PartsDriver> parts;
  int64_t partsStorage = 0;
  std::shared_ptr<staging::Area> area;
  std::shared_ptr<ops::Service> opsSvc;
  std::shared_ptr<Service> svc;
  std::shared_ptr<RecordingMeter> meter = std::make_shared<RecordingMeter>();
  std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
  jobpool::Pool pool{"staged-test", 2, 64};
  base::CapturedLog log;
  writehook::Hooks hooks{&pool, log.TextLogger()};
  std::mutex writesMu;
  std::vector<std::string> writes;
  std::shared_ptr<RecordingChanges> changes = std::make_shared<RecordingChanges>();
  std::thread runner;
  base::CancelFunc runCancel;
};

TEST(StagedUploadRules, ChunkSizesRangesAndHashes) {
  Service svc(Service::Options{});
  struct {
    int64_t requested, size, chunk;
  } chunks[] = {
      {1, 100, 4096},
      {int64_t{1} << 30, 100, kMaxChunkSize},
      {0, 100'000'000'000, 10'000'000},
      {0, 0, kDefaultChunkSize},
      {0, kMaxParts * kMaxChunkSize + 1, kMaxChunkSize + 1},
      {0, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max() / kMaxParts + 1},
      {kMaxChunkSize, std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max() / kMaxParts + 1},
  };
  for (const auto& c : chunks) EXPECT_EQ(svc.EffectiveChunk(c.requested, c.size), c.chunk) << c.size;
  Service::BeginInput huge;
  huge.Size = kMaxParts * kMaxChunkSize + 1;
  EXPECT_TRUE(base::Is(svc.PlanChunk(huge).error(), ErrBadRequest));
  huge.Size = kMaxParts * kMaxChunkSize;
  EXPECT_EQ(*svc.PlanChunk(huge), kMaxChunkSize);
  huge.Size = std::numeric_limits<int64_t>::max();
  EXPECT_TRUE(base::Is(svc.PlanChunk(huge).error(), ErrBadRequest));

  staging::Manifest m;
  m.TotalSize = 100;
  m.ChunkSize = 40;
  struct {
    std::string header;
    std::string refusal;  // "" for accepted
    int64_t start, length;
  } ranges[] = {
      {"bytes 0-39/100", "", 0, 40},
      {"  bytes 40-79/*  ", "", 40, 40},
      {"", "Content-Range required", 0, 0},
      {"items 0-39/100", "Content-Range must use the `bytes` unit", 0, 0},
      {"bytes 0-39", "Content-Range must be `bytes A-B/total`", 0, 0},
      {"bytes 0+39/100", "Content-Range must be `bytes A-B/total`", 0, 0},
      {"bytes -1-39/100", "bad Content-Range start", 0, 0},
      {"bytes 39-0/100", "bad Content-Range end", 0, 0},
      {"bytes 0-39/x", "bad Content-Range total", 0, 0},
      {"bytes 0-39/101", "Content-Range total 101 does not match the declared size 100", 0, 0},
      {"bytes 80-100/100", "Content-Range end 100 is past the declared size 100", 0, 0},
  };
  for (const auto& c : ranges) {
    auto r = ParseChunkRange(c.header, m);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << c.header << ": " << r.error().message();
      EXPECT_EQ(r->Start, c.start);
      EXPECT_EQ(r->Length, c.length);
    } else {
      ASSERT_FALSE(r) << c.header;
      EXPECT_EQ(r.error().message(), c.refusal);
      EXPECT_TRUE(base::Is(r.error(), ErrBadRequest));
    }
  }
  m.ChunkSize = 100;
  EXPECT_EQ(ParseChunkRange("", m)->Length, 100);

  struct {
    std::string text, algo, digest, refusal;
  } hashes[] = {
      {"md5:ABCDEF", "md5", "abcdef", ""},
      {" 00ff ", "sha256", "00ff", ""},
      {"SHA256: 0a ", "sha256", "0a", ""},
      {"md5:", "", "", "hash must be hex"},
      {"md5:xyz", "", "", "hash must be hex"},
      {"crc32:00", "", "", "unsupported hash algorithm \"crc32\" (sha256, md5)"},
  };
  for (const auto& c : hashes) {
    auto h = ParseDeclaredHash(c.text);
    if (c.refusal.empty()) {
      ASSERT_TRUE(h) << c.text;
      EXPECT_EQ(h->Algorithm, c.algo);
      EXPECT_EQ(h->Digest, c.digest);
    } else {
      ASSERT_FALSE(h) << c.text;
      EXPECT_EQ(h.error().message(), c.refusal);
    }
  }
  EXPECT_EQ(StorageRelDir("/docs/a/b.bin"), "docs/a");
  EXPECT_EQ(StorageRelDir("b.bin"), "");
}

TEST_F(StagedUploadTest, ChunksInAnyOrderCommitAndTransferToTheStorage) {
  const std::string data = pattern(10000, 'a');
  model::StagedUpload row = begin(10000, "docs/big.bin", "md5:" + crypto::Md5Hex(data));
  EXPECT_EQ(row.ChunkSize, 4096);
  EXPECT_EQ(row.State, "staging");
  EXPECT_EQ(meter->inFlight, 1);

  // Part 2 first: received counts it, offset waits for part 1.
  auto m = put(row.ID, "bytes 4096-8191/10000", data.substr(4096, 4096));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Received(), 4096);
  EXPECT_EQ(m->Offset(), 0);
  auto early = commit(row.ID);
  ASSERT_FALSE(early);
  ASSERT_TRUE(base::Is(early.error(), ErrIncomplete));
  EXPECT_EQ(base::As<Incomplete>(early.error())->Offset, 0);
  EXPECT_EQ(base::As<Incomplete>(early.error())->Total, 10000);

  ASSERT_TRUE(put(row.ID, "bytes 0-4095/10000", data.substr(0, 4096)));
  ASSERT_TRUE(put(row.ID, "bytes 0-4095/*", data.substr(0, 4096)));  // sent again
  EXPECT_EQ(meter->retries, 1);
  EXPECT_EQ(meter->stagingBytes, 8192);
  EXPECT_EQ(store->GetStagedUpload(ctx, row.ID)->ReceivedBytes, 8192);
  ASSERT_TRUE(put(row.ID, "bytes 8192-9999/10000", data.substr(8192)));

  auto done = commit(row.ID);
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(done->Node.TransferState, "staged");
  EXPECT_EQ(done->Node.Path, "/docs/big.bin");
  EXPECT_EQ(done->Node.Size, 10000);
  EXPECT_TRUE(done->Node.Etag.ends_with("-3")) << done->Node.Etag;
  EXPECT_EQ(done->Op.Kind, "upload-commit");
  // Queued, not yet run: no more chunks, no abort, no second commit.
  auto queued = svc->Owned(ctx, row.ID, user.ID);
  ASSERT_TRUE(queued);
  EXPECT_EQ(queued->State, "committing");
  EXPECT_EQ(queued->OpID, done->Op.ID);
  EXPECT_EQ(put(row.ID, "bytes 0-4095/10000", data.substr(0, 4096)).error().message(),
            "upload is committing; no more chunks accepted");
  EXPECT_EQ(svc->Abort(ctx, *queued).error().message(), "transfer in progress; cannot abort");
  EXPECT_EQ(commit(row.ID).error().message(), "upload is already committing");

  startRunner();
  EXPECT_EQ(waitOp(done->Op.ID).Status, "ok");
  std::ifstream in(files / "docs" / "big.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  auto stored = nodeAt("/docs/big.bin");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->TransferState, "stored");
  EXPECT_EQ(stored->ID, done->Node.ID);
  EXPECT_EQ(stored->Etag, drv->Stat(ctx, "docs/big.bin")->Etag);
  EXPECT_TRUE(base::Is(svc->Owned(ctx, row.ID, user.ID).error(), ErrNotFound));
  EXPECT_FALSE(fs::exists(area->Dir(row.ID)));
  EXPECT_EQ(meter->committed, 1);
  EXPECT_EQ(meter->inFlight, 0);
  EXPECT_EQ(writesSeen(), std::vector<std::string>{"big.bin created"});
  // Told when it is published and again once stored; each announcement
  // names the entry, so live pages can say which.
  {
    std::lock_guard lk(changes->mu);
    EXPECT_EQ(std::count(changes->told.begin(), changes->told.end(), "upload /docs"), 2);
    EXPECT_EQ(std::count(changes->names.begin(), changes->names.end(), "big.bin"), 2);
  }
  for (const auto& e : fs::directory_iterator(files / "docs"))
    EXPECT_EQ(e.path().filename().string(), "big.bin") << "left beside it";
}

TEST_F(StagedUploadTest, RefusedChunksAndCommitsLeaveTheUploadAsItWas) {
  const std::string data = pattern(10000, 'k');
  model::StagedUpload row = begin(10000, "docs/r.bin", "md5:" + std::string(32, '0'));
  struct {
    std::string range, body;
    const base::Sentinel* kind;
    std::string text;
  } cases[] = {
      {"bytes 100-4195/10000", data.substr(100, 4096), &ErrBadRequest,
       "chunk must start on a 4096 byte boundary, got 100"},
      {"", data.substr(0, 4096), &ErrBadRequest, "Content-Range required"},
      {"bytes 0-4095/10000", data.substr(0, 100), &staging::ErrShortPartBody,
       "staging: short part body: part 1 expected 4096 bytes, received 100"},
      {"bytes 0-99/10000", data.substr(0, 100), &staging::ErrInvalidPart,
       "staging: invalid part: part 1 must be 4096 bytes, got 100"},
  };
  for (const auto& c : cases) {
    auto m = put(row.ID, c.range, c.body);
    ASSERT_FALSE(m) << c.range;
    EXPECT_TRUE(base::Is(m.error(), *c.kind)) << c.range << ": " << m.error().message();
    EXPECT_EQ(m.error().message(), c.text);
  }
  // A body longer than its range is refused before anything is read.
  EXPECT_TRUE(base::Is(put(row.ID, "bytes 0-4095/10000", data.substr(0, 4096), 5000).error(), ErrBadRequest));
  EXPECT_EQ(area->Manifest(row.ID)->Parts.size(), 0u);

  ASSERT_TRUE(sendAll(row.ID, data, 4096));
  auto wrong = commit(row.ID);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrHashMismatch));
  EXPECT_EQ(wrong.error().message(),
            "hash mismatch: declared " + std::string(32, '0') + ", staged " + crypto::Md5Hex(data));
  EXPECT_EQ(svc->Owned(ctx, row.ID, user.ID)->State, "staging");

  // Another user's id, an unknown one and a malformed one read alike.
  auto other = store->CreateUser(ctx, "other@x.test", "", "user", "", "");
  ASSERT_TRUE(other);
  for (auto [id, who] : {std::pair<std::string, int64_t>{row.ID, other->ID},
                         {"0a0a0a0a-0000-4000-8000-000000000000", user.ID},
                         {"../../etc", user.ID},
                         {row.ID, 0}}) {
    auto got = svc->Owned(ctx, id, who);
    ASSERT_FALSE(got) << id;
    EXPECT_TRUE(base::Is(got.error(), ErrNotFound));
    EXPECT_EQ(got.error().message(), "upload not found");
  }

  // A chunk larger than any chunk may be is refused by its range alone.
  model::StagedUpload large = begin(600 * 1024 * 1024, "docs/large.bin", "", kMaxChunkSize);
  auto tooBig = put(large.ID, fmt::format("bytes 0-{}/{}", 300 * 1024 * 1024, 600 * 1024 * 1024), "");
  EXPECT_TRUE(base::Is(tooBig.error(), ErrChunkTooLarge));

  // Abort removes row and staging folder.
  ASSERT_TRUE(svc->Abort(ctx, *svc->Owned(ctx, row.ID, user.ID)));
  EXPECT_FALSE(fs::exists(area->Dir(row.ID)));
  EXPECT_TRUE(base::Is(svc->Owned(ctx, row.ID, user.ID).error(), ErrNotFound));
}

TEST_F(StagedUploadTest, BeginsReserveTheStagingDisk) {
  // 10 MiB free: 1.2 x the declared size must fit beside what is held.
  area->FreeBytes = [this](const std::string&) -> base::Result<uint64_t> {
    return static_cast<uint64_t>(10 * 1024 * 1024 - area->Usage().Bytes);
  };
  Service::BeginInput in;
  in.StorageID = st.ID;
  in.Path = "docs/a.bin";
  in.UserID = user.ID;
  in.Size = 9 * 1024 * 1024;
  auto nine = svc->Begin(ctx, in);
  ASSERT_FALSE(nine);
  EXPECT_TRUE(base::Is(nine.error(), staging::ErrNotEnoughSpace));
  EXPECT_EQ(meter->diskRefusals, 1);
  EXPECT_TRUE(area->List()->empty());

  in.Size = 5 * 1024 * 1024;
  auto first = svc->Begin(ctx, in);
  ASSERT_TRUE(first) << first.error().message();
  auto second = svc->Begin(ctx, in);
  ASSERT_FALSE(second) << "two 5 MiB uploads promised on 10 MiB";
  EXPECT_TRUE(base::Is(second.error(), staging::ErrNotEnoughSpace));
  ASSERT_TRUE(svc->Abort(ctx, *first));
  EXPECT_TRUE(svc->Begin(ctx, in));
}

TEST_F(StagedUploadTest, AFailedTransferIsReportedAndASecondCommitStoresTheSameFile) {
  startRunner();
  // Something at the destination first: the upload replaces it.
  {
    std::ofstream(files / "docs" / "f.bin") << "old";
  }
  const std::string data = pattern(9000, 'f');
  model::StagedUpload row = begin(9000, "docs/f.bin");
  ASSERT_TRUE(sendAll(row.ID, data, 4096));
  drv->failWrites = true;
  auto first = commit(row.ID);
  ASSERT_TRUE(first) << first.error().message();
  ops::Op failed = waitOp(first->Op.ID);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_NE(failed.Error.find("Permission denied"), std::string::npos) << failed.Error;
  auto after = svc->Owned(ctx, row.ID, user.ID);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->State, "failed");
  EXPECT_NE(after->Error.find("Permission denied"), std::string::npos) << after->Error;
  EXPECT_EQ(nodeAt("/docs/f.bin")->TransferState, "failed");
  EXPECT_TRUE(area->Manifest(row.ID)->Complete()) << "the staged bytes stay";
  pool.Drain();
  EXPECT_EQ(notices->Events(), std::vector<std::string>{"file.upload_failed"});
  EXPECT_EQ(meter->failed, 1);
  std::ifstream old(files / "docs" / "f.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");

  drv->failWrites = false;
  auto second = commit(row.ID);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->Node.ID, first->Node.ID);
  EXPECT_EQ(waitOp(second->Op.ID).Status, "ok");
  EXPECT_EQ(nodeAt("/docs/f.bin")->TransferState, "stored");
  auto kids = store->ListNodesByParent(ctx, st.ID, nodeAt("/docs")->ID);
  ASSERT_TRUE(kids);
  EXPECT_EQ(kids->size(), 1u);
  EXPECT_EQ(writesSeen(), std::vector<std::string>{"f.bin replaced"});
}

TEST_F(StagedUploadTest, PartUploadersGetWindowsOfTheStagedStream) {
  parts = std::make_shared<PartsDriver>();
  partsStorage = MakeStorage("parts").ID;
  makeService(8 * 1024 * 1024);
  startRunner();
  const std::string data = pattern(12 * 1024 * 1024, 'p');
  Service::BeginInput in;
  in.StorageID = partsStorage;
  in.Path = "big.bin";
  in.UserID = user.ID;
  for (int64_t size : {int64_t(12 * 1024 * 1024), int64_t(0)}) {
    in.Size = size;
    in.Path = size ? "big.bin" : "empty.bin";
    auto row = svc->Begin(ctx, in);
    ASSERT_TRUE(row) << row.error().message();
    for (int64_t at = 0; at < size; at += row->ChunkSize) {
      int64_t len = std::min(row->ChunkSize, size - at);
      base::StringReader r(data.substr(at, len));
      auto fresh = svc->Owned(ctx, row->ID, user.ID);
      ASSERT_TRUE(svc->Put(ctx, *fresh, fmt::format("bytes {}-{}/{}", at, at + len - 1, size), len, r));
    }
    auto fresh = *svc->Owned(ctx, row->ID, user.ID);
    auto done = svc->Commit(ctx, fresh, *svc->Committable(ctx, fresh));
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(waitOp(done->Op.ID).Status, "ok");
  }
  std::lock_guard lk(parts->mu);
  EXPECT_EQ(parts->partSizes, (std::vector<int64_t>{5 * 1024 * 1024, 5 * 1024 * 1024, 2 * 1024 * 1024}));
  EXPECT_EQ(parts->files["big.bin"], data);
  EXPECT_EQ(parts->singleWrites, 1) << "the empty upload is one write";
  EXPECT_EQ(parts->files.count("empty.bin"), 1u);
}

TEST_F(StagedUploadTest, CommitsStrandedWithoutAnOperationBecomeFailed) {
  const std::string data = pattern(100, 's');
  model::StagedUpload lost = begin(100, "docs/lost.bin");
  ASSERT_TRUE(sendAll(lost.ID, data, 4096));
  model::StagedUpload cancelled = begin(100, "docs/cancelled.bin");
  ASSERT_TRUE(sendAll(cancelled.ID, data, 4096));
  // A crash between "committing" and the submit leaves no operation.
  ASSERT_TRUE(store->UpdateStagedUploadState(ctx, lost.ID, "committing", ""));
  // A queued transfer cancelled before it ran.
  auto queued = commit(cancelled.ID);
  ASSERT_TRUE(queued);
  ASSERT_TRUE(*opsSvc->Cancel(ctx, queued->Op.ID));

  EXPECT_EQ(svc->SettleStranded(ctx), 2);
  auto a = svc->Owned(ctx, lost.ID, user.ID);
  EXPECT_EQ(a->State, "failed");
  EXPECT_EQ(a->Error, "the server stopped before this upload's transfer was queued; commit it again");
  auto b = svc->Owned(ctx, cancelled.ID, user.ID);
  EXPECT_EQ(b->State, "failed");
  EXPECT_EQ(nodeAt("/docs/cancelled.bin")->TransferState, "failed");

  // Both commit again and are stored.
  startRunner();
  for (const auto& id : {lost.ID, cancelled.ID}) {
    auto again = commit(id);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(waitOp(again->Op.ID).Status, "ok");
  }
  EXPECT_EQ(nodeAt("/docs/lost.bin")->TransferState, "stored");
  EXPECT_EQ(nodeAt("/docs/cancelled.bin")->TransferState, "stored");
}

TEST_F(StagedUploadTest, SweepsIdleUploadsAndOrphansButNeverCommittingOnes) {
  model::StagedUpload old = begin(100, "docs/old.bin");
  ASSERT_TRUE(put(old.ID, "bytes 0-99/100", pattern(100, 'o')));
  model::StagedUpload recent = begin(100, "docs/recent.bin");
  model::StagedUpload busy = begin(100, "docs/busy.bin");
  ASSERT_TRUE(put(busy.ID, "bytes 0-99/100", pattern(100, 'b')));
  ASSERT_TRUE(commit(busy.ID));  // queued; the runner is not started
  Exec("UPDATE staged_uploads SET updated_at=datetime('now', '-25 hours') WHERE id IN (?, ?)", old.ID, busy.ID);
  // Directories without a row: one idle for two days, one fresh.
  for (const char* orphan : {"orphan-old-01", "orphan-new-01"}) ASSERT_TRUE(area->Create(orphan, 1, 1, ""));
  auto twoDaysAgo = fs::file_time_type::clock::now() - 48h;
  fs::last_write_time(area->Dir("orphan-old-01") / "manifest.json", twoDaysAgo);
  for (auto id : {old.ID, busy.ID}) fs::last_write_time(area->Dir(id) / "manifest.json", twoDaysAgo);

  auto swept = svc->Sweep(ctx);
  EXPECT_EQ(swept.Rows, 1);
  EXPECT_EQ(swept.Orphans, 1);
  EXPECT_TRUE(base::Is(svc->Owned(ctx, old.ID, user.ID).error(), ErrNotFound));
  EXPECT_FALSE(fs::exists(area->Dir(old.ID)));
  EXPECT_FALSE(fs::exists(area->Dir("orphan-old-01")));
  EXPECT_TRUE(fs::exists(area->Dir("orphan-new-01")));
  EXPECT_TRUE(svc->Owned(ctx, recent.ID, user.ID));
  EXPECT_EQ(svc->Owned(ctx, busy.ID, user.ID)->State, "committing");
  EXPECT_TRUE(fs::exists(area->Dir(busy.ID)));
  // The gauges are what is on disk.
  EXPECT_EQ(meter->sweptUploads, 3);
  EXPECT_EQ(meter->sweptBytes, 100);
}

TEST_F(StagedUploadTest, RecoverySettlesOnlyFilesWhoseBytesAreProvablyThere) {
  auto unstored = [&](const std::string& name, int64_t size, std::string_view state) {
    model::Node n = MakeNode(st.ID, "/docs/" + name, "file", std::nullopt, size);
    EXPECT_TRUE(store->SetNodeTransferState(ctx, n.ID, state));
    return n;
  };
  std::ofstream(files / "docs" / "landed.bin") << "12345";
  std::ofstream(files / "docs" / "short.bin") << "123";
  std::ofstream(files / "docs" / "pending.bin") << "12345";
  fs::create_directories(files / "docs" / "folder.bin");
  model::Node landed = unstored("landed.bin", 5, "staged");
  model::Node shorter = unstored("short.bin", 5, "failed");
  model::Node missing = unstored("missing.bin", 5, "staged");
  model::Node folder = unstored("folder.bin", 5, "staged");
  model::Node pending = unstored("pending.bin", 5, "staged");
  model::StagedUpload up = begin(5, "docs/pending.bin");
  ASSERT_TRUE(store->AttachStagedUploadTarget(ctx, up.ID, pending.ID, 0));

  EXPECT_EQ(svc->RecoverUnstored(ctx), 1);
  auto settledRow = *store->GetNode(ctx, landed.ID);
  EXPECT_EQ(settledRow.TransferState, "stored");
  EXPECT_EQ(settledRow.Etag, drv->Stat(ctx, "docs/landed.bin")->Etag);
  for (const auto& n : {shorter, missing, folder, pending})
    EXPECT_EQ(store->GetNode(ctx, n.ID)->TransferState, n.ID == shorter.ID ? "failed" : "staged") << n.Path;
  EXPECT_NE(log.Text().find("left unstored - its bytes are not provably on the storage"), std::string::npos);
}

TEST_F(StagedUploadTest, StreamsAboveTheThresholdAreStagedAndQueued) {
  EXPECT_FALSE(svc->ShouldStage(4096));
  EXPECT_TRUE(svc->ShouldStage(4097));
  base::StringReader none("");
  EXPECT_TRUE(base::Is(svc->IngestStream(ctx, st.ID, "docs/zero.bin", none, 0, user.ID, "").error(),
                       ErrIngestUnavailable));

  // A stream that ends early leaves nothing behind.
  base::StringReader shortBody(pattern(5000, 'x'));
  auto cut = svc->IngestStream(ctx, st.ID, "docs/cut.bin", shortBody, 9000, user.ID, "");
  ASSERT_FALSE(cut);
  EXPECT_TRUE(base::Is(cut.error(), staging::ErrShortPartBody)) << cut.error().message();
  EXPECT_TRUE(area->List()->empty());
  EXPECT_FALSE(nodeAt("/docs/cut.bin"));

  const std::string data = pattern(9000, 'i');
  base::StringReader body(data);
  auto node = svc->IngestStream(ctx, st.ID, "docs/in.bin", body, 9000, user.ID, "");
  ASSERT_TRUE(node) << node.error().message();
  EXPECT_EQ(node->TransferState, "staged");
  // The runner starts once the queued row is read: a finished transfer
  // removes it.
  auto row = store->GetStagedUploadByNode(ctx, node->ID);
  ASSERT_TRUE(row);
  ASSERT_TRUE(row->OpID);
  startRunner();
  EXPECT_EQ(waitOp(*row->OpID).Status, "ok");
  std::ifstream in(files / "docs" / "in.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  EXPECT_EQ(nodeAt("/docs/in.bin")->TransferState, "stored");

  // Open uploads count against the quota before any staging space is used.
  model::StagedUpload open = begin(6000, "docs/open.bin");
  ASSERT_TRUE(store->SetUserQuota(ctx, user.ID, 11000));
  base::StringReader over(pattern(6000, 'q'));
  auto refused = svc->IngestStream(quota::WithOwner(ctx, user.ID), st.ID, "docs/q.bin", over, 6000, user.ID, "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), quota::kErrExceeded)) << refused.error().message();
  EXPECT_EQ(*area->List(), std::vector<std::string>{open.ID});
  // Replacing a file of the same size needs nothing beyond the open upload.
  base::StringReader same(pattern(9000, 'j'));
  EXPECT_TRUE(svc->IngestStream(quota::WithOwner(ctx, user.ID), st.ID, "docs/in.bin", same, 9000, user.ID, ""));
}

}  // namespace
}  // namespace tavmo::stagedupload
