// Content search through the real executable: the extraction child role
// as the entry point chooses it, and uploaded text, office and PDF files
// found by a word inside them, while encrypted bodies, damaged files and a
// switched-off content index give no text.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/proc/proc.h"
#include "support/fm_server.h"

using tavmo::testproc::Answer;
using tavmo::testproc::FmServer;

namespace {

namespace fs = std::filesystem;

std::string pathEnv() {
  const char* p = std::getenv("PATH");
  return std::string("PATH=") + (p ? p : "/usr/bin:/bin");
}

TEST(ContentSearch, TheChildRoleIsChosenOnlyByExactlyOne) {
  struct Case {
    std::vector<std::string> env;
    std::vector<std::string> args;
    std::string want;
    int code;
  } cases[] = {
      {{"TAVMO_EXTRACT_CHILD=1", "TAVMO_EXTRACT_MIME=text/plain", "TAVMO_EXTRACT_EXT=txt", "TAVMO_EXTRACT_LIMIT=0",
        "TAVMO_EXTRACT_MEMORY=0"},
       {},
       "hello",
       0},
      // Whatever the arguments: the check comes before the command line.
      {{"TAVMO_EXTRACT_CHILD=1", "TAVMO_EXTRACT_MIME=TEXT/PLAIN; charset=utf-8", "TAVMO_EXTRACT_LIMIT=3",
        "TAVMO_EXTRACT_MEMORY=not-a-number"},
       {"serve", "--bogus"},
       "hel",
       0},
      {{"TAVMO_EXTRACT_CHILD=1", "TAVMO_EXTRACT_MIME=application/octet-stream", "TAVMO_EXTRACT_EXT=bin"}, {}, "", 3},
  };
  for (const auto& c : cases) {
    tavmo::proc::Command cmd;
    cmd.Argv = {TAVMO_BIN};
    cmd.Argv.insert(cmd.Argv.end(), c.args.begin(), c.args.end());
    cmd.Env = c.env;
    cmd.Env.push_back(pathEnv());
    cmd.Stdin = "hello";
    auto o = tavmo::proc::Run(tavmo::base::Background(), cmd);
    EXPECT_FALSE(o.Err);
    EXPECT_EQ(o.ExitCode, c.code) << c.env[1];
    EXPECT_EQ(o.Stdout, c.want) << c.env[1];
  }
  // Any other value runs the normal command line.
  tavmo::proc::Command normal;
  normal.Argv = {TAVMO_BIN, "--help"};
  normal.Env = {"TAVMO_EXTRACT_CHILD=true", "TAVMO_EXTRACT_MIME=text/plain", pathEnv()};
  normal.Stdin = "hello";
  auto o = tavmo::proc::Run(tavmo::base::Background(), normal);
  EXPECT_EQ(o.ExitCode, 0);
  EXPECT_NE(o.Stdout.find("Usage: tavmo"), std::string::npos) << o.Stdout;
}

std::string searchReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Made by the programs a user's machine has: python3's zipfile writes the
// document, Ghostscript the PDF. Empty when the program failed.
std::string made(const std::vector<std::string>& argv, const fs::path& out) {
  tavmo::proc::Command cmd;
  cmd.Argv = argv;
  cmd.Env = {pathEnv()};
  auto o = tavmo::proc::Run(tavmo::base::Background(), cmd);
  if (o.Err || o.ExitCode != 0) return "";
  return searchReadFile(out);
}

std::string docxWith(const fs::path& dir, const std::string& words) {
  fs::path out = dir / "made.docx";
  std::string script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
      "z.writestr('[Content_Types].xml', '<Types/>')\n"
      "z.writestr('word/document.xml', '<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/"
      "2006/main\"><w:body><w:p><w:r><w:t>' + sys.argv[2] + '</w:t></w:r></w:p></w:body></w:document>')\n"
      "z.close()\n";
  return made({"python3", "-c", script, out.string(), words}, out);
}

std::string pdfWith(const fs::path& dir, const std::string& words) {
  fs::path ps = dir / "made.ps", out = dir / "made.pdf";
  std::ofstream(ps) << "%!PS\n/Helvetica findfont 24 scalefont setfont 72 700 moveto (" << words << ") show showpage\n";
  return made({"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=pdfwrite", "-sOutputFile=" + out.string(),
               ps.string()},
              out);
}

std::string uploadForm(const std::string& name, const std::string& data, const std::string& folder = "") {
  return "--cntB0x7e\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://" + folder +
         "\r\n--cntB0x7e\r\n"
         "Content-Disposition: form-data; name=\"file[]\"; filename=\"" +
         name + "\"\r\n\r\n" + data + "\r\n--cntB0x7e--\r\n";
}

void upload(FmServer& srv, const std::string& cookie, const std::string& name, const std::string& data,
            const std::string& folder = "") {
  auto a = tavmo::testproc::Send(srv.port(), "POST", "/api/files/manager?q=upload",
                                 cookie + "Content-Type: multipart/form-data; boundary=cntB0x7e\r\n",
                                 uploadForm(name, data, folder));
  ASSERT_EQ(a.status, 200) << name << ": " << a.body;
}

using Names = std::vector<std::string>;

Names found(FmServer& srv, const std::string& cookie, const std::string& query) {
  Answer a = srv.Get("/api/files/search?" + query, cookie);
  EXPECT_EQ(a.status, 200) << query << ": " << a.body;
  auto j = nlohmann::json::parse(a.body, nullptr, false);
  Names out;
  if (j.is_object() && j["results"].is_array())
    for (const auto& r : j["results"]) out.push_back(r.value("name", ""));
  return out;
}

// Waits up to 30 s for a content search to list want.
Names foundWithin(FmServer& srv, const std::string& cookie, const std::string& word, const Names& want) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  Names got;
  do {
    got = found(srv, cookie, "q=" + word + "&scope=content");
    if (got == want) return got;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  } while (std::chrono::steady_clock::now() < until);
  return got;
}

