// The office drawer and the app drawers as the pipeline uses them, behind
// fakes of their interfaces: which files are office documents, how their
// failures become reasons and when they are tried again, how chains of
// apps and the built-in engines end, and which answers are refused.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "content/thumb/pipeline_fixture.h"
#include "content/thumb/thumbnailer.h"

namespace tavmo::thumb {
namespace {

using std::chrono::minutes;

// A PNG whose header says w×h; nothing after it.
std::string declaredPNG(uint32_t w, uint32_t h) {
  std::string b = "\x89PNG\r\n\x1a\n";
  b += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (uint32_t v : {w, h}) {
    for (int s = 24; s >= 0; s -= 8) b += static_cast<char>((v >> s) & 0xff);
  }
  b += std::string("\x08\x06\0\0\0", 5) + std::string(4, '\0');
  return b;
}

std::string gifOf() { return std::string("GIF89a\x02\0\x02\0\0\0\0", 13) + std::string(20, '\0'); }

// A gate a fake drawer waits at until the test opens it. Held through a
// shared pointer: a drawer the pipeline stopped waiting for may still be
// inside it.
struct gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, entered = false, left = false;
  void enter() {
    std::unique_lock l(mu);
    entered = true;
    cv.notify_all();
    cv.wait(l, [&] { return open; });
    left = true;
    cv.notify_all();
  }
  void waitEntered() {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered; });
  }
  // Opens the gate and waits until the drawer inside has gone through.
  void release() {
    std::unique_lock l(mu);
    open = true;
    cv.notify_all();
    cv.wait(l, [&] { return left || !entered; });
  }
};

class fakeOffice final : public OfficeDrawer {
 public:
  using Draw = std::function<base::Result<std::string>(const base::Context&, const OfficePage&)>;
  std::atomic<bool> ready{true};
  std::atomic<int> calls{0};
  void set(Draw d) {
    std::lock_guard l(mu_);
    draw_ = std::move(d);
  }
  std::vector<OfficePage> pages() {
    std::lock_guard l(mu_);
    return pages_;
  }
  base::Result<std::string> DrawPage(const base::Context& ctx, const OfficePage& page) override {
    calls++;
    Draw d;
    {
      std::lock_guard l(mu_);
      pages_.push_back(page);
      d = draw_;
    }
    return d(ctx, page);
  }
  bool Ready(const base::Context&) override { return ready; }

 private:
  std::mutex mu_;
  Draw draw_;
  std::vector<OfficePage> pages_;
};

class fakeApps final : public AppThumbs {
 public:
  Chain chain;
  std::map<std::string, Limits, std::less<>> limits;
  std::function<base::Result<std::string>(const Handler&, const DrawRequest&)> draw;
  std::string bodySeen;
  std::optional<Limits> AppLimits(std::string_view app) override {
    auto it = limits.find(app);
    if (it == limits.end()) return std::nullopt;
    return it->second;
  }
  base::Result<std::string> DrawThumbnail(const base::Context&, const Handler& h, const DrawRequest& req) override {
    auto all = base::ReadAll(*req.Body);
    if (all) bodySeen = *all;
    return draw(h, req);
  }
  Chain ThumbChain(const base::Context&, std::string_view, std::string_view) override { return chain; }
};

Handler app(std::string name, std::string version = "") {
  return {"app:" + name, name, "thumb", std::move(version), {{"en", name}}};
}
Handler builtin() { return assoc::Plain(assoc::kBuiltin); }

