// Content writes, the memory budget and rebuilds of the search index.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "content/search/disk_index.h"
#include "content/search/search_testing.h"
#include "content/search/settings.h"

namespace tavmo::search {
namespace {

namespace fs = std::filesystem;

struct tempDir : searchtest::ScratchDir {
  tempDir() : ScratchDir("search-rebuild") {}
};

model::Node file(int64_t id, std::string path, std::string etag = "e1", std::string type = "file") {
  return searchtest::Node(id, std::move(path), std::move(type), std::move(etag));
}

std::shared_ptr<DiskIndex> openAt(const fs::path& p) {
  auto ix = Open(p.string());
  EXPECT_TRUE(ix) << ix.error().message();
  return ix ? *ix : nullptr;
}

std::vector<Hit> page(DiskIndex& ix, const std::string& q, const std::string& scope = "all") {
  auto p = ix.SearchPage(base::Background(), q, 50, scope, {});
  EXPECT_TRUE(p) << q;
  return p ? p->Hits : std::vector<Hit>{};
}

std::vector<int64_t> ids(const std::vector<Hit>& hits) {
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.NodeID);
  return out;
}

// A lister over a fixed list of nodes, with an action run before the
// first page is answered.
NodeLister listerOf(std::vector<model::Node> nodes, std::function<void()> during = {}) {
  auto ran = std::make_shared<bool>(false);
  return [nodes, during, ran](const base::Context&, int64_t after, int64_t limit) -> base::Result<std::vector<model::Node>> {
    if (!*ran && during) during();
    *ran = true;
    std::vector<model::Node> out;
    for (const auto& n : nodes)
      if (n.ID > after && static_cast<int64_t>(out.size()) < limit) out.push_back(n);
    return out;
  };
}

class mapSettings final : public dbsetting::Getter {
 public:
  std::map<std::string, std::string> values;
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return std::string();
    return it->second;
  }
};

TEST(ContentWrites, TextIsFoundWithEscapedSnippetsAndSurvivesRenames) {
  tempDir d;
  auto ix = openAt(d.path / "idx");
  ASSERT_TRUE(ix);
  std::vector<int64_t> asked;
  ix->SetContentHook([&](const base::Context&, std::vector<model::Node> ns) {
    for (const auto& n : ns) asked.push_back(n.ID);
  });
  model::Node notes = file(1, "/notes.txt", "e1"), b = file(2, "/b-list.txt", "e2");
  ASSERT_TRUE(ix->IndexNodes(base::Background(), {notes, b}));
  asked.clear();
  ASSERT_TRUE(ix->IndexNodeContent(base::Background(), notes, "a b & c"));
  ASSERT_TRUE(ix->IndexNodeContent(base::Background(), b, "b <b> b"));

  auto content = page(*ix, "b", "content");
  ASSERT_EQ(content.size(), 2u);
  for (const auto& h : content) {
    EXPECT_EQ(h.Tier, TierContent);
    EXPECT_EQ(h.Matched, "content");
  }
  auto hitOf = [](const std::vector<Hit>& hits, int64_t id) {
    for (const auto& h : hits)
      if (h.NodeID == id) return h;
    return Hit{};
  };
  EXPECT_EQ(hitOf(content, 1).Snippet, "a «b» &amp; c");
  EXPECT_EQ(hitOf(content, 2).Snippet, "«b» &lt;«b»&gt; «b»");

  // Name and content: once, as a name hit with the snippet; a name hit
  // ranks before every content-only hit.
  auto all = page(*ix, "b");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].NodeID, 2);
  EXPECT_EQ(all[0].Matched, "both");
  EXPECT_NE(all[0].Tier, TierContent);
  EXPECT_FALSE(all[0].Snippet.empty());
  EXPECT_EQ(all[1].NodeID, 1);
  EXPECT_EQ(all[1].Matched, "content");
  for (const auto& h : page(*ix, "b", "name")) EXPECT_TRUE(h.Snippet.empty());

  // A rename with the same ETag keeps the text and asks for nothing.
  ASSERT_TRUE(ix->IndexNodes(base::Background(), {file(1, "/archive/renamed.txt", "e1")}));
  EXPECT_TRUE(asked.empty());
  EXPECT_EQ(ids(page(*ix, "c", "content")), std::vector<int64_t>{1});
  // A new ETag asks once per call.
  ASSERT_TRUE(ix->IndexNodes(base::Background(), {file(1, "/archive/renamed.txt", "e9")}));
  EXPECT_EQ(asked, std::vector<int64_t>{1});
  // Empty text keeps the fingerprint: no further extraction is asked for.
  asked.clear();
  ASSERT_TRUE(ix->IndexNodeContent(base::Background(), file(1, "/archive/renamed.txt", "e9"), ""));
  ASSERT_TRUE(ix->IndexNodes(base::Background(), {file(1, "/archive/renamed.txt", "e9")}));
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(page(*ix, "c", "content").empty());
}

