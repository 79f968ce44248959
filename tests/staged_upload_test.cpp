// Chunked uploads through the real executable and a local storage on a real
// folder: chunks in any order and their refusals, commits that are checked
// and queued, a transfer refused by a read-only folder and sent again, a
// staging area on a 10 MiB tmpfs, and a server killed while it transfers.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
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
using testproc::Answer;

constexpr const char* kStagedPassword = "staged-upload-password-1";
constexpr int64_t kStagedMiB = 1024 * 1024;

// A test's own folder, removed (with its immutable marks lifted) when the
// test ends.
struct stagedTmp {
  fs::path path;
  explicit stagedTmp(const std::string& name) {
    path = testproc::FreshDir(name);
    fs::create_directories(path);
  }
  ~stagedTmp() {
    if (::geteuid() == 0) (void)std::system(("chattr -R -i " + path.string() + " 2>/dev/null").c_str());
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  operator const fs::path&() const { return path; }
  fs::path operator/(const std::string& p) const { return path / p; }
};

// Bytes that differ at every offset, so a chunk out of place shows.
std::string stagedBytes(int64_t n, int64_t seed) {
  std::string s(static_cast<size_t>(n), '\0');
  uint64_t x = 0x9e3779b97f4a7c15ull ^ static_cast<uint64_t>(seed);
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return s;
}

void stagedWrite(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The first word a command prints.
std::string stagedRun(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, f)) out += buf;
    ::pclose(f);
  }
  return out.substr(0, out.find_first_of(" \n"));
}

// A folder the server may not write into: the mode for an ordinary user;
// for root, whom modes do not hold back, the immutable attribute.
void stagedReadOnly(const fs::path& dir, bool on) {
  if (::geteuid() == 0) {
    ASSERT_EQ(std::system(("chattr " + std::string(on ? "+i " : "-i ") + dir.string()).c_str()), 0);
  } else {
    fs::permissions(dir, on ? fs::perms(0555) : fs::perms(0755));
  }
}

// One server over a data folder and a storage "team" on a real folder.
class StagedServer {
 public:
  StagedServer(const fs::path& work, std::vector<std::string> env = {}, std::string bin = TAVMO_BIN,
               std::vector<std::string> args = {"serve"})
      : work_(work), env_(std::move(env)), bin_(std::move(bin)), args_(std::move(args)) {
    fs::create_directories(work_ / "data");
    fs::create_directories(work_ / "files" / "in");
    start();
    if (!proc_) return;
    stop(SIGTERM);
    sql("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('team', 'local', '/team', ?)",
        {nlohmann::json{{"path", (work_ / "files").string()}}.dump()});
    start();
  }
  ~StagedServer() { proc_.reset(); }

  void start() {
    std::vector<std::string> env = env_;
    env.push_back(std::string("TAVMO_ADMIN_PASSWORD=") + kStagedPassword);
    env.push_back("TAVMO_ADMIN_EMAIL=root@staged.test");
    proc_ = std::make_unique<testproc::Process>(bin_, testproc::Options{env, args_, "staged", std::nullopt,
                                                                        work_ / "data"});
    ready_ = proc_->WaitReady();
    if (!ready_) return;
    auto a = testproc::Send(port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n",
                            nlohmann::json{{"email", "root@staged.test"}, {"password", kStagedPassword}}.dump());
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    cookie_ = "Cookie: tavmo_session=" + (j.contains("token") ? j["token"].get<std::string>() : "") + "\r\n";
  }
  void stop(int sig) {
    proc_->Signal(sig);
    (void)proc_->Exited(60s);
    proc_.reset();
  }
  bool ready() const { return ready_; }
  int port() const { return proc_->port(); }
  std::string log() const { return proc_ ? proc_->Log() : ""; }
  fs::path files() const { return work_ / "files"; }
  std::string sql(const std::string& q, const std::vector<std::string>& args = {}) const {
    return testproc::CatalogueSQL(work_ / "data" / "instance.sqlite", q, args);
  }

