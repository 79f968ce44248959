#include "backends/storage/replicated.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "base/io.h"
#include "base/strings.h"

namespace tavmo::storage {
namespace {

using namespace std::chrono_literals;

class Text final : public base::ReadCloser {
 public:
  explicit Text(std::string s) : r_(std::move(s)) {}
  base::Result<size_t> Read(char* buf, size_t n) override { return r_.Read(buf, n); }
  base::Status Close() override { return base::Ok(); }

 private:
  base::StringReader r_;
};

Object entry(std::string path, std::string name, int64_t size, std::string_view kind, base::Time t = {}) {
  Object o;
  o.Path = std::move(path);
  o.Name = std::move(name);
  o.Size = size;
  o.Kind = std::string(kind);
  o.Mtime = t;
  return o;
}

// A driver over a map of files; the optional interfaces come from the
// mixins it is built with, so each test picks the abilities it needs.
class Mem : public Driver {
 public:
  struct File {
    std::string data;
    base::Time mtime;
  };
  mutable std::mutex mu;
  std::map<std::string, File> files;
  std::set<std::string> dirs;
  // Fails an operation ("write", "read", "stat", "delete", "move", "copy")
  // on a path when it answers an error.
  std::function<base::Status(std::string_view, std::string_view)> fail;
  std::chrono::milliseconds writeDelay{0};
  // While set, every write waits for it to be cleared (a fan-out held in
  // flight for as long as a test needs).
  std::atomic<bool> holdWrites{false};
  std::atomic<int> reads{0};
  bool closed = false;

  static std::string key(std::string_view p) {
    std::string s(p.substr(std::min(p.find_first_not_of('/'), p.size())));
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  }
  base::Status check(std::string_view op, std::string_view p) {
    if (fail) return fail(op, key(p));
    return base::Ok();
  }
  void Put(std::string_view p, std::string data, base::Time t = base::FromUnixSeconds(1700000000)) {
    std::lock_guard lk(mu);
    files[key(p)] = {std::move(data), t};
  }
  std::optional<std::string> Get(std::string_view p) const {
    std::lock_guard lk(mu);
    auto it = files.find(key(p));
    if (it == files.end()) return std::nullopt;
    return it->second.data;
  }
  std::vector<std::string> Paths() const {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (const auto& [k, _] : files) out.push_back(k);
    return out;
  }

