// The NFSv3 server of the real executable with the libnfs tools (nfs-ls,
// nfs-cp, nfs-cat): exports minted through the credential routes, listing,
// copies both ways, the refusals (wrong secret, read-only, networks,
// disabled), two writers at once and hostile clients on the raw port. One
// server for the whole file; skipped with the reason when the tools are
// missing.
//
// test-peer: nfs
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/nfs_raw.h"
#include "support/protocol_suite.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kPassword = "nfs-test-password-1";

std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeRandom(const fs::path& p, size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  std::ofstream(p, std::ios::binary) << s;
}

class NfsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* p : {"nfs-ls", "nfs-cp", "nfs-cat"}) {
      if (!testcmd::Have(p)) {
        skip_ = new std::string(std::string(p) + " is not installed (scripts/deps.sh installs libnfs-utils)");
        return;
      }
    }
    work_ = new fs::path(testproc::FreshDir("nfs"));
    for (const char* d : {"media/sub", "docs", "local"}) fs::create_directories(*work_ / d);
    std::ofstream(*work_ / "media/hello.txt") << "hello over nfs";
    std::ofstream(*work_ / "media/sub/inner.txt") << "inside";
    std::ofstream(*work_ / "docs/readme.txt") << "docs";

    start();
    testproto::StopServer(proc_);
    std::string values;
    for (const char* name : {"media", "docs"}) {
      if (!values.empty()) values += ", ";
      values += std::string("('") + name + "', 'local', '/" + name + "', '{\"path\":\"" + (*work_ / name).string() +
                "\"}', 'lazy', 0, 'nfs-" + name + "')";
    }
    exec("INSERT INTO storages (name, driver, mount_path, config_json, sync_mode, rbac_enabled, uid) VALUES " + values);
    start();
    cookie_ = new std::string(signIn("admin"));
    rw_ = new std::string(mint({{"label", "rw"}, {"storage", "media"}}));
    ro_ = new std::string(mint({{"label", "ro"}, {"storage", "media"}, {"read_only", true}}));
    far_ = new std::string(mint({{"label", "far"}, {"storage", "media"}, {"allow_cidrs", "10.0.0.0/8"}}));
  }

  static void TearDownTestSuite() {
    proc_.reset();
    if (work_) fs::remove_all(*work_);
    for (auto** s : {&cookie_, &rw_, &ro_, &far_}) {
      delete *s;
      *s = nullptr;
    }
    delete work_;
    work_ = nullptr;
  }

  void SetUp() override {
    if (skip_) GTEST_SKIP() << *skip_;
  }

  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kPassword, "TAVMO_NFS=1", "TAVMO_LOG_LEVEL=debug",
                                    "TAVMO_NFS_ADDR=127.0.0.1:0"};
    proc_ = testproto::StartServer(*work_ / "data", env, "nfs", "nfs: listening");
    ASSERT_TRUE(proc_);
    nfsPort_ = proc_->LoggedPort("nfs: listening");
  }

  static void exec(const std::string& q) { testproto::ExecSQL(*work_ / "data", q); }

  static std::string signIn(const std::string& login) {
    return testproto::SignInCookie(proc_->port(), login, kPassword);
  }

  // Mints an export; returns its mount path ("/x/...").
  static std::string mint(const nlohmann::json& body, int64_t* id = nullptr) {
    auto made = testproc::Send(proc_->port(), "POST", "/api/auth/nfs-exports",
                               *cookie_ + "Content-Type: application/json\r\n", body.dump());
    EXPECT_EQ(made.status, 201) << made.body;
    auto j = nlohmann::json::parse(made.body, nullptr, false);
    if (id && j.contains("export")) *id = j["export"]["id"].get<int64_t>();
    return j.contains("path") ? j["path"].get<std::string>() : "";
  }

  static std::string url(const std::string& path, const std::string& file = "") {
    std::string p = std::to_string(nfsPort_);
    return "nfs://127.0.0.1" + path + file + "?version=3&nfsport=" + p + "&mountport=" + p;
  }

  static testcmd::Result run(const std::vector<std::string>& argv) { return testcmd::Run(argv, "", 120s); }

  // The stored file once the spool behind it has been written out.
  static std::string stored(const fs::path& p, size_t size) {
    for (int i = 0; i < 200; i++) {
      std::error_code ec;
      if (fs::file_size(p, ec) == size && !ec) return readAll(p);
      std::this_thread::sleep_for(50ms);
    }
    return readAll(p);
  }

  static inline std::string* skip_ = nullptr;
  static inline fs::path* work_ = nullptr;
  static inline std::unique_ptr<testproc::Process> proc_;
  static inline int nfsPort_ = 0;
  static inline std::string* cookie_ = nullptr;
  static inline std::string* rw_ = nullptr;
  static inline std::string* ro_ = nullptr;
  static inline std::string* far_ = nullptr;
};