TEST(ContentWrites, ManyWritersShareBatchesAndClosedIndexesAcceptWrites) {
  tempDir d;
  auto ix = openAt(d.path / "idx");
  ASSERT_TRUE(ix);
  std::atomic<int> drains{0};
  ix->SetBeforeDrain([&] { drains++; });
  std::vector<std::thread> writers;
  for (int i = 1; i <= 100; i++) {
    writers.emplace_back([&, i] {
      EXPECT_TRUE(ix->IndexNodeContent(base::Background(), file(i, "/f" + std::to_string(i) + ".txt"),
                                       std::string(1024, 'x') + " word" + std::to_string(i)));
    });
  }
  for (auto& t : writers) t.join();
  // Writes arriving together share batches (a loaded machine may spread
  // their arrival, so only sharing itself is asserted).
  EXPECT_LT(drains.load(), 100);
  EXPECT_EQ(ids(page(*ix, "word77", "content")), std::vector<int64_t>{77});
  EXPECT_EQ(ix->Stats().DocCount, 100u);
  ASSERT_TRUE(ix->Close());
  EXPECT_TRUE(ix->IndexNodeContent(base::Background(), file(5, "/f5.txt"), "after"));
}

// Content pages ask the engine for a page and one, then more while the
// filter turns rows away, up to sixteen pages' worth.
TEST(ContentWrites, FilteredContentPagesFillUpOrSayTheyWereCut) {
  tempDir d;
  auto ix = openAt(d.path / "idx");
  ASSERT_TRUE(ix);
  // Files 1..300 hold "lantern"; in 1..200 it stands alone and ranks
  // first, in 201..300 it is buried in a long text and ranks last.
  std::vector<std::thread> writers;
  for (int w = 0; w < 10; w++) {
    writers.emplace_back([&, w] {
      for (int i = 1 + w; i <= 300; i += 10) {
        std::string text = i <= 200 ? "lantern" : "lantern " + std::string(4000, 'y') + " filler words here";
        EXPECT_TRUE(ix->IndexNodeContent(base::Background(), file(i, "/f" + std::to_string(i) + ".txt"), text));
      }
    });
  }
  for (auto& t : writers) t.join();
  ASSERT_EQ(ix->Stats().DocCount, 300u);
  struct tc {
    const char* name;
    int limit;
    std::function<bool(int64_t)> accept;
    size_t hits;
    bool more;
  };
  const std::vector<tc> cases = {
      {"no filter, one page of many", 10, nullptr, 10, true},
      {"no filter, everything fits", 300, nullptr, 300, false},
      {"a tenth accepted, page fills", 5, [](int64_t id) { return id % 10 == 0; }, 5, true},
      {"a tenth accepted, all of them fit", 40, [](int64_t id) { return id % 10 == 0; }, 30, false},
      {"only low-ranked rows accepted, beyond the asking limit", 2, [](int64_t id) { return id > 200; }, 0, true},
      {"only low-ranked rows accepted, within it", 20, [](int64_t id) { return id > 200; }, 20, true},
  };
  for (const auto& c : cases) {
    Filter f;
    f.Accept = c.accept;
    auto p = ix->SearchPage(base::Background(), "lantern", c.limit, "content", f);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->Hits.size(), c.hits) << c.name;
    EXPECT_EQ(p->More, c.more) << c.name;
    std::set<int64_t> seen;
    for (const auto& h : p->Hits) {
      EXPECT_TRUE(!c.accept || c.accept(h.NodeID)) << c.name << ": " << h.NodeID;
      EXPECT_TRUE(seen.insert(h.NodeID).second) << c.name << ": twice " << h.NodeID;
      EXPECT_EQ(h.Matched, "content") << c.name;
    }
  }
}

