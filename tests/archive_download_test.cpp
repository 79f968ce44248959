// Zip download tickets and single-file links of the real executable over a
// local storage on a real folder, fetched with curl and checked with unzip:
// the ticket's answer and its one use, concurrent uses, the member limit,
// same names in one selection, a right withdrawn after minting, a sparse
// file past 4 GiB (ZIP64), and file links (folders refused, ranges).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/command.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;
using testproc::Answer;

constexpr const char* kZipPassword = "archive-download-password-1";

class ArchiveDownloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("archive_download"));
    for (const char* d : {"data", "team/docs/reports/q1", "team/a", "team/b", "team/many", "team/big", "out"}) {
      fs::create_directories(*work_ / d);
    }
    std::ofstream(*work_ / "team/docs/reports/summary.txt") << "the summary\n";
    std::ofstream(*work_ / "team/docs/reports/q1/figures.csv") << "a,b\n1,2\n";
    std::ofstream(*work_ / "team/a/x.txt") << "from a\n";
    std::ofstream(*work_ / "team/b/x.txt") << "from b\n";
    std::ofstream(*work_ / "team/docs/linked.bin") << std::string(1000, 'L');
    for (int i = 0; i <= 20000; i++) std::ofstream(*work_ / "team/many" / ("m" + std::to_string(i)));
    start();
    stop();
    sql("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('team', 'local', '/team', ?)",
        {nlohmann::json{{"path", (*work_ / "team").string()}}.dump()});
    sql("INSERT INTO users (email, username, password_hash, role, provider_id, enabled, locale) SELECT "
        "'ann@zip.test', 'ann', password_hash, 'user', provider_id, 1, '' FROM users WHERE email = 'root@zip.test'");
    start();
    ann_ = new std::string(signIn("ann@zip.test"));
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
    delete ann_;
  }
  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kZipPassword,
                                    "TAVMO_ADMIN_EMAIL=root@zip.test"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "archive_download", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  static void stop() {
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    delete proc_;
    proc_ = nullptr;
  }
  static std::string sql(const std::string& q, const std::vector<std::string>& args = {}) {
    std::string out = testproc::CatalogueSQL(*work_ / "data/instance.sqlite", q, args);
    EXPECT_EQ(out.rfind("error", 0), std::string::npos) << q << ": " << out;
    return out;
  }
  static std::string signIn(const std::string& email) {
    auto a = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", email}, {"password", kZipPassword}}.dump());
    EXPECT_EQ(a.status, 200) << email << ": " << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return "Cookie: tavmo_session=" + (j.contains("token") ? j["token"].get<std::string>() : "") + "\r\n";
  }
  static nlohmann::json mint(const nlohmann::json& body, int want = 200) {
    auto a = testproc::Send(proc_->port(), "POST", "/api/files/archive/download",
                            *ann_ + "Content-Type: application/json\r\n", body.dump());
    EXPECT_EQ(a.status, want) << body << ": " << a.body;
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(proc_->port()) + path; }
  // curl's status for a GET of path, the body written to file.
  static std::string curl(const std::string& path, const fs::path& file, std::vector<std::string> more = {}) {
    std::vector<std::string> argv{"curl", "-s", "-o", file.string(), "-w", "%{http_code}"};
    argv.insert(argv.end(), more.begin(), more.end());
    argv.push_back(url(path));
    return testcmd::Run(argv, "", 300s).out;
  }
  static std::string unzip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"unzip"};
    argv.insert(argv.end(), args.begin(), args.end());
    return testcmd::Run(argv, "", 300s).out;
  }
  void SetUp() override {
    if (!testcmd::Have("curl") || !testcmd::Have("unzip")) GTEST_SKIP() << "curl or unzip is not installed";
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline std::string* ann_ = nullptr;
};

TEST_F(ArchiveDownloadTest, AFolderTicketIsOneStreamedZipUsedOnce) {
  auto t = mint({{"paths", {"team://docs/reports"}}});
  EXPECT_EQ(t["name"], "reports.zip");
  EXPECT_EQ(t["ttl_seconds"], 600);
  EXPECT_EQ(t["files"], 2);
  EXPECT_EQ(t["mode"], "zip");
  std::string link = t.value("url", "");
  ASSERT_EQ(link.rfind("/z/", 0), 0u) << t;
  fs::path zip = *work_ / "out/reports.zip";
  EXPECT_EQ(curl(link, zip), "200");
  EXPECT_NE(unzip({"-t", zip.string()}).find("No errors detected"), std::string::npos) << unzip({"-t", zip.string()});
  EXPECT_EQ(testcmd::Run({"unzip", "-p", zip.string(), "reports/q1/figures.csv"}).out, "a,b\n1,2\n");
  auto again = testproc::Send(proc_->port(), "GET", link);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, "unknown download link\n");

  // 20,000 members are a ticket; 20,001 are not.
  auto many = mint({{"paths", {"team://many"}}}, 413);
  EXPECT_EQ(many["error"], "too many files for one archive");
  EXPECT_EQ(many["max"], 20000);
  fs::remove(*work_ / "team/many/m0");
  EXPECT_EQ(mint({{"paths", {"team://many"}}})["files"], 20000);

  struct refusal {
    nlohmann::json body;
    int status;
    const char* error;
  } refusals[] = {
      {{{"paths", nlohmann::json::array()}}, 400, "missing paths"},
      {{{"paths", {"team://a/x.txt"}}, {"mode", "tar"}}, 400, "unknown mode: tar"},
      {{{"paths", {"team://a/../../etc"}}}, 400, "bad path"},
      {{{"paths", {"nowhere://x"}}}, 400, "unknown adapter: nowhere"},
      {{{"paths", {"team://gone.txt"}}}, 409, "nothing to download: the selection contains no readable file"},
  };
  for (const auto& r : refusals) EXPECT_EQ(mint(r.body, r.status)["error"], r.error) << r.body;
}

