#include "content/extract/extract.h"

#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "content/extract/formats.h"
#include "content/extract/limits.h"
#include "lib/proc/proc.h"

namespace tavmo::extract {
namespace {

// The test program is its own extraction child, as the server is.
const bool childRole = [] {
  if (ChildRequested()) std::_Exit(RunChild());
  return true;
}();

namespace fs = std::filesystem;

fs::path scratch() {
  static fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("tavmo-extract-test-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A zip archive of the given members, as bytes.
std::string zipOf(const std::vector<std::pair<std::string, std::string>>& members) {
  fs::path p = scratch() / "made.zip";
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : members) {
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_file_add(z, name.c_str(), s, ZIP_FL_OVERWRITE);
  }
  EXPECT_EQ(zip_close(z), 0);
  return readFile(p);
}

std::string run(Extractor* e, std::string data, int64_t limit = 0) {
  base::StringReader r(std::move(data));
  auto out = e->Extract(base::Background(), r, limit);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "<failed>";
}

std::string word(const std::string& body) {
  return "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
         "<w:body>" + body + "</w:body></w:document>";
}

TEST(ExtractRegistry, ChoosesByTypeThenExtensionInRegistryOrder) {
  ::setenv("TAVMO_TESSERACT_BIN", "/nonexistent/tesseract", 1);
  struct Case {
    const char* mime;
    const char* ext;
    Extractor* want;
  } cases[] = {
      {"TEXT/PLAIN; charset=UTF-8", "", For("text/plain", "")},
      {"", ".MD", For("text/plain", "")},
      {"application/octet-stream", "bin", nullptr},
      {"application/pdf", "txt", PdfExtractor()},
      {"text/plain", "pdf", PdfExtractor()},
      {"image/svg+xml", "svg", For("text/plain", "")},
      {"", "docx", OfficeExtractor()},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "", OfficeExtractor()},
      {"application/x-yaml", "", For("text/plain", "")},
      {"", "dockerfile", For("text/plain", "")},
      // The OCR program named does not exist: no fallback to the one on
      // the search path, so pictures have no extractor.
      {"image/png", "png", nullptr},
  };
  ASSERT_NE(For("text/plain", ""), nullptr);
  for (const auto& c : cases) EXPECT_EQ(For(c.mime, c.ext), c.want) << c.mime << " " << c.ext;
  EXPECT_FALSE(For("text/plain", "")->Isolated());
  EXPECT_TRUE(PdfExtractor()->Isolated());
  EXPECT_TRUE(OfficeExtractor()->Isolated());
  ::unsetenv("TAVMO_TESSERACT_BIN");
}

TEST(ExtractText, OutputIsCleanUTF8WithinTheLimit) {
  struct Case {
    std::string in;
    int64_t limit;
    std::string want;
  } cases[] = {
      {std::string("  a\0b\xff\xfe c\n\n", 12), 0, "ab c"},
      {"\xc3\xa9t\xc3\xa9", 0, "\xc3\xa9t\xc3\xa9"},
      {"\xed\xa0\x80x\xf4\x90\x80\x80y", 0, "xy"},  // surrogates and above U+10FFFF
      // The limit falls inside a two-byte character: it is left out whole.
      {"abc\xc3\xa9z", 4, "abc"},
      {"abcdef", 3, "abc"},
  };
  Extractor* text = For("text/plain", "txt");
  for (const auto& c : cases) EXPECT_EQ(run(text, c.in, c.limit), c.want) << c.in;
  std::string big(204799, 'a');
  big += "\xe2\x82\xac tail";
  EXPECT_EQ(run(text, big), std::string(204799, 'a'));
  EXPECT_EQ(clamp(std::string(204799, 'a') + "\xe2\x82\xac", 0), std::string(204799, 'a'));
  EXPECT_EQ(sanitize(std::string("a\0\xc0\x80z", 5)), "az");
}

TEST(ExtractOffice, ReadsTheMainBodyOnly) {
  Extractor* office = OfficeExtractor();
  std::string shared =
      "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><si><t>cell one</t></si>"
      "<si><r><t>cell</t></r><r><t> two</t></r></si></sst>";
  auto slide = [](const std::string& t) {
    return "<p:sld xmlns:p=\"urn:p\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\"><a:p><a:r><a:t>" +
           t + "</a:t></a:r></a:p></p:sld>";
  };
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> members;
    std::string want;
  } cases[] = {
      {"word wins over shared strings",
       {{"xl/sharedStrings.xml", shared},
        {"word/document.xml", word("<w:p></w:p><w:p/><w:p><w:r><w:t>quarterly</w:t><w:t xml:space=\"preserve\"> "
                                   "zebra &amp; co</w:t></w:r></w:p><w:p><w:r><w:t>second</w:t></w:r></w:p>")},
        {"word/header1.xml", word("<w:p><w:r><w:t>header text</w:t></w:r></w:p>")}},
       "quarterly zebra & co\nsecond"},
      {"shared strings", {{"xl/sharedStrings.xml", shared}, {"xl/worksheets/sheet1.xml", "<v>42</v>"}}, "cell one\ncell two"},
      {"slides in number order",
       {{"ppt/slides/slide10.xml", slide("ten")},
        {"ppt/slides/slide2.xml", slide("two")},
        {"ppt/slides/slide1.xml", slide("one")},
        {"ppt/notesSlides/notesSlide1.xml", slide("note")}},
       "one\ntwo\nten"},
      {"a damaged part keeps what came before",
       {{"word/document.xml", word("<w:p><w:r><w:t>kept</w:t></w:r></w:p>").substr(0, 160) + "<w:t>cut"}},
       "kept"},
      {"a declared entity is not expanded",
       {{"word/document.xml", "<!DOCTYPE d [<!ENTITY x \"boom\">]><d><w:t xmlns:w=\"u\">&x;</w:t></d>"}}, ""},
      {"no known part", {{"other.xml", "<t>x</t>"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(run(office, zipOf(c.members)), c.want) << c.what;
  EXPECT_EQ(run(office, "this is not a zip archive"), "");

  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 1; i <= 250; ++i) many.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", slide("s" + std::to_string(i)));
  std::string deck = run(office, zipOf(many));
  EXPECT_TRUE(deck.starts_with("s1\ns2\ns3\n")) << deck.substr(0, 40);
  EXPECT_TRUE(deck.ends_with("\ns200")) << deck.substr(deck.size() - 20);
  // The output limit stops the walk and cuts the text.
  EXPECT_EQ(run(office, zipOf(many), 7), "s1\ns2\ns");

  EXPECT_TRUE(slideLess("ppt/slides/slide2.xml", "ppt/slides/slide10.xml"));
  EXPECT_FALSE(slideLess("ppt/slides/slide10.xml", "ppt/slides/slide2.xml"));
  EXPECT_TRUE(slideLess("ppt/slides/slide1.xml", "ppt/slides/slideA.xml"));
  EXPECT_EQ(slideNum("ppt/slides/slide.xml"), std::nullopt);
}

// A PDF drawn by Ghostscript showing the words, or empty without it.
std::string pdfShowing(const std::string& words) {
  fs::path ps = scratch() / "in.ps", pdf = scratch() / "out.pdf";
  std::ofstream(ps) << "%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (" << words << ") show showpage\n";
  proc::Command cmd;
  cmd.Argv = {"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf.string(),
              ps.string()};
  cmd.Env = {std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
  auto o = proc::Run(base::Background(), cmd);
  if (o.Err || o.ExitCode != 0) return "";
  return readFile(pdf);
}

TEST(ExtractPdf, TextAsTheReferenceReaderSeesItAndNothingFromDamage) {
  std::string pdf = pdfShowing("walrus tusk 42");
  if (pdf.empty()) GTEST_SKIP() << "Ghostscript (gs) is not installed; it draws the test PDF";
  std::string got = run(PdfExtractor(), pdf);
  EXPECT_NE(got.find("walrus tusk 42"), std::string::npos) << got;
  proc::Command ref;
  ref.Argv = {"pdftotext", (scratch() / "out.pdf").string(), "-"};
  ref.Env = {std::string("PATH=") + std::getenv("PATH")};
  auto o = proc::Run(base::Background(), ref);
  if (!o.Err && o.ExitCode == 0) {
    EXPECT_EQ(got, clamp(o.Stdout, 0));
  }
  EXPECT_EQ(run(PdfExtractor(), pdf.substr(0, pdf.size() / 3)), "");
  EXPECT_EQ(run(PdfExtractor(), "%PDF-1.4 garbage"), "");
  EXPECT_EQ(run(PdfExtractor(), pdf, 6), "walrus");
}

// Hands out its text and then fails, or sleeps before every byte.
class testSource final : public base::Reader {
 public:
  testSource(std::string text, bool failAtEnd, std::chrono::milliseconds pause = {})
      : text_(std::move(text)), fail_(failAtEnd), pause_(pause) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (pause_.count() > 0) {
      std::this_thread::sleep_for(pause_);
      buf[0] = ' ';
      return size_t{1};
    }
    if (at_ >= text_.size()) {
      if (fail_) return base::Fail("storage went away");
      return size_t{0};
    }
    size_t k = std::min(n, text_.size() - at_);
    std::memcpy(buf, text_.data() + at_, k);
    at_ += k;
    return k;
  }

 private:
  std::string text_;
  size_t at_ = 0;
  bool fail_;
  std::chrono::milliseconds pause_;
};

TEST(ExtractChild, OutcomesOfTheChildInWords) {
  base::Context ctx = base::Background();
  std::string docx = zipOf({{"word/document.xml", word("<w:p><w:r><w:t>isolated words</w:t></w:r></w:p>")}});
  {
    testSource src(docx, false);
    auto got = Extract(ctx, "application/octet-stream", "docx", src, 0, 256 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "isolated words");
  }
  struct Case {
    const char* what;
    std::string mime, ext, data;
    uint64_t ceiling;
    bool failAtEnd;
    std::string want;
  } cases[] = {
      {"no extractor", "application/octet-stream", "bin", "x", 0, false, "extraction stopped: exit 3"},
      // The office reader holds its input whole: 200 MB cannot fit under 64.
      {"over the ceiling", "", "docx", std::string(200 << 20, 'z'), 64 << 20, false,
       "extraction stopped: over its memory ceiling of 64 MB"},
      {"the source fails half-way", "", "docx", docx, 0, true, "storage went away"},
  };
  for (const auto& c : cases) {
    testSource src(c.data, c.failAtEnd);
    auto got = Extract(ctx, c.mime, c.ext, src, 0, c.ceiling);
    ASSERT_FALSE(got) << c.what << ": " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
    EXPECT_EQ(base::Is(got.error(), ErrStopped), c.want.starts_with("extraction stopped")) << c.what;
  }

  setTimeLimit(std::chrono::milliseconds(600));
  {
    testSource slow("", false, std::chrono::milliseconds(20));
    auto got = Extract(ctx, "", "pdf", slow, 0, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "extraction stopped: no text after 600ms");
  }
  setTimeLimit(std::chrono::seconds(120));
  {
    auto [caller, cancel] = base::WithCancel(ctx);
    std::jthread stop([c = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      c();
    });
    testSource slow("", false, std::chrono::milliseconds(20));
    auto got = Extract(caller, "", "pdf", slow, 0, 0);
    ASSERT_FALSE(got);
    EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled)) << got.error().message();
  }
}

TEST(ExtractChild, TheChildGetsNoSecretsOfTheServer) {
  ::setenv("TAVMO_DB_PASSWORD", "hunter2", 1);
  auto env = childEnv("text/plain", "txt", 10, 0);
  for (const auto& e : env)
    EXPECT_TRUE(e.starts_with("PATH=") || e.starts_with("LANG=") || e.starts_with("TMPDIR=") ||
                e.starts_with("TAVMO_EXTRACT_"))
        << e;
  EXPECT_EQ(std::vector<std::string>(env.end() - 5, env.end()),
            (std::vector<std::string>{"TAVMO_EXTRACT_CHILD=1", "TAVMO_EXTRACT_MIME=text/plain", "TAVMO_EXTRACT_EXT=txt",
                                      "TAVMO_EXTRACT_LIMIT=10", "TAVMO_EXTRACT_MEMORY=0"}));
  ::unsetenv("TAVMO_DB_PASSWORD");
}

TEST(ExtractOcr, RunsTheProgramRetriesWithoutLanguagesAndTrims) {
  // A stand-in program that refuses the language option and reads out
  // its input file: the retry without it is what succeeds.
  fs::path fake = scratch() / "fake-ocr";
  std::ofstream(fake) << "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = -l ] && { echo 'no such language' >&2; exit 1; }; "
                         "done\nprintf '  \\n'; cat \"$1\"; printf '\\n\\n'\n";
  fs::permissions(fake, fs::perms::owner_all);
  ::setenv("TAVMO_TESSERACT_BIN", fake.c_str(), 1);
  SetTempDir(scratch().string());
  Extractor* ocr = For("image/png", "png");
  ASSERT_NE(ocr, nullptr);
  EXPECT_EQ(run(ocr, "seen text"), "seen text");
  EXPECT_EQ(run(ocr, "seen text", 4), "seen");
  // The staged copy is gone afterwards.
  for (const auto& e : fs::directory_iterator(scratch()))
    EXPECT_FALSE(e.path().filename().string().starts_with("tavmo-ocr-")) << e.path();
  std::ofstream(fake) << "#!/bin/sh\necho 'cannot read picture' >&2\nexit 2\n";
  base::StringReader r("x");
  auto bad = ocr->Extract(base::Background(), r, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "extract: tesseract: exit status 2: cannot read picture");
  ::unsetenv("TAVMO_TESSERACT_BIN");

  if (TesseractBin().empty()) GTEST_SKIP() << "tesseract (tesseract-ocr) is not installed";
  fs::path png = scratch() / "words.png";
  proc::Command draw;
  draw.Argv = {"convert", "-size", "700x140", "xc:white", "-fill", "black", "-pointsize", "56", "-annotate",
               "+20+90", "walrus harbour", png.string()};
  draw.Env = {std::string("PATH=") + std::getenv("PATH")};
  auto o = proc::Run(base::Background(), draw);
  if (o.Err || o.ExitCode != 0) GTEST_SKIP() << "ImageMagick (convert) could not draw the test picture: " << o.Stderr;
  std::string seen = run(For("image/png", "png"), readFile(png));
  EXPECT_NE(seen.find("walrus"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tavmo::extract
