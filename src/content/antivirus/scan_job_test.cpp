#include "content/antivirus/scan_job.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "backends/queue/drivers/sqlite/sqlite.h"
#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "content/filebody/filebody.h"
#include "catalogue/model/accounts.h"
#include "content/notify/event.h"

namespace tavmo::antivirus {
namespace {

namespace fs = std::filesystem;

// Infected when the body holds "EVIL"; the hook runs mid-scan.
class wordScanner final : public AVScanner {
 public:
  base::Result<Verdict> Scan(const base::Context&, base::Reader& src) const override {
    ++scans;
    auto all = base::ReadAll(src);
    if (!all) return base::Fail(all.error());
    if (during) during();
    if (fail) return base::Fail(base::Error("antivirus: clamd unix:///x unreachable: connect: refused"));
    if (all->find("EVIL") != std::string::npos) return Verdict{true, "Test.Evil"};
    return Verdict{};
  }
  bool Supports() const override { return true; }
  mutable int scans = 0;
  std::function<void()> during;
  bool fail = false;
};

class events final : public notify::Service {
 public:
  base::Result<int64_t> Send(const base::Context&, const notify::Event& e) override {
    std::lock_guard lk(mu);
    sent.push_back(e);
    return static_cast<int64_t>(sent.size());
  }
  std::mutex mu;
  std::vector<notify::Event> sent;
};

// Reads and lists through the local driver but cannot move.
class noMove final : public storage::Driver {
 public:
  explicit noMove(storage::DriverPtr d) : d_(std::move(d)) {}
  storage::Capabilities Capabilities() const override { return {.Read = true}; }
  base::Status Init(const base::Context&, const storage::Config&) override { return base::Ok(); }
  base::Result<std::vector<storage::Object>> List(const base::Context& ctx, std::string_view f) override {
    return d_->List(ctx, f);
  }
  std::string Name() const override { return "nomove"; }
  base::Result<storage::Reader> Read(const base::Context& ctx, std::string_view p) override { return d_->Read(ctx, p); }
  base::Result<storage::Object> Stat(const base::Context& ctx, std::string_view p) override { return d_->Stat(ctx, p); }

