// The FTP server of the real executable with lftp, curl and openssl as
// clients (and a bare client for what they cannot do): TLS before any
// password, the storages at the root with the caller's rights, transfers
// that resume, refused names, the quota, a certificate replaced on disk,
// and passive ports that only the control connection's host may dial.
// One server for the whole file; skipped with the reason when a client is
// missing.
//
// test-peer: ftp
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/ftp_raw.h"
#include "support/protocol_suite.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kFtpTestPassword = "ftp-test-password-1";

class FtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"lftp", "curl", "openssl"}) {
      if (!testcmd::Have(p)) {
        skip_ = new std::string(std::string(p) + " is not installed (scripts/deps.sh installs it)");
        return;
      }
    }
    work_ = new fs::path(testproc::FreshDir("ftp"));
    for (const char* d : {"media", "docs", "secret", "data", "home"}) fs::create_directories(*work_ / d);
    std::ofstream(*work_ / "docs/q1.txt") << "first quarter";
    std::mt19937 rng(std::random_device{}());
    pasvMin_ = 42000 + static_cast<int>(rng() % 16000);

    start();
    testproto::StopServer(proc_);
    std::string values;
    for (const char* name : {"media", "docs", "secret"}) {
      if (!values.empty()) values += ", ";
      values += std::string("('") + name + "', 'local', '/" + name + "', '{\"path\":\"" + (*work_ / name).string() +
                "\"}', 'lazy', 1, '" + uid(name) + "')";
    }
    exec("INSERT INTO storages (name, driver, mount_path, config_json, sync_mode, rbac_enabled, uid) VALUES " + values);
    exec("INSERT INTO users (email, username, password_hash, role, provider_id, enabled) "
         "SELECT e, u, password_hash, 'user', provider_id, 1 FROM users, "
         "(SELECT 'bob@ftp.test' AS e, 'bob' AS u UNION ALL SELECT 'carol@ftp.test', 'carol' "
         "UNION ALL SELECT 'dave@ftp.test', 'dave') "
         "WHERE role = 'admin'");
    exec("INSERT INTO user_permissions (user_id, overrides_json) "
         "SELECT id, '{\"access.ftp\":\"deny\"}' FROM users WHERE username = 'carol'");
    exec("INSERT INTO file_grants (storage_id, path_prefix, is_dir, user_id, level) "
         "SELECT s.id, '', 1, u.id, CASE s.name WHEN 'media' THEN 'editor' ELSE 'viewer' END "
         "FROM storages s, users u WHERE u.username IN ('bob', 'carol') AND s.name IN ('media', 'docs')");
    start();
  }

  static void TearDownTestSuite() {
    proc_.reset();
    if (work_) fs::remove_all(*work_);
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
  }

  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kFtpTestPassword, "TAVMO_FTPS=1",
                                    "TAVMO_FTPS_ADDR=127.0.0.1:0",
                                    "TAVMO_FTPS_PASV_MIN=" + std::to_string(pasvMin_),
                                    "TAVMO_FTPS_PASV_MAX=" + std::to_string(pasvMin_ + 40)};
    proc_ = testproto::StartServer(*work_ / "data", env, "ftp", "ftps: listening");
    ASSERT_TRUE(proc_);
    port_ = proc_->LoggedPort("ftps: listening");
  }

  static void exec(const std::string& q) { testproto::ExecSQL(*work_ / "data", q); }

  // Each storage's unique id.
  static std::string uid(const std::string& name) {
    return "6b1d2c3e-0000-4000-8000-00000000000" + std::to_string(name.size());
  }

  static std::vector<std::string> env() { return {"HOME=" + (*work_ / "home").string()}; }

  // lftp over TLS with protected data (a minute for each network wait: a
  // loaded machine is slow to answer); the script's commands after the
  // sign-in, separated by ";".
  static testcmd::Result lftp(const std::string& user, const std::string& password, const std::string& script) {
    std::string cmds =
        "set ftp:ssl-force true; set ftp:ssl-protect-data true; set ssl:verify-certificate no; "
        "set net:max-retries 1; set net:timeout 60; set net:reconnect-interval-base 1; set net:reconnect-interval-max 1; "
        "set cmd:fail-exit true; set xfer:clobber true; "
        "open -u " + user + "," + password + " -p " + std::to_string(port_) + " 127.0.0.1; " + script;
    return testcmd::Run({"lftp", "-c", cmds}, "", 180s, env());
  }

  static std::string randomFile(const fs::path& p, size_t size, unsigned seed) {
    std::string data(size, '\0');
    std::mt19937_64 rng(seed);
    for (size_t i = 0; i + 8 <= size; i += 8) {
      uint64_t v = rng();
      std::memcpy(&data[i], &v, 8);
    }
    std::ofstream(p, std::ios::binary) << data;
    return data;
  }

  // The serial of the certificate a STARTTLS handshake gets.
  static std::string servedSerial() {
    auto r = testcmd::Run({"sh", "-c",
                           "openssl s_client -starttls ftp -connect 127.0.0.1:" + std::to_string(port_) +
                               " </dev/null 2>/dev/null | openssl x509 -noout -serial"},
                          "", 60s);
    return r.out;
  }

  static inline std::string* skip_ = nullptr;
  static inline fs::path* work_ = nullptr;
  static inline std::unique_ptr<testproc::Process> proc_;
  static inline int port_ = 0;
  static inline int pasvMin_ = 0;
};