  storage::Capabilities Capabilities() const override { return {.Read = true}; }
  base::Status Init(const base::Context&, const Config&) override { return base::Ok(); }
  std::string Name() const override { return "mem"; }
  base::Result<std::vector<Object>> List(const base::Context&, std::string_view folder) override {
    TRY(check("list", folder));
    std::lock_guard lk(mu);
    std::string pre = key(folder);
    if (!pre.empty()) pre += "/";
    std::vector<Object> out;
    std::set<std::string> sub;
    for (const auto& [k, f] : files) {
      if (!k.starts_with(pre)) continue;
      std::string rest = k.substr(pre.size());
      size_t slash = rest.find('/');
      if (slash == std::string::npos) {
        out.push_back(entry(pre + rest, rest, static_cast<int64_t>(f.data.size()), KindFile));
      } else {
        sub.insert(rest.substr(0, slash));
      }
    }
    for (const auto& s : sub) out.push_back(entry(pre + s, s, 0, KindDir));
    return out;
  }
  base::Result<Reader> Read(const base::Context&, std::string_view p) override {
    ++reads;
    TRY(check("read", p));
    std::lock_guard lk(mu);
    auto it = files.find(key(p));
    if (it == files.end()) return base::Fail(ErrNotFound);
    return Reader(std::make_unique<Text>(it->second.data));
  }
  base::Result<Object> Stat(const base::Context&, std::string_view p) override {
    TRY(check("stat", p));
    std::lock_guard lk(mu);
    std::string k = key(p);
    if (auto it = files.find(k); it != files.end()) {
      return entry(k, k.substr(k.rfind('/') + 1), static_cast<int64_t>(it->second.data.size()), KindFile,
                   it->second.mtime);
    }
    if (k.empty() || dirs.contains(k)) return entry(k, k, 0, KindDir);
    for (const auto& [f, _] : files)
      if (f.starts_with(k + "/")) return entry(k, k, 0, KindDir);
    return base::Fail(ErrNotFound);
  }
  base::Status doWrite(std::string_view p, base::Reader& r) {
    if (writeDelay.count() > 0) std::this_thread::sleep_for(writeDelay);
    while (holdWrites) std::this_thread::sleep_for(1ms);
    TRY(check("write", p));
    std::string data = TRY(base::ReadAll(r));
    Put(p, std::move(data), base::Now());
    return base::Ok();
  }
  base::Status doDelete(std::string_view p) {
    TRY(check("delete", p));
    std::lock_guard lk(mu);
    std::string k = key(p);
    for (auto it = files.begin(); it != files.end();) {
      if (it->first == k || it->first.starts_with(k + "/")) {
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    return base::Ok();
  }
  base::Status doMove(std::string_view from, std::string_view to) {
    TRY(check("move", from));
    std::lock_guard lk(mu);
    std::string f = key(from), t = key(to);
    std::map<std::string, File> moved;
    for (auto it = files.begin(); it != files.end();) {
      if (it->first == f || it->first.starts_with(f + "/")) {
        moved[t + it->first.substr(f.size())] = it->second;
        it = files.erase(it);
      } else {
        ++it;
      }
    }
    if (moved.empty()) return base::Fail(ErrNotFound);
    files.merge(moved);
    return base::Ok();
  }
  base::Status doCopy(std::string_view from, std::string_view to) {
    TRY(check("copy", from));
    std::lock_guard lk(mu);
    auto it = files.find(key(from));
    if (it == files.end()) return base::Fail(ErrNotFound);
    files[key(to)] = it->second;
    return base::Ok();
  }
  base::Status doTouch(std::string_view p, base::Time t) {
    std::lock_guard lk(mu);
    auto it = files.find(key(p));
    if (it == files.end()) return base::Fail(ErrNotFound);
    it->second.mtime = t;
    return base::Ok();
  }
};

struct MWrite : Writer {
  Mem* m;
  explicit MWrite(Mem* m) : m(m) {}
  base::Status Write(const base::Context&, std::string_view p, base::Reader& r, int64_t) override {
    return m->doWrite(p, r);
  }
};
struct MDelete : Deleter {
  Mem* m;
  explicit MDelete(Mem* m) : m(m) {}
  base::Status Delete(const base::Context&, std::string_view p) override { return m->doDelete(p); }
};
struct MMove : Mover {
  Mem* m;
  explicit MMove(Mem* m) : m(m) {}
  base::Status Move(const base::Context&, std::string_view f, std::string_view t) override { return m->doMove(f, t); }
};
struct MCopy : Copier {
  Mem* m;
  explicit MCopy(Mem* m) : m(m) {}
  base::Status Copy(const base::Context&, std::string_view f, std::string_view t) override { return m->doCopy(f, t); }
};
struct MMkdir : Mkdirer {
  Mem* m;
  explicit MMkdir(Mem* m) : m(m) {}
  base::Status Mkdir(const base::Context&, std::string_view p) override {
    std::lock_guard lk(m->mu);
    m->dirs.insert(Mem::key(p));
    return base::Ok();
  }
};
struct MTouch : Toucher {
  Mem* m;
  explicit MTouch(Mem* m) : m(m) {}
  base::Status SetMtime(const base::Context&, std::string_view p, base::Time t) override { return m->doTouch(p, t); }
};
struct MPresign : Presigner {
  explicit MPresign(Mem*) {}
  base::Result<std::string> PresignDownload(const base::Context&, std::string_view p, base::Duration) override {
    return "https://primary.example/" + std::string(p);
  }
  base::Result<PresignedUpload> PresignUpload(const base::Context&, std::string_view, int64_t) override {
    return PresignedUpload{};
  }
};
struct MParts : PartUploader {
  Mem* m;
  explicit MParts(Mem* m) : m(m) {}
  base::Status AbortMultipart(const base::Context&, std::string_view, std::string_view) override { return base::Ok(); }
  base::Status CompleteMultipart(const base::Context&, std::string_view p, std::string_view,
                                 const std::vector<PartCompletion>&) override {
    m->Put(p, "assembled");
    return base::Ok();
  }
  base::Result<MultipartInit> InitMultipart(const base::Context&, std::string_view, int64_t, int) override {
    return MultipartInit{"u1", {}};
  }
  base::Result<std::string> UploadPart(const base::Context&, std::string_view, std::string_view, int,
                                       base::Reader&, int64_t) override {
    return std::string("etag");
  }
};

template <class... Ops>
struct MemWith final : Mem, Closer, Ops... {
  MemWith() : Ops(this)... {}
  base::Status Close() override {
    std::lock_guard lk(mu);
    closed = true;
    return base::Ok();
  }
};
using Full = MemWith<MWrite, MDelete, MMove, MCopy, MMkdir, MTouch>;

// Failure rows as the catalogue keeps them.
class Rows : public FailureRecorder {
 public:
  struct Row {
    std::string code, message;
    int attempts = 0;
    bool resolved = false;
  };
  base::Status Record(const base::Context&, std::string_view path, std::string_view op, std::string_view code,
                      std::string_view message) override {
    if (turnAway()) return base::Fail(base::Error("database is locked"));
    std::lock_guard lk(mu_);
    Row& r = rows_[{std::string(path), std::string(op)}];
    r.code = code;
    r.message = message;
    ++r.attempts;
    r.resolved = false;
    return base::Ok();
  }
  base::Status Resolve(const base::Context&, std::string_view path, std::string_view op) override {
    if (turnAway()) return base::Fail(base::Error("database is locked"));
    std::lock_guard lk(mu_);
    if (auto it = rows_.find({std::string(path), std::string(op)}); it != rows_.end()) it->second.resolved = true;
    return base::Ok();
  }
  // "op|code" of every open row under path.
  std::vector<std::string> Open() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& [k, r] : rows_)
      if (!r.resolved) out.push_back(k.first + ":" + k.second + "|" + r.code);
    return out;
  }
  // The next calls turned away as by a catalogue busy with other writers.
  std::atomic<int> busy{0};
  std::optional<Row> At(const std::string& path, const std::string& op) const {
    std::lock_guard lk(mu_);
    auto it = rows_.find({path, op});
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool turnAway() {
    int b = busy.load();
    while (b > 0 && !busy.compare_exchange_weak(b, b - 1)) {
    }
    return b > 0;
  }
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Row> rows_;
};

class Notes : public EventNotifier {
 public:
  std::mutex mu;
  std::vector<std::string> seen;
  void NotifyPrimaryReadFail(const base::Context&, std::string_view path, const base::Error& err) override {
    std::lock_guard lk(mu);
    seen.push_back("read:" + std::string(path) + ":" + err.message());
  }
  void NotifyReplicaFail(const base::Context&, std::string_view path, std::string_view op, const base::Error&,
                         int attempt) override {
    std::lock_guard lk(mu);
    seen.push_back("fail:" + std::string(op) + ":" + std::string(path) + ":" + std::to_string(attempt));
  }
};

class Fixed : public RuleEngine {
 public:
  std::map<std::string, std::string> modes;  // path prefix -> mode
  ReplicaMode Match(std::string_view path) const override {
    for (const auto& [pre, m] : modes)
      if (path.starts_with(pre)) return m;
    return std::string(kModeMirror);
  }
};

struct Rig {
  std::shared_ptr<Mem> primary;
  std::shared_ptr<Mem> replica;
  std::shared_ptr<Rows> rows = std::make_shared<Rows>();
  std::shared_ptr<Notes> notes = std::make_shared<Notes>();
  std::shared_ptr<Fixed> rules = std::make_shared<Fixed>();
  std::shared_ptr<jobpool::Ordered> pool;
  std::shared_ptr<ReplicatedDriver> drv;