TEST_F(NfsTest, ListsTheExportAndRefusesAWrongSecret) {
  auto ls = run({"nfs-ls", url(*rw_)});
  ASSERT_EQ(ls.code, 0) << ls.out << proc_->Log().substr(proc_->Log().size() > 3000 ? proc_->Log().size() - 3000 : 0);
  EXPECT_NE(ls.out.find("hello.txt"), std::string::npos) << ls.out;
  EXPECT_NE(ls.out.find("sub"), std::string::npos) << ls.out;
  EXPECT_EQ(ls.out.find(".tavmo"), std::string::npos) << ls.out;

  auto cat = run({"nfs-cat", url(*rw_, "/hello.txt")});
  ASSERT_EQ(cat.code, 0) << cat.out;
  EXPECT_EQ(cat.out, "hello over nfs");
  // A file in a folder of the export: the folder is mounted under the
  // same secret.
  auto inner = run({"nfs-cat", url(*rw_, "/sub/inner.txt")});
  ASSERT_EQ(inner.code, 0) << inner.out;
  EXPECT_EQ(inner.out, "inside");

  std::string wrong = rw_->substr(0, rw_->size() - 1) + (rw_->back() == '0' ? "1" : "0");
  auto bad = run({"nfs-ls", url(wrong)});
  EXPECT_NE(bad.code, 0) << bad.out;
  EXPECT_NE(bad.out.find("MNT3ERR_ACCES"), std::string::npos) << bad.out;
  EXPECT_EQ(proc_->Log().find(wrong.substr(3)), std::string::npos) << "the secret reached the log";
}

TEST_F(NfsTest, CopiesTenMebibytesThereAndBack) {
  fs::path src = *work_ / "local/ten.bin";
  writeRandom(src, 10 << 20, 1);
  auto up = run({"nfs-cp", src.string(), url(*rw_, "/ten.bin")});
  ASSERT_EQ(up.code, 0) << up.out;
  fs::path back = *work_ / "local/ten.back";
  auto down = run({"nfs-cp", url(*rw_, "/ten.bin"), back.string()});
  ASSERT_EQ(down.code, 0) << down.out;
  EXPECT_TRUE(readAll(back) == readAll(src)) << "the copy back differs";
  EXPECT_TRUE(stored(*work_ / "media/ten.bin", 10 << 20) == readAll(src)) << "the stored file differs";
  // nfs-cp makes its target with a guarded CREATE: an existing file is
  // kept, and the copy refused.
  std::ofstream(*work_ / "local/short.bin") << "short now";
  auto again = run({"nfs-cp", (*work_ / "local/short.bin").string(), url(*rw_, "/ten.bin")});
  EXPECT_NE(again.code, 0) << again.out;
  EXPECT_NE(again.out.find("NFS3ERR_EXIST"), std::string::npos) << again.out;
  EXPECT_EQ(fs::file_size(*work_ / "media/ten.bin"), size_t{10} << 20);
}

TEST_F(NfsTest, TwoWritersAtOnce) {
  writeRandom(*work_ / "local/a.bin", 6 << 20, 2);
  writeRandom(*work_ / "local/b.bin", 6 << 20, 3);
  testcmd::Child a({"nfs-cp", (*work_ / "local/a.bin").string(), url(*rw_, "/a.bin")});
  testcmd::Child b({"nfs-cp", (*work_ / "local/b.bin").string(), url(*rw_, "/b.bin")});
  ASSERT_TRUE(a.Wait(120s));
  ASSERT_TRUE(b.Wait(120s));
  EXPECT_EQ(a.Code(), 0) << a.Output();
  EXPECT_EQ(b.Code(), 0) << b.Output();
  for (const char* n : {"a.bin", "b.bin"}) {
    fs::path back = *work_ / "local" / (std::string(n) + ".back");
    ASSERT_EQ(run({"nfs-cp", url(*rw_, std::string("/") + n), back.string()}).code, 0);
    EXPECT_TRUE(readAll(back) == readAll(*work_ / "local" / n)) << n;
    EXPECT_TRUE(stored(*work_ / "media" / n, 6 << 20) == readAll(*work_ / "local" / n)) << n;
  }
}

TEST_F(NfsTest, RefusalsOfReadOnlyFarAndDisabledExports) {
  std::ofstream(*work_ / "local/small.txt") << "small";
  auto up = run({"nfs-cp", (*work_ / "local/small.txt").string(), url(*ro_, "/refused.txt")});
  EXPECT_NE(up.code, 0) << up.out;
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(*work_ / "media/refused.txt"));
  // Reading still works there.
  EXPECT_EQ(run({"nfs-cat", url(*ro_, "/hello.txt")}).out, "hello over nfs");

  auto far = run({"nfs-ls", url(*far_)});
  EXPECT_NE(far.code, 0) << far.out;
  EXPECT_NE(far.out.find("MNT3ERR_ACCES"), std::string::npos) << far.out;

  int64_t id = 0;
  std::string path = mint({{"label", "soon-off"}, {"storage", "media"}}, &id);
  ASSERT_EQ(run({"nfs-ls", url(path)}).code, 0);
  auto off = testproc::Send(proc_->port(), "POST", "/api/auth/nfs-exports/" + std::to_string(id) + "/state",
                            *cookie_ + "Content-Type: application/json\r\n", R"({"disabled":true})");
  ASSERT_EQ(off.status, 200) << off.body;
  auto after = run({"nfs-ls", url(path)});
  EXPECT_NE(after.code, 0) << after.out;
}