TEST_F(FtpTest, TLSComesBeforeThePasswordAndTheRootListsTheCallersStorages) {
  // curl without TLS: USER is answered 530 with the reason and nothing
  // more happens.
  auto plain = testcmd::Run({"curl", "-v", "-s", "--max-time", "30",
                             "ftp://bob:" + std::string(kFtpTestPassword) + "@127.0.0.1:" + std::to_string(port_) + "/"},
                            "", 60s);
  EXPECT_NE(plain.code, 0);
  EXPECT_NE(plain.out.find("< 530 TLS is required"), std::string::npos) << plain.out;
  EXPECT_EQ(plain.out.find("< 230"), std::string::npos) << plain.out;
  // lftp told so in the clear stops at once with the sentence (a
  // transient reply made it retry until its own timeout).
  auto cleartext = testcmd::Run({"lftp", "-e", "set ftp:ssl-allow no; ls; bye", "-u", "bob," + std::string(kFtpTestPassword),
                                 "ftp://127.0.0.1:" + std::to_string(port_)},
                                "", 60s);
  EXPECT_NE(cleartext.code, 0);
  EXPECT_NE(cleartext.out.find("TLS is required"), std::string::npos) << cleartext.out;

  auto ls = lftp("bob", kFtpTestPassword, "ls /");
  ASSERT_EQ(ls.code, 0) << ls.out << proc_->Log();
  EXPECT_NE(ls.out.find("drwx------"), std::string::npos) << "the editor's storage: " << ls.out;
  EXPECT_NE(ls.out.find("dr-x------"), std::string::npos) << "the viewer's storage: " << ls.out;
  EXPECT_NE(ls.out.find("media"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("docs"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find("secret"), std::string::npos) << "no grant, no storage: " << ls.out;
  auto byUID = lftp("bob", kFtpTestPassword, "cat /" + uid("docs") + "/q1.txt");
  EXPECT_EQ(byUID.out, "first quarter") << "a storage is also reached by its unique id";

  // A wrong password and an account without the right get the same answer.
  for (auto [user, password] : {std::pair<std::string, std::string>{"bob", "wrong-password"}, {"carol", kFtpTestPassword}}) {
    auto r = lftp(user, password, "cls /");
    EXPECT_NE(r.code, 0) << user;
    EXPECT_NE(r.out.find("530"), std::string::npos) << user << ": " << r.out;
  }

  // The self-signed pair made on the first start, private to the server.
  for (const char* f : {"data/ftps/ftps.crt", "data/ftps/ftps.key"}) {
    struct stat sb {};
    ASSERT_EQ(::stat((*work_ / f).c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(FtpTest, TransfersCompareEqualAndResumeWhereTheyStopped) {
  fs::path local = *work_ / "home/big.bin";
  std::string data = randomFile(local, 10 * 1024 * 1024, 60);
  fs::path back = *work_ / "home/back.bin";
  auto r = lftp("bob", kFtpTestPassword, "put " + local.string() + " -o /media/big.bin; get /media/big.bin -o " + back.string());
  ASSERT_EQ(r.code, 0) << r.out << proc_->Log();
  EXPECT_TRUE(testproc::ReadText(back) == data) << "get gives back what put sent";
  EXPECT_TRUE(testproc::ReadText(*work_ / "media/big.bin") == data);

  // Cut to 1 MiB, as an interrupted upload leaves it: put -c sends the rest.
  fs::resize_file(*work_ / "media/big.bin", 1024 * 1024);
  r = lftp("bob", kFtpTestPassword, "put -c " + local.string() + " -o /media/big.bin");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(testproc::ReadText(*work_ / "media/big.bin") == data);
  fs::resize_file(back, 512 * 1024);
  r = lftp("bob", kFtpTestPassword, "get -c /media/big.bin -o " + back.string());
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(testproc::ReadText(back) == data) << "a resumed download reads from its offset";

  // Names made only of dots get 553; the viewer's storage takes nothing.
  auto dots = lftp("bob", kFtpTestPassword, "mkdir /media/...");
  EXPECT_NE(dots.code, 0);
  EXPECT_NE(dots.out.find("553"), std::string::npos) << dots.out;
  auto viewer = lftp("bob", kFtpTestPassword, "put " + local.string() + " -o /docs/big.bin");
  EXPECT_NE(viewer.code, 0);
  EXPECT_FALSE(fs::exists(*work_ / "docs/big.bin"));
}

TEST_F(FtpTest, FolderCommandsReachTheStorageAndTheTrash) {
  std::ofstream(*work_ / "home/note.txt") << "a note";
  auto r = lftp("bob", kFtpTestPassword,
                "mkdir /media/plans; put " + (*work_ / "home/note.txt").string() +
                    " -o /media/plans/note.txt; mv /media/plans/note.txt /media/plans/renamed.txt; cls /media/plans");
  ASSERT_EQ(r.code, 0) << r.out << proc_->Log();
  EXPECT_EQ(testproc::ReadText(*work_ / "media/plans/renamed.txt"), "a note");
  EXPECT_NE(r.out.find("renamed.txt"), std::string::npos) << r.out;
  auto busy = lftp("bob", kFtpTestPassword, "rmdir /media/plans");
  EXPECT_NE(busy.code, 0) << "a folder holding a file stays";
  r = lftp("bob", kFtpTestPassword, "rm /media/plans/renamed.txt; rmdir /media/plans; cls -a /media");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(*work_ / "media/plans"));
  EXPECT_TRUE(fs::exists(*work_ / "media/.tavmo-trash"));
  EXPECT_EQ(r.out.find("tavmo-trash"), std::string::npos) << "bookkeeping folders are not listed: " << r.out;
}

TEST_F(FtpTest, UploadsOverTheQuotaFailAtTheirEndAndKeepTheOldFile) {
  std::ofstream(*work_ / "media/kept.txt") << "old content";
  exec("UPDATE users SET quota_bytes = (SELECT COALESCE(SUM(size), 0) FROM nodes WHERE owner_id = users.id) + 1048576 "
       "WHERE username = 'bob'");
  fs::path local = *work_ / "home/two.bin";
  randomFile(local, 2 * 1024 * 1024, 12);
  auto r = lftp("bob", kFtpTestPassword, "put " + local.string() + " -o /media/kept.txt");
  exec("UPDATE users SET quota_bytes = 0 WHERE username = 'bob'");
  EXPECT_NE(r.code, 0) << r.out;
  // Permanent (552), so the client does not retry what cannot fit.
  EXPECT_NE(r.out.find("552"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("451"), std::string::npos) << r.out;
  EXPECT_EQ(testproc::ReadText(*work_ / "media/kept.txt"), "old content");
}

TEST_F(FtpTest, APassivePortTakesOnlyTheControlConnectionsHost) {
  std::string last;
  auto c = testftp::SignIn(port_, "bob", kFtpTestPassword, &last);
  ASSERT_TRUE(c) << last;
  int port = testftp::PassivePort(c->Cmd("PASV"));
  ASSERT_GT(port, 0);
  auto rogue = testftp::Conn::Dial(port, "127.0.0.2", 5s);
  ASSERT_TRUE(rogue) << "the kernel takes the connection";
  ASSERT_TRUE(c->Send("MLSD /\r\n"));
  EXPECT_EQ(rogue->ReadSome(), "") << "closed without a byte";
  auto data = testftp::Conn::Dial(port);
  ASSERT_TRUE(data);
  EXPECT_EQ(c->Reply().substr(0, 3), "150");
  ASSERT_TRUE(data->StartTLS());
  std::string listing = data->ReadAll();
  EXPECT_NE(listing.find("type=dir;"), std::string::npos) << listing;
  EXPECT_NE(listing.find(" media\r\n"), std::string::npos) << listing;
  EXPECT_EQ(c->Reply().substr(0, 3), "226");

  // Unprotected data channels are refused once signed in over TLS.
  EXPECT_EQ(c->Cmd("PROT C").substr(0, 3), "200");
  ASSERT_GT(testftp::PassivePort(c->Cmd("PASV")), 0);
  EXPECT_EQ(c->Cmd("LIST /").substr(0, 3), "521");
}

// A data connection resumes its own control connection's TLS session (no
// second certificate handshake per transfer), and only that: a session of
// another control connection gets a full handshake there, and the transfer
// still works.
TEST_F(FtpTest, DataConnectionsResumeOnlyTheirControlConnectionsSession) {
  std::string last;
  auto a = testftp::SignIn(port_, "bob", kFtpTestPassword, &last);
  ASSERT_TRUE(a) << last;
  auto b = testftp::SignIn(port_, "bob", kFtpTestPassword, &last);
  ASSERT_TRUE(b) << last;
  std::unique_ptr<SSL_SESSION, decltype(&SSL_SESSION_free)> aSession(a->Session(), SSL_SESSION_free),
      bSession(b->Session(), SSL_SESSION_free);
  ASSERT_TRUE(aSession && bSession);
  // Stores name on c with a data connection that offers resume; whether
  // its handshake resumed.
  auto store = [&](testftp::Conn& c, SSL_SESSION* resume, const std::string& name) {
    int port = testftp::PassivePort(c.Cmd("PASV"));
    EXPECT_GT(port, 0);
    EXPECT_TRUE(c.Send("STOR /media/" + name + "\r\n"));
    auto data = testftp::Conn::Dial(port);
    EXPECT_TRUE(data);
    if (!data) return false;
    EXPECT_EQ(c.Reply().substr(0, 3), "150") << name;
    EXPECT_TRUE(data->StartTLS(resume)) << name;
    EXPECT_TRUE(data->Send("body of " + name));
    bool resumed = data->Resumed();
    data->CloseTLS();
    EXPECT_EQ(c.Reply().substr(0, 3), "226") << name;
    EXPECT_EQ(testproc::ReadText(*work_ / "media" / name), "body of " + name);
    return resumed;
  };
  struct offer {
    testftp::Conn& on;
    SSL_SESSION* session;
    std::string name;
    bool resumes;
  } offers[] = {
      {*a, aSession.get(), "resume-a1.txt", true},
      {*a, aSession.get(), "resume-a2.txt", true},
      {*b, aSession.get(), "resume-b-with-a.txt", false},
      {*b, bSession.get(), "resume-b.txt", true},
      {*a, bSession.get(), "resume-a-with-b.txt", false},
      {*a, nullptr, "resume-a-none.txt", false},
  };
  for (const auto& o : offers) EXPECT_EQ(store(o.on, o.session, o.name), o.resumes) << o.name;

  // A control connection resumes nothing either, not even its client's
  // earlier session: its own session is a fresh one.
  auto c = testftp::Conn::Dial(port_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Reply().substr(0, 3), "220");
  EXPECT_EQ(c->Cmd("AUTH TLS").substr(0, 3), "234");
  ASSERT_TRUE(c->StartTLS(aSession.get()));
  EXPECT_FALSE(c->Resumed());
}

TEST_F(FtpTest, CommandsOnTheControlConnection) {
  std::ofstream(*work_ / "media/info.txt") << "12345";
  std::string last;
  auto c = testftp::SignIn(port_, "bob", kFtpTestPassword, &last);
  ASSERT_TRUE(c) << last;
  struct step {
    std::string cmd, reply;
  } steps[] = {
      {"SIZE /media/info.txt", "213 5"},
      {"MFMT 20200102030405 /media/info.txt", "213 Modify=20200102030405; /media/info.txt"},
      {"MDTM /media/info.txt", "213 20200102030405"},
      {"CWD /media", "250 "},
      {"PWD", "257 \"/media\""},
      {"SIZE info.txt", "213 5"},
      {"CWD /nowhere", "550 "},
      {"MKD /media/sub", "257 \"/media/sub\""},
      {"DELE /media/sub", "550 Is a directory"},
      {"RMD /media", "550 permission denied"},
      {"MKD /docs/new", "550 permission denied"},
      {"RNFR /media/info.txt", "350 "},
      {"RNTO /media/sub/info.txt", "250 "},
      {"AVBL /media", "213 "},
      {"SITE CHMOD 777 /media/sub", "502 "},
      {"PORT 127,0,0,1,4,1", "502 "},
      {"REST 100", "350 "},
      {"PASV", "227 "},
      {"RETR /media/sub/info.txt", "550 invalid argument"},
  };
  for (const auto& s : steps) EXPECT_EQ(c->Cmd(s.cmd).substr(0, s.reply.size()), s.reply) << s.cmd;
  struct stat sb {};
  ASSERT_EQ(::stat((*work_ / "media/sub/info.txt").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mtime, 1577934245) << "MFMT set the stored file's time";
}

TEST_F(FtpTest, AReplacedCertificateIsServedByTheNextHandshake) {
  std::string before = servedSerial();
  ASSERT_NE(before.find("serial="), std::string::npos) << before;
  fs::path dir = *work_ / "data/ftps";
  fs::path tmp = *work_ / "home";
  auto made = testcmd::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                            "-nodes", "-days", "2", "-subj", "/CN=renewed.test", "-keyout", (tmp / "new.key").string(),
                            "-out", (tmp / "new.crt").string()},
                           "", 60s);
  ASSERT_EQ(made.code, 0) << made.out;
  auto want = testcmd::Run({"openssl", "x509", "-noout", "-serial", "-in", (tmp / "new.crt").string()}, "", 30s);
  fs::rename(tmp / "new.key", dir / "ftps.key");
  fs::rename(tmp / "new.crt", dir / "ftps.crt");
  EXPECT_EQ(servedSerial(), want.out) << proc_->Log();
  EXPECT_EQ(servedSerial(), want.out);
  auto count = [](const std::string& log, const std::string& what) {
    size_t n = 0;
    for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) n++;
    return n;
  };
  EXPECT_EQ(count(proc_->Log(), "ftps: certificate reloaded"), 1u);

  // Broken files: the last good certificate stays, with one warning.
  std::ofstream(dir / "ftps.crt") << "not a certificate";
  EXPECT_EQ(servedSerial(), want.out);
  EXPECT_EQ(servedSerial(), want.out);
  EXPECT_EQ(count(proc_->Log(), "ftps: new certificate files do not load"), 1u) << proc_->Log();
  EXPECT_NE(before, want.out);
}

// Last in the file: its failed sign-ins count against this address too.
TEST_F(FtpTest, ALockedAccountIsToldItIsLocked) {
  // Wrong passwords until the account locks; from then on even the right
  // one is refused, with the reason rather than a bare failure.
  std::string told;
  for (int i = 0; i < 8 && told.find("locked") == std::string::npos; i++) {
    told = lftp("dave", "not-daves-password", "cls /").out;
    EXPECT_NE(told.find("530"), std::string::npos) << told;
  }
  EXPECT_NE(told.find("Too many failed attempts: this account is locked. Try again in"), std::string::npos) << told;
  auto right = lftp("dave", kFtpTestPassword, "cls /");
  EXPECT_NE(right.code, 0);
  EXPECT_NE(right.out.find("530 Too many failed attempts: this account is locked."), std::string::npos) << right.out;
}

}  // namespace
