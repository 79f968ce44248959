// The virus scan through the real executable and the real ClamAV: an
// infected upload moved into the storage's trash folder under its
// quarantine name, its row trashed there, gone from search and announced
// as "file.infected"; clean files left alone; the program mode and the
// daemon mode (Unix socket and TCP); a stopped daemon and a daemon that
// answers nonsense fail the job, which is tried again and never moves the
// file. Also the scanner itself against the same daemon and program.
//
// test-peer: clamav
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/io.h"
#include "content/antivirus/antivirus.h"
#include "support/clamav.h"
#include "support/team_server.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
namespace antivirus = tavmo::antivirus;
using testproc::Answer;

const std::string kBad = "%PDF-1.4\n% a report that the test signature names\n";
const std::string kBad2 = "a second infected body, for the daemon\n";
const std::string kSig = "Tavmo.Test.Sig";

std::string uploadForm(const std::string& folder, const std::string& name, const std::string& data) {
  return "--avB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n" + folder +
         "\r\n--avB\r\nContent-Disposition: form-data; name=\"file[]\"; filename=\"" + name + "\"\r\n\r\n" + data +
         "\r\n--avB--\r\n";
}

Answer upload(testproc::TeamServer& t, const std::string& folder, const std::string& name, const std::string& data) {
  return testproc::Send(t.server->port(), "POST", "/api/files/manager?q=upload",
                        t.auth + "Content-Type: multipart/form-data; boundary=avB\r\n",
                        uploadForm("team://" + folder, name, data));
}

// The names in the storage's trash folder.
std::vector<std::string> trashed(const fs::path& files) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(files / ".tavmo-trash", ec)) out.push_back(e.path().filename().string());
  return out;
}

// Waits up to limit for the predicate.
template <class F>
bool within(std::chrono::milliseconds limit, F f) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return f();
}

class Antivirus : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testproc::ClamAV::Installed(why)) GTEST_SKIP() << why;
    const char* tmp = std::getenv("TAVMO_TEST_TMP");
    dir_ = fs::path(tmp ? tmp : fs::temp_directory_path().string()) / ("clamav_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    clam_ = std::make_unique<testproc::ClamAV>(dir_);
    clam_->AddSignature(kBad, kSig);
    clam_->AddSignature(kBad2, kSig);
  }
  void TearDown() override {
    clam_.reset();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // An infected report.pdf uploaded to docs ends in the trash folder with
  // its row, announced; a clean file beside it stays.
  void expectQuarantine(testproc::TeamServer& t, const std::string& body) {
    Answer up = upload(t, "docs", "report.pdf", body);
    ASSERT_EQ(up.status, 200) << up.body << t.server->Log();
    ASSERT_EQ(upload(t, "docs", "notes.txt", "an ordinary file\n").status, 200);
    const std::regex name(R"(\d{10}-[0-9a-f]{6}__report\.pdf)");
    std::vector<std::string> names;
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
      names = trashed(t.files);
      return names.size() == 1;
    })) << "not quarantined; queue: "
        << t.SQL("SELECT group_concat(status || ' ' || attempts || ' ' || COALESCE(last_error, ''), char(10)) FROM "
                 "ops_queue WHERE type = 'antivirus_scan'")
        << t.server->Log();
    EXPECT_TRUE(std::regex_match(names[0], name)) << names[0];
    EXPECT_FALSE(fs::exists(t.files / "docs" / "report.pdf"));
    // The file is moved on disk first and its row follows.
    const std::string row = "1|/.tavmo-trash/" + names[0] + "|/docs/report.pdf";
    std::string seen;
    EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
      seen = t.SQL("SELECT (deleted_at IS NOT NULL) || '|' || path || '|' || storage_key FROM nodes WHERE name LIKE "
                   "'%report.pdf'");
      return seen == row;
    })) << seen << " instead of " << row;
    Answer found = t.Call("GET", "/api/files/search?q=report");
    EXPECT_EQ(found.status, 200) << found.body;
    EXPECT_EQ(found.body.find("report.pdf"), std::string::npos) << found.body;
    // The same search finds the clean file beside it: the index answers.
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
      return t.Call("GET", "/api/files/search?q=notes").body.find("notes.txt") != std::string::npos;
    }));
    std::string note;
    ASSERT_TRUE(within(std::chrono::seconds(5), [&] {
      note = t.SQL("SELECT event || '|' || json_extract(meta_json, '$.signature') || '|' || "
                   "json_extract(meta_json, '$.quarantined') || '|' || json_extract(meta_json, '$.trash_path') FROM "
                   "notifications WHERE event = 'file.infected'");
      return !note.empty();
    }));
    // ClamAV marks signatures from outside its own signed databases.
    EXPECT_EQ(note, "file.infected|" + kSig + ".UNOFFICIAL|1|/.tavmo-trash/" + names[0]);
    // The clean file was scanned too, and stays.
    ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
      return t.SQL("SELECT count(*) FROM ops_queue q JOIN nodes n ON n.id = json_extract(q.payload, '$.node_id') "
                   "WHERE q.type = 'antivirus_scan' AND q.status = 'done' AND n.name = 'notes.txt'") == "1";
    })) << t.SQL("SELECT group_concat(status || ' ' || COALESCE(last_error, ''), char(10)) FROM ops_queue");
    EXPECT_TRUE(fs::exists(t.files / "docs" / "notes.txt"));
    EXPECT_EQ(t.SQL("SELECT count(*) FROM nodes WHERE name = 'notes.txt' AND deleted_at IS NULL"), "1");
  }

  fs::path dir_;
  std::unique_ptr<testproc::ClamAV> clam_;
};

