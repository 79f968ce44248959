// The real executable's first start: the first administrator, its
// credentials file and the start banner, and the default storage seeded
// from the environment.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string firstRunSlurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool firstRunAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// One run of tavmo serve over a data directory, until it listens; then
// stopped with SIGTERM. Standard output and error go to files.
struct FirstRunServe {
  FirstRunServe(const fs::path& dir, int run, std::vector<std::string> env) {
    out = dir / ("stdout." + std::to_string(run));
    err = dir / ("stderr." + std::to_string(run));
    env.push_back("HOME=" + dir.string());
    env.push_back("TAVMO_DATA_DIR=" + (dir / "data").string());
    if (std::none_of(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("TAVMO_LISTEN="); }))
      env.push_back("TAVMO_LISTEN=127.0.0.1:0");
    env.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string bin = TAVMO_BIN;
    std::string serve = "serve";
    char* argv[] = {bin.data(), serve.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Default signal dispositions and no blocked signal, as a shell starts it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn(&pid, argv[0], &fa, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    // Ready once the port the server logged takes a connection.
    auto until = std::chrono::steady_clock::now() + tavmo::testproc::kStartWithin;
    while (!ready && std::chrono::steady_clock::now() < until) {
      int st = 0;
      if (::waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      int port = tavmo::testproc::PortInLog(Err(), "tavmo listening");
      ready = port != 0 && firstRunAccepts(port);
      if (!ready) std::this_thread::sleep_for(50ms);
    }
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
  std::string Out() const { return firstRunSlurp(out); }
  std::string Err() const { return firstRunSlurp(err); }
  fs::path out, err;
  pid_t pid = -1;
  bool ready = false;
};

class FirstRunExe : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tavmo::testproc::FreshDir(std::string("firstrun_") +
        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(FirstRunExe, FreshStartWritesCredentialsOnce) {
  FirstRunServe first(dir, 1, {"TAVMO_DRAFTS_LIMIT=7"});
  ASSERT_TRUE(first.ready) << first.Err();
  fs::path file = dir / "data" / ".first-run.txt";
  ASSERT_TRUE(fs::exists(file)) << first.Out() << first.Err();
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string text = firstRunSlurp(file);
  std::vector<std::string> lines;
  std::stringstream ss(text);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(text.back(), '\n');
  // The listen address with the port the system gave for port 0.
  int port = tavmo::testproc::PortInLog(first.Err(), "tavmo listening");
  ASSERT_GT(port, 0) << first.Err();
  const std::string address = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(lines[4], "Address:  " + address);
  EXPECT_EQ(lines[6], "This file is shown ONCE - change the password at " + address + "/admin/account.");
  EXPECT_EQ(lines[0], "tavmo first-run credentials");
  EXPECT_EQ(lines[2], "Email:    admin@tavmo.invalid");
  ASSERT_TRUE(lines[3].starts_with("Password: "));
  std::string pw = lines[3].substr(10);
  EXPECT_EQ(pw.size(), 16u);
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghjkmnpqrstuvwxyz23456789_-+!@%";
  EXPECT_EQ(alphabet.size(), 61u);
  EXPECT_EQ(pw.find_first_not_of(alphabet), std::string::npos) << pw;
  EXPECT_EQ(lines[5], "");

  std::string out = first.Out();
  EXPECT_NE(out.find("  Admin UI:        " + address + "/admin\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Change at: " + address + "/admin/account\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    <tavmo-files src=\"" + address + "/admin/\"></tavmo-files>\n"), std::string::npos) << out;
  // A default start logs no error, and its migrations in one line.
  EXPECT_EQ(first.Err().find("level=ERROR"), std::string::npos) << first.Err();
  EXPECT_EQ(first.Err().find("migrate: applied"), std::string::npos) << first.Err();
  EXPECT_GT(tavmo::testproc::MigrationsApplied(first.Err()), 100u) << first.Err();
  // On loopback, nobody else needs another address.
  EXPECT_EQ(first.Err().find("set TAVMO_PUBLIC_URL"), std::string::npos) << first.Err();
  EXPECT_NE(out.find("First run detected"), std::string::npos) << out;
  EXPECT_NE(out.find("    Password:  " + pw + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("(mode 0600, shown ONCE)"), std::string::npos);
  EXPECT_NE(out.find("No storage configured."), std::string::npos);
  EXPECT_NE(out.find("  Auth:    api-token, ldap, local, oidc, pam, proxy-header, windows\n"), std::string::npos) << out;
  // The password reaches standard output and the file, never the log.
  EXPECT_EQ(first.Err().find(pw), std::string::npos);

  auto written = fs::last_write_time(file);
  // A typed setting takes its variable's value at the first start.
  fs::path db = dir / "data" / "instance.sqlite";
  EXPECT_EQ(tavmo::testproc::CatalogueSQL(db, "SELECT value FROM settings WHERE setting_key='drafts.limit'"), "7");
  // The pages ask the administrator to change the generated password by a
  // mark that holds neither it nor its hash.
  std::string mark =
      tavmo::testproc::CatalogueSQL(db, "SELECT value FROM settings WHERE setting_key='auth.first_run_password'");
  std::string hash = tavmo::testproc::CatalogueSQL(db, "SELECT password_hash FROM users WHERE id=1");
  EXPECT_TRUE(mark.starts_with("1:")) << mark;
  EXPECT_EQ(mark.size(), 2u + 64u) << mark;
  EXPECT_EQ(mark.find(pw), std::string::npos);
  EXPECT_EQ(mark.find(hash), std::string::npos);

  FirstRunServe second(dir, 2, {"TAVMO_DRAFTS_LIMIT=9"});
  ASSERT_TRUE(second.ready) << second.Err();
  EXPECT_EQ(second.Out().find("First run detected"), std::string::npos) << second.Out();
  EXPECT_EQ(firstRunSlurp(file), text);
  EXPECT_EQ(fs::last_write_time(file), written);
  // Later the stored value wins, and the start says how to apply the variable.
  EXPECT_EQ(tavmo::testproc::CatalogueSQL(db, "SELECT value FROM settings WHERE setting_key='drafts.limit'"), "7");
  EXPECT_NE(second.Err().find("TAVMO_DRAFTS_LIMIT is set but the stored value wins; run `tavmo settings reseed "
                              "drafts.limit` to apply it"),
            std::string::npos)
      << second.Err();
}

TEST_F(FirstRunExe, ConfiguredPasswordAndDefaultStorage) {
  fs::create_directories(dir / "files");
  FirstRunServe run(dir, 1,
                    {"TAVMO_ADMIN_PASSWORD=from-the-environment", "TAVMO_ADMIN_EMAIL= boss@example.test ",
                     "TAVMO_DEFAULT_STORAGE_DRIVER=local", "TAVMO_DEFAULT_STORAGE_PATH=" + (dir / "files").string(),
                     "TAVMO_LISTEN=0.0.0.0:0"});
  ASSERT_TRUE(run.ready) << run.Err();
  std::string out = run.Out();
  // Every address of the machine: links sent elsewhere say localhost, and
  // the start says once how to name the address people use.
  int port = tavmo::testproc::PortInLog(run.Err(), "tavmo listening");
  EXPECT_NE(out.find("  Admin UI:        http://localhost:" + std::to_string(port) + "/admin\n"), std::string::npos)
      << out;
  const std::string advice = "level=WARN msg=\"http: set TAVMO_PUBLIC_URL to the address people use\"";
  size_t at = run.Err().find(advice);
  EXPECT_NE(at, std::string::npos) << run.Err();
  EXPECT_EQ(run.Err().find(advice, at + 1), std::string::npos) << run.Err();
  EXPECT_FALSE(fs::exists(dir / "data" / ".first-run.txt"));
  EXPECT_EQ(tavmo::testproc::CatalogueSQL(dir / "data" / "instance.sqlite",
                                          "SELECT count(*) FROM settings WHERE setting_key='auth.first_run_password'"),
            "0");
  EXPECT_NE(out.find("First run detected"), std::string::npos) << out;
  EXPECT_NE(out.find("    Email:     boss@example.test\n"), std::string::npos) << out;
  EXPECT_NE(out.find("    Password:  (from TAVMO_ADMIN_PASSWORD)\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("from-the-environment"), std::string::npos);
  EXPECT_NE(out.find("\n  1 storage(s) configured.\n"), std::string::npos) << out << run.Err();
}

}  // namespace
