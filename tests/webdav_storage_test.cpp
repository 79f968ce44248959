// The WebDAV storage driver against a private Apache with mod_dav_fs and
// Basic authentication (scripts/apache-dav-private.sh), and the executable
// with such a storage: its listing, a 50 MiB upload and its download, a
// server that never answers reported in time, and a redirect that is never
// followed.
//
// test-peer: webdav
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backends/storage/drivers/webdav/webdav.h"
#include "lib/http/testserver_test.h"
#include "support/command.h"
#include "support/storage_exe.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kUser = "dav-alice";
constexpr const char* kPassword = "dav pass:\"w0rd\"";
constexpr const char* kAdminPassword = "webdav-storage-admin-1";

fs::path workRoot() {
  const char* tmp = std::getenv("TAVMO_TEST_TMP");
  return fs::path(tmp ? tmp : "/tmp") / ("webdav_storage_" + std::to_string(::getpid()));
}

void writeFile(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

std::string readFile(const fs::path& p) { return testproc::ReadText(p); }

std::string randomBytes(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

class Apache : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fs::path w = workRoot();
    fs::remove_all(w);
    fs::create_directories(w / "peer");
    // What the peer serves, laid down before it starts (its workers own it).
    writeFile(w / "served/files/a.txt", "hello dav");
    writeFile(w / "served/files/sub/b.bin", randomBytes(1000, 3));
    writeFile(w / "served/files/with space+plus.txt", "p");
    auto r = testcmd::Run({"bash", std::string(TAVMO_SOURCE_DIR) + "/scripts/apache-dav-private.sh", "start",
                           (w / "peer").string(), (w / "served").string(), kUser, kPassword});
    if (fs::exists(w / "peer/skip")) {
      skip_ = new std::string(readFile(w / "peer/skip"));
    } else if (!fs::exists(w / "peer/url")) {
      skip_ = new std::string("apache-dav-private.sh wrote no url: " + r.out);
    } else {
      url_ = new std::string(readFile(w / "peer/url"));
      while (!url_->empty() && url_->back() == '\n') url_->pop_back();
    }
  }
  static void TearDownTestSuite() {
    fs::path w = workRoot();
    testcmd::Run({"bash", std::string(TAVMO_SOURCE_DIR) + "/scripts/apache-dav-private.sh", "stop",
                  (w / "peer").string()});
    fs::remove_all(w);
    delete url_;
    delete skip_;
    url_ = nullptr;
    skip_ = nullptr;
  }
  void SetUp() override {
    if (skip_) GTEST_SKIP() << "Apache WebDAV peer: " << *skip_;
  }
  static fs::path served() { return workRoot() / "served/files"; }
  static nlohmann::json config(const std::string& password = kPassword) {
    return {{"url", *url_}, {"user", kUser}, {"password", password}, {"root", "files"}};
  }
  static std::shared_ptr<storage::webdav::Driver> driver() {
    auto d = std::make_shared<storage::webdav::Driver>();
    auto st = d->Init(base::Background(), config());
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  static inline std::string* url_ = nullptr;
  static inline std::string* skip_ = nullptr;
};

TEST_F(Apache, EveryOperation) {
  auto d = driver();
  auto ctx = base::Background();

  auto list = d->List(ctx, "");
  ASSERT_TRUE(list) << list.error().message();
  std::map<std::string, storage::Object> byName;
  for (const auto& o : *list) byName[o.Name] = o;
  ASSERT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName["a.txt"].Size, 9);
  EXPECT_EQ(byName["a.txt"].Kind, "file");
  EXPECT_FALSE(byName["a.txt"].Etag.empty());
  EXPECT_FALSE(base::IsZero(byName["a.txt"].Mtime));
  EXPECT_EQ(byName["sub"].Kind, "dir");
  EXPECT_EQ(byName["with space+plus.txt"].Path, "with space+plus.txt");

  auto st = d->Stat(ctx, "sub/b.bin");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(st->Size, 1000);
  EXPECT_TRUE(base::Is(d->Stat(ctx, "missing").error(), storage::ErrNotFound));
  EXPECT_TRUE(base::Is(d->List(ctx, "missing").error(), storage::ErrNotFound));

  auto r = d->Read(ctx, "sub/b.bin");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*base::ReadAll(**r), readFile(served() / "sub/b.bin"));
  auto part = d->ReadRange(ctx, "sub/b.bin", 100, 50);
  ASSERT_TRUE(part);
  EXPECT_EQ(*base::ReadAll(**part), readFile(served() / "sub/b.bin").substr(100, 50));
  auto past = d->ReadRange(ctx, "a.txt", 500, 10);
  ASSERT_TRUE(past) << past.error().message();
  EXPECT_EQ(*base::ReadAll(**past), "");

  // Writes into folders that do not exist yet.
  std::string body = randomBytes(3 << 20, 5);
  base::StringReader in(body);
  ASSERT_TRUE(d->Write(ctx, "new/deep/c.bin", in, static_cast<int64_t>(body.size())));
  EXPECT_EQ(readFile(served() / "new/deep/c.bin"), body);
  base::StringReader unsized("streamed");
  ASSERT_TRUE(d->Write(ctx, "new/s.txt", unsized, -1));
  EXPECT_EQ(readFile(served() / "new/s.txt"), "streamed");

  ASSERT_TRUE(d->Copy(ctx, "new/deep/c.bin", "copies/c.bin"));
  EXPECT_EQ(readFile(served() / "copies/c.bin"), body);
  ASSERT_TRUE(d->Move(ctx, "copies/c.bin", "moved/c.bin"));
  EXPECT_FALSE(fs::exists(served() / "copies/c.bin"));
  EXPECT_EQ(readFile(served() / "moved/c.bin"), body);
  ASSERT_TRUE(d->Mkdir(ctx, "empty"));
  ASSERT_TRUE(d->Mkdir(ctx, "empty"));  // already there
  EXPECT_TRUE(fs::is_directory(served() / "empty"));
  ASSERT_TRUE(d->Delete(ctx, "moved"));
  ASSERT_TRUE(d->Delete(ctx, "moved"));  // already gone
  EXPECT_FALSE(fs::exists(served() / "moved"));

  auto space = d->Space(ctx, "");
  if (!space) {
    EXPECT_TRUE(base::Is(space.error(), storage::ErrUnsupported)) << space.error().message();
  } else {
    EXPECT_GT(space->Total, 0u);
  }

  // A wrong password is a refusal, not an outage.
  auto wrong = std::make_shared<storage::webdav::Driver>();
  ASSERT_TRUE(wrong->Init(ctx, config("not the password")));
  auto refused = wrong->List(ctx, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "webdav: list http 401");
  EXPECT_EQ(wrong->Stat(ctx, "a.txt").error().message(), "webdav: stat http 401");
}