TEST(OfficeKinds, ExtensionsAndTheKeyRule) {
  struct {
    const char* name;
    const char* mime;
    bool office;
  } cases[] = {
      {"Slides.key", "application/zip", true},
      {"Slides.key", " Application/ZIP; x=1", true},
      {"Slides.key", "application/octet-stream", false},
      {"id.key", "", false},
      {"Book.XLSX", "", true},
      {"plan.vsdx", "", true},
      {"novel.epub", "", true},
      {"a.numbers", "", true},
      {"old.pps", "", true},
      {"notes.txt", "", false},
      {"docx", "application/msword", false},
      {"a.docx.bak", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isOfficeKind(c.name, c.mime), c.office) << c.name << " " << c.mime;
}

TEST(OfficeReasons, FailuresRetriesAndTheirDelays) {
  // Each class of the drawer's failure, and a failure without a class.
  struct {
    base::Error err;
    std::string state, reason;
    bool encrypted;
  } cases[] = {
      {officeError("corrupt", "Bad ZIP!"), "failed", "oo_corrupt:badzip", false},
      {officeError("password", ""), "skipped", "oo_password", false},
      {officeError("encrypted", ""), "", "", true},
      {officeError("too_large", ""), "skipped", "oo_too_large:0", false},
      {officeError("unconfigured", ""), "skipped", "no_tool:office", false},
      {officeError("transient", "Network Error!"), "failed", "oo_retry:3:networkerror", false},
      {officeError("transient", "", base::Error("reset")), "failed", "oo_retry:3:failed", false},
      {base::Error("something else"), "failed", "oo_retry:3:failed", false},
      {base::Wrap(officeError("busy-ish", "queue-full-of-many-many-documents"), "outer"), "failed",
       "oo_retry:3:queue-full-of-many-many-", false},
  };
  for (const auto& c : cases) {
    drawOutcome o = officeOutcome(c.err, 3);
    EXPECT_EQ(o.state, c.state) << c.err.message();
    EXPECT_EQ(o.reason, c.reason) << c.err.message();
    EXPECT_EQ(o.encrypted, c.encrypted) << c.err.message();
  }
  base::Error e = officeError("transient", "network", base::Error("connection refused"));
  EXPECT_EQ(e.message(), "office thumbnail: transient (network): connection refused");
  EXPECT_EQ(officeError("password", "").message(), "office thumbnail: password");

  EXPECT_EQ(ParseOfficeReason("oo_retry:2:busy"), (OfficeReason{"oo_retry", "busy", 2}));
  EXPECT_EQ(ParseOfficeReason("oo_corrupt:zip"), (OfficeReason{"oo_corrupt", "zip", 0}));
  EXPECT_EQ(ParseOfficeReason("oo_password"), (OfficeReason{"oo_password", "", 0}));
  for (const char* no : {"oo_retry:0:busy", "oo_retry:x:busy", "oo_retry:2", "oo_password:x", "oo_too_large:5"})
    EXPECT_EQ(ParseOfficeReason(no).Kind, "") << no;

  // The delays after each try; the attempts' reasons count when the row's
  // own does not say.
  base::Time now = base::Now();
  auto row = [&](std::string reason, base::Duration ago, std::string attempts = "") {
    model::Thumbnail r;
    r.State = "failed";
    r.Error = std::move(reason);
    r.Attempts = std::move(attempts);
    r.AttemptedAt = now - ago;
    r.SourceSig = "sig-1";
    return r;
  };
  struct {
    model::Thumbnail r;
    bool due;
  } waits[] = {
      {row("oo_retry:1:busy", minutes(1)), false},  {row("oo_retry:1:busy", minutes(2)), true},
      {row("oo_retry:2:busy", minutes(7)), false},  {row("oo_retry:2:busy", minutes(8)), true},
      {row("oo_retry:3:busy", minutes(31)), false}, {row("oo_retry:3:busy", minutes(32)), true},
      {row("oo_retry:5:busy", minutes(511)), false}, {row("oo_retry:5:busy", minutes(512)), true},
      {row("oo_retry:6:busy", std::chrono::hours(1000)), false},
      {row("thumb: decode: x", minutes(9), R"([{"h":"onlyoffice","r":"oo_retry:2:image"},{"h":"builtin","r":"x"}])"),
       true},
  };
  for (const auto& w : waits) EXPECT_EQ(officeRetryDue(&w.r, now), w.due) << w.r.Error << " " << w.r.Attempts;
  EXPECT_FALSE(officeRetryDue(nullptr, now));
  model::Thumbnail noTime = row("oo_retry:1:busy", minutes(5));
  noTime.AttemptedAt.reset();
  EXPECT_FALSE(officeRetryDue(&noTime, now));

  // A new content starts the count afresh.
  model::Thumbnail third = row("oo_retry:3:busy", minutes(1));
  EXPECT_EQ(officeTries(&third, "sig-1"), 3);
  EXPECT_EQ(officeTries(&third, "sig-2"), 0);
  EXPECT_EQ(officeTries(&third, ""), 3);
}

TEST(DrawnAnswers, RefusedBeforeTheyAreDecoded) {
  std::string overlong = pngOf(5, 5, 255) + std::string(5'000'000, '\0');
  struct {
    std::string bytes;
    std::string err;  // "" when it decodes
  } cases[] = {
      {"", "the app answered no image"},
      {overlong, "the app answered an image of " + std::to_string(overlong.size()) + " bytes, over 4194304"},
      {gifOf(), "the app answered gif; a thumbnail is a PNG or a JPEG"},
      // Only a header: a decoder would fail on it differently, and a real
      // picture of that size would take 100 MB to decode.
      {declaredPNG(5000, 5000), "the app answered 5000x5000; at most 4096x4096"},
      {declaredPNG(4096, 1), "the image the app answered cannot be decoded: "},
      {"not a picture at all", "the image the app answered cannot be read: "},
      {pngOf(40, 30, 255), ""},
  };
  for (const auto& c : cases) {
    auto img = decodeAnswer(c.bytes, "the app");
    if (c.err.empty()) {
      ASSERT_TRUE(img) << img.error().message();
      EXPECT_EQ(img->width, 40);
      continue;
    }
    ASSERT_FALSE(img) << c.err;
    EXPECT_TRUE(img.error().message().starts_with(c.err)) << img.error().message();
  }
  EXPECT_EQ(decodeAnswer("", "the document server").error().message(), "the document server answered no image");
}

TEST(AppReasons, ReasonsAndTheirParts) {
  EXPECT_EQ(appReason({"sign", "timeout", 10000, std::nullopt}), "app_timeout:sign:10000");
  EXPECT_EQ(appReason({"sign", "too_large", 2048, std::nullopt}), "app_too_large:sign:2048");
  EXPECT_EQ(appReason({"sign", "crashed", 7, std::nullopt}), "app_failed:sign");
  EXPECT_EQ(ParseAppReason("app_timeout:sign:10000"), (AppReason{"app_timeout", "sign", 10000}));
  EXPECT_EQ(ParseAppReason("app_failed:sign"), (AppReason{"app_failed", "sign", 0}));
  for (const char* no : {"app_failed:", "app_timeout:sign", "app_too_large::5", "app_timeout:sign:x", "no_handler"})
    EXPECT_EQ(ParseAppReason(no).Kind, "") << no;
  base::Error e = drawError({"sign", "timeout", 10000, base::Error("killed")});
  EXPECT_EQ(e.message(), "app sign did not draw (timeout): killed");
  ASSERT_NE(base::As<DrawError>(base::Wrap(e, "runtime")), nullptr);
  EXPECT_EQ(base::As<DrawError>(base::Wrap(e, "runtime"))->Limit, 10000);
}

class DrawersTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    office = std::make_shared<fakeOffice>();
    office->set([](const base::Context&, const OfficePage&) { return base::Result<std::string>(pngOf(640, 900, 255)); });
    apps = std::make_shared<fakeApps>();
    apps->draw = [](const Handler&, const DrawRequest&) { return base::Result<std::string>(pngOf(100, 50, 255)); };
  }
  std::string picture(int64_t id, int* w = nullptr, int* h = nullptr) {
    std::ifstream in(t->CachePath(id), std::ios::binary);
    std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto img = picture::Decode(jpeg);
    if (!img) return "none";
    if (w) *w = img->width;
    if (h) *h = img->height;
    return std::to_string(img->width) + "x" + std::to_string(img->height);
  }
  std::shared_ptr<fakeOffice> office;
  std::shared_ptr<fakeApps> apps;
};

