// One-shot upload links of the real executable: minted through the AI file
// API with an API token, redeemed with curl at /u/{ticket} into a local
// storage on a real folder.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kTicketPassword = "ticket-password-1";
constexpr const char* kTicketToken = "ticket-minting-token";

class UploadTicketTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("upload_ticket"));
    fs::create_directories(*work_ / "data");
    fs::create_directories(*work_ / "team/in/folder");
    start();
    stop();
    sql("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('team', 'local', '/team', ?)",
        {nlohmann::json{{"path", (*work_ / "team").string()}}.dump()});
    sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 'tickets', ?, 'read,write', "
        "'user' FROM users WHERE email = 'root@ticket.test'",
        {sha256(kTicketToken)});
    start();
  }
  static void TearDownTestSuite() {
    if (proc_) stop();
    if (work_) fs::remove_all(*work_);
    delete work_;
  }
  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kTicketPassword,
                                    "TAVMO_ADMIN_EMAIL=root@ticket.test"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "upload_ticket", std::nullopt,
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
  static std::string sha256(const std::string& text) {
    std::string out;
    FILE* p = ::popen(("printf %s '" + text + "' | sha256sum").c_str(), "r");
    char buf[128];
    if (p != nullptr) {
      while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out.substr(0, 64);
  }
  static nlohmann::json mint(const nlohmann::json& body, int want = 200) {
    auto a = testproc::Send(proc_->port(), "POST", "/api/ai/upload/ticket",
                            std::string("X-Tavmo-Token: ") + kTicketToken + "\r\nContent-Type: application/json\r\n",
                            body.dump());
    EXPECT_EQ(a.status, want) << a.body << proc_->Log();
    return nlohmann::json::parse(a.body, nullptr, false);
  }
  // curl's status and body for an upload of file (extra: curl options).
  struct curled {
    int status = 0;
    nlohmann::json body;
  };
  static curled curl(const std::string& url, const std::string& args) {
    fs::path out = *work_ / ("curl-" + std::to_string(counter_++));
    std::string cmd = "curl -s -o '" + out.string() + "' -w '%{http_code}' " + args + " '" + url + "'";
    std::string code;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64];
    if (p != nullptr) {
      while (std::fgets(buf, sizeof buf, p) != nullptr) code += buf;
      ::pclose(p);
    }
    curled c;
    c.status = std::atoi(code.c_str());
    c.body = nlohmann::json::parse(testproc::ReadText(out), nullptr, false);
    fs::remove(out);
    return c;
  }
  static std::string local(const std::string& url) {
    return "http://127.0.0.1:" + std::to_string(proc_->port()) + url.substr(url.find("/u/"));
  }
  static fs::path file(const std::string& name, size_t size) {
    fs::path p = *work_ / name;
    std::ofstream(p) << std::string(size, 'q');
    return p;
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline int counter_ = 0;
};

TEST_F(UploadTicketTest, ATicketTakesOneFileWithinItsLimit) {
  nlohmann::json t = mint({{"path", "team://in/report.bin"}, {"max_bytes", 1000}});
  ASSERT_TRUE(t.contains("url")) << t;
  EXPECT_EQ(t["max_bytes"], 1000);
  EXPECT_EQ(t["path"], "team://in/report.bin");
  EXPECT_EQ(t["ticket"].get<std::string>().size(), 32u);
  EXPECT_EQ(t["curl"], "curl -T <local-file> " + t["url"].get<std::string>());
  std::string url = local(t["url"]);

  auto over = curl(url, "-T '" + file("over.bin", 1001).string() + "'");
  EXPECT_EQ(over.status, 413) << over.body;
  EXPECT_EQ(over.body["error"], "file_too_large");
  EXPECT_EQ(over.body["max_bytes"], 1000);
  EXPECT_EQ(over.body["sent_bytes"], 1001);
  EXPECT_FALSE(fs::exists(*work_ / "team/in/report.bin"));

  // The body arriving chunked, with no length.
  auto chunked = curl(url, "-H 'Transfer-Encoding: chunked' -T - < '" + file("c.bin", 10).string() + "'");
  EXPECT_EQ(chunked.status, 411) << chunked.body;
  EXPECT_EQ(chunked.body["error"], "content_length_required");
  auto wrongField = curl(url, "-F 'other=@" + file("w.bin", 10).string() + "'");
  EXPECT_EQ(wrongField.status, 400) << wrongField.body;
  EXPECT_EQ(wrongField.body["error"], "missing file field");

  auto fits = curl(url, "-T '" + file("fits.bin", 1000).string() + "'");
  ASSERT_EQ(fits.status, 200) << fits.body << proc_->Log();
  EXPECT_EQ(fits.body["entry"]["path"], "team://in/report.bin");
  EXPECT_EQ(fits.body["entry"]["size"], 1000);
  EXPECT_EQ(std::system(("cmp -s '" + (*work_ / "fits.bin").string() + "' '" +
                         (*work_ / "team/in/report.bin").string() + "'")
                            .c_str()),
            0);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM nodes WHERE path = '/in/report.bin' AND deleted_at IS NULL"), "1");

  auto again = curl(url, "-T '" + (*work_ / "fits.bin").string() + "'");
  EXPECT_EQ(again.status, 404) << again.body;
  EXPECT_EQ(again.body["error"], "ticket_not_found");

  // A multipart upload lands too.
  nlohmann::json form = mint({{"path", "team://in/form.bin"}});
  EXPECT_EQ(form["max_bytes"], 536870912);
  auto posted = curl(local(form["url"]), "-F 'file=@" + file("form.bin", 3000).string() + "'");
  EXPECT_EQ(posted.status, 200) << posted.body << proc_->Log();
  EXPECT_EQ(fs::file_size(*work_ / "team/in/form.bin"), 3000u);
}