TEST(MemoryGate, WritesWaitForRoomUntilTheMinuteIsUp) {
  tempDir d;
  auto ix = openAt(d.path / "idx");
  ASSERT_TRUE(ix);
  memoryGate& g = ix->gate();
  std::atomic<uint64_t> used{1000};
  std::atomic<int> held{0}, released{0}, collected{0};
  g.inUse = [&] { return used.load(); };
  g.collect = [&] { collected++; };
  g.onHold = [&] { held++; };
  g.onRelease = [&] { released++; };
  g.tick = std::chrono::milliseconds(5);
  g.maxWait = std::chrono::milliseconds(200);
  ix->SetMemoryBudget(500);  // the baseline of 1000 comes first
  EXPECT_EQ(ix->MemoryLimit(), 1500u);
  used = 2000;
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(ix->IndexNodeContent(base::Background(), file(1, "/a.txt"), "through anyway"));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
  EXPECT_EQ(held.load(), 1);
  EXPECT_EQ(released.load(), 1);
  EXPECT_GE(collected.load(), 1);
  EXPECT_EQ(ids(page(*ix, "through", "content")), std::vector<int64_t>{1});

  // A caller that gives up while waiting gets its context's error and
  // nothing is written.
  auto [ctx, cancel] = base::WithTimeout(base::Background(), std::chrono::milliseconds(30));
  EXPECT_FALSE(ix->IndexNodeContent(ctx, file(2, "/b.txt"), "never written"));
  cancel();
  used = 1000;
  EXPECT_TRUE(page(*ix, "never", "content").empty());
  ix->SetMemoryBudget(0);
  EXPECT_EQ(ix->MemoryLimit(), 0u);
}

TEST(MemoryBudget, PercentagesAndExtractionCeilings) {
  tempDir d;
  auto ix = openAt(d.path / "idx");
  ASSERT_TRUE(ix);
  const uint64_t gib = 1ull << 30, mib = 1ull << 20;
  ix->allocated_ = [&] { return sysmem::Allocation{16 * gib, "host memory"}; };
  struct Case {
    int64_t asked, percent;
  } cases[] = {{25, 25}, {80, 50}, {0, 25}, {-3, 1}};
  for (const auto& c : cases) {
    MemoryBudget b = ix->ApplyMemoryPercent(c.asked);
    EXPECT_EQ(b.Percent, c.percent) << c.asked;
    EXPECT_EQ(b.Bytes, static_cast<uint64_t>(c.percent) * (16 * gib / 100)) << c.asked;
    EXPECT_EQ(ix->AppliedMemoryBudget().Bytes, b.Bytes);
  }
  ix->allocated_ = [] { return sysmem::Allocation{0, "unknown"}; };
  EXPECT_EQ(ix->ApplyMemoryPercent(25).Bytes, 0u);
  EXPECT_EQ(ix->MemoryLimit(), 0u);

  dbsetting::IntSpec spec;
  spec.Key = "search.extract_memory_mb";
  spec.Max = 16384;
  mapSettings settings;
  struct Extract {
    const char* setting;
    int64_t percent;  // of 13421772800 bytes: 32 gives 4 GiB, 16 gives 2 GiB, 0 no budget
    int workers;
    uint64_t want;
    bool derived;
  } extracts[] = {{"10", 0, 4, 64 * mib, false},   {"100", 0, 4, 100 * mib, false}, {"0", 32, 4, gib, true},
                  {"0", 32, 16, 256 * mib, true},  {"", 0, 4, 512 * mib, true},     {"0", 16, 4, 512 * mib, true},
                  {"0", 16, 0, gib, true}};
  for (const auto& e : extracts) {
    settings.values["search.extract_memory_mb"] = e.setting;
    ix->allocated_ = [&] { return sysmem::Allocation{e.percent ? 13421772800ull : 0, "host memory"}; };
    ix->ApplyMemoryPercent(e.percent ? e.percent : 25);
    ix->SetExtractionWorkers(e.workers);
    auto [bytes, derived] = ix->ExtractMemory(base::Background(), &settings, spec);
    EXPECT_EQ(bytes, e.want) << e.setting << " " << e.percent << " " << e.workers;
    EXPECT_EQ(derived, e.derived);
  }
}

