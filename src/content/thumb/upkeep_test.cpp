// The thumbnail settings cache and limit reasons, the refresher, the
// cache folder's sweep and re-fit pass, and SVG drawings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "kit/pathkey/pathkey.h"
#include "catalogue/db/store.h"
#include "content/enginebin/enginebin.h"
#include "content/thumb/pipeline_fixture.h"
#include "content/thumb/refresher.h"

namespace tavmo::thumb {
namespace {

// Settings read from a map the test changes.
class mapSettings final : public dbsetting::Getter {
 public:
  std::map<std::string, std::string, std::less<>> values;
  std::mutex mu;
  base::Result<std::string> GetSetting(const base::Context&, std::string_view key) override {
    std::lock_guard lock(mu);
    auto it = values.find(key);
    if (it == values.end()) return base::Fail(base::Error("no row"));
    return it->second;
  }
  void Set(const std::string& k, const std::string& v) {
    std::lock_guard lock(mu);
    values[k] = v;
  }
};

std::string jpegOf(int w, int h) {
  picture::Image img{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 120)};
  return *picture::EncodeJPEG(img, 90);
}

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void age(const fs::path& p, std::chrono::minutes ago) {
  fs::last_write_time(p, fs::file_time_type::clock::now() - ago);
}

TEST_F(PipelineTest, SettingsAreCachedForFiveSecondsAndClamped) {
  // Without a reader: the defaults.
  EXPECT_EQ(t->SVGLimits(), (SVGLimits{5 << 20, std::chrono::seconds(10)}));
  EXPECT_EQ(t->OfficeLimits(), (OfficeLimits{25 << 20, 1}));
  EXPECT_TRUE(t->FolderPreviews());

  auto g = std::make_shared<mapSettings>();
  g->Set("thumbs.svg_max_mb", "0");
  g->Set("thumbs.office_slots", "9");
  g->Set("thumbs.folder_previews", "off");
  g->Set("thumbs.svg_timeout_seconds", "not a number");
  base::Time now = base::Now();
  t->AttachSettings(g, [&now] { return now; });
  EXPECT_EQ(t->SVGLimits(), (SVGLimits{1 << 20, std::chrono::seconds(10)}));
  EXPECT_EQ(t->OfficeLimits().Slots, 4);
  EXPECT_FALSE(t->FolderPreviews());

  // A change is seen once the cache is older than 5 seconds, or at once
  // after ForgetSettings.
  g->Set("thumbs.svg_max_mb", "8");
  now += std::chrono::seconds(5);
  EXPECT_EQ(t->SVGLimits().MaxBytes, 1 << 20);
  now += std::chrono::milliseconds(1);
  EXPECT_EQ(t->SVGLimits().MaxBytes, 8 << 20);
  g->Set("thumbs.svg_max_mb", "12");
  EXPECT_EQ(t->SVGLimits().MaxBytes, 8 << 20);
  t->ForgetSettings();
  EXPECT_EQ(t->SVGLimits().MaxBytes, 12 << 20);
}

TEST_F(PipelineTest, ARaisedLimitDrawsOnlyTheFilesSkippedForIt) {
  struct {
    const char* reason;
    std::string kind;
    int64_t n;
  } parsed[] = {
      {"svg_too_large:5242880", "svg_too_large", 5242880},
      {"svg_timeout:10000", "svg_timeout", 10000},
      {"oo_too_large:0", "oo_too_large", 0},
      {"svg_too_large:abc", "", 0},
      {"svg_timeout", "", 0},
      {"svg_timeout:", "", 0},
      {"svg_timeout:10:2", "", 0},
      {"app_timeout:9", "", 0},
      {"svg_too_large:99999999999999999999", "", 0},
  };
  for (const auto& c : parsed) {
    EXPECT_EQ(ParseSkip(c.reason), (std::pair<std::string, int64_t>{c.kind, c.n})) << c.reason;
  }

  auto g = std::make_shared<mapSettings>();
  t->AttachSettings(g);
  model::Node big = file("/big.svg", std::string((6 << 20) + 1, ' '));
  model::Node small = file("/small.svg", "<svg/>");
  model::Node doc = file("/d.docx", std::string(30 << 20, ' '));
  auto skipped = [](std::string reason) {
    model::Thumbnail r;
    r.State = "skipped";
    r.Error = std::move(reason);
    r.AttemptedAt = base::Now() - std::chrono::hours(1);
    return r;
  };
  struct {
    const char* why;
    std::map<std::string, std::string> settings;
    const model::Node* node;
    std::string reason;
    bool raised;
  } cases[] = {
      {"limit unchanged", {}, &big, "svg_too_large:5242880", false},
      {"raised past the file", {{"thumbs.svg_max_mb", "8"}}, &big, "svg_too_large:5242880", true},
      {"raised, still below the file", {{"thumbs.svg_max_mb", "6"}}, &big, "svg_too_large:5242880", false},
      {"lowered", {{"thumbs.svg_max_mb", "2"}}, &small, "svg_too_large:5242880", false},
      {"time raised", {{"thumbs.svg_timeout_seconds", "20"}}, &small, "svg_timeout:10000", true},
      {"skipped at the raised time", {{"thumbs.svg_timeout_seconds", "20"}}, &small, "svg_timeout:20000", false},
      {"office raised past the file", {{"thumbs.office_max_mb", "40"}}, &doc, "oo_too_large:26214400", true},
      {"office refused by the engine", {{"thumbs.office_max_mb", "100"}}, &doc, "oo_too_large:0", false},
      {"another reason", {{"thumbs.svg_max_mb", "64"}}, &small, "no_handler", false},
  };
  for (const auto& c : cases) {
    g->values.clear();
    for (const auto& [k, v] : c.settings) g->Set(k, v);
    t->ForgetSettings();
    model::Thumbnail r = skipped(c.reason);
    EXPECT_EQ(t->limitRaised(*c.node, r), c.raised) << c.why;
    // Assessment and repair selection follow it; only limit rows change.
    if (c.node != &doc) {
      EXPECT_EQ(t->Assess(c.node, &r, base::Now()) == Verdict::kRender, c.raised) << c.why;
      EXPECT_EQ(t->Wanted(c.node, &r, Selection{}), c.raised) << c.why;
    }
  }
}

class RefresherTest : public PipelineTest {
 protected:
  // Runs the refresher's workers until every queued node is drawn.
  void drain(Refresher& r) {
    auto [run, cancel] = base::WithCancel(ctx);
    std::thread workers([&r, run] { r.Run(run, 2); });
    for (int i = 0; i < 3000 && r.Len() > 0; i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
    workers.join();
  }
};

TEST_F(RefresherTest, QueuesEachDueFileOnceAndDropsWhatDoesNotFit) {
  base::CapturedLog log;
  auto nodes = std::make_shared<NodesOf<db::Store>>(store);
  Refresher r(t, nodes, 0, log.TextLogger());
  model::Node n;
  n.Type = model::NodeTypeFile;
  n.Name = "p.png";
  n.Path = "/p.png";
  n.TransferState = "stored";
  for (int64_t id = 1; id <= 4097; id++) {
    n.ID = id;
    EXPECT_EQ(r.Consider(n, nullptr), Verdict::kRender);
  }
  // Offered again while queued: still one entry.
  n.ID = 7;
  EXPECT_EQ(r.Consider(n, nullptr), Verdict::kRender);
  EXPECT_EQ(r.Len(), 4096u);
  EXPECT_TRUE(r.Queued(4096));
  EXPECT_FALSE(r.Queued(4097));
  EXPECT_EQ(r.Dropped(), 1);
  // A file whose row is fresh is left and not queued.
  model::Thumbnail ready;
  ready.State = "ready";
  ready.SourceSig = n.ContentFingerprint();
  ready.AttemptedAt = base::Now();
  n.ID = 5000;
  EXPECT_EQ(r.Consider(n, &ready), Verdict::kLeave);
  EXPECT_FALSE(r.Queued(5000));
  auto [stopped, cancel] = base::WithCancel(ctx);
  cancel();
  r.Run(stopped, 2);
  EXPECT_NE(log.Text().find("thumb refresher: files dropped because the queue was full"), std::string::npos)
      << log.Text();
  EXPECT_NE(log.Text().find("dropped=1"), std::string::npos) << log.Text();
}

TEST_F(RefresherTest, MovedFilesAreDrawnUnderTheirNewRowAndDeletedOnesNot) {
  model::Node moved = file("/old.png", pngOf(40, 20, 255));
  model::Node gone = file("/gone.png", pngOf(40, 20, 255));
  model::Node hidden = file("/.tavmo-trash/x.png", pngOf(40, 20, 255));
  model::Node plain = file("/plain.png", pngOf(40, 20, 255));
  Refresher r(t, std::make_shared<NodesOf<db::Store>>(store), 16);
  std::mutex mu;
  std::vector<std::string> drawn;
  r.OnRendered([&](const model::Node& n) {
    std::lock_guard lock(mu);
    drawn.push_back(n.Path);
  });
  r.ConsiderAll(ctx, {moved, gone, hidden, plain});
  EXPECT_EQ(r.Len(), 3u);
  EXPECT_FALSE(r.Queued(hidden.ID));
  // Moved and deleted while queued.
  fs::rename(dir / "files" / "old.png", dir / "files" / "new.png");
  ASSERT_TRUE(store->MoveNode(ctx, moved.ID, std::nullopt, "new.png", "/new.png", pathkey::Hash(st.ID, "/new.png")));
  ASSERT_TRUE(store->SoftDeleteAndRetag(ctx, gone.ID, "/.tavmo-trash/gone.png",
                                        pathkey::Hash(st.ID, "/.tavmo-trash/gone.png"), "/gone.png", std::nullopt));
  drain(r);
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(drawn, (std::vector<std::string>{"/new.png", "/plain.png"}));
  ASSERT_TRUE(row(moved.ID));
  EXPECT_EQ(row(moved.ID)->State, "ready");
  EXPECT_FALSE(row(gone.ID));
  EXPECT_EQ(r.Len(), 0u);
}

TEST_F(PipelineTest, TheSweepDeletesOnlyOldOrphanedCacheFiles) {
  fs::path cache = dir / "cache";
  fs::create_directories(cache / "12.jpg");  // a folder named like a cache file
  model::Node live = file("/live.png", "x");
  model::Node trashed = file("/t.png", "x");
  ASSERT_TRUE(store->SoftDeleteAndRetag(ctx, trashed.ID, "/.tavmo-trash/t.png",
                                        pathkey::Hash(st.ID, "/.tavmo-trash/t.png"), "/t.png", std::nullopt));
  const int64_t orphan = 900001, young = 900002, linked = 900003;
  model::Thumbnail orphanRow;
  orphanRow.NodeID = orphan;
  orphanRow.State = "ready";
  // Rows of missing nodes can only exist where the catalogue keeps no
  // foreign key; the sweep deletes the row either way.
  (void)store->UpsertThumbnail(ctx, orphanRow);
  std::ofstream(dir / "outside.jpg") << "keep me";
  struct {
    std::string name;
    int minutes;
  } files[] = {
      {std::to_string(live.ID) + ".jpg", 60},   {std::to_string(trashed.ID) + ".jpg", 60},
      {std::to_string(orphan) + ".jpg", 11},     {std::to_string(young) + ".jpg", 9},
      {std::to_string(orphan) + ".jpg.tmp", 60}, {"0.jpg", 60},
      {"abc.jpg", 60},                          {"notes.txt", 60},
  };
  for (const auto& f : files) {
    std::ofstream(cache / f.name) << "picture";
    age(cache / f.name, std::chrono::minutes(f.minutes));
  }
  // A link named like a cache file: the link goes, never what it points
  // to.
  fs::path link = cache / (std::to_string(linked) + ".jpg");
  fs::create_symlink(dir / "outside.jpg", link);
  struct timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, link.c_str(), old, AT_SYMLINK_NOFOLLOW), 0);
  auto r = t->ReapOrphans(ctx);
  ASSERT_TRUE(r) << r.error().message();
  // Candidates: live, trashed, orphan and the link; skipped: the young
  // one, ".tmp", "0.jpg", letters and notes.txt; the folder counts nowhere.
  int64_t freed = 7 + static_cast<int64_t>((dir / "outside.jpg").string().size());
  EXPECT_EQ(*r, (ReapResult{4, 2, freed, 2, 5}))
      << r->Scanned << " " << r->Removed << " " << r->Freed << " " << r->Kept << " " << r->Skipped;
  EXPECT_FALSE(fs::exists(cache / (std::to_string(orphan) + ".jpg")));
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(readAll(dir / "outside.jpg"), "keep me");
  EXPECT_FALSE(row(orphan));
  for (const auto& f : files) {
    if (f.name != std::to_string(orphan) + ".jpg") {
      EXPECT_TRUE(fs::exists(cache / f.name)) << f.name;
    }
  }
  EXPECT_TRUE(fs::is_directory(cache / "12.jpg"));