  Answer call(const std::string& method, const std::string& path, const std::string& extra = {},
              const std::string& body = {}) const {
    return testproc::Send(port(), method, path, cookie_ + extra, body);
  }
  nlohmann::json begin(const nlohmann::json& req) const {
    auto a = call("POST", "/api/files/upload/begin", "Content-Type: application/json\r\n", req.dump());
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (j.is_object()) j["status"] = a.status;
    return j;
  }
  Answer put(const std::string& id, std::string_view bytes, int64_t start, int64_t total) const {
    std::string range = "Content-Range: bytes " + std::to_string(start) + "-" +
                        std::to_string(start + static_cast<int64_t>(bytes.size()) - 1) + "/" + std::to_string(total) +
                        "\r\n";
    return call("PUT", "/api/files/upload/" + id, range, std::string(bytes));
  }
  // Every chunk of bytes, in order.
  void putAll(const std::string& id, const std::string& bytes, int64_t chunk) const {
    const int64_t total = static_cast<int64_t>(bytes.size());
    for (int64_t at = 0; at < total; at += chunk) {
      auto a = put(id, std::string_view(bytes).substr(static_cast<size_t>(at), static_cast<size_t>(chunk)), at, total);
      ASSERT_EQ(a.status, 200) << a.body;
    }
  }
  // Waits for an operation to leave pending and running; its status.
  std::string awaitOp(const std::string& op, std::chrono::seconds limit = 60s) const {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string st;
    while (std::chrono::steady_clock::now() < until) {
      st = sql("SELECT status FROM pending_ops WHERE id = ?", {op});
      if (st != "pending" && st != "running" && st != "cancelling") return st;
      std::this_thread::sleep_for(50ms);
    }
    return st;
  }
  double metric(const std::string& line_start) const {
    auto a = call("GET", "/metrics");
    size_t at = a.body.find("\n" + line_start + " ");
    if (at == std::string::npos) return 0;
    return std::stod(a.body.substr(at + line_start.size() + 2));
  }

 private:
  fs::path work_;
  std::vector<std::string> env_;
  std::string bin_;
  std::vector<std::string> args_;
  std::unique_ptr<testproc::Process> proc_;
  bool ready_ = false;
  std::string cookie_;
};

nlohmann::json stagedJSON(const Answer& a) { return nlohmann::json::parse(a.body, nullptr, false); }

