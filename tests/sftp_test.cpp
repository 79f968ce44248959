// The SFTP server of the real executable with OpenSSH's sftp and ssh (and
// sshpass for passwords): sign-in by password and by key, the storages at
// the root with the caller's rights, transfers that resume, the refusals,
// the ban list and a revoked key that cuts its session. One server for
// the whole file; skipped with the reason when the clients are missing.
//
// test-peer: sftp
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/sftp_raw.h"
#include "support/protocol_suite.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;


constexpr const char* kSftpPassword = "sftp-test-password-1";

class SftpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"sftp", "ssh", "sshpass", "ssh-keygen", "nc"}) {
      if (!testcmd::Have(p)) {
        skip_ = new std::string(std::string(p) + " is not installed (scripts/deps.sh installs it)");
        return;
      }
    }
    work_ = new fs::path(testproc::FreshDir("sftp"));
    for (const char* d : {"media", "docs/reports", "secret", "data", "home"}) fs::create_directories(*work_ / d);
    std::ofstream(*work_ / "docs/reports/q1.txt") << "first quarter";

    // The first start migrates; the storages, the accounts and their
    // grants are written while the server is down.
    start();
    testproto::StopServer(proc_);
    std::string values;
    for (const char* name : {"media", "docs", "secret"}) {
      if (!values.empty()) values += ", ";
      values += std::string("('") + name + "', 'local', '/" + name + "', '{\"path\":\"" + (*work_ / name).string() +
                "\"}', 'lazy', 1, 'sftp-" + name + "')";
    }
    exec("INSERT INTO storages (name, driver, mount_path, config_json, sync_mode, rbac_enabled, uid) VALUES " + values);
    exec("INSERT INTO users (email, username, password_hash, role, provider_id, enabled) "
         "SELECT e, u, password_hash, 'user', provider_id, 1 FROM users, "
         "(SELECT 'bob@sftp.test' AS e, 'bob' AS u UNION ALL SELECT 'carol@sftp.test', 'carol') "
         "WHERE role = 'admin'");
    exec("INSERT INTO user_permissions (user_id, overrides_json) "
         "SELECT id, '{\"access.sftp\":\"deny\"}' FROM users WHERE username = 'carol'");
    exec("INSERT INTO file_grants (storage_id, path_prefix, is_dir, user_id, level) "
         "SELECT s.id, '', 1, u.id, CASE s.name WHEN 'media' THEN 'editor' ELSE 'viewer' END "
         "FROM storages s, users u WHERE u.username IN ('bob', 'carol') AND s.name IN ('media', 'docs')");
    // Bob's API tokens, given as passwords: one that may only read, one
    // held to a folder.
    for (auto [scopes, text] : {std::pair<const char*, const char*>{"read", "tok-sftp-read"},
                                {"read,write,root:media://plans", "tok-sftp-rooted"}}) {
      exec(std::string("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 't', '") +
           crypto::Sha256Hex(text) + "', '" + scopes + "', 'user' FROM users WHERE username = 'bob'");
    }
    start();

    // Bob's key, registered through the credential routes.
    auto kg = testcmd::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "bob@laptop", "-f",
                   (*work_ / "home/bob_key").string()});
    ASSERT_EQ(kg.code, 0) << kg.out;
    std::ifstream pub(*work_ / "home/bob_key.pub");
    std::string line;
    std::getline(pub, line);
    auto made = testproc::Send(proc_->port(), "POST", "/api/auth/ssh-keys",
                               signIn("bob@sftp.test") + "Content-Type: application/json\r\n",
                               nlohmann::json{{"key", line}}.dump());
    ASSERT_EQ(made.status, 201) << made.body;
    keyID_ = nlohmann::json::parse(made.body)["key"]["id"].get<int64_t>();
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
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kSftpPassword, "TAVMO_SFTP=1",
                                    "TAVMO_SFTP_BANNER=Files of the test team",
                                    "TAVMO_SFTP_ADDR=127.0.0.1:0"};
    proc_ = testproto::StartServer(*work_ / "data", env, "sftp", "sftp: listening");
    ASSERT_TRUE(proc_);
    sftpPort_ = proc_->LoggedPort("sftp: listening");
  }

  static void exec(const std::string& q) { testproto::ExecSQL(*work_ / "data", q); }

  static std::string signIn(const std::string& login) {
    return testproto::SignInCookie(proc_->port(), login, kSftpPassword);
  }

  static std::vector<std::string> env() { return {"HOME=" + (*work_ / "home").string()}; }

  // OpenSSH options that leave the user's own files alone.
  static std::vector<std::string> sshOptions(const std::string& bind = "") {
    std::vector<std::string> o = {"-F", "/dev/null", "-o", "StrictHostKeyChecking=no", "-o",
                                  "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=20"};
    if (!bind.empty()) o.insert(o.end(), {"-o", "BindAddress=" + bind});
    return o;
  }

  // sftp -b with a password (BatchMode off before -b turns it on, so that
  // sshpass can answer the prompt). One prompt only: a wrong password is
  // then one failed sign-in, not one to three as the client's retries fall,
  // which would lock bob's account in some runs and not in others.
  static testcmd::Result sftpPassword(const std::string& user, const std::string& password, const std::string& batch,
                                      const std::string& bind = "") {
    std::vector<std::string> argv = {"sshpass", "-p", password, "sftp", "-o", "BatchMode=no", "-o",
                                     "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1"};
    for (auto& o : sshOptions(bind)) argv.push_back(o);
    argv.insert(argv.end(), {"-P", std::to_string(sftpPort_), "-b", "-", user + "@127.0.0.1"});
    return testcmd::Run(argv, batch, 120s, env());
  }

  static std::vector<std::string> sftpKeyArgs() {
    std::vector<std::string> argv = {"sftp", "-o", "PasswordAuthentication=no", "-o", "IdentitiesOnly=yes", "-i",
                                     (*work_ / "home/bob_key").string()};
    for (auto& o : sshOptions()) argv.push_back(o);
    argv.insert(argv.end(), {"-P", std::to_string(sftpPort_)});
    return argv;
  }

  static testcmd::Result sftpKey(const std::string& batch) {
    auto argv = sftpKeyArgs();
    argv.insert(argv.end(), {"-b", "-", "bob@127.0.0.1"});
    return testcmd::Run(argv, batch, 120s, env());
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

  static std::string readFile(const fs::path& p) { return testproc::ReadText(p); }

  static std::string status(const std::optional<testssh::Reply>& r) {
    if (!r) return "no reply";
    if (r->Type != sftp::kStatus) return "type " + std::to_string(r->Type);
    return std::to_string(r->Code()) + " " + r->Message();
  }
  // A handle from an OPEN reply, or "".
  static std::string handle(const std::optional<testssh::Reply>& r) {
    return r && r->Type == sftp::kHandle ? r->Handle() : "";
  }

  static inline std::string* skip_ = nullptr;
  static inline fs::path* work_ = nullptr;
  static inline std::unique_ptr<testproc::Process> proc_;
  static inline int sftpPort_ = 0;
  static inline int64_t keyID_ = 0;
};

