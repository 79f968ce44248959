// The virus scan through the real executable and the real ClamAV: an
// infected upload moved into the storage's trash folder under its
// quarantine name, its row trashed there, gone from search and announced
// as "file.infected"; clean files left alone; the program mode and the
// daemon mode (Unix socket and TCP); a stopped daemon, a daemon that
// answers nonsense and a clamdscan without its daemon leave files waiting
// (nothing copied or tried again, administrators told once) until a
// scanner answers, and clamscan scans when clamdscan's daemon is gone.
// Also the scanner itself against the same daemon and program.
//
// test-peer: clamav
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

// The scan jobs kept waiting for a scanner.
std::string waitingCount(testproc::TeamServer& t) {
  return t.SQL("SELECT count(*) FROM ops_queue WHERE type = 'antivirus_scan' AND status = 'pending' AND "
               "json_extract(payload, '$.waiting') = 1");
}

std::string outageNotices(testproc::TeamServer& t) {
  return t.SQL("SELECT count(*) FROM notifications WHERE event = 'antivirus_unavailable'");
}

class Antivirus : public ::testing::Test {
 protected:
  // clamdscan told of the daemon's socket in this test's folder, where no
  // daemon listens until the test starts one.
  fs::path clamdscanWithoutDaemon() {
    fs::path conf = dir_ / "clamdscan.conf";
    std::ofstream(conf) << "LocalSocket " << (dir_ / "clamd.sock").string() << "\n";
    fs::path bin = dir_ / "cd" / "clamdscan";
    fs::create_directories(bin.parent_path());
    std::ofstream(bin) << "#!/bin/sh\nexec /usr/bin/clamdscan --config-file=" << conf.string() << " \"$@\"\n";
    fs::permissions(bin, fs::perms::owner_all);
    return bin;
  }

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

TEST_F(Antivirus, DaemonModeQuarantinesAndFilesWaitWhileTheDaemonIsAway) {
  std::string why;
  ASSERT_TRUE(clam_->StartDaemon(why)) << why;
  testproc::TeamServer t("av_daemon", {"TAVMO_CLAMAV_ADDR=unix://" + clam_->Socket()});
  ASSERT_TRUE(t.Start(why)) << why;
  expectQuarantine(t, kBad);
  EXPECT_EQ(t.SQL("SELECT value FROM settings WHERE setting_key = 'antivirus.mode'"), "daemon");

  // The daemon goes: the first scan that fails for it finds nothing
  // answering, and the file waits instead of being tried again and again.
  clam_->StopDaemon();
  ASSERT_EQ(upload(t, "docs", "second.pdf", kBad2).status, 200);
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return waitingCount(t) == "1"; }))
      << t.SQL("SELECT group_concat(status || ' ' || attempts || ' ' || payload || ' ' || COALESCE(last_error, ''), "
               "char(10)) FROM ops_queue")
      << t.server->Log();
  EXPECT_EQ(t.SQL("SELECT count(*) FROM ops_queue WHERE type = 'antivirus_scan' AND last_error IS NOT NULL AND "
                  "last_error <> ''"),
            "0");
  EXPECT_TRUE(fs::exists(t.files / "docs" / "second.pdf"));
  EXPECT_EQ(outageNotices(t), "1");
  EXPECT_NE(t.SQL("SELECT json_extract(meta_json, '$.reason') FROM notifications WHERE event = "
                  "'antivirus_unavailable'")
                .find("unix://" + clam_->Socket() + " unreachable"),
            std::string::npos);

  // Back: what waited is scanned.
  ASSERT_TRUE(clam_->StartDaemon(why)) << why;
  ASSERT_TRUE(within(std::chrono::seconds(30), [&] { return trashed(t.files).size() == 2; })) << t.server->Log();
  EXPECT_FALSE(fs::exists(t.files / "docs" / "second.pdf"));
  EXPECT_EQ(waitingCount(t), "0");
  EXPECT_EQ(outageNotices(t), "1");
}