TEST_F(DrawersTest, AnOfficeDrawerAttachedLaterDrawsTheDocumentWithoutAContentChange) {
  model::Node doc = file("/report.docx", "PK\x03\x04 a document");
  auto r = t->GenerateThumb(ctx, doc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSkipped));
  auto before = row(doc.ID);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->State + "|" + before->Error + "|" + before->Attempts, "skipped|no_tool:office|[]");
  // Later than the floor between attempts, same content.
  base::Time later = *before->AttemptedAt + minutes(2);
  EXPECT_EQ(t->Assess(&doc, &*before, later), Verdict::kLeave);

  t->AttachOffice(office);
  EXPECT_EQ(t->Assess(&doc, &*before, later), Verdict::kRender);
  ASSERT_TRUE(t->GenerateThumb(ctx, doc));
  auto drawn = row(doc.ID);
  EXPECT_EQ(drawn->State + "|" + drawn->Generator + "|" + drawn->Attempts,
            R"(ready|onlyoffice|[{"h":"onlyoffice","r":"ok"}])");
  EXPECT_EQ(picture(doc.ID), "227x320");
  ASSERT_EQ(office->pages().size(), 1u);
  const OfficePage page = office->pages()[0];
  EXPECT_EQ(page.NodeID, doc.ID);
  EXPECT_EQ(page.StorageID, st.ID);
  EXPECT_EQ(page.Name, "report.docx");
  EXPECT_EQ(page.ContentSig, doc.ContentFingerprint());
  EXPECT_EQ(page.Attempt, 1);
  EXPECT_EQ(page.MaxBytes, 4 << 20);
  // The drawer reads the content itself, afresh.
  auto src = page.Source(ctx);
  ASSERT_TRUE(src);
  EXPECT_EQ(*base::ReadAll(**src), "PK\x03\x04 a document");
  (void)(*src)->Close();
  // Drawn as it is: the document server's chain stays, nothing is due.
  EXPECT_EQ(t->Assess(&doc, &*drawn, *drawn->AttemptedAt + minutes(30)), Verdict::kLeave);
  // A drawer that stops answering leaves the picture as it is.
  office->ready = false;
  EXPECT_EQ(t->Assess(&doc, &*drawn, *drawn->AttemptedAt + minutes(30)), Verdict::kLeave);
}