TEST(Rebuild, ReplacesTheIndexAndKeepsLiveWritesMadeMeanwhile) {
  tempDir d;
  const fs::path p = d.path / "idx";
  auto ix = openAt(p);
  ASSERT_TRUE(ix);
  std::vector<model::Node> catalogue = {file(1, "/alpha.txt"), file(2, "/bravo.txt"), file(3, "/charlie.txt"),
                                        file(4, "/docs", "", "dir")};
  ASSERT_TRUE(ix->IndexNodes(base::Background(), catalogue));
  ASSERT_TRUE(ix->IndexNodeContent(base::Background(), catalogue[0], "kept text"));

  // While the rebuild lists the catalogue, a rename and a delete happen
  // live.
  auto during = [&] {
    EXPECT_TRUE(ix->IndexNodes(base::Background(), {file(2, "/delta.txt")}));
    EXPECT_TRUE(ix->DeleteNode(base::Background(), 3));
  };
  ASSERT_TRUE(ix->RebuildAll(base::Background(), listerOf(catalogue, during)));
  EXPECT_FALSE(ix->Rebuilding());
  EXPECT_EQ(ids(page(*ix, "delta")), std::vector<int64_t>{2});
  EXPECT_TRUE(page(*ix, "bravo").empty());
  EXPECT_TRUE(page(*ix, "charlie").empty());
  EXPECT_EQ(ids(page(*ix, "kept", "content")), std::vector<int64_t>{1});
  IndexStats st = ix->Stats();
  EXPECT_EQ(st.DocCount, 3u);
  ASSERT_TRUE(st.LastRebuildAt);
  EXPECT_TRUE(st.LastRebuildError.empty());
  EXPECT_FALSE(fs::exists(p.string() + ".rebuilding"));
  EXPECT_FALSE(fs::exists(p.string() + ".old"));

  // An empty catalogue swaps in an empty index.
  ASSERT_TRUE(ix->RebuildAll(base::Background(), listerOf({})));
  EXPECT_EQ(ix->Stats().DocCount, 0u);
}

TEST(Rebuild, RefusalsAndFailuresLeaveTheLiveIndexServing) {
  auto disabled = Open("");
  ASSERT_TRUE(disabled);
  auto st = (*disabled)->StartRebuild(listerOf({}), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrIndexDisabled));

  tempDir d;
  const fs::path p = d.path / "idx";
  auto ix = openAt(p);
  ASSERT_TRUE(ix);
  ASSERT_TRUE(ix->IndexNodes(base::Background(), {file(1, "/alpha.txt")}));
  EXPECT_FALSE(ix->AutoRebuildIfStale(listerOf({}), true)) << "a current index is left alone";

  // Too little room: nothing is made beside the index.
  ix->FreeBytes = [](const std::string&) -> base::Result<uint64_t> { return uint64_t{1000}; };
  st = ix->RebuildAll(base::Background(), listerOf({file(1, "/alpha.txt")}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrNoHeadroom)) << st.error().message();
  EXPECT_NE(st.error().message().find("but only 1000 are available"), std::string::npos) << st.error().message();
  EXPECT_FALSE(fs::exists(p.string() + ".rebuilding"));
  EXPECT_EQ(ix->Stats().LastRebuildError, st.error().message());
  ix->FreeBytes = nullptr;

  // One at a time.
  std::atomic<bool> release{false};
  ASSERT_TRUE(ix->StartRebuild(listerOf({file(1, "/alpha.txt")},
                                        [&] {
                                          while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
                                        }),
                               {}));
  st = ix->StartRebuild(listerOf({}), {});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrRebuildInProgress));
  release = true;
  for (int i = 0; i < 500 && ix->Rebuilding(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(ix->Rebuilding());
  EXPECT_EQ(ids(page(*ix, "alpha")), std::vector<int64_t>{1});

  // Closed while rebuilding: the swap fails and the replacement goes.
  st = ix->RebuildAll(base::Background(), listerOf({file(1, "/alpha.txt")}, [&] { (void)ix->Close(); }));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrClosedDuringRebuild)) << st.error().message();
  EXPECT_FALSE(fs::exists(p.string() + ".rebuilding"));
  EXPECT_TRUE(fs::exists(p / "index.db"));
}