TEST_F(Antivirus, ProgramModeQuarantinesAndLeavesCleanFilesAndVersions) {
  testproc::TeamServer t("av_binary", {"TAVMO_CLAMAV_MODE=binary", "TAVMO_CLAMAV_BIN=" + clam_->Wrapper().string()});
  std::string why;
  ASSERT_TRUE(t.Start(why)) << why;
  ASSERT_TRUE(t.server->WaitForLog("antivirus: scanning written files")) << t.server->Log();
  expectQuarantine(t, kBad);

  // A second upload over notes.txt keeps the old one as a version: the
  // kept copy is never queued for a scan, the new file is.
  ASSERT_EQ(upload(t, "docs", "notes.txt", "an ordinary file, second edition\n").status, 200);
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] {
    return t.SQL("SELECT count(*) FROM ops_queue WHERE type = 'antivirus_scan' AND status = 'done'") == "3";
  })) << t.SQL("SELECT group_concat(status || ' ' || payload, char(10)) FROM ops_queue");
  EXPECT_EQ(t.SQL("SELECT count(*) FROM ops_queue q JOIN nodes n ON n.id = json_extract(q.payload, '$.node_id') "
                  "WHERE q.type = 'antivirus_scan' AND (n.path LIKE '%/.versions/%' OR n.path LIKE '/.versions/%')"),
            "0");
  EXPECT_EQ(trashed(t.files).size(), 1u);

  // A file the catalogue sync finds on disk is scanned after other jobs.
  {
    std::ofstream(t.files / "found.bin") << kBad2;
  }
  Answer sync = t.Call("POST", "/api/admin/storages/" + t.storage + "/sync", "{}");
  ASSERT_LT(sync.status, 300) << sync.body;
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return trashed(t.files).size() == 2; }))
      << t.SQL("SELECT group_concat(status || ' ' || priority || ' ' || payload, char(10)) FROM ops_queue")
      << t.server->Log();
  EXPECT_EQ(t.SQL("SELECT q.priority FROM ops_queue q JOIN nodes n ON n.id = json_extract(q.payload, '$.node_id') "
                  "WHERE q.type = 'antivirus_scan' AND n.storage_key = '/found.bin'"),
            "-1");
}

TEST_F(Antivirus, DaemonModeQuarantinesAndAStoppedDaemonFailsTheJob) {
  std::string why;
  ASSERT_TRUE(clam_->StartDaemon(why)) << why;
  testproc::TeamServer t("av_daemon", {"TAVMO_CLAMAV_ADDR=unix://" + clam_->Socket()});
  ASSERT_TRUE(t.Start(why)) << why;
  expectQuarantine(t, kBad);
  EXPECT_EQ(t.SQL("SELECT value FROM settings WHERE setting_key = 'antivirus.mode'"), "daemon");

  clam_->StopDaemon();
  ASSERT_EQ(upload(t, "docs", "second.pdf", kBad2).status, 200);
  std::string row;
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    row = t.SQL("SELECT status || '|' || attempts || '|' || COALESCE(last_error, '') FROM ops_queue q JOIN nodes n "
                "ON n.id = json_extract(q.payload, '$.node_id') WHERE q.type = 'antivirus_scan' AND n.name = 'second.pdf'");
    return row.starts_with("pending|1|");
  })) << row << t.server->Log();
  // Failed and waiting to be tried again.
  EXPECT_NE(row.find("antivirus: scan \"/docs/second.pdf\": antivirus: clamd unix://" + clam_->Socket() + " unreachable"),
            std::string::npos)
      << row;
  EXPECT_TRUE(fs::exists(t.files / "docs" / "second.pdf"));
  EXPECT_EQ(t.SQL("SELECT count(*) FROM nodes WHERE name = 'second.pdf' AND deleted_at IS NULL"), "1");
}