TEST_F(DrawersTest, OfficeFailuresCountTheirTriesUntilTheContentChanges) {
  t->AttachOffice(office);
  office->set([](const base::Context&, const OfficePage&) {
    return base::Result<std::string>(base::Fail(officeError("transient", "Network Error!")));
  });
  model::Node doc = file("/sheet.xlsx", "PK sheet");
  for (int i = 1; i <= 3; i++) {
    auto r = t->GenerateThumb(ctx, doc);
    ASSERT_FALSE(r);
    EXPECT_FALSE(base::Is(r.error(), ErrSkipped));
    EXPECT_EQ(row(doc.ID)->Error, "oo_retry:" + std::to_string(i) + ":networkerror");
    EXPECT_EQ(office->pages().back().Attempt, i);
  }
  // The third try is due 32 minutes after it was made, not sooner.
  auto third = row(doc.ID);
  EXPECT_EQ(third->Attempts, R"([{"h":"onlyoffice","r":"oo_retry:3:networkerror"}])");
  EXPECT_EQ(t->Assess(&doc, &*third, *third->AttemptedAt + minutes(31)), Verdict::kLeave);
  EXPECT_EQ(t->Assess(&doc, &*third, *third->AttemptedAt + minutes(32)), Verdict::kRender);

  // New content starts again at the first try.
  doc.Etag = "changed";
  ASSERT_FALSE(t->GenerateThumb(ctx, doc));
  EXPECT_EQ(row(doc.ID)->Error, "oo_retry:1:networkerror");

  // The other classes end as the drawer said; an answer that is no
  // picture may pass.
  struct {
    const char* name;
    std::function<base::Result<std::string>()> answer;
    std::string row;
  } cases[] = {
      {"/locked.docx", [] { return base::Result<std::string>(base::Fail(officeError("password", ""))); },
       "skipped|oo_password"},
      {"/sealed.docx", [] { return base::Result<std::string>(base::Fail(officeError("encrypted", ""))); },
       "skipped|e2e-encrypted content"},
      {"/damaged.docx", [] { return base::Result<std::string>(base::Fail(officeError("corrupt", "zip"))); },
       "failed|oo_corrupt:zip"},
      {"/gif.docx", [] { return base::Result<std::string>(gifOf()); }, "failed|oo_retry:1:image"},
      {"/huge.docx", [] { return base::Result<std::string>(declaredPNG(5000, 5000)); }, "failed|oo_retry:1:image"},
  };
  for (auto& c : cases) {
    office->set([&c](const base::Context&, const OfficePage&) { return c.answer(); });
    model::Node n = file(c.name, "PK");
    (void)t->GenerateThumb(ctx, n);
    auto got = row(n.ID);
    EXPECT_EQ(got->State + "|" + got->Error, c.row) << c.name;
  }

  // An encrypted content is found before the drawer is asked; a file over
  // the limit is not read at all.
  int calls = office->calls;
  model::Node vault = file("/vault.docx", "tavmoe2e and the rest");
  (void)t->GenerateThumb(ctx, vault);
  EXPECT_EQ(row(vault.ID)->Error, "e2e-encrypted content");
  model::Node big = file("/big.pptx", "PK");
  big.Size = 30ll << 20;
  (void)t->GenerateThumb(ctx, big);
  EXPECT_EQ(row(big.ID)->State + "|" + row(big.ID)->Error, "skipped|oo_too_large:26214400");
  EXPECT_EQ(office->calls, calls);
}