TEST_F(UploadTicketTest, TwoUploadsOnOneTicketGetOneTransfer) {
  nlohmann::json t = mint({{"path", "team://in/race.bin"}, {"max_bytes", 8 << 20}});
  std::string url = local(t["url"]);
  fs::path slow = file("race.bin", 2 << 20);
  // The first is held back by its rate; the second comes while it runs.
  auto first = std::async(std::launch::async, [&] { return curl(url, "--limit-rate 512K -T '" + slow.string() + "'"); });
  std::this_thread::sleep_for(1500ms);
  auto second = curl(url, "-T '" + slow.string() + "'");
  auto one = first.get();
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(second.status, 409) << second.body;
  EXPECT_EQ(second.body["error"], "ticket_in_use");
  EXPECT_EQ(fs::file_size(*work_ / "team/in/race.bin"), size_t{2} << 20);
}

TEST_F(UploadTicketTest, MintingRefusesFoldersAndARevokedTokenSpendsTheTicket) {
  auto a = testproc::Send(proc_->port(), "POST", "/api/ai/upload/ticket",
                          std::string("X-Tavmo-Token: ") + kTicketToken + "\r\nContent-Type: application/json\r\n",
                          R"({"path":"team://in/folder"})");
  EXPECT_NE(a.body.find("already exists as a FOLDER"), std::string::npos) << a.status << a.body;
  EXPECT_EQ(mint({"nope"}, 400)["error"], "bad json");

  nlohmann::json t = mint({{"path", "team://in/revoked.bin"}});
  sql("DELETE FROM api_tokens WHERE label = 'tickets'");
  auto spent = curl(local(t["url"]), "-T '" + file("r.bin", 10).string() + "'");
  EXPECT_EQ(spent.status, 404) << spent.body;
  EXPECT_EQ(spent.body["error"], "ticket_not_found");
  EXPECT_FALSE(fs::exists(*work_ / "team/in/revoked.bin"));
  sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 'tickets', ?, 'read,write', "
      "'user' FROM users WHERE email = 'root@ticket.test'",
      {sha256(kTicketToken)});
}

// Lifetimes are capped at a day (half an hour when none is asked); sizes
// outside 1..512 MiB - 1 byte fall back to 512 MiB.
TEST_F(UploadTicketTest, MintedLimitsKeepTheirBounds) {
  struct {
    nlohmann::json lifetime, size;
    int64_t seconds, bytes;
  } cases[] = {{nullptr, nullptr, 1800, 536870912}, {0, 0, 1800, 536870912},
               {604800, int64_t{1} << 30, 86400, 536870912}, {-5, -1, 1800, 536870912},
               {60, 1000, 60, 1000}, {86400, 536870911, 86400, 536870911}};
  for (const auto& c : cases) {
    nlohmann::json body = {{"path", "team://in/limits.bin"}};
    if (!c.lifetime.is_null()) body["expires_in_seconds"] = c.lifetime;
    if (!c.size.is_null()) body["max_bytes"] = c.size;
    time_t before = std::time(nullptr);
    nlohmann::json t = mint(body);
    EXPECT_EQ(t.value("max_bytes", int64_t{0}), c.bytes) << body;
    std::tm at{};
    std::string text = t.value("expires_at", std::string());
    ASSERT_NE(::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &at), nullptr) << text;
    int64_t lasts = static_cast<int64_t>(::timegm(&at) - before);
    EXPECT_GE(lasts, c.seconds - 1) << body << " " << text;
    EXPECT_LE(lasts, c.seconds + 5) << body << " " << text;
  }
}

// Last: it uses up this address's attempts for the hour.
TEST_F(UploadTicketTest, ZTheAttemptsOfOneAddressAreLimited) {
  int limited = 0, first = 0;
  for (int i = 1; i <= 121; i++) {
    auto a = testproc::Send(proc_->port(), "PUT", "/u/no-such-ticket", "", "x");
    if (a.status == 429 && first == 0) first = i;
    limited += a.status == 429;
  }
  // Attempts made by the tests before count too.
  EXPECT_GT(limited, 0);
  EXPECT_LE(first, 121);
  auto a = testproc::Send(proc_->port(), "PUT", "/u/no-such-ticket", "", "x");
  EXPECT_EQ(a.status, 429);
  EXPECT_EQ(nlohmann::json::parse(a.body, nullptr, false)["error"], "rate_limited");
}

}  // namespace