TEST_F(SftpTest, TheServerNamesItselfAndListsTheStoragesWithTheCallersRights) {
  auto banner = testcmd::Run({"nc", "-w1", "127.0.0.1", std::to_string(sftpPort_)}, "", 20s);
  EXPECT_EQ(banner.out.substr(0, 13), "SSH-2.0-tavmo") << banner.out;
  // The configured text comes before sign-in.
  testssh::Client pre(sftpPort_);
  ASSERT_TRUE(pre.Connected()) << pre.Error();
  ssh_userauth_none(pre.Session(), "bob");
  char* issue = ssh_get_issue_banner(pre.Session());
  EXPECT_EQ(std::string(issue ? issue : ""), "Files of the test team\n");
  ssh_string_free_char(issue);

  for (const auto& r : {sftpPassword("bob", kSftpPassword, "ls -l /\n"), sftpKey("ls -l /\n")}) {
    ASSERT_EQ(r.code, 0) << r.out << proc_->Log();
    std::istringstream lines(r.out);
    std::string l, media, docs;
    while (std::getline(lines, l)) {
      if (l.ends_with(" media")) media = l;
      if (l.ends_with(" docs")) docs = l;
    }
    EXPECT_TRUE(media.starts_with("drwx------ ")) << r.out;
    EXPECT_TRUE(docs.starts_with("dr-x------ ")) << r.out;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << "a storage without a grant is not there";
  }
  auto reports = sftpPassword("bob", kSftpPassword, "ls -l /docs/reports\n");
  EXPECT_NE(reports.out.find("-r--------"), std::string::npos) << reports.out;
  EXPECT_NE(reports.out.find("q1.txt"), std::string::npos) << reports.out;
}

