#include "content/contentindex/contentindex.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"

namespace tavmo::contentindex {
namespace {

namespace fs = std::filesystem;

TEST(ContentIndexJob, PayloadNumbersAndExtensions) {
  struct Case {
    nlohmann::json payload;
    int64_t want;
  } cases[] = {
      {{{"node_id", 42}}, 42},
      {{{"node_id", 42.9}}, 42},
      {{{"node_id", -3.7}}, -3},
      {{{"node_id", "42"}}, 42},
      {{{"node_id", " 42 "}}, 42},
      {{{"node_id", "4.2e1"}}, 42},
      {{{"node_id", "forty"}}, 0},
      {{{"node_id", true}}, 0},
      {{{"other", 42}}, 0},
      {nlohmann::json::array({42}), 0},
      {{{"node_id", 1e300}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(payloadInt64(c.payload, "node_id"), c.want) << c.payload.dump();
  struct Ext {
    const char* name;
    const char* want;
  } exts[] = {{"Report.PDF", "pdf"}, {"a/b.c/README", ""}, {"archive.tar.gz", "gz"}, {".env", "env"}, {"x.", ""}};
  for (const auto& e : exts) EXPECT_EQ(nodeExt(e.name), e.want) << e.name;
}

TEST(ContentIndexJob, SlotsEndWithTheContextAndReturnOnce) {
  Slots slots(1);
  auto first = slots.Take(base::Background());
  ASSERT_TRUE(first);
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::jthread stop([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c();
  });
  auto second = slots.Take(ctx);
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::Is(second.error(), base::kErrCanceled));
  EXPECT_EQ(slots.Free(), 0);
  (*first)();
  (*first)();
  EXPECT_EQ(slots.Free(), 1);
}

// Records the ops queued; nothing else is asked of it here.
class recordingQueue final : public queue::Driver {
 public:
  std::vector<queue::Op> ops;
  base::Result<std::string> Enqueue(const base::Context&, queue::Op op) override {
    ops.push_back(std::move(op));
    return std::to_string(ops.size());
  }
  base::Status Ack(const base::Context&, const std::string&) override { return base::Fail("unused"); }
  base::Status Cancel(const base::Context&, const std::string&) override { return base::Fail("unused"); }
  base::Status Close() override { return base::Ok(); }
  base::Result<queue::Op> Dequeue(const base::Context&, const std::vector<std::string>&) override {
    return base::Fail(queue::kErrEmpty);
  }
  base::Status Fail(const base::Context&, const std::string&, std::string_view, bool) override {
    return base::Fail("unused");
  }
  base::Result<queue::Op> Get(const base::Context&, const std::string&) override { return base::Fail("unused"); }
  base::Status Init(const base::Context&, const queue::Config&) override { return base::Ok(); }
  base::Result<queue::Page> List(const base::Context&, std::string_view, int, int) override {
    return base::Fail("unused");
  }
  std::string Name() const override { return "recording"; }
  queue::Recovered RecoverOrphans(const base::Context&, base::Duration) override { return {}; }
  queue::Recovered RecoverExpired(const base::Context&) override { return {}; }
  base::Status Renew(const base::Context&) override { return base::Ok(); }
  base::Status Retry(const base::Context&, const std::string&) override { return base::Fail("unused"); }
  base::Result<queue::Stats> Stats(const base::Context&) override { return queue::Stats{}; }
};

model::Node fileNode(int64_t id, const std::string& name, int64_t size, std::string mime = "") {
  model::Node n;
  n.ID = id;
  n.StorageID = 1;
  n.Name = name;
  n.Path = "/" + name;
  n.Type = std::string(model::NodeTypeFile);
  n.Size = size;
  n.Mime = std::move(mime);
  return n;
}

TEST(ContentIndexJob, TheFilesOfAWriteShareOpsAndAChildProcessExtractionHasItsOwn) {
  const extract::Extractor* pdf = extract::For("application/pdf", "pdf");
  ASSERT_NE(pdf, nullptr);
  ASSERT_TRUE(pdf->Isolated());
  std::vector<model::Node> nodes;
  for (int64_t id = 1; id <= 66; ++id) {
    nodes.push_back(fileNode(id, "f" + std::to_string(id) + ".txt", 4096));
    if (id == 65) nodes.push_back(fileNode(100, "report.pdf", 4096, "application/pdf"));
  }
  nodes.push_back(fileNode(67, "big.txt", int64_t(4) << 20));
  nodes.push_back(fileNode(68, "bigger.txt", int64_t(9) << 19));  // past the op's bytes
  nodes.push_back(fileNode(72, "huge.txt", int64_t(6) << 20));    // past the size cap
  nodes.push_back(fileNode(69, "blob.bin", 10, "application/octet-stream"));  // nothing to extract
  model::Node folder = fileNode(70, "docs.txt", 10);
  folder.Type = std::string(model::NodeTypeDir);
  nodes.push_back(folder);
  nodes.push_back(fileNode(71, "empty.txt", 0));

  ContentIndexer ci;
  recordingQueue q;
  EXPECT_EQ(ci.Enqueue(base::Background(), &q, nodes), 4);
  std::vector<nlohmann::json> payloads;
  for (const auto& op : q.ops) {
    EXPECT_EQ(op.Type, kJobType);
    payloads.push_back(*op.Payload);
  }
  std::vector<int64_t> first;
  for (int64_t id = 1; id <= 64; ++id) first.push_back(id);
  std::vector<nlohmann::json> want = {
      {{"node_ids", first}},
      {{"node_id", 100}},
      {{"node_ids", {65, 66, 67}}},
      {{"node_id", 68}},
  };
  EXPECT_EQ(payloads, want);
  for (const auto& p : payloads) EXPECT_EQ(JobNodes(p).empty(), false) << p.dump();
  EXPECT_EQ(JobNodes(want[0]), first);
  EXPECT_EQ(JobNodes(nlohmann::json{{"node_ids", {3, "4", 0, "x", 5.5}}}), (std::vector<int64_t>{3, 4, 5}));

  // Content indexing off, or no queue: nothing queued.
  ci.OnFn = [](const base::Context&) { return false; };
  q.ops.clear();
  EXPECT_EQ(ci.Enqueue(base::Background(), &q, nodes), 0);
  EXPECT_TRUE(q.ops.empty());
  ci.OnFn = nullptr;
  EXPECT_EQ(ci.Enqueue(base::Background(), nullptr, nodes), 0);
}

class ContentIndexHandle : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("contentindex");
    fs::create_directories(dir_ / "files");
    ASSERT_TRUE(drv_->Init(ctx_, storage::Config{{"path", (dir_ / "files").string()}}));
    auto ix = search::Open((dir_ / "index").string());
    ASSERT_TRUE(ix) << ix.error().message();
    index_ = *ix;
    ci_.GetNode = [this](const base::Context&, int64_t id) -> base::Result<model::Node> {
      auto it = nodes_.find(id);
      if (it == nodes_.end()) return base::Fail("no such node");
      return it->second;
    };
    ci_.Resolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; };
    ci_.Body = std::make_shared<filebody::Resolver>(nullptr, nullptr);
    ci_.Index = index_;
  }
  void TearDown() override {
    if (index_) (void)index_->Close();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  model::Node& put(int64_t id, const std::string& name, const std::string& body, std::string mime = "") {
    std::ofstream(dir_ / "files" / name, std::ios::binary) << body;
    model::Node n;
    n.ID = id;
    n.StorageID = 1;
    n.Name = name;
    n.Path = "/" + name;
    n.Type = std::string(model::NodeTypeFile);
    n.Size = static_cast<int64_t>(body.size());
    n.Mime = std::move(mime);
    n.Etag = "e" + std::to_string(id);
    EXPECT_TRUE(index_->IndexNodes(ctx_, {n}));
    return nodes_[id] = n;
  }
  std::vector<int64_t> contentHits(const std::string& word) {
    auto p = index_->SearchPage(ctx_, word, 20, "content", {});
    EXPECT_TRUE(p) << word;
    std::vector<int64_t> out;
    if (p)
      for (const auto& h : p->Hits) out.push_back(h.NodeID);
    return out;
  }
  queue::Op job(nlohmann::json payload) {
    queue::Op op;
    op.Type = std::string(kJobType);
    op.Payload = std::move(payload);
    return op;
  }

  base::Context ctx_ = base::Background();
  fs::path dir_;
  std::shared_ptr<storage::local::Driver> drv_ = std::make_shared<storage::local::Driver>();
  std::shared_ptr<search::DiskIndex> index_;
  std::map<int64_t, model::Node> nodes_;
  ContentIndexer ci_;
};

TEST_F(ContentIndexHandle, TextReachesTheIndexUnlessTheBodyIsEncrypted) {
  put(1, "notes.txt", "the pelican sings");
  put(2, "vault.txt", "tavmovltsecretword pelican");
  put(3, "short.txt", "hello");
  put(4, "big.txt", std::string(100, 'x') + " whale");
  ci_.MaxBytesFn = [](const base::Context&) { return int64_t(64); };
  EXPECT_FALSE(ci_.Eligible(ctx_, &nodes_[4])) << "larger than the cap";
  ci_.MaxBytesFn = nullptr;
  // The same node whatever form its id takes.
  for (const auto& p : {nlohmann::json{{"node_id", 1}}, nlohmann::json{{"node_id", "2"}},
                        nlohmann::json{{"node_id", 3.0}}, nlohmann::json::object()})
    EXPECT_TRUE(ci_.Handle(ctx_, job(p))) << p.dump();
  EXPECT_EQ(contentHits("pelican"), std::vector<int64_t>{1});
  EXPECT_EQ(contentHits("secretword"), std::vector<int64_t>{});
  EXPECT_EQ(contentHits("hello"), std::vector<int64_t>{3});

  // A body that grew past the cap after cataloguing feeds no more than it.
  put(5, "grown.txt", "early words");
  std::ofstream(dir_ / "files" / "grown.txt", std::ios::app) << std::string(200, ' ') << "lateword";
  ci_.MaxBytesFn = [](const base::Context&) { return int64_t(100); };
  EXPECT_TRUE(ci_.Handle(ctx_, job({{"node_id", 5}})));
  EXPECT_EQ(contentHits("early"), std::vector<int64_t>{5});
  EXPECT_EQ(contentHits("lateword"), std::vector<int64_t>{});
}

TEST_F(ContentIndexHandle, WhatMayNotBeReadEndsTheJobWithoutTouchingTheIndex) {
  auto& gone = put(1, "gone.txt", "pelican");
  gone.DeletedAt = base::Now();
  put(2, ".tavmo-e2e.json", "{\"pelican\":1}");
  put(3, "empty.txt", "");
  put(4, "blob.bin", "pelican", "application/octet-stream");
  put(5, "off.txt", "pelican");
  for (int64_t id : {1, 2, 3, 4, 99}) {
    EXPECT_FALSE(ci_.Eligible(ctx_, nodes_.contains(id) ? &nodes_[id] : nullptr)) << id;
    EXPECT_TRUE(ci_.Handle(ctx_, job({{"node_id", id}}))) << id;
  }
  ci_.OnFn = [](const base::Context&) { return false; };
  EXPECT_TRUE(ci_.Handle(ctx_, job({{"node_id", 5}})));
  EXPECT_EQ(contentHits("pelican"), std::vector<int64_t>{});
  // A missing body is the storage's failure: the job fails and is retried.
  ci_.OnFn = nullptr;
  fs::remove(dir_ / "files" / "off.txt");
  auto st = ci_.Handle(ctx_, job({{"node_id", 5}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("content-index: ")) << st.error().message();
}

TEST_F(ContentIndexHandle, AJobOfManyFilesWritesThoseItReadAndFailsForTheRest) {
  put(1, "a.txt", "the pelican sings");
  put(2, "b.txt", "a whale sings");
  put(3, "c.txt", "an otter sings");
  fs::remove(dir_ / "files" / "c.txt");
  auto st = ci_.Handle(ctx_, job({{"node_ids", {1, "2", 3, 99}}}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("content-index: 1 of 4 files failed")) << st.error().message();
  EXPECT_EQ(contentHits("pelican"), std::vector<int64_t>{1});
  EXPECT_EQ(contentHits("whale"), std::vector<int64_t>{2});
  EXPECT_EQ(contentHits("otter"), std::vector<int64_t>{});
  // The retry, once the storage has the body again, reads them all.
  std::ofstream(dir_ / "files" / "c.txt") << "an otter sings";
  EXPECT_TRUE(ci_.Handle(ctx_, job({{"node_ids", {1, "2", 3, 99}}})));
  EXPECT_EQ(contentHits("sings").size(), 3u);
}

TEST_F(ContentIndexHandle, AFailedExtractionIndexesTheNameOnly) {
  // An OCR program that always fails: the job still succeeds and the old
  // text of the file is replaced by none.
  fs::path fake = dir_ / "fake-ocr";
  std::ofstream(fake) << "#!/bin/sh\necho unreadable >&2\nexit 1\n";
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("TAVMO_TESSERACT_BIN", fake.c_str(), 1);
  auto& pic = put(1, "scan.png", "not a picture", "image/png");
  ASSERT_TRUE(index_->IndexNodeContent(ctx_, pic, "stale pelican"));
  EXPECT_EQ(contentHits("pelican"), std::vector<int64_t>{1});
  EXPECT_TRUE(ci_.Handle(ctx_, job({{"node_id", 1}})));
  EXPECT_EQ(contentHits("pelican"), std::vector<int64_t>{});
  ::unsetenv("TAVMO_TESSERACT_BIN");
}

}  // namespace
}  // namespace tavmo::contentindex