// ---- the executable ----

using Exe = testproc::StorageExe;

TEST_F(Apache, TheExecutableListsUploadsAndDownloads) {
  Exe exe{workRoot() / "exe-data", nullptr, ""};
  exe.Start("webdav", config(), kAdminPassword, true);
  int port = exe.proc->port();
  // The first pass catalogues the peer's folder.
  nlohmann::json files;
  for (int i = 0; i < 300; i++) {
    auto index = testproc::Send(port, "GET", "/api/files/manager?q=index", exe.cookie);
    ASSERT_EQ(index.status, 200) << index.body;
    files = nlohmann::json::parse(index.body)["files"];
    if (files.size() >= 3) break;
    std::this_thread::sleep_for(100ms);
  }
  std::map<std::string, int64_t> sizes;
  for (const auto& f : files) sizes[f.value("basename", "")] = f.value("size", int64_t{-1});
  for (const auto& e : fs::directory_iterator(served())) {
    std::string name = e.path().filename().string();
    ASSERT_TRUE(sizes.contains(name)) << name << " missing from " << files.dump();
    if (e.is_regular_file()) {
      EXPECT_EQ(sizes[name], static_cast<int64_t>(fs::file_size(e.path()))) << name;
    }
  }

  std::string big = randomBytes(50u << 20, 11);
  std::string form = "--webdavB\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\nFiles://\r\n"
                     "--webdavB\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n"
                     "Content-Type: application/octet-stream\r\n\r\n" +
                     big + "\r\n--webdavB--\r\n";
  auto up = testproc::Send(port, "POST", "/api/files/manager?q=upload",
                           exe.cookie + "Content-Type: multipart/form-data; boundary=webdavB\r\n", form);
  ASSERT_EQ(up.status, 200) << up.body << exe.proc->Log();
  auto cmp = testcmd::Run({"cmp", (served() / "big.bin").string(), "-"}, big);
  EXPECT_EQ(cmp.code, 0) << cmp.out;

  auto down = testproc::Send(port, "GET", "/api/files/manager?q=download&path=Files://big.bin", exe.cookie);
  ASSERT_EQ(down.status, 200) << down.head;
  EXPECT_TRUE(down.body == big) << down.body.size() << " bytes";
  EXPECT_EQ(exe.proc->Log().find(kPassword), std::string::npos);
}