  // A catalogue that cannot answer: nothing is deleted.
  age(cache / (std::to_string(young) + ".jpg"), std::chrono::minutes(30));
  (void)store->Close();
  EXPECT_FALSE(t->ReapOrphans(ctx));
  EXPECT_TRUE(fs::exists(cache / (std::to_string(young) + ".jpg")));
}

TEST_F(PipelineTest, TheRefitPassShrinksOnlyOldWideCacheFiles) {
  fs::path cache = dir / "cache";
  fs::create_directories(cache);
  // A JPEG frame header claiming 10000 × 6000 pixels, with no picture.
  std::string claims = std::string("\xFF\xD8\xFF\xE0\x00\x04" "ab" "\xFF\xC0\x00\x11\x08", 13) +
                       std::string("\x17\x70\x27\x10", 4) + std::string(12, '\0');
  struct {
    std::string name, body;
    int minutes;
  } files[] = {
      {"1.jpg", jpegOf(640, 480), 60}, {"2.jpg", jpegOf(300, 900), 60}, {"3.jpg", claims, 60},
      {"4.jpg", jpegOf(640, 480), 5},  {"0.jpg", jpegOf(400, 100), 60}, {"5.jpg", pngOf(640, 480, 255), 60},
      {"6.jpg.tmp", jpegOf(640, 480), 60},
  };
  for (const auto& f : files) {
    std::ofstream(cache / f.name, std::ios::binary) << f.body;
    age(cache / f.name, std::chrono::minutes(f.minutes));
  }
  ::chmod((cache / "1.jpg").c_str(), 0640);
  fs::create_symlink(cache / "4.jpg", cache / "7.jpg");
  base::CapturedLog log;
  Thumbnailer logged(store, cache.string(), caps, log.TextLogger());
  std::string before = readAll(cache / "1.jpg");
  auto r = logged.RefitOversized(ctx);
  ASSERT_TRUE(r) << r.error().message();
  // Examined: 1, 2 and 0; skipped: the claim, the young one, the PNG, the
  // temporary name and the link (its own time is new).
  EXPECT_EQ(r->Scanned, 3);
  EXPECT_EQ(r->Refitted, 2);
  EXPECT_EQ(r->Failed, 0);
  EXPECT_EQ(r->Skipped, 5);
  auto img = picture::Decode(readAll(cache / "1.jpg"));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 320);
  EXPECT_EQ(img->height, 240);
  EXPECT_EQ(fs::status(cache / "1.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(picture::Size(readAll(cache / "0.jpg")), (std::pair{320, 80}));
  EXPECT_EQ(picture::Size(readAll(cache / "2.jpg")), (std::pair{300, 900}));
  EXPECT_EQ(picture::Size(readAll(cache / "4.jpg")), (std::pair{640, 480}));
  EXPECT_EQ(readAll(cache / "3.jpg"), claims);
  EXPECT_GT(r->Freed, 0);
  EXPECT_NE(log.Text().find("thumb: cache file claims too many pixels to decode safely"), std::string::npos);
  for (const auto& e : fs::directory_iterator(cache)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".refit-")) << e.path();
  }

  // A missing folder: empty results, no error; an interval of 0 runs no
  // pass at all.
  Thumbnailer none(store, (dir / "nowhere").string(), caps);
  EXPECT_EQ(none.RefitOversized(ctx).value_or(RefitResult{1}), RefitResult{});
  EXPECT_EQ(none.ReapOrphans(ctx).value_or(ReapResult{1}), ReapResult{});
  // With an interval: a sweep and a re-fit pass at once.
  fs::path other = dir / "cache2";
  fs::create_directories(other);
  model::Node live = file("/live.png", "x");
  fs::path wide = other / (std::to_string(live.ID) + ".jpg");
  std::ofstream(wide, std::ios::binary) << jpegOf(640, 480);
  age(wide, std::chrono::minutes(60));
  base::CapturedLog runLog;
  Thumbnailer reaping(store, other.string(), caps, runLog.TextLogger());
  reaping.RunReaper(ctx, base::Duration::zero());
  EXPECT_EQ(picture::Size(readAll(wide)), (std::pair{640, 480}));
  EXPECT_EQ(runLog.Text(), "");
  auto [run, cancel] = base::WithCancel(ctx);
  std::thread reaper([&reaping, run] { reaping.RunReaper(run, std::chrono::hours(6)); });
  for (int i = 0; i < 500 && runLog.Text().find("thumb cache re-fit") == std::string::npos; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cancel();
  reaper.join();
  EXPECT_NE(runLog.Text().find("interval=6h0m0s"), std::string::npos) << runLog.Text();
  EXPECT_NE(runLog.Text().find("kept=1"), std::string::npos) << runLog.Text();
  EXPECT_NE(runLog.Text().find("refitted=1"), std::string::npos) << runLog.Text();
  EXPECT_EQ(picture::Size(readAll(wide)), (std::pair{320, 240}));
}