 private:
  storage::DriverPtr d_;
};

class ScanJob : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    root_ = base::MakeTestDir("av-job");
    auto local = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(local->Init(ctx, storage::Config{{"path", root_.string()}}));
    drv_ = local;
    st_ = MakeStorage("docs");
    ASSERT_TRUE(queue_.Init(ctx, {{"db", db_}}));
    body_ = std::make_shared<filebody::Resolver>(store, nullptr);
    job_ = make(100 << 20);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }
  std::unique_ptr<AntivirusScanner> make(int64_t cap) {
    auto j = std::make_unique<AntivirusScanner>(
        std::make_shared<AVNodeStoreOf<db::sqlstore::Store>>(store),
        [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; }, body_, scanner_, events_, nullptr, cap,
        [this] { return capNow_; });
    j->SetLogger(log_.TextLogger());
    return j;
  }
  model::Node file(const std::string& rel, const std::string& body) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << body;
    return MakeNode(st_.ID, "/" + rel, "file", std::nullopt, static_cast<int64_t>(body.size()));
  }
  queue::Op opFor(const model::Node& n) {
    queue::Op op;
    op.Type = std::string(kJobType);
    op.Payload = {{"node_id", n.ID}};
    return op;
  }
  std::vector<queue::Op> queued() {
    auto page = queue_.List(ctx, "pending", 100, 0);
    EXPECT_TRUE(page) << page.error().message();
    return page ? page->Ops : std::vector<queue::Op>{};
  }
  int logged(const std::string& text) {
    int n = 0;
    for (const auto& l : log_.Lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  fs::path root_;
  storage::DriverPtr drv_;
  model::Storage st_;
  queue::sqlite::Driver queue_;
  std::shared_ptr<filebody::Resolver> body_;
  std::shared_ptr<wordScanner> scanner_ = std::make_shared<wordScanner>();
  std::shared_ptr<events> events_ = std::make_shared<events>();
  int64_t capNow_ = 0;
  base::CapturedLog log_;
  std::unique_ptr<AntivirusScanner> job_;
};

TEST_F(ScanJob, WhatIsQueued) {
  auto mk = [](std::string path, int64_t size, std::string type = "file", bool deleted = false) {
    model::Node n;
    n.ID = 7;
    n.Path = std::move(path);
    n.Size = size;
    n.Type = std::move(type);
    if (deleted) n.DeletedAt = base::Now();
    return n;
  };
  struct Case {
    model::Node node;
    bool want;
  } cases[] = {
      {mk("/docs/a.pdf", 10), true},
      {mk("/docs/a.pdf", 0), false},
      {mk("/docs", 10, "dir"), false},
      {mk("/docs/a.pdf", 10, "file", true), false},
      {mk("/docs/.versions/a.pdf/1", 10), false},
      {mk("/a/b/.tavmo-drafts/3/k/x.md", 10), false},
      {mk("/.thumbs/1.jpg", 10), false},
      {mk("/.tavmo-trash/1-abcdef__a.pdf", 10), false},
      {mk("team://docs\\.versions\\a", 10), false},
      {mk("/.tavmo-open/ab12-report.docx", 10), true},
      {mk("/docs/big.iso", 150 << 20), false},
      {mk("/docs/edge.bin", 100 << 20), true},
  };
  for (const auto& c : cases) EXPECT_EQ(job_->Eligible(&c.node), c.want) << c.node.Path << " " << c.node.Size;
  EXPECT_FALSE(job_->Eligible(nullptr));
  // The current cap wins when set; none at all lets any size through.
  capNow_ = 1 << 20;
  EXPECT_FALSE(job_->Eligible(&cases[11].node));
  auto uncapped = make(0);
  capNow_ = 0;
  EXPECT_TRUE(uncapped->Eligible(&cases[10].node));
}

TEST_F(ScanJob, SavesInsideTheWindowQueueOneDelayedScan) {
  model::Node n = file("docs/notes.md", "draft");
  for (int i = 0; i < 3; i++) job_->EnqueueAfterSave(ctx, &queue_, &n, std::chrono::minutes(30));
  auto ops = queued();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].Type, "antivirus_scan");
  EXPECT_EQ((*ops[0].Payload)["node_id"], n.ID);
  ASSERT_TRUE(ops[0].NotBefore);
  EXPECT_GT(*ops[0].NotBefore, base::Now() + std::chrono::minutes(29));
  EXPECT_EQ(logged("antivirus: save scan already scheduled"), 2);
  // A window of zero queues at once, without a key.
  job_->EnqueueAfterSave(ctx, &queue_, &n, base::Duration::zero());
  job_->enqueue(ctx, &queue_, &n, -1);
  ops = queued();
  ASSERT_EQ(ops.size(), 3u);
  int low = 0;
  for (const auto& op : ops) low += op.Priority == -1;
  EXPECT_EQ(low, 1);
  // Nothing for a kept version, nor without a queue.
  model::Node kept = file("docs/.versions/notes.md/1", "old");
  job_->enqueue(ctx, &queue_, &kept, 0);
  job_->enqueue(ctx, nullptr, &n, 0);
  EXPECT_EQ(queued().size(), 3u);
}

TEST_F(ScanJob, AnInfectedFileGoesIntoTheTrashFolder) {
  model::Node n = file("docs/report.pdf", "%PDF EVIL");
  ASSERT_TRUE(job_->Handle(ctx, opFor(n)));
  auto row = store->GetNode(ctx, n.ID);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->DeletedAt);
  EXPECT_TRUE(std::regex_match(row->Path, std::regex(R"(/\.tavmo-trash/\d+-[0-9a-f]{6}__report\.pdf)"))) << row->Path;
  EXPECT_EQ(row->StorageKey, "/docs/report.pdf");
  EXPECT_EQ(row->PathHash, pathkey::Hash(st_.ID, row->Path));
  EXPECT_FALSE(fs::exists(root_ / "docs/report.pdf"));
  EXPECT_TRUE(fs::exists(root_ / row->Path.substr(1)));
  ASSERT_EQ(events_->sent.size(), 1u);
  const auto& e = events_->sent[0];
  EXPECT_EQ(e.Event, "file.infected");
  EXPECT_EQ(e.Severity, "warning");
  EXPECT_EQ(e.Body, "/docs/report.pdf");
  EXPECT_EQ(*e.Meta, (nlohmann::json{{"signature", "Test.Evil"}, {"quarantined", true}, {"trash_path", row->Path}}));
  ASSERT_TRUE(e.Target);
  EXPECT_EQ(e.Target->Kind, "trash");
  EXPECT_EQ(e.Target->Path, "docs/report.pdf");
  EXPECT_FALSE(e.UserID) << "a broadcast";
  EXPECT_EQ(logged("antivirus: infected file detected"), 1);

  // A clean file stays; so does its row.
  model::Node clean = file("docs/clean.txt", "fine");
  ASSERT_TRUE(job_->Handle(ctx, opFor(clean)));
  EXPECT_TRUE(fs::exists(root_ / "docs/clean.txt"));
  EXPECT_FALSE(store->GetNode(ctx, clean.ID)->DeletedAt);
  EXPECT_EQ(events_->sent.size(), 1u);
}