TEST(StagedUpload, ChunksInAnyOrderTheirRefusalsAndACheckedCommit) {
  stagedTmp work("staged_chunks");
  StagedServer s(work);
  ASSERT_TRUE(s.ready()) << s.log();

  auto tiny = s.begin({{"path", "team://in"}, {"name", "tiny.bin"}, {"size", 10}, {"chunk_size", 1}});
  EXPECT_EQ(tiny["status"], 200) << tiny;
  EXPECT_EQ(tiny["chunk_size"], 4096);
  EXPECT_EQ(tiny["chunkSize"], 4096);
  EXPECT_EQ(tiny["state"], "staging");
  EXPECT_EQ(s.call("DELETE", "/api/files/upload/" + tiny["id"].get<std::string>()).status, 200);

  // Every size past the ceiling (10,000 chunks of 256 MiB) gets the same
  // refusal, the largest a JSON number can say too, and no answer tells
  // the server's free bytes.
  const int64_t ceiling = int64_t{10000} * 256 * kStagedMiB;
  std::string refusal;
  for (int64_t size : {ceiling + 1, ceiling * 2, std::numeric_limits<int64_t>::max() / 2,
                       std::numeric_limits<int64_t>::max() - 1, std::numeric_limits<int64_t>::max()}) {
    auto past = s.begin({{"path", "team://in"}, {"name", "past.bin"}, {"size", size}});
    EXPECT_EQ(past["status"], 400) << size << ": " << past;
    std::string text = past.value("error", "");
    EXPECT_NE(text.find(std::to_string(size) + " bytes were declared"), std::string::npos) << text;
    text.replace(text.find(std::to_string(size)), std::to_string(size).size(), "N");
    if (refusal.empty()) refusal = text;
    EXPECT_EQ(text, refusal) << size;
    EXPECT_EQ(past.dump().find("free"), std::string::npos) << past;
  }
  EXPECT_EQ(s.sql("SELECT COUNT(*) FROM staged_uploads"), "0");

  const int64_t total = 20 * kStagedMiB, chunk = 8 * kStagedMiB;
  const std::string bytes = stagedBytes(total, 1);
  stagedWrite(work / "source.bin", bytes);
  const std::string md5 = stagedRun("md5sum " + (work / "source.bin").string());
  auto up = s.begin({{"path", "team://in"},
                     {"name", "big.bin"},
                     {"size", total},
                     {"chunk_size", chunk},
                     {"hash", "md5:" + md5}});
  ASSERT_EQ(up["status"], 200) << up;
  const std::string id = up["id"];
  const std::string url = "/api/files/upload/" + id;

  // The second chunk first: received counts it, the offset waits for the first.
  auto second = s.put(id, std::string_view(bytes).substr(chunk, chunk), chunk, total);
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(stagedJSON(second)["received"], chunk);
  EXPECT_EQ(stagedJSON(second)["offset"], 0);
  auto first = s.put(id, std::string_view(bytes).substr(0, chunk), 0, total);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(stagedJSON(first)["offset"], 2 * chunk);
  EXPECT_EQ(stagedJSON(first)["received"], 2 * chunk);

  // Refusals: off a boundary, without a range, a body shorter than its range.
  struct refusal {
    std::string range;
    std::string body;
    std::string error, code;
  } refusals[] = {
      {"Content-Range: bytes 100-199/20971520\r\n", std::string(100, 'x'),
       "chunk must start on a 8388608 byte boundary, got 100", ""},
      {"", std::string(100, 'x'), "Content-Range required", ""},
      {"Content-Range: bytes 16777216-20971519/20971520\r\n", std::string(1000, 'x'), "", "SHORT_CHUNK"},
  };
  for (const auto& c : refusals) {
    auto a = s.call("PUT", url, c.range, c.body);
    EXPECT_EQ(a.status, 400) << c.range << a.body;
    if (!c.error.empty()) {
      EXPECT_EQ(stagedJSON(a)["error"], c.error);
    }
    if (!c.code.empty()) {
      EXPECT_EQ(stagedJSON(a)["code"], c.code) << a.body;
    }
  }

  // A gap: 409 naming the first missing offset.
  auto gap = s.call("POST", url + "/commit");
  EXPECT_EQ(gap.status, 409) << gap.body;
  EXPECT_EQ(stagedJSON(gap)["offset"], 2 * chunk);
  EXPECT_EQ(stagedJSON(gap)["total_size"], total);

  ASSERT_EQ(s.put(id, std::string_view(bytes).substr(2 * chunk), 2 * chunk, total).status, 200);
  auto status = stagedJSON(s.call("GET", url));
  ASSERT_EQ(status["parts"].size(), 3u) << status;
  EXPECT_EQ(status["complete"], true);
  for (const auto& p : status["parts"]) {
    int64_t n = p["n"];
    fs::path piece = work / ("part" + std::to_string(n));
    stagedWrite(piece, std::string_view(bytes).substr(static_cast<size_t>((n - 1) * chunk), p["size"].get<size_t>()));
    EXPECT_EQ(p["md5"], stagedRun("md5sum " + piece.string())) << n;
  }

  // A wrong declared md5 is refused at commit.
  auto wrong = s.begin({{"path", "team://in"}, {"name", "wrong.bin"}, {"size", 5000}, {"hash", "md5:" + std::string(32, '0')}});
  ASSERT_EQ(wrong["status"], 200) << wrong;
  s.putAll(wrong["id"], stagedBytes(5000, 2), 8 * kStagedMiB);
  auto refused = s.call("POST", "/api/files/upload/" + wrong["id"].get<std::string>() + "/commit");
  EXPECT_EQ(refused.status, 422) << refused.body;
  EXPECT_NE(stagedJSON(refused)["error"].get<std::string>().find("hash mismatch"), std::string::npos);

  auto commit = s.call("POST", url + "/commit");
  ASSERT_EQ(commit.status, 202) << commit.body;
  auto c = stagedJSON(commit);
  EXPECT_EQ(c["transfer_state"], "staged");
  EXPECT_EQ(c["path"], "in/big.bin");
  EXPECT_EQ(s.awaitOp(std::to_string(c["op_id"].get<int64_t>())), "ok") << s.log();
  EXPECT_EQ(std::system(("cmp -s " + (work / "source.bin").string() + " " + (s.files() / "in/big.bin").string()).c_str()),
            0);
  EXPECT_EQ(s.call("GET", url).status, 404);
  EXPECT_EQ(s.sql("SELECT transfer_state FROM nodes WHERE path = '/in/big.bin'"), "stored");
}