std::string escaped(const std::string& q) {
  std::string out;
  for (unsigned char c : q) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The Turkish i letters fold in content as they do in names, and a quoted
// phrase matches its words only in their order and side by side.
TEST(ContentSearch, TurkishILettersFoldAndPhrasesKeepTheirOrder) {
  FmServer srv("content_search_turkish");
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  upload(srv, admin, "adres.txt", "Merkez ofis: şişli, İZMİR yolu üzerinde. Iğdır şubesi.");
  upload(srv, admin, "fox.txt", "the quick brown fox jumps");
  upload(srv, admin, "jumble.txt", "brown the fox quick");
  // The three are in the content index once "quick" and "merkez" find them.
  for (int i = 0; i < 120; i++) {
    if (found(srv, admin, "q=quick&scope=content").size() == 2 && found(srv, admin, "q=merkez&scope=content").size() == 1)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  struct Case {
    std::string query;
    Names want;
  } cases[] = {
      {"ŞİŞLİ", {"adres.txt"}},  {"şişli", {"adres.txt"}}, {"izmir", {"adres.txt"}}, {"İzmir", {"adres.txt"}},
      {"IĞDIR", {"adres.txt"}},  {"ığdır", {"adres.txt"}}, {"\"quick brown fox\"", {"fox.txt"}},
      {"\"fox jumps\" quick", {"fox.txt"}}, {"\"fox quick\"", {"jumble.txt"}}, {"\"quick fox\"", {}},
  };
  for (const auto& c : cases) {
    Names got = found(srv, admin, "q=" + escaped(c.query) + "&scope=content");
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want) << c.query;
  }
}

// The files the content-index jobs name (many in one, or one).
constexpr const char* kQueuedFiles =
    "SELECT COALESCE(SUM(COALESCE(json_array_length(payload, '$.node_ids'), 1)), 0) FROM ops_queue "
    "WHERE type='content_index'";

TEST(ContentSearch, UploadedFilesAreFoundByTheWordsInside) {
  FmServer srv("content_search_live");
  // A folder that holds an end-to-end key file: what lies inside is never
  // opened.
  srv.Write("files/Sealed/.tavmo-e2e.json", "{\"version\":1}");
  fs::path made = srv.root() / "made";
  fs::create_directories(made);
  std::string docx = docxWith(made, "quarterly zebra");
  ASSERT_FALSE(docx.empty()) << "python3 could not write the document";
  std::string pdf = pdfWith(made, "walrus ledger");
  if (pdf.empty()) GTEST_SKIP() << "Ghostscript (gs) is not installed; it draws the test PDF";
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  srv.List(admin, "Files://Sealed");
  upload(srv, admin, "plan.txt", "sealedword inside", "Sealed");
  upload(srv, admin, "notes.txt", "the pelican sings at dawn");
  upload(srv, admin, "amp.txt", "a b & c");
  upload(srv, admin, "report.docx", docx);
  upload(srv, admin, "scan.pdf", pdf);
  // An end-to-end encrypted body: only its name may be found.
  upload(srv, admin, "vault.txt", "tavmovltsecretword and more secretword");
  // A damaged PDF: no content, still found by name, and the server answers.
  upload(srv, admin, "broken.pdf", pdf.substr(0, pdf.size() / 3) + " brokenword");

  struct Case {
    const char* word;
    Names want;
  } cases[] = {
      {"pelican", {"notes.txt"}},
      {"zebra", {"report.docx"}},
      {"walrus", {"scan.pdf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(foundWithin(srv, admin, c.word, c.want), c.want) << c.word;
  // The fragment marks the word and keeps the text around it escaped.
  ASSERT_EQ(foundWithin(srv, admin, "b", {"amp.txt"}), Names{"amp.txt"});
  auto hit = nlohmann::json::parse(srv.Get("/api/files/search?q=b&scope=content", admin).body)["results"][0];
  EXPECT_EQ(hit.value("snippet", ""), "a «b» &amp; c") << hit;
  EXPECT_EQ(hit.value("matched", ""), "content") << hit;
  // Every job has run by now (or the words above would not be found for
  // the later uploads): the empty answers are settled ones.
  auto settled = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (srv.SQL("SELECT count(*) FROM ops_queue WHERE type='content_index' AND status IN ('pending','running')") !=
             "0" &&
         std::chrono::steady_clock::now() < settled)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // Files written together share a job: the files the jobs named.
  EXPECT_EQ(srv.SQL(std::string(kQueuedFiles) + " AND status='done'"), "7");
  EXPECT_EQ(found(srv, admin, "q=secretword&scope=content"), Names{});
  EXPECT_EQ(found(srv, admin, "q=sealedword&scope=content"), Names{});
  EXPECT_EQ(found(srv, admin, "q=plan"), Names{"plan.txt"});
  EXPECT_EQ(found(srv, admin, "q=brokenword&scope=content"), Names{});
  EXPECT_EQ(found(srv, admin, "q=broken"), Names{"broken.pdf"});
  EXPECT_EQ(found(srv, admin, "q=vault"), Names{"vault.txt"});
  EXPECT_EQ(srv.Get("/healthz").status, 200);

  // A rename over WebDAV keeps the text it was indexed with: the new name
  // is found by the words inside, and nothing is read again.
  std::string auth =
      "Authorization: Basic " + tavmo::base::Base64Encode(std::string("admin:") + FmServer::kPassword) + "\r\n";
  Answer mv = tavmo::testproc::Send(
      srv.port(), "MOVE", "/dav/Files/notes.txt",
      auth + "Destination: http://127.0.0.1:" + std::to_string(srv.port()) + "/dav/Files/harbour.txt\r\n");
  ASSERT_TRUE(mv.status == 201 || mv.status == 204) << mv.status << " " << mv.body;
  EXPECT_EQ(foundWithin(srv, admin, "pelican", {"harbour.txt"}), Names{"harbour.txt"});
  EXPECT_EQ(found(srv, admin, "q=notes"), Names{});
  // A file written after the move is read; the moved one is not again.
  upload(srv, admin, "later.txt", "an osprey overhead");
  EXPECT_EQ(foundWithin(srv, admin, "osprey", {"later.txt"}), Names{"later.txt"});
  EXPECT_EQ(srv.SQL(kQueuedFiles), "8");
}

// A picture's words come from the host's OCR program.
TEST(ContentSearch, APictureIsFoundByTheWordsItShows) {
  tavmo::proc::Command which;
  which.Argv = {"/bin/sh", "-c", "command -v tesseract"};
  which.Env = {pathEnv()};
  if (tavmo::proc::Run(tavmo::base::Background(), which).ExitCode != 0)
    GTEST_SKIP() << "tesseract (tesseract-ocr) is not installed; pictures have no text without it";
  FmServer srv("content_search_ocr");
  fs::path png = srv.root() / "sign.png";
  std::string picture = made({"convert", "-size", "700x140", "xc:white", "-fill", "black", "-pointsize", "56",
                              "-annotate", "+20+90", "harbour lantern", png.string()},
                             png);
  if (picture.empty()) GTEST_SKIP() << "ImageMagick (convert) could not draw the test picture";
  srv.Start();
  const std::string admin = srv.SignIn("admin");
  upload(srv, admin, "sign.png", picture);
  EXPECT_EQ(foundWithin(srv, admin, "lantern", {"sign.png"}), Names{"sign.png"});
}

TEST(ContentSearch, SwitchedOffNoJobIsQueued) {
  FmServer srv("content_search_off");
  srv.Start({"INSERT INTO settings (setting_key, value) VALUES ('search.content', 'false')"});
  const std::string admin = srv.SignIn("admin");
  upload(srv, admin, "notes.txt", "the pelican sings at dawn");
  EXPECT_EQ(found(srv, admin, "q=notes"), Names{"notes.txt"});
  EXPECT_EQ(srv.SQL("SELECT count(*) FROM ops_queue WHERE type='content_index'"), "0");
}

}  // namespace
