#include "content/thumb/thumbnailer.h"

#include <gtest/gtest.h>

#include <fstream>

#include "content/thumb/archive.h"
#include "content/thumb/pipeline_fixture.h"
#include "content/thumb/text.h"

namespace tavmo::thumb {
namespace {

TEST_F(PipelineTest, OutcomesAndRows) {
  MakeNode(st.ID, "/Vault", "dir");
  MakeNode(st.ID, "/Vault/.tavmo-e2e.json");
  struct {
    const char* path;
    std::string body;
    std::string mime;
    std::string state, reason, generator, attempts;
    bool skipped;
  } cases[] = {
      {"/a.png", pngOf(800, 600, 255), "", "ready", "", "builtin", R"([{"h":"builtin","r":"ok"}])", false},
      {"/Vault/in.png", pngOf(8, 8, 255), "", "skipped", "e2e-encrypted folder", "", "", true},
      {"/SEALED.TVE", "tavmotve....", "", "skipped", "e2e-encrypted file", "", "", true},
      {"/v.png", "tavmovlt" + pngOf(4, 4, 255), "", "skipped", "e2e-encrypted content", "", "", true},
      {"/clip.MOV", "not a film", "application/octet-stream", "skipped", "no_tool:video", "",
       R"([{"h":"builtin","r":"no_tool:video"}])", true},
      {"/report.docx", "PK..", "", "skipped", "no_tool:office", "", "[]", true},
      {"/broken.png", "\x89PNG\r\n\x1a\nnonsense", "", "failed", "", "", "", false},
      {"/data.xyz", "?", "", "ready", "", "", "", false},
  };
  for (const auto& c : cases) {
    model::Node n = file(c.path, c.body, c.mime);
    auto r = t->GenerateThumb(ctx, n);
    EXPECT_EQ(!r && base::Is(r.error(), ErrSkipped), c.skipped) << c.path;
    auto got = row(n.ID);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->State, c.state) << c.path;
    if (c.state == "failed") {
      EXPECT_TRUE(got->Error.starts_with("thumb: decode: ")) << got->Error;
    } else {
      EXPECT_EQ(got->Error, c.reason) << c.path;
      EXPECT_EQ(got->Generator, c.generator) << c.path;
      EXPECT_EQ(got->Attempts, c.attempts) << c.path;
    }
    EXPECT_EQ(got->SourceSig, n.ContentFingerprint()) << c.path;
    EXPECT_EQ(fs::exists(t->CachePath(n.ID)), c.state == "ready") << c.path;
  }
  // A folder is not drawn and gets no row; a storage without driver is an
  // error and leaves the row alone.
  model::Node folder = MakeNode(st.ID, "/Folder", "dir");
  auto r = t->GenerateThumb(ctx, folder);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrSkipped));
  EXPECT_FALSE(row(folder.ID));
  model::Node stray = file("/stray.png", pngOf(2, 2, 255));
  stray.StorageID = st.ID + 100;
  r = t->GenerateThumb(ctx, stray);
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrNoDriver));
  EXPECT_FALSE(row(stray.ID));
}

TEST_F(PipelineTest, PicturesFitTheBoxOverTheCheckerboard) {
  struct {
    int w, h, ww, wh;
  } sizes[] = {{4000, 3000, 320, 240}, {200, 100, 200, 100}, {100, 1000, 32, 320}};
  for (const auto& s : sizes) {
    picture::Image img{s.w, s.h, std::vector<uint8_t>(static_cast<size_t>(s.w) * s.h * 4, 7)};
    auto out = scaleDown(img, kBox, kBox);
    EXPECT_EQ(out.width, s.ww) << s.w << "x" << s.h;
    EXPECT_EQ(out.height, s.wh) << s.w << "x" << s.h;
  }
  // A transparent picture shows the 8-pixel squares: light at (0,0), dark
  // at (8,0), light again at (8,8).
  model::Node n = file("/clear.png", pngOf(64, 64, 0));
  ASSERT_TRUE(t->GenerateThumb(ctx, n));
  std::ifstream in(t->CachePath(n.ID), std::ios::binary);
  std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto img = picture::Decode(jpeg);
  ASSERT_TRUE(img);
  auto at = [&](int x, int y) { return img->rgba[(static_cast<size_t>(y) * img->width + x) * 4]; };
  EXPECT_NEAR(at(3, 3), 204, 6);
  EXPECT_NEAR(at(11, 3), 153, 6);
  EXPECT_NEAR(at(11, 11), 204, 6);
  // The work folder and only it is emptied at start.
  fs::create_directories(dir / "cache" / ".work");
  std::ofstream(dir / "cache" / ".work" / "left.bin") << "x";
  t->ClearWork();
  EXPECT_FALSE(fs::exists(dir / "cache" / ".work"));
  EXPECT_TRUE(fs::exists(t->CachePath(n.ID)));
}