// A clamdscan that reaches no clamd (the host's state before freshclam's
// first download) and a clamscan without signatures: the scanner is judged
// at start, administrators are told once, twenty files arrive and none is
// copied or run through a program, the protection page says why nothing is
// scanned and how many files wait, and once clamd answers the files that
// waited are scanned (the infected one quarantined).
TEST_F(Antivirus, NoScannerAnswersFilesWaitAndAreScannedOnceOneDoes) {
  fs::path bin = clamdscanWithoutDaemon();
  fs::path nodb = dir_ / "nodb";
  fs::create_directories(nodb / "db");
  {
    std::ofstream(nodb / "clamscan") << "#!/bin/sh\nexec /usr/bin/clamscan -d " << (nodb / "db").string()
                                     << " \"$@\"\n";
  }
  fs::permissions(nodb / "clamscan", fs::perms::owner_all);
  testproc::TeamServer t("av_none", {"TAVMO_CLAMAV_BIN=" + bin.string(),
                                     "PATH=" + nodb.string() + ":/usr/bin:/bin"});
  std::string why;
  ASSERT_TRUE(t.Start(why)) << why;
  ASSERT_TRUE(t.server->WaitForLog("antivirus: no virus scanner answers")) << t.server->Log();
  ASSERT_TRUE(within(std::chrono::seconds(10), [&] { return outageNotices(t) == "1"; }));
  std::string notice = t.SQL("SELECT severity || '|' || COALESCE(user_id, 0) || '|' || title FROM notifications "
                             "WHERE event = 'antivirus_unavailable'");
  EXPECT_EQ(notice, "error|0|Virus scanning stopped: no scanner answers");

  ASSERT_EQ(upload(t, "docs", "report.pdf", kBad).status, 200);
  for (int i = 0; i < 19; ++i) {
    ASSERT_EQ(upload(t, "docs", "clean-" + std::to_string(i) + ".txt", "clean file " + std::to_string(i) + "\n").status,
              200);
  }
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return waitingCount(t) == "20"; }))
      << t.SQL("SELECT group_concat(status || ' ' || payload, char(10)) FROM ops_queue") << t.server->Log();
  // Nothing was spooled for a program, nothing failed, nothing moved, and
  // the outage was said once.
  std::string log = t.server->Log();
  EXPECT_EQ(log.find("tavmo-av-"), std::string::npos) << log;
  EXPECT_EQ(t.SQL("SELECT count(*) FROM ops_queue WHERE attempts > 1 OR COALESCE(last_error, '') <> ''"), "0");
  size_t warned = 0;
  for (size_t at = log.find("antivirus"); at != std::string::npos; at = log.find("antivirus", at + 1)) {
    size_t bol = log.rfind('\n', at);
    std::string line = log.substr(bol == std::string::npos ? 0 : bol + 1, log.find('\n', at) - (bol + 1));
    if (line.find("WARN") != std::string::npos || line.find("level=warn") != std::string::npos) ++warned;
    at = log.find('\n', at);
    if (at == std::string::npos) break;
  }
  EXPECT_EQ(warned, 1u) << log;
  EXPECT_TRUE(fs::exists(t.files / "docs" / "report.pdf"));
  EXPECT_TRUE(trashed(t.files).empty());
  EXPECT_EQ(outageNotices(t), "1");

  // The protection page: not scanned, why, and how many wait.
  Answer prot = t.Call("GET", "/api/admin/protection");
  ASSERT_EQ(prot.status, 200) << prot.body;
  auto av = nlohmann::json::parse(prot.body)["antivirus"];
  EXPECT_EQ(av["reachable"], false) << av.dump();
  EXPECT_NE(av.value("health", "").find("clamdscan reaches no clamd"), std::string::npos) << av.dump();
  EXPECT_EQ(av["waiting"], 20) << av.dump();
  EXPECT_TRUE(av.contains("down_since")) << av.dump();

  // clamd comes: the waiting files are scanned, the infected one moved.
  ASSERT_TRUE(clam_->StartDaemon(why)) << why;
  ASSERT_TRUE(within(std::chrono::seconds(40), [&] { return trashed(t.files).size() == 1; })) << t.server->Log();
  EXPECT_FALSE(fs::exists(t.files / "docs" / "report.pdf"));
  ASSERT_TRUE(within(std::chrono::seconds(20), [&] {
    return t.SQL("SELECT count(*) FROM ops_queue WHERE type = 'antivirus_scan' AND status = 'done' AND payload NOT "
                 "LIKE '%waiting%'") == "20";
  })) << t.SQL("SELECT group_concat(status || ' ' || payload, char(10)) FROM ops_queue");
  EXPECT_EQ(waitingCount(t), "0");
  prot = t.Call("GET", "/api/admin/protection");
  av = nlohmann::json::parse(prot.body)["antivirus"];
  EXPECT_EQ(av["reachable"], true) << av.dump();
  EXPECT_EQ(av["waiting"], 0) << av.dump();
  EXPECT_EQ(outageNotices(t), "1");
}

// clamdscan without its daemon and clamscan with signatures installed:
// files are scanned with clamscan, nobody is told of an outage, and the
// page names the program that scans.
TEST_F(Antivirus, ClamdscanWithoutItsDaemonFallsBackToClamscan) {
  fs::path bin = clamdscanWithoutDaemon();
  fs::path withdb = clam_->Wrapper().parent_path();
  testproc::TeamServer t("av_fallback", {"TAVMO_CLAMAV_BIN=" + bin.string(),
                                         "PATH=" + withdb.string() + ":/usr/bin:/bin"});
  std::string why;
  ASSERT_TRUE(t.Start(why)) << why;
  ASSERT_TRUE(t.server->WaitForLog("files are scanned with clamscan meanwhile")) << t.server->Log();
  expectQuarantine(t, kBad);
  EXPECT_EQ(outageNotices(t), "0");
  Answer prot = t.Call("GET", "/api/admin/protection");
  auto av = nlohmann::json::parse(prot.body)["antivirus"];
  EXPECT_EQ(av["reachable"], true) << av.dump();
  EXPECT_EQ(av["version"], "clamscan") << av.dump();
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
    // A daemon that answers no PING is no scanner: the file waits, and
    // the administrators are told once.
    ASSERT_TRUE(within(std::chrono::seconds(20), [&] { return waitingCount(t) == "1"; }))
        << t.SQL("SELECT group_concat(status || ' ' || payload || ' ' || COALESCE(last_error, ''), char(10)) FROM "
                 "ops_queue")
        << t.server->Log();
    EXPECT_EQ(outageNotices(t), "1");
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