TEST_F(ArchiveDownloadTest, SameNamesAndAWithdrawnRight) {
  const nlohmann::json selection = {{"paths", {"team://a/x.txt", "team://b/x.txt", "team://docs/linked.bin"}},
                                    {"name", " Q3 a/b:c.zip "}};
  auto t = mint(selection);
  EXPECT_EQ(t["name"], "Q3 abc.zip");
  fs::path zip = *work_ / "out/same.zip";
  EXPECT_EQ(curl(t["url"], zip), "200");
  EXPECT_NE(unzip({"-t", zip.string()}).find("No errors detected"), std::string::npos);
  EXPECT_EQ(unzip({"-Z1", zip.string()}), "x.txt\nx (2).txt\nlinked.bin\n");
  EXPECT_EQ(testcmd::Run({"unzip", "-p", zip.string(), "x (2).txt"}).out, "from b\n");

  // ann may no longer download anything once the next ticket is minted.
  auto later = mint(selection);
  sql("INSERT INTO user_permissions (user_id, overrides_json) SELECT id, '{\"files.download\":\"deny\"}' FROM "
      "users WHERE email = 'ann@zip.test'");
  EXPECT_EQ(curl(later["url"], zip), "200");
  EXPECT_NE(unzip({"-t", zip.string()}).find("No errors detected"), std::string::npos);
  EXPECT_EQ(unzip({"-Z1", zip.string()}), "_TAVMO-INCOMPLETE.txt\n");
  std::string notice = testcmd::Run({"unzip", "-p", zip.string(), "_TAVMO-INCOMPLETE.txt"}).out;
  for (const char* name : {"x.txt", "x (2).txt", "linked.bin"}) {
    EXPECT_NE(notice.find(std::string(name) + " - not included: not downloadable for this account any more"),
              std::string::npos)
        << notice;
  }
  sql("DELETE FROM user_permissions WHERE user_id = (SELECT id FROM users WHERE email = 'ann@zip.test')");
}

TEST_F(ArchiveDownloadTest, ASparseFilePastFourGiBAndAConcurrentUse) {
  fs::path big = *work_ / "team/big/sparse.bin";
  {
    std::ofstream f(big);
  }
  // Just past what a zip without its 64-bit fields can say (4 GiB - 1):
  // every byte more is one more through the writer, curl and unzip.
  fs::resize_file(big, (4ull << 30) + 123);
  auto t = mint({{"paths", {"team://big/sparse.bin"}}});
  EXPECT_EQ(t["name"], "sparse.bin.zip");
  fs::path zip = *work_ / "out/big.zip";
  testcmd::Child first({"curl", "-s", "-o", zip.string(), "-w", "%{http_code}", url(t["url"])});
  // Once the first download has begun, a second use of the link is refused.
  auto begun = [&] {
    std::error_code ec;
    auto n = fs::file_size(zip, ec);
    return !ec && n > 0;
  };
  for (int i = 0; i < 3000 && !begun(); i++) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(begun()) << first.Output();
  Answer second = testproc::Send(proc_->port(), "GET", t["url"]);
  EXPECT_EQ(second.status, 409) << second.body.substr(0, 200);
  EXPECT_EQ(second.body.substr(0, 200), "this download is already running\n");
  // Four GiB through the zip writer and curl: slow on a loaded machine;
  // correctness is judged here, speed in bench/.
  ASSERT_TRUE(first.Wait(900s));
  EXPECT_EQ(first.Output(), "200");
  std::string tested = unzip({"-tq", zip.string()});
  EXPECT_NE(tested.find("No errors detected"), std::string::npos) << tested;
  EXPECT_NE(unzip({"-l", zip.string()}).find("4294967419"), std::string::npos) << unzip({"-l", zip.string()});
  fs::remove(zip);
  fs::remove(big);
}

TEST_F(ArchiveDownloadTest, FileLinksServeOneFileOnce) {
  auto folder = mint({{"paths", {"team://docs"}}, {"mode", "file"}}, 409);
  EXPECT_EQ(folder["code"], "IS_FOLDER");
  EXPECT_EQ(mint({{"paths", {"team://a/x.txt", "team://b/x.txt"}}, {"mode", "file"}}, 400)["error"],
            "a download link names exactly one file");
  const std::pair<int, int> lifetimes[] = {{30, 30}, {0, 60}, {60, 60}, {3600, 60}};
  for (auto [asked, ttl] : lifetimes) {
    EXPECT_EQ(mint({{"paths", {"team://a/x.txt"}}, {"mode", "file"}, {"expires_in_seconds", asked}})["ttl_seconds"],
              ttl);
  }
  auto link = mint({{"paths", {"team://docs/linked.bin"}}, {"mode", "file"}});
  EXPECT_EQ(link["name"], "linked.bin");
  EXPECT_EQ(link["bytes"], 1000);
  fs::path part = *work_ / "out/part.bin";
  EXPECT_EQ(curl(link["url"], part, {"-r", "0-99"}), "206");
  EXPECT_EQ(fs::file_size(part), 100u);
  EXPECT_EQ(curl(link["url"], part), "404");
  EXPECT_EQ(testproc::ReadText(part), "unknown download link\n");
  auto audit = sql("SELECT action FROM audit_log WHERE action LIKE 'file.download_link%' ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(audit, "file.download_link");
}

}  // namespace