TEST(ThumbRouting, TypesNamesAndAttempts) {
  struct {
    const char* name;
    const char* mime;
    const char* want;
  } cases[] = {
      {"clip.MOV", "application/octet-stream", "video/quicktime"},
      {"a.m4a", "video/mp4", "audio/mp4"},
      {"a.docx", "application/zip", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.png", " Image/PNG ; charset=x", "image/png"},
      {"a.txt", "text/markdown", "text/markdown"},
      {"noext", "", ""},
  };
  for (const auto& c : cases) {
    model::Node n;
    n.Name = c.name;
    n.Mime = c.mime;
    EXPECT_EQ(routeMime(n), c.want) << c.name;
  }
  EXPECT_TRUE(BuiltinDraws("notes.MD", ""));
  EXPECT_TRUE(BuiltinDraws("x.bin", "audio/flac"));
  EXPECT_FALSE(BuiltinDraws("x.xyz", ""));
  EXPECT_EQ(ParseAttempts(R"([{"h":"app:x@2","r":"app_failed:x"},{"h":"builtin","r":"ok"}])"),
            (std::vector<Attempt>{{"app:x@2", "app_failed:x"}, {"builtin", "ok"}}));
  for (const char* bad : {"", "null", "{}", "[1]", "not json"}) EXPECT_TRUE(ParseAttempts(bad).empty()) << bad;
  EXPECT_EQ(ParseNoTool("no_tool:video"), (std::pair<std::string, bool>{"video", true}));
  EXPECT_FALSE(ParseNoTool("no_tool:").second);
  EXPECT_EQ(cardLabel("Report.PDF.bak"), "BAK");
  EXPECT_EQ(cardLabel("README"), "FILE");
  EXPECT_EQ(cardLabel("odd."), "FILE");
  EXPECT_EQ(colourForExt("PDF"), colourForExt("pdf"));
  EXPECT_EQ(outputTail(std::string(400, 'a')), std::string(400, 'a'));
  EXPECT_EQ(outputTail("b" + std::string(400, 'a')), "…" + std::string(400, 'a'));
}

TEST_F(PipelineTest, AssessmentFloorsGraceAndTools) {
  model::Node n = file("/p.png", "x");
  model::Node v = file("/v.mp4", "x");
  base::Time now = base::Now();
  auto rowAt = [&](std::string state, std::chrono::seconds ago, std::string reason = "") {
    model::Thumbnail r;
    r.State = std::move(state);
    r.Error = std::move(reason);
    r.AttemptedAt = now - ago;
    r.SourceSig = "other";
    return r;
  };
  struct {
    const char* why;
    model::Node* node;
    model::Thumbnail row;
    Verdict want;
  } cases[] = {
      {"59 s: left whatever", &n, rowAt("failed", std::chrono::seconds(59)), Verdict::kLeave},
      {"60 s: content changed", &n, rowAt("failed", std::chrono::seconds(60)), Verdict::kRender},
      {"pending 600 s", &n, rowAt("pending", std::chrono::seconds(600)), Verdict::kLeave},
      {"pending 601 s", &n, rowAt("pending", std::chrono::seconds(601)), Verdict::kRender},
  };
  for (auto& c : cases) EXPECT_EQ(t->Assess(c.node, &c.row, now), c.want) << c.why;
  EXPECT_EQ(t->Assess(&n, nullptr, now), Verdict::kRender);
  model::Node staged = n;
  staged.TransferState = "staged";
  EXPECT_EQ(t->Assess(&staged, nullptr, now), Verdict::kLeave);

  // A row waiting for the video tool is drawn again once it is there.
  model::Thumbnail waiting = rowAt("skipped", std::chrono::minutes(5), "no_tool:video");
  waiting.SourceSig = v.ContentFingerprint();
  waiting.Attempts = R"([{"h":"builtin","r":"no_tool:video"}])";
  EXPECT_EQ(t->Assess(&v, &waiting, now), Verdict::kLeave);
  Capabilities withVideo = caps;
  withVideo.Video = true;
  Thumbnailer later(store, (dir / "cache").string(), withVideo);
  EXPECT_EQ(later.Assess(&v, &waiting, now), Verdict::kRender);

  // Wanted: only failed rows, but every pending one.
  Selection failedOnly{false, false, true, false};
  model::Thumbnail ready = rowAt("ready", std::chrono::hours(1));
  ready.SourceSig = n.ContentFingerprint();
  model::Thumbnail skipped = rowAt("skipped", std::chrono::hours(1), "e2e-encrypted folder");
  skipped.SourceSig = n.ContentFingerprint();
  model::Thumbnail pending = rowAt("pending", std::chrono::hours(1));
  model::Thumbnail failed = rowAt("failed", std::chrono::hours(1));
  EXPECT_FALSE(t->Wanted(&n, &ready, failedOnly));
  EXPECT_FALSE(t->Wanted(&n, &skipped, failedOnly));
  EXPECT_TRUE(t->Wanted(&n, &pending, failedOnly));
  EXPECT_TRUE(t->Wanted(&n, &failed, failedOnly));
}

TEST(ThumbText, LinesOfPlainTextAndMarkdown) {
  struct {
    const char* why;
    std::string text;
    bool md;
    std::vector<textLine> want;
  } cases[] = {
      {"leading blanks", "\n  \n\t\nfirst\r\nsecond\rthird\n\n", false,
       {{"first", false, false}, {"second", false, false}, {"third", false, false}}},
      {"headings", "# Title\n#word\n  # indented\n#\nend\n#\n", true,
       {{"Title", true, false},
        {"#word", false, false},
        {"  # indented", false, false},
        {"", true, false},
        {"end", false, false}}},
      {"tabs and controls", "a\tb\x01" "c  \n", false, {{"a    bc", false, false}}},
      {"cut character", "ok \xc3", false, {{"ok \xef\xbf\xbd", false, false}}},
  };
  for (const auto& c : cases) EXPECT_EQ(textLines(c.text, c.md), c.want) << c.why;
  std::string many;
  for (int i = 0; i < 20; i++) many += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(textLines(many, false).size(), 16u);
  auto wide = fit(false, std::string(60, 'w') + " tail", 292);
  ASSERT_TRUE(wide);
  EXPECT_TRUE(wide->ends_with("…"));
  EXPECT_LE(*textWidth(false, *wide), 292);
  EXPECT_EQ(*fit(false, "short", 292), "short");
  auto page = drawLines("ZIP · 3", {{"docs/", true, false}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->width, 320);
  EXPECT_EQ(page->height, 240);
}

}  // namespace
}  // namespace tavmo::thumb