TEST_F(SftpTest, RefusedSignInsAndEverythingButSftp) {
  // No SFTP right, a wrong password: the same refusal.
  for (const auto& [user, password] : {std::pair<std::string, std::string>{"carol", kSftpPassword},
                                       {"bob", "not the password"}}) {
    auto r = sftpPassword(user, password, "ls /\n");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.out.find("Permission denied"), std::string::npos) << user << ": " << r.out;
  }
  // A shell or a command is refused.
  std::vector<std::string> argv = {"sshpass", "-p", kSftpPassword, "ssh", "-o", "PubkeyAuthentication=no"};
  for (auto& o : sshOptions()) argv.push_back(o);
  argv.insert(argv.end(), {"-p", std::to_string(sftpPort_), "bob@127.0.0.1", "true"});
  auto shell = testcmd::Run(argv, "", 60s, env());
  EXPECT_NE(shell.code, 0) << shell.out;
  EXPECT_NE(shell.out.find("request failed"), std::string::npos) << shell.out;
}

TEST_F(SftpTest, APITokensSignInAsPasswordsWithTheirScopes) {
  fs::path local = *work_ / "home/token.txt";
  std::ofstream(local) << "from a token";
  auto read = sftpPassword("bob", "tok-sftp-read", "ls /docs\nput " + local.string() + " /media/token.txt\n");
  EXPECT_NE(read.out.find("reports"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("Permission denied"), std::string::npos) << "a read token writes nothing: " << read.out;
  EXPECT_FALSE(fs::exists(*work_ / "media/token.txt"));
  // A token held to a folder is refused as a password.
  auto rooted = sftpPassword("bob", "tok-sftp-rooted", "ls /\n");
  EXPECT_NE(rooted.code, 0);
  EXPECT_NE(rooted.out.find("Permission denied"), std::string::npos) << rooted.out;
}

TEST_F(SftpTest, TransfersCompareEqualAndResumeWhereTheyStopped) {
  fs::path local = *work_ / "home/big.bin";
  std::string data = randomFile(local, 10 * 1024 * 1024, 59);
  fs::path back = *work_ / "home/back.bin";
  auto r = sftpPassword("bob", kSftpPassword,
                        "put " + local.string() + " /media/big.bin\nget /media/big.bin " + back.string() + "\n");
  ASSERT_EQ(r.code, 0) << r.out << proc_->Log();
  EXPECT_TRUE(readFile(back) == data) << "get gives back what put sent";
  EXPECT_TRUE(readFile(*work_ / "media/big.bin") == data);
  // The stored file has the mode of any new file, and is no one else's.
  struct stat sb {};
  ASSERT_EQ(::stat((*work_ / "media/big.bin").c_str(), &sb), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(sb.st_mode & 0777, 0666 & ~mask);
  EXPECT_EQ(sb.st_nlink, 1u);

  // A copy cut to 1 MiB, as an interrupted upload leaves it: reput sends
  // the rest and keeps the head.
  fs::resize_file(*work_ / "media/big.bin", 1024 * 1024);
  fs::remove(back);
  r = sftpPassword("bob", kSftpPassword,
                   "reput " + local.string() + " /media/big.bin\nget /media/big.bin " + back.string() + "\n");
  ASSERT_EQ(r.code, 0) << r.out << proc_->Log();
  EXPECT_TRUE(readFile(*work_ / "media/big.bin") == data);
  EXPECT_TRUE(readFile(back) == data);

  // Figures for df; no storage is made at the root; the viewer's storage
  // takes no upload.
  auto df = sftpPassword("bob", kSftpPassword, "df -h /media\n");
  EXPECT_EQ(df.code, 0) << df.out;
  EXPECT_NE(df.out.find("Size"), std::string::npos) << df.out;
  auto mk = sftpPassword("bob", kSftpPassword, "mkdir /new\n");
  EXPECT_NE(mk.code, 0);
  EXPECT_NE(mk.out.find("No such file"), std::string::npos) << mk.out;
  auto viewer = sftpPassword("bob", kSftpPassword, "put " + local.string() + " /docs/big.bin\n");
  EXPECT_NE(viewer.code, 0);
  EXPECT_NE(viewer.out.find("Permission denied"), std::string::npos) << viewer.out;
  EXPECT_FALSE(fs::exists(*work_ / "docs/big.bin"));
}

TEST_F(SftpTest, ChangesReachTheStorageTheCatalogueAndTheTrash) {
  fs::path local = *work_ / "home/note.txt";
  std::ofstream(local) << "a note";
  auto r = sftpPassword("bob", kSftpPassword,
                        "mkdir /media/plans\nput " + local.string() +
                            " /media/plans/note.txt\nrename /media/plans/note.txt /media/plans/renamed.txt\n"
                            "ls /media/plans\n");
  ASSERT_EQ(r.code, 0) << r.out << proc_->Log();
  EXPECT_EQ(readFile(*work_ / "media/plans/renamed.txt"), "a note");
  EXPECT_NE(r.out.find("renamed.txt"), std::string::npos) << r.out;

  // The catalogue follows (the file manager's listing reads it).
  auto listed = testproc::Send(proc_->port(), "GET", "/api/files/manager?q=index&adapter=media&path=media://plans",
                               signIn("bob@sftp.test"));
  EXPECT_NE(listed.body.find("renamed.txt"), std::string::npos) << listed.body;

  // A folder with a file cannot go; the file goes to the trash, then the
  // folder.
  auto busy = sftpPassword("bob", kSftpPassword, "rmdir /media/plans\n");
  EXPECT_NE(busy.code, 0);
  r = sftpPassword("bob", kSftpPassword, "rm /media/plans/renamed.txt\nrmdir /media/plans\n");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(*work_ / "media/plans"));
  bool trashed = false;
  for (const auto& e : fs::recursive_directory_iterator(*work_ / "media/.tavmo-trash")) {
    trashed = trashed || e.path().filename().string().ends_with("plans");
  }
  EXPECT_TRUE(trashed);
  auto dotted = sftpPassword("bob", kSftpPassword, "ls -a /media\n");
  EXPECT_EQ(dotted.out.find("tavmo-trash"), std::string::npos) << "the trash is never listed: " << dotted.out;
  auto reached = sftpPassword("bob", kSftpPassword, "cd /media/.tavmo-trash\n");
  EXPECT_NE(reached.code, 0) << "nor reachable";
  EXPECT_NE(reached.out.find("No such file"), std::string::npos) << reached.out;
}

// The answer to an upload's close comes once its row is in the catalogue:
// the client runs its next command only after that answer, while the
// session is still open.
TEST_F(SftpTest, AnUploadIsAnsweredOnceItsRowIsInTheCatalogue) {
  fs::path local = *work_ / "home/answered.bin";
  randomFile(local, 48 * 1024, 31);
  auto argv = sftpKeyArgs();
  argv.push_back("bob@127.0.0.1");
  testcmd::Child session(argv, env());
  session.Write("mkdir /media/answered\n");
  for (int i = 0; i < 4; i++) {
    std::string name = "f" + std::to_string(i) + ".bin";
    std::string told = "stored-" + std::to_string(i);
    session.Write("put " + local.string() + " /media/answered/" + name + "\n!echo " + told + "\n");
    ASSERT_TRUE(session.WaitFor(told, 60s)) << session.Output() << proc_->Log();
    std::string size = testproc::CatalogueSQL(
        *work_ / "data/instance.sqlite",
        "SELECT n.size FROM nodes n JOIN storages s ON s.id = n.storage_id "
        "WHERE s.name = 'media' AND n.path = ? AND n.deleted_at IS NULL",
        {"/answered/" + name});
    EXPECT_EQ(size, std::to_string(48 * 1024)) << name << ": " << session.Output();
  }
  session.Write("bye\n");
}

TEST_F(SftpTest, DeletingAKeyCutsItsOpenSession) {
  auto argv = sftpKeyArgs();
  argv.push_back("bob@127.0.0.1");
  testcmd::Child session(argv, env());
  session.Write("pwd\n");
  ASSERT_TRUE(session.WaitFor("Remote working directory: /", 60s)) << session.Output() << proc_->Log();
  auto del = testproc::Send(proc_->port(), "DELETE", "/api/auth/ssh-keys/" + std::to_string(keyID_),
                            signIn("bob@sftp.test"));
  ASSERT_EQ(del.status, 204) << del.body;
  EXPECT_TRUE(session.WaitFor("closed by remote host", 15s)) << "the session goes with its key: " << session.Output();
  auto again = sftpKey("ls /\n");
  EXPECT_NE(again.code, 0) << again.out;
}

TEST_F(SftpTest, EightFailedSignInsBanTheSource) {
  // From an address of its own, so that the other cases go on, and for
  // an unknown account, which the login throttle of bob's would not stop.
  for (int i = 0; i < 8; i++) {
    auto r = sftpPassword("mallory", "wrong", "ls /\n", "127.0.0.2");
    ASSERT_NE(r.code, 0) << r.out;
    ASSERT_EQ(r.out.find("banned"), std::string::npos);
  }
  auto ninth = testcmd::Run({"nc", "-s", "127.0.0.2", "-w2", "127.0.0.1", std::to_string(sftpPort_)}, "", 20s);
  EXPECT_EQ(ninth.out, "") << "closed before the banner";
  auto right = sftpPassword("bob", kSftpPassword, "ls /\n", "127.0.0.2");
  EXPECT_NE(right.code, 0) << "the right password does not help a banned source";
  auto other = sftpPassword("bob", kSftpPassword, "ls /\n");
  EXPECT_EQ(other.code, 0) << other.out;
}

TEST_F(SftpTest, OpenFlagsAndSizesMeanWhatTheySay) {
  testssh::RawSFTP c(sftpPort_, "bob", kSftpPassword);
  ASSERT_TRUE(c.Ready()) << proc_->Log();
  fs::path f = *work_ / "media/flags.txt";
  std::ofstream(f) << "0123456789ABCDEFGHIJ";

  // Without TRUNCATE the head stays; APPEND writes at the end whatever
  // the offset; EXCLUSIVE refuses what is there; no CREATE needs the file.
  std::string h = handle(c.Open("/media/flags.txt", sftp::kOpenWrite));
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(status(c.Write(h, 0, "xy")), "0 Success");
  EXPECT_EQ(status(c.Close(h)), "0 Success");
  EXPECT_EQ(readFile(f), "xy23456789ABCDEFGHIJ");
  h = handle(c.Open("/media/flags.txt", sftp::kOpenWrite | sftp::kOpenAppend));
  EXPECT_EQ(status(c.Write(h, 0, "++")), "0 Success");
  EXPECT_EQ(status(c.Close(h)), "0 Success");
  EXPECT_EQ(readFile(f), "xy23456789ABCDEFGHIJ++");
  EXPECT_EQ(status(c.Open("/media/flags.txt", sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive)),
            "4 file already exists");
  EXPECT_EQ(status(c.Open("/media/missing.txt", sftp::kOpenWrite)), "2 No such file");

  // SETSTAT with a size cuts or extends the stored file.
  auto setSize = [&](uint64_t size) {
    return c.Call(sftp::kSetstat, [&](sftp::Encoder& e) {
      e.String("/media/flags.txt");
      sftp::Attrs a;
      a.Flags = sftp::kAttrSize;
      a.Size = size;
      e.WriteAttrs(a);
    });
  };
  EXPECT_EQ(status(setSize(5)), "0 Success");
  EXPECT_EQ(readFile(f), "xy234");
  EXPECT_EQ(status(setSize(8)), "0 Success");
  EXPECT_EQ(readFile(f), std::string("xy234\0\0\0", 8));
  EXPECT_EQ(status(setSize(200ull << 20)).substr(0, 2), "4 ") << "no huge holes";
  EXPECT_EQ(fs::file_size(f), 8u);

  // A write far past the end is refused; what came before is stored.
  h = handle(c.Open("/media/holes.bin", sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate));
  ASSERT_FALSE(h.empty());
  EXPECT_EQ(status(c.Write(h, 0, "start")), "0 Success");
  EXPECT_EQ(status(c.Write(h, 1ull << 30, "far")), "4 a write may not start more than 64 MiB past the end of the file");
  EXPECT_EQ(status(c.Close(h)), "0 Success");
  EXPECT_EQ(readFile(*work_ / "media/holes.bin"), "start");
}

TEST_F(SftpTest, BytesInNamesAndRenames) {
  testssh::RawSFTP c(sftpPort_, "bob", kSftpPassword);
  ASSERT_TRUE(c.Ready()) << proc_->Log();
  // A NUL byte names no file; a backslash is part of a name.
  EXPECT_EQ(status(c.Path(sftp::kStat, std::string("/media/a\0b", 10))), "2 No such file");
  std::ofstream(*work_ / "media/back\\slash.txt") << "bs";
  auto st = c.Path(sftp::kStat, "/media/back\\slash.txt");
  ASSERT_TRUE(st && st->Type == sftp::kAttrs) << status(st);
  std::string h = handle(c.Open("/media/back\\slash.txt", sftp::kOpenRead));
  auto data = c.Read(h, 0, 100);
  ASSERT_TRUE(data && data->Type == sftp::kData);
  EXPECT_EQ(sftp::Decoder(data->Body).String(), "bs");
  c.Close(h);
  EXPECT_EQ(status(c.TwoPaths(sftp::kRename, "/media/back\\slash.txt", "/media/plain.txt")), "0 Success");
  EXPECT_EQ(readFile(*work_ / "media/plain.txt"), "bs");
  auto refused = c.Open("/media/new\\name.txt", sftp::kOpenWrite | sftp::kOpenCreate);
  EXPECT_EQ(status(refused).substr(0, 2), "4 ") << status(refused);
  EXPECT_FALSE(fs::exists(*work_ / "media/new\\name.txt"));

  // RENAME keeps an existing target; posix-rename replaces it.
  std::ofstream(*work_ / "media/target.txt") << "old";
  EXPECT_EQ(status(c.TwoPaths(sftp::kRename, "/media/plain.txt", "/media/target.txt")), "4 file already exists");
  auto posix = c.Extended("posix-rename@openssh.com", [](sftp::Encoder& e) {
    e.String("/media/plain.txt");
    e.String("/media/target.txt");
  });
  EXPECT_EQ(status(posix), "0 Success");
  EXPECT_EQ(readFile(*work_ / "media/target.txt"), "bs");
  EXPECT_EQ(status(c.TwoPaths(sftp::kRename, "/media/target.txt", "/docs/target.txt")), "3 Permission denied")
      << "the viewer may not move into docs";
  EXPECT_EQ(status(c.TwoPaths(sftp::kSymlink, "/media/target.txt", "/media/link")), "8 Operation unsupported");
  EXPECT_EQ(status(c.Path(sftp::kReadlink, "/media/target.txt")), "8 Operation unsupported");
}

TEST_F(SftpTest, ShortDataStaysShortAndDroppedUploadsLeaveNothing) {
  fs::path f = *work_ / "media/shrinks.bin";
  std::string data = randomFile(f, 6 * 1024 * 1024, 3);
  {
    testssh::RawSFTP c(sftpPort_, "bob", kSftpPassword);
    ASSERT_TRUE(c.Ready());
    std::string h = handle(c.Open("/media/shrinks.bin", sftp::kOpenRead));
    ASSERT_FALSE(h.empty());
    // The file shrinks after it was opened: the reads end where it ends.
    fs::resize_file(f, 4 * 1024 * 1024 + 10);
    auto r = c.Read(h, 4 * 1024 * 1024, 32768);
    ASSERT_TRUE(r && r->Type == sftp::kData) << status(r);
    EXPECT_EQ(sftp::Decoder(r->Body).String(), data.substr(4 * 1024 * 1024, 10));
    EXPECT_EQ(status(c.Read(h, 5 * 1024 * 1024, 32768)), "1 End of file");

    // An upload whose connection drops before CLOSE is not stored.
    std::string w = handle(c.Open("/media/dropped.bin", sftp::kOpenWrite | sftp::kOpenCreate));
    ASSERT_FALSE(w.empty());
    EXPECT_EQ(status(c.Write(w, 0, "partial")), "0 Success");
  }
  for (int i = 0; i < 100 && proc_->Log().find("sftp: session") == std::string::npos; i++) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(fs::exists(*work_ / "media/dropped.bin"));
}

TEST_F(SftpTest, AKeyOnlyOfferedGrantsNothing) {
  auto kg = testcmd::Run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (*work_ / "home/probe_key").string()});
  ASSERT_EQ(kg.code, 0) << kg.out;
  std::ifstream pub(*work_ / "home/probe_key.pub");
  std::string line;
  std::getline(pub, line);
  auto made = testproc::Send(proc_->port(), "POST", "/api/auth/ssh-keys",
                             signIn("bob@sftp.test") + "Content-Type: application/json\r\n",
                             nlohmann::json{{"key", line}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  testssh::Client c(sftpPort_);
  ASSERT_TRUE(c.Connected()) << c.Error();
  EXPECT_TRUE(c.Offer("bob", (*work_ / "home/probe_key").string())) << "the key would do";
  EXPECT_EQ(c.Subsystem(), nullptr) << "but without its signature nothing is open";
}

TEST_F(SftpTest, UploadsOverTheQuotaAreNotStored) {
  // What bob stores already (the earlier cases' files) plus 1 MiB.
  exec("UPDATE users SET quota_bytes = (SELECT COALESCE(SUM(size), 0) FROM nodes WHERE owner_id = users.id) + 1048576 "
       "WHERE username = 'bob'");
  fs::path local = *work_ / "home/two.bin";
  randomFile(local, 2 * 1024 * 1024, 11);
  auto r = sftpPassword("bob", kSftpPassword, "put " + local.string() + " /media/two.bin\n");
  EXPECT_NE(r.code, 0) << r.out;
  EXPECT_FALSE(fs::exists(*work_ / "media/two.bin"));
  // Quick uploads of one session count together.
  fs::create_directories(*work_ / "home/parts");
  for (int i = 0; i < 6; i++) randomFile(*work_ / "home/parts" / ("p" + std::to_string(i)), 256 * 1024, 20 + i);
  r = sftpPassword("bob", kSftpPassword, "mkdir /media/parts\n-put " + (*work_ / "home/parts").string() + "/* /media/parts/\n");
  exec("UPDATE users SET quota_bytes = 0 WHERE username = 'bob'");
  int stored = 0;
  for (const auto& e : fs::directory_iterator(*work_ / "media/parts")) stored += e.is_regular_file();
  EXPECT_EQ(stored, 4) << r.out;
}

}  // namespace