TEST_F(PipelineTest, ForgetDropsTheCacheFileAndRow) {
  model::Node n = file("/f.png", pngOf(10, 10, 255));
  ASSERT_TRUE(t->GenerateThumb(ctx, n));
  ASSERT_TRUE(fs::exists(t->CachePath(n.ID)));
  t->Forget(ctx, n.ID);
  EXPECT_FALSE(fs::exists(t->CachePath(n.ID)));
  EXPECT_FALSE(row(n.ID));
  t->Forget(ctx, n.ID);  // nothing left: no failure
}

// A built-in renderer that answers as told.
class fakeRenderer final : public SVGRenderer {
 public:
  std::optional<base::Error> compile, fail;
  bool hang = false;
  std::atomic<int> slots{0};
  base::Status Prepare() override {
    if (compile) return base::Fail(*compile);
    return base::Ok();
  }
  base::Result<std::function<void()>> Slot(const base::Context&) override {
    slots++;
    return std::function<void()>([this] { slots--; });
  }
  base::Result<picture::Image> Render(const base::Context& ctx, std::string_view, int w, int h) override {
    if (hang) {
      ctx.Wait();
      return base::Fail(ctx.Err().error());
    }
    if (fail) return base::Fail(*fail);
    return picture::Image{w / 2, h, std::vector<uint8_t>(static_cast<size_t>(w / 2) * h * 4, 200)};
  }
};