TEST(WebDAVExecutable, SilentServerIsReportedInTimeAndRedirectsAreRefused) {
  fs::path w = workRoot().string() + "_exe";
  fs::remove_all(w);
  {
    // Accepts (the kernel completes the connection) and never answers.
    int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(silent, 64);
    socklen_t len = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    nlohmann::json cfg = {{"url", fmt::format("http://127.0.0.1:{}/dav/", ntohs(a.sin_port))},
                          {"user", kUser},
                          {"password", kPassword},
                          {"root", "files"},
                          {"attempt_timeout_s", 2},
                          {"max_attempts", 3},
                          {"total_timeout_s", 5}};
    Exe exe{w / "silent", nullptr, ""};
    exe.Start("webdav", cfg, kAdminPassword, false);
    auto [status, error, took] = exe.FirstRun();
    EXPECT_NE(status, "ok");
    EXPECT_TRUE(base::Contains(error, "is unavailable: no answer within 2s of sending the request")) << error;
    EXPECT_LT(took, 7.0) << error;
    EXPECT_EQ(exe.proc->Log().find(kPassword), std::string::npos) << exe.proc->Log();
    EXPECT_EQ(error.find(kPassword), std::string::npos);
    ::close(silent);
  }
  {
    http::testing::TestServer elsewhere([](http::testing::Conn& c, http::testing::RawRequest&) {
      http::testing::Answer(c, 207, "<D:multistatus xmlns:D=\"DAV:\"/>");
    }, nullptr, "127.0.0.2");
    std::string location = elsewhere.URL("/dav/files/", "127.0.0.2");
    http::testing::TestServer moved([&](http::testing::Conn& c, http::testing::RawRequest&) {
      http::testing::Answer(c, 301, "", "Location: " + location + "\r\n");
    });
    nlohmann::json cfg = {{"url", moved.URL("/dav/")}, {"user", kUser}, {"password", kPassword}, {"root", "files"}};
    Exe exe{w / "moved", nullptr, ""};
    exe.Start("webdav", cfg, kAdminPassword, false);
    auto [status, error, took] = exe.FirstRun();
    EXPECT_NE(status, "ok");
    EXPECT_TRUE(base::Contains(error, "webdav: list http 301") || base::Contains(error, "webdav: stat http 301"))
        << error;
    EXPECT_EQ(elsewhere.accepted(), 0);
    EXPECT_GE(moved.accepted(), 1);
  }
  fs::remove_all(w);
}

}  // namespace