// A client's handles last: one held while the export is switched off is
// refused, and reads again once it is on; after a restart the same
// handles read with no new MOUNT (and what was written but never
// committed before it is not stored: the file holds what was); a handle
// with one byte changed is no handle of the server's.
TEST_F(NfsTest, HandlesLastAcrossAnExportSwitchedOffAndOnAndARestart) {
  int64_t id = 0;
  std::string path = mint({{"label", "lasting"}, {"storage", "media"}}, &id);
  std::string root, fh;
  {
    testnfs::Client c(nfsPort_);
    root = c.Mount(path);
    ASSERT_FALSE(root.empty());
    ASSERT_EQ(c.Create(root, "lasting.txt", true, fh), 0);
    ASSERT_EQ(c.Write(fh, 0, "it lasts", testnfs::kFileSync), 0);
  }
  auto reads = [&](const std::string& h) {
    testnfs::Client c(nfsPort_);
    int st = 0;
    auto got = c.Read(h, 0, 100, &st);
    return got ? *got : "status " + std::to_string(st);
  };
  auto state = [&](bool disabled) {
    auto r = testproc::Send(proc_->port(), "POST", "/api/auth/nfs-exports/" + std::to_string(id) + "/state",
                            *cookie_ + "Content-Type: application/json\r\n",
                            nlohmann::json{{"disabled", disabled}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  };
  ASSERT_EQ(reads(fh), "it lasts");
  state(true);
  EXPECT_NE(reads(fh), "it lasts") << "a switched-off export still served";
  state(false);
  EXPECT_EQ(reads(fh), "it lasts");

  {
    testnfs::Client c(nfsPort_);
    ASSERT_EQ(c.Write(fh, 0, "NEVER COMMITTED AND LONGER", testnfs::kUnstable), 0);
  }
  testproto::StopServer(proc_);
  EXPECT_EQ(readAll(*work_ / "media/lasting.txt"), "it lasts") << "an uncommitted write was stored at shutdown";
  start();
  *cookie_ = signIn("admin");
  EXPECT_EQ(reads(fh), "it lasts");
  testnfs::Client c(nfsPort_);
  int st = -1;
  c.Size(root, &st);
  EXPECT_EQ(st, 0) << "the mount's root handle is stale";
  std::string found;
  EXPECT_EQ(c.Lookup(root, "lasting.txt", found), 0);
  EXPECT_EQ(found, fh) << "the same file got another handle";
  for (size_t at : {size_t{0}, size_t{8}, fh.size() - 1}) {
    std::string forged = fh;
    forged[at] = static_cast<char>(forged[at] ^ 1);
    c.Size(forged, &st);
    EXPECT_EQ(st, 10001) << "a changed byte at " << at << " was taken";
  }
}

// Raw clients on the port: a record over the cap, records that are not
// calls and a connection that stops within a record; the server stays up.
TEST_F(NfsTest, HostileClients) {
  auto connect = [] {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(nfsPort_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  };
  auto closedByServer = [](int fd) {
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n == 0;
  };
  {
    int fd = connect();
    const unsigned char huge[] = {0xff, 0xff, 0xff, 0xff};
    ASSERT_EQ(::write(fd, huge, 4), 4);
    EXPECT_TRUE(closedByServer(fd)) << "a 2 GiB record is refused at its mark";
  }
  {
    int fd = connect();
    const unsigned char junk[] = {0x80, 0, 0, 8, 0, 0, 0, 1, 0, 0, 0, 1};  // a REPLY, not a call
    ASSERT_EQ(::write(fd, junk, sizeof junk), static_cast<ssize_t>(sizeof junk));
    EXPECT_TRUE(closedByServer(fd));
  }
  {
    int fd = connect();
    const unsigned char part[] = {0x80, 0, 1, 0, 0, 0};  // a record of 256 bytes, 2 sent
    ASSERT_EQ(::write(fd, part, sizeof part), static_cast<ssize_t>(sizeof part));
    ::close(fd);
  }
  // A flood of connections that send nothing does not stop a real client.
  std::vector<int> idle;
  for (int i = 0; i < 50; i++) idle.push_back(connect());
  auto ls = run({"nfs-ls", url(*rw_)});
  EXPECT_EQ(ls.code, 0) << ls.out;
  for (int fd : idle) ::close(fd);
  EXPECT_EQ(testproc::Send(proc_->port(), "GET", "/healthz").status, 200);
}

}  // namespace
