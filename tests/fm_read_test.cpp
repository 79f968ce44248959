// The file manager's read side through the real executable: a signed-in
// user who sees two of three local storages lists, sorts, narrows and
// downloads over plain HTTP.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "support/tavmo_proc.h"
#include "support/bare.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
using namespace std::chrono_literals;

constexpr const char* kPassword = "fm-read-password-1";

class FmReadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("fm_read"));
    for (const char* d : {"one/sub", "two", "hidden", "data"}) fs::create_directories(*work_ / d);
    std::ofstream(*work_ / "one/a.txt") << "hello text";
    std::ofstream(*work_ / "one/sub/empty.txt") << "";
    std::ofstream(*work_ / "one/sub/c.txt") << "c";
    std::ofstream(*work_ / "one/sub/json") << "{}";
    std::string big(200000, '\0');
    std::mt19937 rng(7);
    for (auto& ch : big) ch = static_cast<char>(rng());
    std::ofstream(*work_ / "one/big.bin", std::ios::binary) << big;

    // The first start migrates and seeds the first storage; the other two
    // storages and a second account are written while the server is down.
    start();
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    delete proc_;
    proc_ = nullptr;
    std::string two = (*work_ / "two").string(), hidden = (*work_ / "hidden").string();
    exec("INSERT INTO storages (name, driver, mount_path, config_json, sync_mode, rbac_enabled, uid) VALUES "
         "('Two', 'local', '/two', '{\"path\":\"" + two + "\"}', 'lazy', 0, 'fm-read-two'), "
         "('Hidden', 'local', '/hidden', '{\"path\":\"" + hidden + "\"}', 'lazy', 1, 'fm-read-hidden')");
    // Same password as the first administrator: its hash is copied.
    exec("INSERT INTO users (email, username, password_hash, role, provider_id, enabled) "
         "SELECT 'bob@fm.test', 'bob', password_hash, 'user', provider_id, 1 FROM users WHERE role = 'admin' "
         "ORDER BY id LIMIT 1");
    start();
    cookie_ = new std::string(signIn("bob@fm.test"));
    adminCookie_ = new std::string(signIn("admin"));
  }
  static std::string signIn(const std::string& login) {
    auto a = testproc::Send(proc_->port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", login}, {"password", kPassword}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return "Cookie: tavmo_session=" + (j.contains("token") ? j["token"].get<std::string>() : "") + "\r\n";
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
    delete cookie_;
    delete adminCookie_;
  }

  static void start() {
    std::vector<std::string> env = {"TAVMO_DEFAULT_STORAGE_DRIVER=local",
                                    "TAVMO_DEFAULT_STORAGE_CONFIG={\"path\":\"" + (*work_ / "one").string() + "\"}",
                                    std::string("TAVMO_ADMIN_PASSWORD=") + kPassword};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "fm_read", std::nullopt,
                                                               *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  static void exec(const std::string& q) {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open((*work_ / "data/instance.sqlite").c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(h, q.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(h);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
  }

  static testproc::Answer get(const std::string& query, const std::string& headers = "") {
    return testproc::Send(proc_->port(), "GET", "/api/files/manager?" + query, *cookie_ + headers);
  }
  // A header of the answer; names compare without case, as in HTTP.
  static std::string header(const testproc::Answer& a, const std::string& name) {
    auto lower = [](std::string t) {
      for (char& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      return t;
    };
    size_t at = lower(a.head).find("\r\n" + lower(name) + ": ");
    if (at == std::string::npos) return "";
    at += name.size() + 4;
    return a.head.substr(at, a.head.find("\r\n", at) - at);
  }

  static inline fs::path* work_ = nullptr;
  static inline testproc::Process* proc_ = nullptr;
  static inline std::string* cookie_ = nullptr;       // bob: the "user" role
  static inline std::string* adminCookie_ = nullptr;  // the first administrator
};

TEST_F(FmReadTest, ListingShowsTheVisibleStoragesSortedAndRefusesBadInput) {
  auto index = get("q=index");
  ASSERT_EQ(index.status, 200) << index.body;
  auto j = nlohmann::json::parse(index.body);
  std::vector<std::string> names;
  for (const auto& s : j["storages"]) names.push_back(s.is_object() ? s.value("name", "") : s.get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"Files", "Two"}));

  auto bySize = nlohmann::json::parse(get("q=index&sort=-size").body)["files"];
  ASSERT_EQ(bySize.size(), 3u);
  EXPECT_EQ(bySize[0]["basename"], "sub");  // folders first
  EXPECT_EQ(bySize[1]["basename"], "big.bin");
  EXPECT_EQ(bySize[2]["basename"], "a.txt");

  auto sub = get("q=subfolders&path=Files://");
  ASSERT_EQ(sub.status, 200);
  auto folders = nlohmann::json::parse(sub.body)["folders"];
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_EQ(folders[0]["path"], "Files://sub");

  struct {
    std::string query;
    int status;
    nlohmann::json body;
  } refusals[] = {
      {"q=index&sort=x", 400, {{"error", "bad_sort"}, {"field", "sort"}}},
      {"q=index&path=Files://a/../b", 400, {{"error", "bad path"}}},
      {"q=index&path=Hidden://", 404, {{"error", "unknown adapter: Hidden"}}},
      {"q=index&path=Files://.versions/1", 404, {{"error", "not found"}}},
      {"q=rename&path=Files://", 501, {{"error", "action not implemented: rename"}}},
  };
  for (const auto& c : refusals) {
    auto a = get(c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    EXPECT_EQ(tavmo::testproc::Bare(a.body), c.body) << c.query << ": " << a.body;
  }
}

TEST_F(FmReadTest, DownloadsServeRangesAndConditionals) {
  std::string whole;
  {
    std::ifstream in(*work_ / "one/big.bin", std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  auto full = get("q=download&path=Files://big.bin");
  ASSERT_EQ(full.status, 200);
  EXPECT_EQ(full.body, whole);

  auto part = get("q=download&path=Files://big.bin", "Range: bytes=1000-1999\r\n");
  ASSERT_EQ(part.status, 206);
  EXPECT_EQ(header(part, "Content-Range"), "bytes 1000-1999/200000");
  EXPECT_EQ(part.body, whole.substr(1000, 1000));

  auto multi = get("q=download&path=Files://big.bin", "Range: bytes=0-9,150000-150009\r\n");
  ASSERT_EQ(multi.status, 206);
  EXPECT_TRUE(header(multi, "Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi.body.find(whole.substr(150000, 10)), std::string::npos);

  // A local disk keeps no entity tags: the tag is made of the file's
  // modification time and size, strong, so a client's cached copy is
  // answered 304 and a changed file is served whole with a new tag.
  std::string etag = header(full, "ETag");
  ASSERT_TRUE(etag.starts_with('"')) << full.head;
  EXPECT_EQ(get("q=download&path=Files://big.bin", "If-None-Match: " + etag + "\r\n").status, 304);
  EXPECT_EQ(get("q=download&path=Files://big.bin", "If-None-Match: \"other\", " + etag + "\r\n").status, 304);
  EXPECT_EQ(get("q=download&path=Files://big.bin", "If-Match: \"other\"\r\n").status, 412);
  auto ranged = get("q=download&path=Files://big.bin", "Range: bytes=0-9\r\nIf-Range: " + etag + "\r\n");
  EXPECT_EQ(ranged.status, 206) << "a strong tag is good for If-Range";
  std::string modified = header(full, "Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(get("q=download&path=Files://big.bin", "If-Modified-Since: " + modified + "\r\n").status, 304);
  // An empty file, served without ranges, has its tag too.
  auto empty = get("q=download&path=Files://sub/empty.txt");
  ASSERT_EQ(empty.status, 200) << empty.body;
  ASSERT_FALSE(header(empty, "ETag").empty());
  EXPECT_EQ(get("q=download&path=Files://sub/empty.txt", "If-None-Match: " + header(empty, "ETag") + "\r\n").status, 304);

  std::string changed = whole;
  changed[0] = static_cast<char>(changed[0] ^ 1);
  std::ofstream(*work_ / "one/big.bin", std::ios::binary | std::ios::trunc) << changed;
  auto after = get("q=download&path=Files://big.bin", "If-None-Match: " + etag + "\r\n");
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.body, changed);
  EXPECT_NE(header(after, "ETag"), etag);
  std::ofstream(*work_ / "one/big.bin", std::ios::binary | std::ios::trunc) << whole;

  // The type goes by the file's own name, a name without a dot included.
  for (auto [path, type] : {std::pair{"a.txt", "text/plain; charset=utf-8"}, {"sub/json", "application/json"}}) {
    auto a = get(std::string("q=download&path=Files://") + path);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    EXPECT_EQ(header(a, "Content-Type"), type) << path;
  }
}

// A name no file system takes is refused by the name rule, not answered as
// the server's failure (nor with the server's path).
TEST_F(FmReadTest, ANameOverTheLimitIsTheNameRulesRefusal) {
  const std::string name(256, 'n');
  for (const std::string& q : {"q=download&path=Files://" + name, "q=preview&path=Files://sub/" + name + ".txt"}) {
    auto a = get(q);
    EXPECT_EQ(a.status, 400) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(j.value("error", ""), "name_too_long") << a.body;
    EXPECT_EQ(a.body.find((*work_).string()), std::string::npos) << a.body;
  }
}

TEST_F(FmReadTest, CommentsNeedTheirPermissionAndABoundedBody) {
  auto index = nlohmann::json::parse(get("q=index").body);
  int64_t node = 0;
  for (const auto& f : index["files"])
    if (f["basename"] == "a.txt") node = f["id"].get<int64_t>();
  ASSERT_GT(node, 0);
  auto post = [&](const std::string& cookie, const std::string& text) {
    return testproc::Send(proc_->port(), "POST", "/api/files/comments", cookie + "Content-Type: application/json\r\n",
                          nlohmann::json{{"node_id", node}, {"body", text}}.dump());
  };
  // The route's permission guard resolves the caller's permissions: the
  // "user" role is not refused "comments.write".
  auto first = post(*cookie_, "hi");
  EXPECT_EQ(first.status, 200) << first.body;

  // 5,001 code points of two bytes each; one fewer is taken.
  std::string text;
  for (int i = 0; i < 5001; i++) text += "\xc3\xa9";
  EXPECT_EQ(post(*cookie_, text).status, 400);
  auto ok = post(*adminCookie_, text.substr(2));
  EXPECT_EQ(ok.status, 200) << ok.body;
}

}  // namespace