TEST(Recovery, OpenRepairsWhatAnInterruptedSwapLeft) {
  tempDir d;
  const fs::path p = d.path / "idx", old = d.path / "idx.old", building = d.path / "idx.rebuilding";
  {
    auto ix = openAt(p);
    ASSERT_TRUE(ix);
    ASSERT_TRUE(ix->IndexNodes(base::Background(), {file(1, "/alpha.txt")}));
  }
  // Between the two renames: the old index comes back.
  fs::rename(p, old);
  fs::copy(old, building, fs::copy_options::recursive);
  {
    auto ix = openAt(p);
    ASSERT_TRUE(ix);
    EXPECT_EQ(ids(page(*ix, "alpha")), std::vector<int64_t>{1});
  }
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(building));
  // After both renames: the retired one goes.
  fs::copy(p, old, fs::copy_options::recursive);
  ASSERT_TRUE(openAt(p));
  EXPECT_FALSE(fs::exists(old));

  // A folder that holds no index is never removed, whatever its name.
  fs::create_directories(building);
  std::ofstream(building / "someone-elses.txt") << "data";
  ASSERT_TRUE(openAt(p));
  EXPECT_TRUE(fs::exists(building / "someone-elses.txt"));
  struct Refusal {
    std::string dir, index, data;
  } refusals[] = {{"/", p.string(), ""}, {building.string(), p.string(), ""}, {d.path.string(), p.string(), d.path.string()},
                  {old.string(), "", ""}};
  fs::copy(p, old, fs::copy_options::recursive);
  for (const auto& r : refusals) {
    EXPECT_FALSE(removeIndexTree(r.dir, r.index, r.data)) << r.dir;
  }
  EXPECT_TRUE(fs::exists(old / "index.db"));
  EXPECT_TRUE(removeIndexTree(old.string(), p.string(), d.path.string()));
  EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace tavmo::search

namespace tavmo::search {
namespace {

class memorySettings final : public dbsetting::Store {
 public:
  std::map<std::string, std::string> values;
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    auto it = values.find(std::string(key));
    if (it == values.end()) return base::Fail(base::Error("no row"));
    return it->second;
  }
  base::Status UpsertSetting(const base::Context&, std::string_view key, std::string_view value) override {
    values[std::string(key)] = std::string(value);
    return base::Ok();
  }
};

TEST(SearchSettings, VariablesAndTheConfigurationSeedOnce) {
  struct Parse {
    const char* text;
    std::optional<int64_t> mb, percent;
  } parses[] = {{"1", 1, 1},          {"1048576", 1, 1048576}, {"1048577", 2, 1048577}, {"10485760", 10, 10485760},
                {" 30% ", std::nullopt, 30}, {"0", std::nullopt, 0},  {"ten", std::nullopt, std::nullopt},
                {"-5", std::nullopt, -5}};
  for (const auto& p : parses) {
    EXPECT_EQ(bytesToMB(p.text), p.mb) << p.text;
    EXPECT_EQ(parsePercent(p.text), p.percent) << p.text;
  }

  dbsetting::BoolSpec content{"search.content", "TAVMO_TEST_SEARCH_CONTENT", true};
  dbsetting::IntSpec maxMB;
  maxMB.Key = "search.content_max_mb";
  maxMB.EnvVar = "TAVMO_TEST_SEARCH_CONTENT_MAX";
  maxMB.Default = 5;
  maxMB.Min = 1;
  maxMB.Max = 1024;
  maxMB.SeedParse = bytesToMB;
  dbsetting::IntSpec percent;
  percent.Key = "search.memory_percent";
  percent.EnvVar = "TAVMO_TEST_SEARCH_MEMORY";
  percent.Default = 25;
  percent.Min = 1;
  percent.Max = 50;
  percent.SeedParse = parsePercent;
  dbsetting::BoolSpec rebuild{"search.auto_rebuild", "TAVMO_TEST_SEARCH_REBUILD", true};
  dbsetting::IntSpec extract;
  extract.Key = "search.extract_memory_mb";
  extract.EnvVar = "TAVMO_TEST_SEARCH_EXTRACT";
  extract.Max = 16384;
  SettingSpecs specs{&content, &maxMB, &percent, &rebuild, &extract};

  config::SearchConfig cfg;
  memorySettings store;
  SeedSettings(base::Background(), &store, cfg, specs);
  EXPECT_TRUE(store.values.empty()) << "defaults seed nothing";

  cfg.MemoryPercent = 40;
  cfg.AutoRebuild = false;
  cfg.ContentMaxBytes = 3 * 1048576 + 1;
  ::setenv("TAVMO_TEST_SEARCH_CONTENT_MAX", "10485760", 1);
  SeedSettings(base::Background(), &store, cfg, specs);
  ::unsetenv("TAVMO_TEST_SEARCH_CONTENT_MAX");
  EXPECT_EQ(store.values["search.memory_percent"], "40");
  EXPECT_EQ(store.values["search.auto_rebuild"], "false");
  EXPECT_EQ(store.values["search.content_max_mb"], "10") << "the variable wins over the file";
  EXPECT_FALSE(store.values.contains("search.content"));

  // Something stored stays.
  cfg.MemoryPercent = 45;
  SeedSettings(base::Background(), &store, cfg, specs);
  EXPECT_EQ(store.values["search.memory_percent"], "40");
}

}  // namespace
}  // namespace tavmo::search