namespace tavmo::thumb {
namespace {

void le(std::string& b, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A zip of empty stored entries; flags on every entry; cd_shift moves the
// directory's recorded offset.
std::string zipOf(const std::vector<std::string>& names, uint16_t flags = 0, int64_t cd_shift = 0) {
  std::string out, cd;
  for (const auto& n : names) {
    uint64_t off = out.size();
    out += "PK\x03\x04";
    le(out, 20, 2), le(out, flags, 2), le(out, 0, 2), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4), le(out, 0, 4);
    le(out, n.size(), 2), le(out, 0, 2);
    out += n;
    cd += "PK\x01\x02";
    le(cd, 20, 2), le(cd, 20, 2), le(cd, flags, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, 0, 4), le(cd, 0, 4), le(cd, 0, 4);
    le(cd, n.size(), 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 2), le(cd, 0, 4), le(cd, off, 4);
    cd += n;
  }
  uint64_t cdOff = out.size();
  out += cd;
  out += "PK\x05\x06";
  le(out, 0, 2), le(out, 0, 2), le(out, names.size(), 2), le(out, names.size(), 2), le(out, cd.size(), 4);
  le(out, cdOff + cd_shift, 4), le(out, 0, 2);
  return out;
}

// A tar stream of empty files.
std::string tarOf(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    std::string h(512, '\0');
    h.replace(0, n.size(), n);
    h.replace(100, 7, "0000644");
    h.replace(108, 7, "0000000");
    h.replace(116, 7, "0000000");
    h.replace(124, 11, "00000000000");
    h.replace(136, 11, "00000000000");
    h[156] = '0';
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    h.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%06o", sum);
    h.replace(148, 7, std::string(buf, 6) + '\0');
    out += h;
  }
  return out + std::string(1024, '\0');
}

TEST(ThumbArchive, ZipDirectoriesAndLines) {
  base::Context ctx;
  auto names = [](const std::string& zip) {
    base::StringReader r(zip);
    return zipNames(r, static_cast<int64_t>(zip.size()));
  };
  auto ok = names(zipOf({"docs/", "src/a.c", "README"}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(archiveLines(*ok), (std::vector<textLine>{{"docs/", true, false}, {"src/", true, false}, {"README", false, false}}));
  auto enc = names(zipOf({"a", "b"}, 1));
  ASSERT_FALSE(enc);
  EXPECT_TRUE(base::Is(enc.error(), ErrArchiveEncrypted));
  // A directory said to lie past the end is refused, not followed.
  auto outside = names(zipOf({"a"}, 0, 1 << 20));
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message().find("outside the file"), std::string::npos) << outside.error().message();
  EXPECT_FALSE(names("not a zip at all"));
  EXPECT_EQ(archiveLines({"\\x\\y", "./x/z", "/./", "."}), (std::vector<textLine>{{"x/", true, false}}));
  std::vector<std::string> many;
  for (int i = 0; i < 15; i++) many.push_back("f" + std::to_string(i));
  auto lines = archiveLines(many);
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines.back(), (textLine{"+3", false, true}));

  // The ranged reader refuses once its budget would be passed.
  std::string big(3 << 20, 'z');
  int fetches = 0;
  budgetReaderAt r(ctx, static_cast<int64_t>(big.size()), 512 << 10, [&](int64_t off, int64_t len) {
    fetches++;
    struct piece final : base::ReadCloser {
      explicit piece(std::string s) : r(std::move(s)) {}
      base::Result<size_t> Read(char* b, size_t n) override { return r.Read(b, n); }
      base::Status Close() override { return base::Ok(); }
      base::StringReader r;
    };
    std::unique_ptr<base::ReadCloser> r = std::make_unique<piece>(big.substr(off, len));
    return base::Result<std::unique_ptr<base::ReadCloser>>(std::move(r));
  });
  char buf[16];
  EXPECT_TRUE(r.ReadAt(buf, sizeof buf, 0));
  EXPECT_TRUE(r.ReadAt(buf, sizeof buf, 300 << 10));
  auto third = r.ReadAt(buf, sizeof buf, 2 << 20);
  ASSERT_FALSE(third);
  EXPECT_TRUE(base::Is(third.error(), ErrArchiveTooLarge));
  EXPECT_EQ(fetches, 2);
}

TEST(ThumbArchive, TarListingsStopAtTheFourteenthTopLevelName) {
  base::Context ctx;
  std::vector<std::string> names;
  for (int i = 0; i < 20; i++) names.push_back("dir" + std::to_string(i) + "/file");
  base::StringReader r(tarOf(names));
  auto t = tarNames(ctx, r, "tar");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->stopped);
  EXPECT_EQ(t->count, 14);
  auto lines = archiveLines(t->names);
  EXPECT_EQ(lines.size(), 13u);
  base::StringReader small(tarOf({"./a/b", "a/c", "top.txt"}));
  auto s = tarNames(ctx, small, "tar");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->stopped);
  EXPECT_EQ(s->count, 3);
  EXPECT_EQ(archiveKind("Backup.TAR.GZ"), "tgz");
  EXPECT_EQ(archiveKind("x.gz"), "");
  EXPECT_EQ(archiveKind("x.7z"), "");
}

TEST_F(PipelineTest, ArchivesAreListedOrSkipped) {
  std::vector<std::string> fourteen;
  for (int i = 0; i < 14; i++) fourteen.push_back("entry" + std::to_string(i) + ".txt");
  struct {
    const char* path;
    std::string body;
    std::string state, reason;
  } cases[] = {
      {"/top.zip", zipOf(fourteen), "ready", ""},
      {"/locked.zip", zipOf({"a.txt", "b.txt"}, 1), "skipped", "archive_encrypted"},
      {"/empty.zip", "", "failed", "thumb: archive: empty file"},
      {"/t.tar", tarOf({"a/b", "c"}), "ready", ""},
  };
  for (const auto& c : cases) {
    model::Node n = file(c.path, c.body);
    (void)t->GenerateThumb(ctx, n);
    auto got = row(n.ID);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(got->State, c.state) << c.path << ": " << got->Error;
    EXPECT_EQ(got->Error, c.reason) << c.path;
  }
}

}  // namespace
}  // namespace tavmo::thumb