TEST(StagedUpload, AReadOnlyFolderFailsTheTransferAndASecondCommitStoresIt) {
  stagedTmp work("staged_readonly");
  StagedServer s(work);
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string bytes = stagedBytes(3 * kStagedMiB + 17, 3);
  auto up = s.begin({{"path", "team://in"}, {"name", "kept.bin"}, {"size", bytes.size()}, {"chunk_size", kStagedMiB}});
  ASSERT_EQ(up["status"], 200) << up;
  const std::string url = "/api/files/upload/" + up["id"].get<std::string>();
  s.putAll(up["id"], bytes, kStagedMiB);

  stagedReadOnly(s.files() / "in", true);
  auto commit = s.call("POST", url + "/commit");
  ASSERT_EQ(commit.status, 202) << commit.body;
  EXPECT_EQ(s.awaitOp(std::to_string(stagedJSON(commit)["op_id"].get<int64_t>())), "failed") << s.log();
  auto failed = stagedJSON(s.call("GET", url));
  stagedReadOnly(s.files() / "in", false);
  EXPECT_EQ(failed["state"], "failed") << failed;
  EXPECT_FALSE(failed.value("error", "").empty());
  EXPECT_FALSE(fs::exists(s.files() / "in/kept.bin"));

  auto again = s.call("POST", url + "/commit");
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(s.awaitOp(std::to_string(stagedJSON(again)["op_id"].get<int64_t>())), "ok") << s.log();
  EXPECT_EQ(testproc::ReadText(s.files() / "in/kept.bin"), bytes);
  EXPECT_EQ(s.sql("SELECT COUNT(*) FROM nodes WHERE path = '/in/kept.bin' AND deleted_at IS NULL"), "1");
  EXPECT_EQ(s.sql("SELECT transfer_state FROM nodes WHERE path = '/in/kept.bin'"), "stored");
}