TEST_F(PipelineTest, SVGDrawingsWithinTheirLimits) {
  const bool rsvg = !enginebin::OnPath("rsvg-convert").empty();
  auto g = std::make_shared<mapSettings>();
  const std::string tall = R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="20">)"
                           R"(<rect width="10" height="20" fill="red"/></svg>)";
  const std::string broken = "<svg xmlns=\"http://www.w3.org/2000/svg\"><rect";
  struct {
    const char* why;
    bool svg, rsvg, renderer;
    std::string body;
    std::map<std::string, std::string> settings;
    std::function<void(fakeRenderer&)> setup;
    int64_t catalogueSize;  // -1: the body's
    std::string state, reason;  // reason: the row's start
    int w, h;
  } cases[] = {
      {"no engine", false, false, false, tall, {}, nullptr, -1, "skipped", "svg: no engine available", 0, 0},
      {"drawn by rsvg-convert", true, true, false, tall, {}, nullptr, -1, "ready", "", 160, 320},
      {"too large by the catalogue", true, true, false, tall, {}, nullptr, 6 << 20, "skipped", "svg_too_large:5242880",
       0, 0},
      {"longer than the catalogue said", true, true, false, std::string((1 << 20) + 1, ' '),
       {{"thumbs.svg_max_mb", "1"}}, nullptr, 10, "skipped", "svg_too_large:1048576", 0, 0},
      {"rsvg-convert alone fails", true, true, false, broken, {}, nullptr, -1, "failed", "thumb: rsvg-convert: ", 0, 0},
      {"built-in renderer", true, false, true, tall, {}, nullptr, -1, "ready", "", 160, 320},
      {"both fail", true, true, true, broken, {}, [](fakeRenderer& r) { r.fail = base::Error("svg: parse error at 1:40"); },
       -1, "failed", "thumb: svg: parse error at 1:40; rsvg-convert: ", 0, 0},
      {"renderer fails, no converter", true, false, true, broken, {},
       [](fakeRenderer& r) { r.fail = base::Error("svg: parse error at 1:40"); }, -1, "failed",
       "thumb: svg: parse error at 1:40", 0, 0},
      {"renderer does not compile", true, true, true, tall, {},
       [](fakeRenderer& r) { r.compile = base::Error("wasm: bad module"); }, -1, "failed", "thumb: wasm: bad module", 0,
       0},
      {"out of time", true, false, true, tall, {{"thumbs.svg_timeout_seconds", "1"}},
       [](fakeRenderer& r) { r.hang = true; }, -1, "skipped", "svg_timeout:1000", 0, 0},
  };
  int i = 0;
  for (const auto& c : cases) {
    if (c.rsvg && !rsvg) {
      ADD_FAILURE() << c.why << ": rsvg-convert is not installed (scripts/deps.sh installs librsvg2-bin)";
      continue;
    }
    Capabilities k = caps;
    k.SVG = c.svg;
    k.RSVG = c.rsvg;
    Thumbnailer p(store, (dir / "cache").string(), k);
    p.AttachStorage(st.ID, drv);
    g->values.clear();
    for (const auto& [key, v] : c.settings) g->Set(key, v);
    p.AttachSettings(g);
    auto r = std::make_shared<fakeRenderer>();
    if (c.setup) c.setup(*r);
    if (c.renderer) p.AttachSVGRenderer(r);
    model::Node n = file("/d" + std::to_string(i++) + ".svg", c.body);
    if (c.catalogueSize >= 0) n.Size = c.catalogueSize;
    (void)p.GenerateThumb(ctx, n);
    auto got = row(n.ID);
    ASSERT_TRUE(got) << c.why;
    EXPECT_EQ(got->State, c.state) << c.why << ": " << got->Error;
    EXPECT_TRUE(got->Error.starts_with(c.reason)) << c.why << ": " << got->Error;
    EXPECT_EQ(r->slots.load(), 0) << c.why;
    if (c.w > 0) {
      auto img = picture::Decode(readAll(p.CachePath(n.ID)));
      ASSERT_TRUE(img) << c.why;
      EXPECT_EQ(img->width, c.w) << c.why;
      EXPECT_EQ(img->height, c.h) << c.why;
    }
  }
  // The converter's folders are gone.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("tavmo-svg-") &&
                 fs::last_write_time(e.path()) > fs::file_time_type::clock::now() - std::chrono::minutes(1))
        << e.path();
  }
}

}  // namespace
}  // namespace tavmo::thumb