TEST_F(ScanJob, StaleAndFailedScansNeverMoveAFile) {
  // Gone before the job ran: done, nothing scanned.
  model::Node gone = file("docs/gone.pdf", "EVIL");
  ASSERT_TRUE(store->SoftDeleteNode(ctx, gone.ID));
  ASSERT_TRUE(job_->Handle(ctx, opFor(gone)));
  model::Node lost = file("docs/lost.pdf", "EVIL");
  fs::remove(root_ / "docs/lost.pdf");
  ASSERT_TRUE(job_->Handle(ctx, opFor(lost)));
  // Grown past the cap since it was queued.
  model::Node grown = file("docs/grown.pdf", "EVIL");
  ASSERT_TRUE(store->UpdateNodeMeta(ctx, grown.ID, 200 << 20, "", "", std::nullopt));
  ASSERT_TRUE(job_->Handle(ctx, opFor(grown)));
  EXPECT_EQ(scanner_->scans, 0);
  queue::Op empty;
  empty.Payload = nlohmann::json::object();
  EXPECT_TRUE(job_->Handle(ctx, empty));

  // Rewritten while it was being scanned: the job fails and is tried
  // again; the file stays where it is.
  model::Node busy = file("docs/busy.pdf", "EVIL");
  scanner_->during = [&] { ASSERT_TRUE(store->UpdateNodeMeta(ctx, busy.ID, 4, "", "new-etag", std::nullopt)); };
  auto st = job_->Handle(ctx, opFor(busy));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrChanged));
  EXPECT_EQ(st.error().message(),
            "antivirus: the file changed while it was being scanned: \"/docs/busy.pdf\" is now \"/docs/busy.pdf\"");
  EXPECT_TRUE(fs::exists(root_ / "docs/busy.pdf"));
  scanner_->during = nullptr;

  // The scanner cannot be reached.
  scanner_->fail = true;
  model::Node later = file("docs/later.pdf", "EVIL");
  st = job_->Handle(ctx, opFor(later));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "antivirus: scan \"/docs/later.pdf\": antivirus: clamd unix:///x unreachable: connect: refused");
  EXPECT_TRUE(fs::exists(root_ / "docs/later.pdf"));
  EXPECT_FALSE(store->GetNode(ctx, later.ID)->DeletedAt);
  EXPECT_TRUE(events_->sent.empty());
}

TEST_F(ScanJob, WithoutMoveTheFileStaysAndWorkCopiesTellTheirOwner) {
  drv_ = std::make_shared<noMove>(drv_);
  model::Node n = file("docs/report.pdf", "EVIL");
  ASSERT_TRUE(job_->Handle(ctx, opFor(n)));
  EXPECT_TRUE(fs::exists(root_ / "docs/report.pdf"));
  EXPECT_FALSE(store->GetNode(ctx, n.ID)->DeletedAt);
  EXPECT_EQ(logged("antivirus: driver lacks move; infected file NOT quarantined"), 1);
  EXPECT_EQ(logged("antivirus: infected file detected"), 1);
  ASSERT_EQ(events_->sent.size(), 1u);
  EXPECT_EQ(*events_->sent[0].Meta, (nlohmann::json{{"signature", "Test.Evil"}, {"quarantined", false}}));
  EXPECT_EQ(events_->sent[0].Target->Kind, "file");

  // A work copy of an open-with session is its owner's news.
  model::Node work = file(".tavmo-open/ab12cd-report.docx", "EVIL");
  auto owner = store->CreateUser(ctx, "ann@example.test", "", "user", "en", "UTC");
  ASSERT_TRUE(owner) << owner.error().message();
  ASSERT_TRUE(store->SetNodeOwner(ctx, work.ID, owner->ID));
  ASSERT_TRUE(job_->Handle(ctx, opFor(work)));
  ASSERT_EQ(events_->sent.size(), 2u);
  EXPECT_EQ(events_->sent[1].UserID, owner->ID);
}

TEST(ScanJobPaths, Normalised) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"/", ""}, {"", ""}, {"a/b/", "/a/b"}, {"//a//b/../c", "/a/c"}, {".tavmo-trash/1-x__a", "/.tavmo-trash/1-x__a"}};
  for (const auto& c : cases) EXPECT_EQ(avNormalizePath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tavmo::antivirus