// The staging area on a tmpfs of 10 MiB, mounted in a private mount
// namespace of an unprivileged user namespace the server runs in.
TEST(StagedUpload, AStagingAreaTooSmallRefusesTheBeginWithNoDiskSpace) {
  if (std::system("unshare -rm true 2>/dev/null") != 0) {
    GTEST_SKIP() << "this machine does not allow an unprivileged mount namespace for a private tmpfs";
  }
  stagedTmp work("staged_tmpfs");
  fs::path staging = work / "staging";
  fs::create_directories(staging);
  StagedServer s(work, {"TAVMO_UPLOAD_STAGING_DIR=" + staging.string()}, "/usr/bin/unshare",
                 {"-rm", "sh", "-c", "mount -t tmpfs -o size=10m tmpfs \"$0\" && exec \"$1\" serve", staging.string(),
                  TAVMO_BIN});
  ASSERT_TRUE(s.ready()) << s.log();
  const std::string disk = "tavmo_guard_refusals_total{guard=\"disk\"}";
  double before = s.metric(disk);
  auto big = s.begin({{"path", "team://in"}, {"name", "nine.bin"}, {"size", 9 * kStagedMiB}});
  EXPECT_EQ(big["status"], 507) << big;
  EXPECT_EQ(big["code"], "NO_DISK_SPACE");
  // The caller hears of its own upload, not of the server's disk.
  EXPECT_EQ(big["error"], "staging: not enough free disk space for a 9437184 byte upload") << big;
  EXPECT_EQ(s.metric(disk), before + 1);
  // What fits is taken, and its chunks land on the small file system.
  auto small = s.begin({{"path", "team://in"}, {"name", "two.bin"}, {"size", 2 * kStagedMiB}});
  ASSERT_EQ(small["status"], 200) << small;
  s.putAll(small["id"], stagedBytes(2 * kStagedMiB, 4), 8 * kStagedMiB);
  EXPECT_FALSE(fs::exists(staging / small["id"].get<std::string>())) << "the tmpfs is private to the server";
}

TEST(StagedUpload, AServerKilledDuringTheTransferSettlesItAfterTheRestart) {
  stagedTmp work("staged_kill");
  StagedServer s(work);
  ASSERT_TRUE(s.ready()) << s.log();
  const int64_t total = 256 * kStagedMiB, chunk = 16 * kStagedMiB;
  const std::string bytes = stagedBytes(total, 5);
  stagedWrite(work / "source.bin", bytes);
  auto up = s.begin({{"path", "team://in"}, {"name", "killed.bin"}, {"size", total}, {"chunk_size", chunk}});
  ASSERT_EQ(up["status"], 200) << up;
  const std::string id = up["id"];
  s.putAll(id, bytes, chunk);
  auto commit = s.call("POST", "/api/files/upload/" + id + "/commit");
  ASSERT_EQ(commit.status, 202) << commit.body;
  const std::string op = std::to_string(stagedJSON(commit)["op_id"].get<int64_t>());
  // Killed once the transfer has begun writing.
  const fs::path temp = s.files() / "in" / (".tavmo-upload-" + id + ".part");
  for (int i = 0; i < 2000 && !fs::exists(temp) && s.sql("SELECT status FROM pending_ops WHERE id = ?", {op}) != "ok";
       i++) {
    std::this_thread::sleep_for(5ms);
  }
  s.stop(SIGKILL);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(s.files() / "in/killed.bin") ||
              fs::file_size(s.files() / "in/killed.bin", ec) == static_cast<uintmax_t>(total));

  s.start();
  ASSERT_TRUE(s.ready()) << s.log();
  // Settled: the upload gone with the file stored whole, or failed with
  // no file under its name; never both.
  std::string state, transfer;
  for (int i = 0; i < 600; i++) {
    state = s.sql("SELECT state FROM staged_uploads WHERE id = ?", {id});
    transfer = s.sql("SELECT transfer_state FROM nodes WHERE path = '/in/killed.bin'");
    if ((state.empty() && transfer == "stored") || state == "failed") break;
    std::this_thread::sleep_for(100ms);
  }
  const fs::path final = s.files() / "in/killed.bin";
  if (state.empty()) {
    EXPECT_EQ(transfer, "stored");
    EXPECT_EQ(std::system(("cmp -s " + (work / "source.bin").string() + " " + final.string()).c_str()), 0);
  } else {
    EXPECT_EQ(state, "failed") << s.log();
    EXPECT_NE(transfer, "stored");
    EXPECT_FALSE(fs::exists(final));
  }
  EXPECT_EQ(s.sql("SELECT COUNT(*) FROM nodes WHERE path = '/in/killed.bin' AND deleted_at IS NULL"), "1");
}

}  // namespace