TEST_F(DrawersTest, AHangingOfficeDrawerNeverKeepsItsSlot) {
  t->AttachOffice(office);
  auto held = std::make_shared<gate>();
  auto hang = std::make_shared<std::atomic<bool>>(true);
  office->set([held, hang](const base::Context&, const OfficePage&) -> base::Result<std::string> {
    // Ignores its context, as a stuck drawer would.
    if (hang->exchange(false)) held->enter();
    return pngOf(64, 64, 255);
  });
  model::Node stuck = file("/stuck.docx", "PK");
  model::Node waiting = file("/waiting.docx", "PK");
  model::Node after = file("/after.docx", "PK");

  // The first drawing holds the only slot at the gate; the second waits
  // for that slot only so long.
  t->SetOfficeWaits({std::chrono::milliseconds(200), std::chrono::hours(1)});
  auto [stuckCtx, cancelStuck] = base::WithCancel(ctx);
  std::thread first([&, c = stuckCtx] { (void)t->GenerateThumb(c, stuck); });
  held->waitEntered();
  ASSERT_FALSE(t->GenerateThumb(ctx, waiting));
  EXPECT_EQ(row(waiting.ID)->State + "|" + row(waiting.ID)->Error, "failed|oo_retry:1:busy");
  // The stuck drawing's caller gives up: its slot is free again although
  // the drawer never returned.
  cancelStuck();
  first.join();
  ASSERT_TRUE(t->GenerateThumb(ctx, after));
  EXPECT_EQ(row(after.ID)->State, "ready");

  // A drawer that outlasts its own time: a failure that may pass.
  auto slowGate = std::make_shared<gate>();
  office->set([slowGate](const base::Context&, const OfficePage&) -> base::Result<std::string> {
    slowGate->enter();
    return pngOf(64, 64, 255);
  });
  t->SetOfficeWaits({std::chrono::seconds(120), std::chrono::milliseconds(100)});
  model::Node slow = file("/slow.docx", "PK");
  ASSERT_FALSE(t->GenerateThumb(ctx, slow));
  EXPECT_EQ(row(slow.ID)->State + "|" + row(slow.ID)->Error, "failed|oo_retry:1:timeout");
  held->release();
  slowGate->release();
}

TEST_F(DrawersTest, OfficeSlotsFollowTheirBound) {
  officeSlots slots;
  ASSERT_TRUE(slots.acquire(ctx, 2));
  ASSERT_TRUE(slots.acquire(ctx, 2));
  auto [c, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  auto third = slots.acquire(c, 2);
  cancel();
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), base::kErrDeadlineExceeded));
  // A bound lowered to 1 keeps newcomers waiting until both are back.
  slots.release();
  auto [c1, cancel1] = base::WithTimeout(ctx, std::chrono::milliseconds(50));
  EXPECT_FALSE(slots.acquire(c1, 1));
  cancel1();
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    got = static_cast<bool>(slots.acquire(ctx, 1));
  });
  slots.release();
  waiter.join();
  EXPECT_TRUE(got);
  slots.release();
}