  explicit Rig(std::shared_ptr<Mem> p = std::make_shared<Full>(), std::shared_ptr<Mem> r = std::make_shared<Full>(),
               size_t backlog = 1000) {
    primary = std::move(p);
    replica = std::move(r);
    pool = std::make_shared<jobpool::Ordered>("test", 4, backlog);
    ReplicaParts parts;
    parts.Primary = primary;
    parts.Replica = replica;
    parts.Rules = rules;
    parts.Failures = rows;
    parts.Notifier = notes;
    parts.FanOut = pool;
    parts.Folder = "\\Team Files/";
    drv = ReplicatedDriver::Make(std::move(parts));
  }
  void Settle() { pool->Drain(); }
  base::Status Write(std::string_view p, std::string data) {
    base::StringReader r(data);
    return drv->Write(base::Background(), p, r, static_cast<int64_t>(data.size()));
  }
};

base::Context bg() { return base::Background(); }

TEST(ReplicaPath, JoinsBelowTheFolderAndRefusesWhatLeavesIt) {
  struct Case {
    std::string folder, path, want;  // want "" means refused
  };
  const Case cases[] = {
      {"docs-1", "a/b.txt", "/docs-1/a/b.txt"},
      {"docs-1", "/a/b.txt", "/docs-1/a/b.txt"},
      {"docs-1", "//a//./b.txt", "/docs-1/a/b.txt"},
      {"docs-1", "a/x/../b.txt", "/docs-1/a/b.txt"},
      {"docs-1", "/", "/docs-1"},
      {"docs-1", "", "/docs-1"},
      {"", "a/b.txt", "/a/b.txt"},
      {"docs-1", "../other/b.txt", ""},
      {"docs-1", "a/../../b.txt", ""},
      {"docs-1", "/../b.txt", ""},
      {"", "../etc/passwd", ""},
      {"docs-1", "a\\..\\..\\b.txt", ""},
      {"docs-1", std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    auto got = ReplicaPath(c.folder, c.path);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.path << " gave " << *got;
      EXPECT_TRUE(base::Is(got.error(), kErrPathRefused)) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.path << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

TEST(Replicated, ChangesReachTheReplicaBelowTheFolderAsTheirModeSays) {
  Rig rig;
  EXPECT_EQ(rig.drv->Folder(), "Team Files");
  rig.rules->modes = {{"keep/", std::string(kModeAppendOnly)}, {"skip/", std::string(kModeSkip)}};
  for (auto p : {"a.txt", "keep/k.txt", "skip/s.txt", "old.txt"}) ASSERT_TRUE(rig.Write(p, std::string("v-") + p));
  ASSERT_TRUE(rig.drv->Mkdir(bg(), "made"));
  rig.Settle();
  EXPECT_EQ(rig.replica->Get("Team Files/a.txt"), "v-a.txt");
  EXPECT_EQ(rig.replica->Get("Team Files/keep/k.txt"), "v-keep/k.txt");
  EXPECT_FALSE(rig.replica->Get("Team Files/skip/s.txt")) << "a skipped path reached the replica";
  EXPECT_TRUE(rig.replica->dirs.contains("Team Files/made"));

  // Mirror deletes, append-only keeps; a move and a copy follow the primary.
  ASSERT_TRUE(rig.drv->Delete(bg(), "a.txt"));
  ASSERT_TRUE(rig.drv->Delete(bg(), "keep/k.txt"));
  ASSERT_TRUE(rig.drv->Move(bg(), "old.txt", "new.txt"));
  ASSERT_TRUE(rig.drv->Copy(bg(), "new.txt", "twin.txt"));
  rig.Settle();
  EXPECT_FALSE(rig.replica->Get("Team Files/a.txt"));
  EXPECT_EQ(rig.replica->Get("Team Files/keep/k.txt"), "v-keep/k.txt") << "append_only lost a deleted file";
  EXPECT_FALSE(rig.replica->Get("Team Files/old.txt"));
  EXPECT_EQ(rig.replica->Get("Team Files/new.txt"), "v-old.txt");
  EXPECT_EQ(rig.replica->Get("Team Files/twin.txt"), "v-old.txt");
  EXPECT_TRUE(rig.rows->Open().empty()) << ::testing::PrintToString(rig.rows->Open());
}

TEST(Replicated, ServerFoldersNeverReachTheReplicaButARestoreDoes) {
  Rig rig;
  rig.rules->modes = {{"keep/", std::string(kModeAppendOnly)}};
  ASSERT_TRUE(rig.Write("keep/k.txt", "kept"));
  ASSERT_TRUE(rig.Write("m.txt", "mirrored"));
  ASSERT_TRUE(rig.Write(".versions/m.txt/1", "old"));
  ASSERT_TRUE(rig.Write("a/.thumbs/x.jpg", "thumb"));
  rig.Settle();
  // Into the trash: a mirrored file goes from the replica, an append-only
  // one stays.
  ASSERT_TRUE(rig.drv->Move(bg(), "m.txt", ".tavmo-trash/1/m.txt"));
  ASSERT_TRUE(rig.drv->Move(bg(), "keep/k.txt", ".tavmo-trash/2/k.txt"));
  rig.Settle();
  EXPECT_FALSE(rig.replica->Get("Team Files/m.txt"));
  EXPECT_EQ(rig.replica->Get("Team Files/keep/k.txt"), "kept");
  for (const auto& p : rig.replica->Paths()) {
    EXPECT_EQ(p.find(".versions"), std::string::npos) << p;
    EXPECT_EQ(p.find(".thumbs"), std::string::npos) << p;
    EXPECT_EQ(p.find(".tavmo-trash"), std::string::npos) << p;
  }
  // Out of the trash: written anew from the primary.
  ASSERT_TRUE(rig.drv->Move(bg(), ".tavmo-trash/1/m.txt", "back/m.txt"));
  rig.Settle();
  EXPECT_EQ(rig.replica->Get("Team Files/back/m.txt"), "mirrored");
}

TEST(Replicated, APathChangedFastKeepsItsOrderOnTheReplica) {
  Rig rig;
  rig.replica->writeDelay = 2ms;
  for (int i = 0; i < 200; ++i) {
    std::string p = "burst/f" + std::to_string(i % 7) + ".txt";
    ASSERT_TRUE(rig.Write(p, "x" + std::to_string(i)));
    ASSERT_TRUE(rig.drv->Delete(bg(), p));
  }
  rig.Settle();
  EXPECT_TRUE(rig.replica->Paths().empty()) << ::testing::PrintToString(rig.replica->Paths());
  EXPECT_TRUE(rig.rows->Open().empty()) << ::testing::PrintToString(rig.rows->Open());
}

TEST(Replicated, AFullBacklogLeavesAFailureRowAtOnce) {
  Rig rig(std::make_shared<Full>(), std::make_shared<Full>(), 2);
  rig.replica->writeDelay = 100ms;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.Write("f" + std::to_string(i), "x"));
  auto open = rig.rows->Open();
  EXPECT_GE(open.size(), 3u) << ::testing::PrintToString(open);
  for (const auto& o : open) EXPECT_NE(o.find(":write|REPLICA_BACKLOG"), std::string::npos) << o;
  rig.Settle();
}

TEST(Replicated, ReplicaFailuresAreRecordedUnderTheirCodes) {
  struct Case {
    std::string name;
    std::function<std::shared_ptr<Mem>()> replica;
    std::function<base::Status(Rig&)> change;
    std::string row;  // "path:op|code"
  };
  auto failing = [](std::string op) {
    return [op] {
      auto m = std::make_shared<Full>();
      m->fail = [op](std::string_view o, std::string_view) -> base::Status {
        if (o == op) return base::Fail(base::Error("peer said no"));
        return base::Ok();
      };
      return std::shared_ptr<Mem>(m);
    };
  };
  const Case cases[] = {
      {"write", failing("write"), [](Rig& r) { return r.Write("w.txt", "x"); }, "w.txt:write|REPLICA_WRITE_FAIL"},
      {"delete", failing("delete"), [](Rig& r) { return r.drv->Delete(bg(), "d.txt"); },
       "d.txt:delete|REPLICA_DELETE_FAIL"},
      {"move", failing("move"), [](Rig& r) { return r.drv->Move(bg(), "d.txt", "m.txt"); },
       "m.txt:move|REPLICA_MOVE_FAIL"},
      {"copy", failing("copy"), [](Rig& r) { return r.drv->Copy(bg(), "d.txt", "c.txt"); },
       "c.txt:copy|REPLICA_COPY_FAIL"},
      {"no writer", [] { return std::shared_ptr<Mem>(std::make_shared<MemWith<MDelete>>()); },
       [](Rig& r) { return r.Write("w.txt", "x"); }, "w.txt:write|REPLICA_NO_WRITER"},
      {"no deleter", [] { return std::shared_ptr<Mem>(std::make_shared<MemWith<MWrite>>()); },
       [](Rig& r) { return r.drv->Delete(bg(), "d.txt"); }, "d.txt:delete|REPLICA_NO_DELETER"},
      {"no mover", [] { return std::shared_ptr<Mem>(std::make_shared<MemWith<MWrite>>()); },
       [](Rig& r) { return r.drv->Move(bg(), "d.txt", "m.txt"); }, "m.txt:move|REPLICA_NO_MOVER"},
      {"no copier", [] { return std::shared_ptr<Mem>(std::make_shared<MemWith<MDelete>>()); },
       [](Rig& r) { return r.drv->Copy(bg(), "d.txt", "c.txt"); }, "c.txt:copy|REPLICA_NO_COPIER"},
      {"copy and delete: delete step", [] {
         auto m = std::make_shared<MemWith<MWrite, MCopy, MDelete>>();
         m->fail = [](std::string_view o, std::string_view) -> base::Status {
           if (o == "delete") return base::Fail(base::Error("no"));
           return base::Ok();
         };
         return std::shared_ptr<Mem>(m);
       },
       [](Rig& r) { return r.drv->Move(bg(), "d.txt", "m.txt"); }, "m.txt:move|REPLICA_MOVE_DELETE_FAIL"},
      {"kind conflict", [] {
         auto m = std::make_shared<Full>();
         m->Put("Team Files/k.txt/inner", "a folder stands here");
         return std::shared_ptr<Mem>(m);
       },
       [](Rig& r) { return r.Write("k.txt", "x"); }, "k.txt:write|REPLICA_KIND_CONFLICT"},
      {"unavailable", [] { return std::shared_ptr<Mem>(); }, [](Rig& r) { return r.Write("w.txt", "x"); },
       "w.txt:write|REPLICA_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto replica = c.replica();
    std::unique_ptr<Rig> rig;
    if (replica) {
      replica->Put("Team Files/d.txt", "d");
      rig = std::make_unique<Rig>(std::make_shared<Full>(), replica);
    } else {
      rig = std::make_unique<Rig>(std::make_shared<Full>(), std::make_shared<Full>());
      ReplicaParts parts;
      parts.Primary = rig->primary;
      parts.Replica = UnavailableDriver("s3", base::Error("replication target \"t\" could not be opened: boom"));
      parts.Failures = rig->rows;
      parts.Notifier = rig->notes;
      parts.FanOut = rig->pool;
      rig->drv = ReplicatedDriver::Make(std::move(parts));
    }
    rig->primary->Put("d.txt", "d");
    ASSERT_TRUE(c.change(*rig)) << "the replica's failure reached the caller";
    rig->Settle();
    EXPECT_EQ(rig->rows->Open(), std::vector<std::string>{c.row});
    std::lock_guard lk(rig->notes->mu);
    ASSERT_EQ(rig->notes->seen.size(), 1u);
    EXPECT_EQ(rig->notes->seen[0].substr(0, 5), "fail:");
    EXPECT_EQ(rig->notes->seen[0].back(), '1');
  }
}

TEST(Replicated, AMoveOnAReplicaThatCannotMoveIsCopyThenDelete) {
  auto replica = std::make_shared<MemWith<MWrite, MCopy, MDelete>>();
  Rig rig(std::make_shared<Full>(), replica);
  ASSERT_TRUE(rig.Write("a.txt", "A"));
  rig.Settle();
  ASSERT_TRUE(rig.drv->Move(bg(), "a.txt", "b.txt"));
  rig.Settle();
  EXPECT_FALSE(replica->Get("Team Files/a.txt"));
  EXPECT_EQ(replica->Get("Team Files/b.txt"), "A");
  // A copy on a replica without Copier reads and writes the replica's own copy.
  auto writeOnly = std::make_shared<MemWith<MWrite, MDelete>>();
  Rig rig2(std::make_shared<Full>(), writeOnly);
  ASSERT_TRUE(rig2.Write("a.txt", "A"));
  rig2.Settle();
  writeOnly->Put("Team Files/a.txt", "replica's own");
  ASSERT_TRUE(rig2.drv->Copy(bg(), "a.txt", "c.txt"));
  rig2.Settle();
  EXPECT_EQ(writeOnly->Get("Team Files/c.txt"), "replica's own");
}

TEST(Replicated, AHaltedDriverStillChangesThePrimaryAndRecordsTheChange) {
  Rig rig;
  rig.drv->Stop();
  EXPECT_TRUE(rig.drv->Halted());
  ASSERT_TRUE(rig.Write("late.txt", "x"));
  ASSERT_TRUE(rig.drv->Mkdir(bg(), "late-dir"));
  ASSERT_TRUE(rig.drv->SetMtime(bg(), "late.txt", base::FromUnixSeconds(5)));
  rig.Settle();
  EXPECT_EQ(rig.primary->Get("late.txt"), "x");
  EXPECT_FALSE(rig.replica->Get("Team Files/late.txt"));
  EXPECT_EQ(rig.rows->Open(), std::vector<std::string>{"late.txt:write|REPLICA_DRIVER_REPLACED"});
}

TEST(Replicated, CloseReturnsAtOnceAndDoneFollowsTheFanOutsAndTheInnerClose) {
  Rig rig;
  rig.replica->holdWrites = true;
  ASSERT_TRUE(rig.Write("slow.txt", "x"));
  // The fan-out to the replica is held until Close has returned: a Close
  // that waited for it would not return at all.
  auto closing = std::async(std::launch::async, [&] { return rig.drv->Close(); });
  const bool returned = closing.wait_for(60s) == std::future_status::ready;
  EXPECT_FALSE(rig.drv->Done().Notified()) << "done before its fan-out ended";
  rig.replica->holdWrites = false;
  ASSERT_TRUE(returned) << "close waited for a fan-out in flight";
  ASSERT_TRUE(closing.get());
  ASSERT_TRUE(rig.drv->Done().WaitFor(60s));
  EXPECT_EQ(rig.replica->Get("Team Files/slow.txt"), "x") << "close cut a fan-out in flight";
  EXPECT_TRUE(rig.primary->closed);
  EXPECT_TRUE(rig.replica->closed);
}

TEST(Replicated, ReadsComeFromThePrimaryWithTheReplicaAsFallback) {
  Rig rig;
  rig.replica->Put("Team Files/r.txt", "from replica");
  rig.replica->Put("Team Files/gone.txt", "replica only");
  rig.primary->Put("r.txt", "from primary");
  // The primary answers.
  auto r = rig.drv->Read(bg(), "r.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*base::ReadAll(**r), "from primary");
  // Not found on the primary: never asked of the replica.
  rig.replica->reads = 0;
  EXPECT_TRUE(base::Is(rig.drv->Read(bg(), "gone.txt").error(), ErrNotFound));
  EXPECT_TRUE(base::Is(rig.drv->Stat(bg(), "gone.txt").error(), ErrNotFound));
  EXPECT_EQ(rig.replica->reads.load(), 0);
  // Another failure: the replica answers, once announced; Stat carries the
  // caller's path.
  rig.primary->fail = [](std::string_view, std::string_view) -> base::Status {
    return base::Fail(base::Error("disk on fire"));
  };
  r = rig.drv->Read(bg(), "r.txt");
  ASSERT_TRUE(r);
  EXPECT_EQ(*base::ReadAll(**r), "from replica");
  auto st = rig.drv->Stat(bg(), "/r.txt");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Path, "/r.txt");
  auto ranged = rig.drv->ReadRange(bg(), "r.txt", 5, 7);
  ASSERT_TRUE(ranged);
  EXPECT_EQ(*base::ReadAll(**ranged), "replica");
  {
    std::lock_guard lk(rig.notes->mu);
    EXPECT_EQ(rig.notes->seen, (std::vector<std::string>{"read:r.txt:disk on fire", "read:r.txt:disk on fire"}));
  }
  // A caller whose context has ended gets the primary's error.
  auto [done, cancel] = base::WithCancel(bg());
  cancel();
  auto late = rig.drv->Read(done, "r.txt");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "disk on fire");
}

TEST(Replicated, RangeOfADriverWithoutRangedReads) {
  Full d;
  d.Put("f", "0123456789");
  struct Case {
    int64_t offset, length;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {0, -1, "0123456789", true}, {3, 4, "3456", true}, {8, -1, "89", true},
      {20, 5, "", true},           {4, 0, "", true},     {-1, 2, "", false},
  };
  for (const auto& c : cases) {
    d.reads = 0;
    auto r = RangeOf(bg(), d, "f", c.offset, c.length);
    ASSERT_EQ(static_cast<bool>(r), c.ok) << c.offset;
    if (!c.ok) {
      EXPECT_EQ(r.error().message(), "storage: negative range offset -1");
      EXPECT_EQ(d.reads.load(), 0);
      continue;
    }
    EXPECT_EQ(*base::ReadAll(**r), c.want) << c.offset << "+" << c.length;
    if (c.length == 0) {
      EXPECT_EQ(d.reads.load(), 0) << "an empty range touched the driver";
    }
  }
}

TEST(Replicated, ReplicaHoldsComparesSizeAndTime) {
  base::Time t0 = base::FromUnixSeconds(1700000000);
  struct Case {
    std::string name;
    bool touch;
    std::string data;
    base::Duration skew;
    bool want;
  };
  const Case cases[] = {
      {"same size, 1.5 s apart", true, "abc", 1500ms, true},
      {"same size, 1.5 s older", true, "abc", -1500ms, true},
      {"3 s apart, replica keeps times", true, "abc", 3s, false},
      {"3 s newer, replica cannot keep times", false, "abc", 3s, true},
      {"3 s older, replica cannot keep times", false, "abc", -3s, false},
      {"other size", true, "abcd", 0s, false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<Mem> replica = c.touch ? std::shared_ptr<Mem>(std::make_shared<Full>())
                                           : std::shared_ptr<Mem>(std::make_shared<MemWith<MWrite, MDelete>>());
    Rig rig(std::make_shared<Full>(), replica);
    replica->Put("Team Files/f.txt", c.data, t0 + c.skew);
    Object primary = entry("f.txt", "f.txt", 3, KindFile, t0);
    EXPECT_EQ(rig.drv->ReplicaHolds(bg(), primary), c.want) << c.name;
  }
  Rig rig;
  rig.replica->Put("Team Files/dir/inner", "x");
  Object folder = entry("dir", "dir", 0, KindFile, t0);
  EXPECT_FALSE(rig.drv->ReplicaHolds(bg(), folder)) << "a replica folder of the same name counted as the file";
}

TEST(Replicated, RepairReplaysAndResolves) {
  Rig rig;
  rig.primary->Put("w.txt", "now");
  (void)rig.rows->Record(bg(), "w.txt", "write", "REPLICA_WRITE_FAIL", "x");
  (void)rig.rows->Record(bg(), "gone.txt", "write", "REPLICA_WRITE_FAIL", "x");
  (void)rig.rows->Record(bg(), "d.txt", "delete", "REPLICA_DELETE_FAIL", "x");
  EXPECT_TRUE(rig.drv->Repair(bg(), "w.txt", "write"));
  EXPECT_EQ(rig.replica->Get("Team Files/w.txt"), "now");
  EXPECT_TRUE(rig.drv->Repair(bg(), "gone.txt", "write")) << "a file gone from the primary stays failed";
  EXPECT_TRUE(rig.drv->Repair(bg(), "d.txt", "delete"));
  EXPECT_TRUE(rig.rows->Open().empty()) << ::testing::PrintToString(rig.rows->Open());
  auto bad = rig.drv->Repair(bg(), "w.txt", "rename");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "replica: unknown op \"rename\"");
  // A failing repair records one more attempt and names its code.
  rig.replica->fail = [](std::string_view o, std::string_view) -> base::Status {
    if (o == "write") return base::Fail(base::Error("full"));
    return base::Ok();
  };
  auto failed = rig.drv->Repair(bg(), "w.txt", "write");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "REPLICA_WRITE_FAIL: full");
  EXPECT_EQ(rig.rows->At("w.txt", "write")->attempts, 2);
}

// A catalogue that turns the first tries away (busy with other writers)
// still gets the failure and, later, its repair written.
TEST(Replicated, ABusyCatalogueStillGetsItsRowsWritten) {
  Rig rig;
  rig.replica->fail = [](std::string_view o, std::string_view) -> base::Status {
    if (o == "write") return base::Fail(base::Error("full"));
    return base::Ok();
  };
  rig.rows->busy = 3;
  ASSERT_TRUE(rig.Write("w.txt", "x"));
  rig.Settle();
  EXPECT_EQ(rig.rows->Open(), std::vector<std::string>{"w.txt:write|REPLICA_WRITE_FAIL"}) << "the failure was lost";
  rig.replica->fail = nullptr;
  rig.rows->busy = 3;
  ASSERT_TRUE(rig.drv->Repair(bg(), "w.txt", "write"));
  EXPECT_TRUE(rig.rows->Open().empty()) << "the repaired row stayed open";
  EXPECT_EQ(rig.rows->busy.load(), 0);
}

TEST(Replicated, ATreeReplayStopsAtDepth64) {
  Rig rig;
  std::string deep = "t";
  for (int i = 0; i < 70; ++i) deep += "/d";
  rig.primary->Put(".tavmo-trash/" + deep + "/f.txt", "deep");
  rig.primary->Put(".tavmo-trash/t/d/top.txt", "top");
  rig.primary->Put(".tavmo-trash/t/x.txt", "in trash");
  rig.primary->Put(".tavmo-trash/t/.versions/x.txt/1", "old version");
  ASSERT_TRUE(rig.drv->Move(bg(), ".tavmo-trash/t", "t"));
  rig.Settle();
  EXPECT_EQ(rig.replica->Get("Team Files/t/d/top.txt"), "top");
  EXPECT_EQ(rig.replica->Get("Team Files/t/x.txt"), "in trash");
  EXPECT_FALSE(rig.replica->Get("Team Files/" + deep + "/f.txt"));
  EXPECT_FALSE(rig.replica->Get("Team Files/t/.versions/x.txt/1"));
  EXPECT_EQ(rig.replica->Paths().size(), 2u) << ::testing::PrintToString(rig.replica->Paths());
  EXPECT_TRUE(rig.rows->Open().empty());
}

TEST(Replicated, ShapesOfferExactlyThePrimarysAbilities) {
  struct Case {
    std::string name;
    std::shared_ptr<Mem> primary;
    bool touch, presign, parts;
  };
  const Case cases[] = {
      {"none", std::make_shared<MemWith<MWrite>>(), false, false, false},
      {"T", std::make_shared<MemWith<MWrite, MTouch>>(), true, false, false},
      {"P", std::make_shared<MemWith<MWrite, MPresign>>(), false, true, false},
      {"M", std::make_shared<MemWith<MWrite, MParts>>(), false, false, true},
      {"TP", std::make_shared<MemWith<MWrite, MTouch, MPresign>>(), true, true, false},
      {"TM", std::make_shared<MemWith<MWrite, MTouch, MParts>>(), true, false, true},
      {"PM", std::make_shared<MemWith<MWrite, MPresign, MParts>>(), false, true, true},
      {"TPM", std::make_shared<MemWith<MWrite, MTouch, MPresign, MParts>>(), true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.primary, std::make_shared<Full>());
    DriverPtr d = rig.drv->Shaped();
    EXPECT_EQ(As<Toucher>(d) != nullptr, c.touch);
    EXPECT_EQ(As<Presigner>(d) != nullptr, c.presign);
    EXPECT_EQ(As<PartUploader>(d) != nullptr, c.parts);
    EXPECT_NE(As<Writer>(d), nullptr);
    EXPECT_NE(As<Mover>(d), nullptr);
    EXPECT_EQ(As<TreeWalker>(d), nullptr);
    EXPECT_EQ(As<SpaceReporter>(d), nullptr);
    EXPECT_EQ(AsReplicatedDriver(*d), rig.drv.get());
    ASSERT_NE(AsReplicated(*d), nullptr);
    EXPECT_EQ(&AsReplicated(*d)->Primary(), c.primary.get());
    EXPECT_EQ(AsReplicated(*d)->Plain(), !c.touch && !c.presign && !c.parts);
    if (auto* p = As<Presigner>(d)) {
      EXPECT_EQ(*p->PresignDownload(bg(), "a.txt", 60s), "https://primary.example/a.txt");
      auto up = p->PresignUpload(bg(), "a.txt", 3);
      ASSERT_FALSE(up);
      EXPECT_TRUE(base::Is(up.error(), ErrUnsupported));
      EXPECT_EQ(up.error().message(),
                "storage: unsupported: a direct upload to \"a.txt\" would skip the replication fan-out");
    }
    if (auto* m = As<PartUploader>(d)) {
      ASSERT_TRUE(m->InitMultipart(bg(), "big.bin", 10, 2));
      base::StringReader part("x");
      ASSERT_TRUE(m->UploadPart(bg(), "big.bin", "u1", 1, part, 1));
      ASSERT_TRUE(m->AbortMultipart(bg(), "big.bin", "u1"));
      rig.Settle();
      EXPECT_EQ(rig.replica->reads.load() + static_cast<int>(rig.replica->Paths().size()), 0);
      ASSERT_TRUE(m->CompleteMultipart(bg(), "big.bin", "u1", {}));
      rig.Settle();
      EXPECT_EQ(rig.replica->Get("Team Files/big.bin"), "assembled");
    }
    if (auto* t = As<Toucher>(d)) {
      ASSERT_TRUE(rig.Write("t.txt", "x"));
      rig.Settle();
      ASSERT_TRUE(t->SetMtime(bg(), "t.txt", base::FromUnixSeconds(1000)));
      rig.Settle();
      auto st = rig.replica->Stat(bg(), "Team Files/t.txt");
      ASSERT_TRUE(st);
      EXPECT_EQ(base::UnixSeconds(st->Mtime), 1000);
    }
  }
  // A primary that cannot move: unsupported, nothing fanned out.
  Rig rig(std::make_shared<MemWith<MWrite>>(), std::make_shared<Full>());
  EXPECT_TRUE(base::Is(rig.drv->Move(bg(), "a", "b").error(), ErrUnsupported));
}

TEST(Replicated, AFileGoneBeforeItsTurnIsNoFailure) {
  Rig rig;
  // The write's fan-out finds the file gone from the primary (a delete or
  // a move came first and is queued behind it).
  ASSERT_TRUE(rig.Write("quick.txt", "x"));
  rig.Settle();
  rig.primary->fail = [](std::string_view op, std::string_view p) -> base::Status {
    if (op == "stat" && p == "quick.txt") return base::Fail(ErrNotFound);
    return base::Ok();
  };
  ASSERT_TRUE(rig.Write("quick.txt", "y"));
  rig.Settle();
  EXPECT_TRUE(rig.rows->Open().empty()) << ::testing::PrintToString(rig.rows->Open());
  EXPECT_EQ(rig.replica->Get("Team Files/quick.txt"), "x");
}

}  // namespace
}  // namespace tavmo::storage