TEST_F(Antivirus, ADaemonOverTCPAndOneThatAnswersNonsense) {
  std::string why;
  ASSERT_TRUE(clam_->StartDaemon(why)) << why;
  {
    testproc::TeamServer t("av_tcp", {"TAVMO_CLAMAV_ADDR=tcp://127.0.0.1:" + std::to_string(clam_->Port())});
    ASSERT_TRUE(t.Start(why)) << why;
    expectQuarantine(t, kBad);
  }
  // A stand-in that answers every command with HELLO.
  fs::path sock = dir_ / "hello.sock";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, sock.c_str(), sock.string().size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  std::atomic<bool> stop{false};
  std::thread hello([&] {
    while (!stop) {
      int c = ::accept(lfd, nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      // Reads until the stream's zero-length chunk (or the client stops).
      std::string got;
      while (got.size() < 14 || got.compare(got.size() - 4, 4, std::string(4, '\0')) != 0) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      (void)::send(c, "HELLO", 6, MSG_NOSIGNAL);
      ::close(c);
    }
  });
  {
    testproc::TeamServer t("av_hello", {"TAVMO_CLAMAV_ADDR=unix://" + sock.string()});
    ASSERT_TRUE(t.Start(why)) << why;
    ASSERT_EQ(upload(t, "docs", "report.pdf", kBad).status, 200);
    std::string row;
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
      // A failed try: counted and its error kept (the count alone is
      // raised already when a worker takes the job).
      row = t.SQL("SELECT attempts || '|' || COALESCE(last_error, '') FROM ops_queue WHERE type = 'antivirus_scan'");
      return (row.starts_with("1|") || row.starts_with("2|")) && row.size() > 2;
    })) << row;
    EXPECT_NE(row.find("antivirus: clamd sent an unrecognised reply \"HELLO\""), std::string::npos) << row;
    EXPECT_TRUE(fs::exists(t.files / "docs" / "report.pdf"));
    EXPECT_TRUE(trashed(t.files).empty());
    EXPECT_EQ(t.SQL("SELECT count(*) FROM nodes WHERE name = 'report.pdf' AND deleted_at IS NULL"), "1");
    EXPECT_EQ(t.SQL("SELECT count(*) FROM notifications WHERE event = 'file.infected'"), "0");
  }
  stop = true;
  ::shutdown(lfd, SHUT_RDWR);
  ::close(lfd);
  hello.join();
}

// The infected body is infected and an ordinary one clean.
void expectJudged(const antivirus::Scanner& s, const std::string& how) {
  auto ctx = tavmo::base::Background();
  tavmo::base::StringReader bad(kBad);
  auto got = s.Scan(ctx, bad);
  ASSERT_TRUE(got) << how << ": " << got.error().message();
  EXPECT_TRUE(got->Infected) << how;
  EXPECT_EQ(got->Signature, kSig + ".UNOFFICIAL") << how;
  tavmo::base::StringReader good("an ordinary file\n");
  got = s.Scan(ctx, good);
  ASSERT_TRUE(got) << how << ": " << got.error().message();
  EXPECT_FALSE(got->Infected) << how;
}

// The scanner against the same daemon and program the server uses.
TEST_F(Antivirus, ScannerJudgesAlikeByDaemonAndProgram) {
  std::string why;
  ASSERT_TRUE(clam_->StartDaemon(why, "StreamMaxLength 1M\n")) << why;
  auto ctx = tavmo::base::Background();
  for (auto [network, address] : {std::pair<std::string, std::string>{"unix", clam_->Socket()},
                                  {"tcp", "127.0.0.1:" + std::to_string(clam_->Port())}}) {
    antivirus::Resolution r;
    r.Enabled = true;
    r.Mode = "daemon";
    r.Network = network;
    r.Address = address;
    antivirus::Scanner s(r, std::chrono::seconds(60));
    EXPECT_TRUE(s.Health(ctx)) << network;
    auto v = s.Version(ctx);
    ASSERT_TRUE(v) << network;
    EXPECT_TRUE(v->starts_with("ClamAV ")) << *v;
    expectJudged(s, network);
    // Past the daemon's stream limit: its refusal, in words.
    std::string big(3 << 20, 'z');
    tavmo::base::StringReader large(big);
    auto got = s.Scan(ctx, large);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find("raise StreamMaxLength in clamd.conf"), std::string::npos)
        << got.error().message();
  }
  antivirus::Resolution r;
  r.Enabled = true;
  r.Mode = "binary";
  r.Bin = clam_->Wrapper().string();
  antivirus::Scanner s(r, std::chrono::seconds(60));
  EXPECT_TRUE(s.Health(ctx));
  EXPECT_EQ(s.BinName(), "clamscan");
  expectJudged(s, "clamscan");
}

}  // namespace