TEST_F(DrawersTest, ChainsOfAppsAndTheBuiltInEngines) {
  t->AttachApps(apps);
  apps->limits["sign"] = {1 << 20, std::chrono::seconds(10)};
  std::string good = pngOf(800, 600, 255), broken = "\x89PNG\r\n\x1a\nnot really";
  struct {
    const char* name;
    std::string body;
    std::vector<Handler> on, off;
    std::function<base::Result<std::string>()> answer;
    std::string row;  // state|error|generator|attempts
    bool skippedSentinel;
  } cases[] = {
      // The app fails with a reason, the built-in engine draws.
      {"/a.png", good, {app("sign", "1.2"), builtin()}, {},
       [] { return base::Result<std::string>(base::Fail(drawError({"sign", "timeout", 10000, std::nullopt}))); },
       R"(ready||builtin|[{"h":"app:sign@1.2","r":"app_timeout:sign:10000"},{"h":"builtin","r":"ok"}])", false},
      // An app draws: its picture, fitted.
      {"/d.bin", "data", {app("sign", "2")}, {}, [] { return base::Result<std::string>(pngOf(640, 320, 255)); },
       R"(ready||app:sign@2|[{"h":"app:sign@2","r":"ok"}])", false},
      // Switched off: nothing is tried.
      {"/e.png", good, {}, {builtin()}, nullptr, "skipped|no_handler||[]", true},
      // An answer over the byte bound, and an app that throws.
      {"/f.bin", "data", {app("sign")}, {},
       [] { return base::Result<std::string>(std::string(5'000'000, 'x')); },
       R"(skipped|app_failed:sign||[{"h":"app:sign","r":"app_failed:sign"}])", true},
      {"/g.bin", "data", {app("sign")}, {},
       []() -> base::Result<std::string> { throw std::runtime_error("the app's runtime broke"); },
       R"(skipped|app_failed:sign||[{"h":"app:sign","r":"app_failed:sign"}])", true},
      // The app sees the content only when it is not encrypted.
      {"/h.png", "tavmovlt" + good, {app("sign"), builtin()}, {}, nullptr, "skipped|e2e-encrypted content||", true},
  };
  for (auto& c : cases) {
    apps->chain = Chain{c.on, c.off, true};
    apps->draw = [&c](const Handler&, const DrawRequest&) {
      if (!c.answer) return base::Result<std::string>(base::Fail(base::Error("not asked")));
      return c.answer();
    };
    model::Node n = file(c.name, c.body);
    auto r = t->GenerateThumb(ctx, n);
    auto got = row(n.ID);
    ASSERT_TRUE(got) << c.name;
    std::string line = got->State + "|" + got->Error + "|" + got->Generator + "|" + got->Attempts;
    EXPECT_EQ(line, c.row) << c.name;
    EXPECT_EQ(!r && base::Is(r.error(), ErrSkipped), c.skippedSentinel) << c.name << " " << line;
  }
  // [app, builtin], the app declined and the engine failed: skipped with
  // the app's reason, both attempts kept.
  model::Node bNode = file("/b.png", broken);
  apps->chain = Chain{{app("sign"), builtin()}, {}, true};
  apps->draw = [](const Handler&, const DrawRequest&) {
    return base::Result<std::string>(base::Fail(base::Error("no such view")));
  };
  (void)t->GenerateThumb(ctx, bNode);
  auto bRow = row(bNode.ID);
  EXPECT_EQ(bRow->State + "|" + bRow->Error, "skipped|app_failed:sign");
  auto attempts = ParseAttempts(bRow->Attempts);
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0], (Attempt{"app:sign", "app_failed:sign"}));
  EXPECT_EQ(attempts[1].H, "builtin");
  EXPECT_TRUE(attempts[1].R.starts_with("thumb: decode: ")) << attempts[1].R;
  // [builtin, app], the engine failed and the app declined: failed with
  // the engine's error, which is returned.
  model::Node cNode = file("/c.png", broken);
  apps->chain = Chain{{builtin(), app("sign")}, {}, true};
  auto r = t->GenerateThumb(ctx, cNode);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("thumb: decode: ")) << r.error().message();
  auto cRow = row(cNode.ID);
  EXPECT_EQ(cRow->State, "failed");
  EXPECT_EQ(cRow->Error, r.error().message());
  EXPECT_EQ(ParseAttempts(cRow->Attempts).back(), (Attempt{"app:sign", "app_failed:sign"}));
  // The app was handed the content from its first byte.
  apps->chain = Chain{{app("sign")}, {}, true};
  apps->draw = [](const Handler&, const DrawRequest& req) {
    EXPECT_EQ(req.Name, "e.md");
    EXPECT_EQ(req.Mime, "");
    return base::Result<std::string>(pngOf(10, 10, 255));
  };
  ASSERT_TRUE(t->GenerateThumb(ctx, file("/e.md", "# heading and text")));
  EXPECT_EQ(apps->bodySeen, "# heading and text");
}

TEST_F(DrawersTest, AppLimitsRaisedAndChainsChanged) {
  t->AttachApps(apps);
  model::Node n = file("/scan.tif", "II*\0data");
  model::Thumbnail timedOut;
  timedOut.State = "skipped";
  timedOut.Error = "app_timeout:sign:10000";
  timedOut.Attempts = R"([{"h":"app:sign@1","r":"app_timeout:sign:10000"}])";
  timedOut.SourceSig = n.ContentFingerprint();
  model::Thumbnail tooLarge = timedOut;
  tooLarge.Error = "app_failed:other";
  tooLarge.Attempts = R"([{"h":"app:other","r":"app_failed:other"},{"h":"app:sign","r":"app_too_large:sign:4"}])";

  apps->limits["sign"] = {4, std::chrono::seconds(10)};
  EXPECT_FALSE(t->appLimitRaised(n, timedOut));
  EXPECT_FALSE(t->appLimitRaised(n, tooLarge));
  apps->limits["sign"] = {1 << 20, std::chrono::seconds(20)};
  EXPECT_TRUE(t->appLimitRaised(n, timedOut));
  EXPECT_TRUE(t->appLimitRaised(n, tooLarge));
  // Raised, but not to the file's size.
  n.Size = 2 << 20;
  EXPECT_FALSE(t->appLimitRaised(n, tooLarge));
  apps->limits.clear();
  EXPECT_FALSE(t->appLimitRaised(n, timedOut));

  // A picture drawn by the built-in engine after the app failed stays as
  // long as the chain starts with that app at that version.
  model::Thumbnail ready;
  ready.State = "ready";
  ready.Generator = "builtin";
  ready.Attempts = R"([{"h":"app:sign@1","r":"app_failed:sign"},{"h":"builtin","r":"ok"}])";
  ready.SourceSig = n.ContentFingerprint();
  ready.AttemptedAt = base::Now() - std::chrono::hours(1);
  apps->chain = Chain{{app("sign", "1"), builtin(), app("late")}, {}, true};
  EXPECT_FALSE(t->handlersChanged(n, ready));
  EXPECT_EQ(t->Assess(&n, &ready, base::Now()), Verdict::kLeave);
  apps->chain = Chain{{app("sign", "2"), builtin()}, {}, true};
  EXPECT_TRUE(t->handlersChanged(n, ready));
  EXPECT_EQ(t->Assess(&n, &ready, base::Now()), Verdict::kRender);
  // A skipped row wants exactly the handlers it tried.
  timedOut.AttemptedAt = base::Now() - std::chrono::hours(1);
  apps->chain = Chain{{app("sign", "1")}, {}, true};
  apps->limits["sign"] = {4, std::chrono::seconds(10)};
  EXPECT_EQ(t->Assess(&n, &timedOut, base::Now()), Verdict::kLeave);
  apps->chain = Chain{{app("sign", "1"), builtin()}, {}, true};
  EXPECT_EQ(t->Assess(&n, &timedOut, base::Now()), Verdict::kRender);
  // Wanted by a repair of skipped rows once the app may take longer.
  apps->chain = Chain{{app("sign", "1")}, {}, true};
  EXPECT_FALSE(t->Wanted(&n, &timedOut, Selection{false, true, false, false}));
  apps->limits["sign"] = {4, std::chrono::seconds(30)};
  EXPECT_TRUE(t->Wanted(&n, &timedOut, Selection{false, true, false, false}));
}

}  // namespace
}  // namespace tavmo::thumb
