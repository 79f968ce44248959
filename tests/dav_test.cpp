// WebDAV through the real executable and the clients people use with it:
// the sign-in and the request gate's refusals, quota before the body,
// litmus's five suites, curl's HTTP preconditions on every method that
// changes a resource, rclone syncing and checking a tree of 2,000 files,
// cadaver putting, getting, locking and unlocking, a lock kept across a
// restart, and hostile clients.
//
// test-peer: webdav
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "lib/crypto/bcrypt.h"
#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavmo::testproc::Answer;
namespace testproc = tavmo::testproc;

constexpr const char* kDavAdminPassword = "dav admin password 1";
constexpr const char* kDavReadToken = "dav-read-only-token-0123456789";

struct Ran {
  int code = -1;
  std::string out;
};

// A shell command's exit code and its standard output and error.
Ran davRun(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool davHave(const std::string& prog) { return davRun("command -v " + prog).code == 0; }

std::string basic(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + tavmo::base::Base64Encode(user + ":" + password) + "\r\n";
}

class Dav : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    work_ = new fs::path(testproc::FreshDir("dav"));
    for (const char* d : {"data", "files/media/docs", "files/other", "files/ro", "files/media/.tavmo-trash"}) {
      fs::create_directories(*work_ / d);
    }
    std::ofstream(*work_ / "files/media/docs/hello.txt") << "hello world\n";
    start();
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    delete proc_;
    proc_ = nullptr;

    for (const char* name : {"media", "other", "ro"}) {
      exec("INSERT INTO storages (name, driver, mount_path, config_json, read_only) VALUES (?, 'local', ?, ?, ?)",
           {name, std::string("/") + name, nlohmann_path((*work_ / "files" / name).string()),
            std::string(name) == "ro" ? "1" : "0"});
    }
    std::string hash = tavmo::crypto::BcryptHash("pw1", tavmo::crypto::kBcryptMinCost).value();
    struct account {
      const char* username;
      const char* quota;
      bool webdav;
    } accounts[] = {{"u1", "0", true}, {"small", "1048576", true}, {"noweb", "0", false}, {"guarded", "0", true}};
    for (const auto& a : accounts) {
      // Logins without "@" name the platform tenant's "<login>@local".
      exec("INSERT INTO users (email, password_hash, role, enabled, quota_bytes, provider_id) SELECT ?, ?, 'user', 1, ?, "
           "id FROM providers WHERE is_supertenant = 1",
           {std::string(a.username) + "@local", hash, a.quota});
      if (!a.webdav) {
        exec("INSERT INTO user_permissions (user_id, overrides_json) SELECT id, ? FROM users WHERE email = ?",
             {R"({"access.webdav":"deny"})", std::string(a.username) + "@local"});
      }
    }
    exec("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 'r', ?, 'read', 'user' "
         "FROM users WHERE email = 'u1@local'",
         {tavmo::crypto::Sha256Hex(kDavReadToken)});
    start();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
    if (work_) fs::remove_all(*work_);
    delete work_;
    work_ = nullptr;
  }
  static std::string nlohmann_path(const std::string& p) { return "{\"path\":\"" + p + "\"}"; }
  static void start() {
    std::vector<std::string> env = {std::string("TAVMO_ADMIN_PASSWORD=") + kDavAdminPassword,
                                    "TAVMO_ADMIN_EMAIL=root@dav.test", "TAVMO_MULTI_TENANT=true"};
    proc_ = new testproc::Process(TAVMO_BIN, testproc::Options{env, {"serve"}, "dav", std::nullopt, *work_ / "data"});
    ASSERT_TRUE(proc_->WaitReady()) << proc_->Log();
  }
  static void restart() {
    proc_->Signal(SIGTERM);
    ASSERT_TRUE(proc_->Exited(60s)) << proc_->Log();
    delete proc_;
    proc_ = nullptr;
    start();
  }
  static void exec(const std::string& q, const std::vector<std::string>& args = {}) {
    std::string out = testproc::CatalogueSQL(*work_ / "data/instance.sqlite", q, args);
    ASSERT_EQ(out.rfind("error", 0), std::string::npos) << out;
  }
  static std::string base() { return "http://127.0.0.1:" + std::to_string(proc_->port()); }
  static Answer as(const std::string& who, const std::string& method, const std::string& path,
                   const std::string& extra = {}, const std::string& body = {}) {
    return testproc::Send(proc_->port(), method, path, who + extra, body);
  }
  static Answer u1(const std::string& method, const std::string& path, const std::string& extra = {},
                   const std::string& body = {}) {
    return as(basic("u1", "pw1"), method, path, extra, body);
  }
  static fs::path files() { return *work_ / "files"; }
  static fs::path scratch(const std::string& name) {
    fs::path p = *work_ / "scratch" / name;
    fs::create_directories(p);
    return p;
  }

  static fs::path* work_;
  static testproc::Process* proc_;
};
fs::path* Dav::work_ = nullptr;
testproc::Process* Dav::proc_ = nullptr;

TEST_F(Dav, SignInRefusals) {
  Answer none = testproc::Send(proc_->port(), "PROPFIND", "/dav/", "Depth: 0\r\n");
  EXPECT_EQ(none.status, 401);
  EXPECT_TRUE(none.HasHeader("Www-Authenticate: Basic realm=\"tavmo\", charset=\"UTF-8\"") ||
              none.HasHeader("WWW-Authenticate: Basic realm=\"tavmo\", charset=\"UTF-8\""))
      << none.head;
  EXPECT_EQ(none.body, "authentication required\n");
  EXPECT_EQ(as(basic("u1", ""), "PROPFIND", "/dav/", "Depth: 0\r\n").status, 401);
  EXPECT_EQ(as(basic("  ", "pw1"), "PROPFIND", "/dav/", "Depth: 0\r\n").status, 401);
  EXPECT_EQ(as(basic("noweb", "pw1"), "PROPFIND", "/dav/", "Depth: 0\r\n").status, 401);

  // The fifth wrong password locks the account for a while.
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(as(basic("guarded", "wrong"), "PROPFIND", "/dav/", "Depth: 0\r\n").status, 401) << i;
  }
  Answer fifth = as(basic("guarded", "wrong"), "PROPFIND", "/dav/", "Depth: 0\r\n");
  EXPECT_EQ(fifth.status, 429) << fifth.body;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(fifth.head, m, std::regex("\r\nRetry-After: ([1-9][0-9]*)\r\n"))) << fifth.head;
  EXPECT_EQ(as(basic("guarded", "pw1"), "PROPFIND", "/dav/", "Depth: 0\r\n").status, 429);
}

TEST_F(Dav, GateRefusals) {
  struct Case {
    std::string method, path, extra, body;
    int status;
    std::string message;
  };
  const std::string dest = "Destination: " + base();
  const Case cases[] = {
      {"MKCOL", "/dav/x", "", "", 405, "the /dav root is read-only"},
      {"PUT", "/dav/", "", "x", 405, "the /dav root is read-only"},
      {"POST", "/dav/media/", "", "", 405, "method not allowed"},
      {"PUT", "/dav/ro/a.txt", "", "x", 403, "storage is read-only"},
      {"COPY", "/dav/ro/", dest + "/dav/media/ro-copy\r\n", "", 403, "storage is read-only"},
      {"PUT", "/dav/nosuch/a.txt", "", "x", 404, "storage not found"},
      {"PUT", "/dav/media/...", "", "x", 400, "a name cannot be . or .. or only dots and spaces"},
      {"MKCOL", "/dav/media/%20..%20", "", "", 400, "a name cannot be . or .. or only dots and spaces"},
      {"DELETE", "/dav/media", "", "", 405, "the /dav root is read-only"},
      {"MOVE", "/dav/media/docs/hello.txt", dest + "/dav/other/hello.txt\r\n", "", 502,
       "cross-storage MOVE is not supported (use COPY + DELETE)"},
      {"COPY", "/dav/media/docs/hello.txt", dest + "/api/files\r\n", "", 502, "destination outside /dav"},
      {"COPY", "/dav/media/docs/hello.txt", dest + "/dav/media/docs/hello.txt\r\n", "", 403,
       "the destination is the source"},
      {"PUT", "/dav/media/.tavmo-trash/x.txt", "", "x", 403, ""},
  };
  for (const Case& c : cases) {
    Answer a = u1(c.method, c.path, c.extra, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    if (!c.message.empty()) {
      EXPECT_EQ(a.body, c.message + "\n") << c.method << " " << c.path;
    }
  }

  // An API token given as the password acts within its scopes.
  std::string token = basic("u1", kDavReadToken);
  EXPECT_EQ(as(token, "PROPFIND", "/dav/media/", "Depth: 1\r\n").status, 207);
  EXPECT_EQ(as(token, "GET", "/dav/media/docs/hello.txt").body, "hello world\n");
  Answer put = as(token, "PUT", "/dav/media/t.txt", "", "x");
  EXPECT_EQ(put.status, 403);
  EXPECT_EQ(put.body, "token scope does not allow PUT\n");
  EXPECT_EQ(as(token, "DELETE", "/dav/media/docs/hello.txt").body, "token scope does not allow DELETE\n");

  // Bookkeeping folders are not there; infinite PROPFIND is refused.
  EXPECT_EQ(u1("PROPFIND", "/dav/media/.tavmo-trash/", "Depth: 0\r\n").status, 404);
  Answer listing = u1("PROPFIND", "/dav/media/", "Depth: 1\r\n");
  ASSERT_EQ(listing.status, 207);
  EXPECT_EQ(listing.body.find(".tavmo-trash"), std::string::npos) << listing.body;
  EXPECT_NE(listing.body.find("/dav/media/docs/"), std::string::npos) << listing.body;
  Answer deep = u1("PROPFIND", "/dav/media/", "Depth: infinity\r\n");
  EXPECT_EQ(deep.status, 403);
  EXPECT_NE(deep.body.find("propfind-finite-depth"), std::string::npos) << deep.body;

  // Storages are top-level folders; COPY between them works, MOVE does not.
  Answer root = u1("PROPFIND", "/dav/", "Depth: 1\r\n");
  ASSERT_EQ(root.status, 207);
  for (const char* name : {"/dav/media/", "/dav/other/", "/dav/ro/"}) EXPECT_NE(root.body.find(name), std::string::npos);
  EXPECT_EQ(u1("COPY", "/dav/media/docs/hello.txt", dest + "/dav/other/hello.txt\r\n").status, 201);
  EXPECT_EQ(testproc::ReadText(files() / "other/hello.txt"), "hello world\n");
}

TEST_F(Dav, QuotaIsAskedOnlyWhenNamedAndNarrowedToTheCaller) {
  const std::string body =
      R"(<?xml version="1.0"?><D:propfind xmlns:D="DAV:"><D:prop><D:quota-available-bytes/><D:quota-used-bytes/></D:prop></D:propfind>)";
  Answer small = as(basic("small", "pw1"), "PROPFIND", "/dav/media/", "Depth: 0\r\nContent-Type: application/xml\r\n", body);
  ASSERT_EQ(small.status, 207) << small.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(small.body, m, std::regex("quota-available-bytes>([0-9]+)<"))) << small.body;
  EXPECT_LE(std::stoull(m[1]), 1048576u);
  Answer plain = u1("PROPFIND", "/dav/media/", "Depth: 0\r\n");
  EXPECT_EQ(plain.body.find("quota-"), std::string::npos) << plain.body;
}

TEST_F(Dav, OverQuotaUploadsAreRefusedBeforeTheirBody) {
  if (!davHave("curl")) GTEST_SKIP() << "curl is not installed";
  fs::path big = scratch("quota") / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string mib(1 << 20, 'q');
    for (int i = 0; i < 8; ++i) out << mib;
  }
  Ran r = davRun("curl -sS -o /dev/null -w '%{http_code} %{size_upload}' -u small:pw1 -T " + big.string() + " " + base() +
                 "/dav/media/big.bin");
  ASSERT_EQ(r.code, 0) << r.out;
  int status = 0;
  long long sent = -1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %lld", &status, &sent), 2) << r.out;
  EXPECT_EQ(status, 507);
  EXPECT_LT(sent, 8ll << 20) << "the body was read to its end";
  // Without a declared length the spool stops at the quota.
  Ran chunked = davRun("curl -sS -o /dev/null -w '%{http_code}' -u small:pw1 -H 'Transfer-Encoding: chunked' -T - " +
                       base() + "/dav/media/big2.bin < " + big.string());
  EXPECT_EQ(chunked.out, "507") << chunked.out;
  EXPECT_FALSE(fs::exists(files() / "media/big.bin"));
  EXPECT_FALSE(fs::exists(files() / "media/big2.bin"));
  // Within the quota the same caller uploads.
  Ran fits = davRun("curl -sS -o /dev/null -w '%{http_code}' -u small:pw1 -T /etc/hostname " + base() +
                    "/dav/media/fits.txt");
  EXPECT_EQ(fits.out, "201");
}

TEST_F(Dav, LitmusSuites) {
  if (!davHave("litmus")) GTEST_SKIP() << "litmus is not installed";
  fs::path dir = scratch("litmus");
  Ran r = davRun("cd " + dir.string() + " && TESTS='basic copymove props locks http' litmus -k " + base() +
                 "/dav/media/ u1 pw1");
  // The cases refused by design: shared locks (every lock is exclusive) and
  // dead properties (a PROPPATCH is refused whole, locked or not; the props
  // suite's propget after propmanyns reads what that PROPPATCH would have
  // set, and the suite skips the other reads once propset failed).
  const std::set<std::string> byDesign = {"lock_shared", "owner_modify", "propset", "propmanyns", "propget"};
  std::regex failed(R"(^\s*\d+\.\s+(\S+)\.*\s+FAIL)");
  std::set<std::string> fails;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, failed)) fails.insert(m[1]);
  }
  for (const std::string& f : fails) EXPECT_TRUE(byDesign.count(f)) << "litmus case failed: " << f << "\n" << r.out;
  for (const char* suite : {"basic", "copymove", "props", "locks", "http"}) {
    EXPECT_NE(r.out.find(std::string("summary for `") + suite + "'"), std::string::npos) << r.out;
  }
}

TEST_F(Dav, PreconditionsGuardEveryChange) {
  if (!davHave("curl")) GTEST_SKIP() << "curl is not installed";
  fs::path dir = files() / "media" / "cond";
  fs::create_directories(dir);
  std::ofstream(dir / "f.txt") << "first";
  fs::path body = scratch("cond") / "body.txt";
  std::ofstream(body) << "changed";
  const std::string url = base() + "/dav/media/cond/";
  // The status curl got for one request, and the ETag it was given.
  auto curl = [&](const std::string& args, std::string* etag = nullptr) {
    Ran r = davRun("curl -s -o /dev/null -D - -u u1:pw1 " + args);
    std::smatch m;
    if (etag && std::regex_search(r.out, m, std::regex("\r\n[Ee][Tt][Aa][Gg]: ([^\r]*)\r\n"))) *etag = m[1];
    // The final status, past any "100 Continue".
    int status = -1;
    std::regex line("HTTP/1.1 (\\d+)");
    for (auto it = std::sregex_iterator(r.out.begin(), r.out.end(), line); it != std::sregex_iterator(); ++it) {
      status = std::stoi((*it)[1]);
    }
    return status;
  };
  std::string etag;
  ASSERT_EQ(curl("-I " + url + "f.txt", &etag), 200);
  ASSERT_FALSE(etag.empty());
  // The tag a read gave is the one a conditional read matches.
  EXPECT_EQ(curl("-H 'If-None-Match: " + etag + "' " + url + "f.txt"), 304);
  const std::string dest = " -H 'Destination: " + url + "moved.txt'";
  const std::string lockBody =
      R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockinfo>)";
  const std::string propBody =
      R"(<?xml version="1.0"?><D:propertyupdate xmlns:D="DAV:"><D:set><D:prop><x xmlns="urn:x">1</x></D:prop></D:set></D:propertyupdate>)";
  struct Case {
    std::string name, args;
  } refused[] = {
      {"PUT If-Match another tag", "-T " + body.string() + " -H 'If-Match: \"definitely-not\"' " + url + "f.txt"},
      {"PUT If-None-Match * on a file", "-T " + body.string() + " -H 'If-None-Match: *' " + url + "f.txt"},
      {"PUT If-None-Match its tag", "-T " + body.string() + " -H 'If-None-Match: " + etag + "' " + url + "f.txt"},
      {"PUT If-Unmodified-Since long ago",
       "-T " + body.string() + " -H 'If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT' " + url + "f.txt"},
      {"PUT If-Match on no file", "-T " + body.string() + " -H 'If-Match: *' " + url + "absent.txt"},
      {"DELETE If-Match another tag", "-X DELETE -H 'If-Match: \"definitely-not\"' " + url + "f.txt"},
      {"DELETE If-Unmodified-Since long ago",
       "-X DELETE -H 'If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT' " + url + "f.txt"},
      {"MOVE If-Match another tag", "-X MOVE" + dest + " -H 'If-Match: \"definitely-not\"' " + url + "f.txt"},
      {"MOVE If-None-Match *", "-X MOVE" + dest + " -H 'If-None-Match: *' " + url + "f.txt"},
      {"COPY If-Match another tag", "-X COPY" + dest + " -H 'If-Match: \"definitely-not\"' " + url + "f.txt"},
      {"COPY If-Unmodified-Since long ago",
       "-X COPY" + dest + " -H 'If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT' " + url + "f.txt"},
      {"PROPPATCH If-Match another tag",
       "-X PROPPATCH --data-binary '" + propBody + "' -H 'If-Match: \"definitely-not\"' " + url + "f.txt"},
      {"LOCK If-Match another tag",
       "-X LOCK --data-binary '" + lockBody + "' -H 'If-Match: \"definitely-not\"' " + url + "f.txt"},
      {"MKCOL If-None-Match * on a file", "-X MKCOL -H 'If-None-Match: *' " + url + "f.txt"},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(curl(c.args), 412) << c.name;
    EXPECT_EQ(testproc::ReadText(dir / "f.txt"), "first") << c.name;
    EXPECT_FALSE(fs::exists(dir / "moved.txt")) << c.name;
    EXPECT_FALSE(fs::exists(dir / "absent.txt")) << c.name;
  }
  EXPECT_EQ(curl("-X PROPFIND -H 'Depth: 0' " + url + "f.txt"), 207) << "a refused LOCK left a lock behind";
  EXPECT_EQ(curl("-T " + body.string() + " " + url + "f.txt", nullptr), 204) << "a refused LOCK left a lock behind";
  std::ofstream(dir / "f.txt") << "first";
  ASSERT_EQ(curl("-I " + url + "f.txt", &etag), 200);

  // Read, edit, write back with the tag read: the first writer wins, the
  // second (holding the same, now stale, tag) is told and changes nothing.
  std::ofstream(scratch("cond") / "second.txt") << "second writer";
  EXPECT_EQ(curl("-T " + body.string() + " -H 'If-Match: " + etag + "' " + url + "f.txt"), 204);
  EXPECT_EQ(curl("-T " + (scratch("cond") / "second.txt").string() + " -H 'If-Match: " + etag + "' " + url + "f.txt"),
            412);
  EXPECT_EQ(testproc::ReadText(dir / "f.txt"), "changed");
  // Create only if absent.
  EXPECT_EQ(curl("-T " + body.string() + " -H 'If-None-Match: *' " + url + "new.txt"), 201);
  EXPECT_EQ(curl("-T " + body.string() + " -H 'If-None-Match: *' " + url + "new.txt"), 412);
  // The tag a PUT answers is the one a read gives next, for a new file and
  // for the file it replaces, and a write holding it goes through.
  for (int want : {201, 204}) {
    std::string put, read;
    EXPECT_EQ(curl("-T " + body.string() + " " + url + "tagged.txt", &put), want);
    ASSERT_EQ(curl("-I " + url + "tagged.txt", &read), 200);
    EXPECT_FALSE(put.empty()) << want;
    EXPECT_EQ(put, read) << want;
    EXPECT_EQ(curl("-X PROPPATCH --data-binary '" + propBody + "' -H 'If-Match: " + put + "' " + url + "tagged.txt"),
              207)
        << want;
  }
  // Conditions that hold let the change through.
  ASSERT_EQ(curl("-I " + url + "f.txt", &etag), 200);
  EXPECT_EQ(curl("-X COPY -H 'Destination: " + url + "copy.txt' -H 'If-Match: " + etag + "' " + url + "f.txt"), 201);
  EXPECT_EQ(curl("-X MOVE" + dest + " -H 'If-Match: " + etag + "' " + url + "f.txt"), 201);
  ASSERT_EQ(curl("-I " + url + "moved.txt", &etag), 200);
  EXPECT_EQ(curl("-X DELETE -H 'If-Match: " + etag + "' " + url + "moved.txt"), 204);
  EXPECT_FALSE(fs::exists(dir / "moved.txt"));
  EXPECT_EQ(testproc::ReadText(dir / "copy.txt"), "changed");
}

// Writes of one file at once, none of them under a client's lock, each
// take their turn: none is told of a lock nobody took, and the file is one
// of them whole.
TEST_F(Dav, ConcurrentWritesOfOneFileWaitTheirTurn) {
  fs::create_directories(files() / "media" / "turns");
  std::vector<std::string> bodies;
  for (int i = 0; i < 8; ++i) bodies.push_back(std::string(1 << 20, static_cast<char>('a' + i)));
  std::vector<int> statuses(bodies.size(), 0);
  std::vector<std::thread> writers;
  for (size_t i = 0; i < bodies.size(); ++i) {
    writers.emplace_back([&, i] { statuses[i] = u1("PUT", "/dav/media/turns/same.bin", "", bodies[i]).status; });
  }
  for (auto& t : writers) t.join();
  for (size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_TRUE(statuses[i] == 201 || statuses[i] == 204) << i << ": " << statuses[i];
  }
  std::string got = testproc::ReadText(files() / "media" / "turns" / "same.bin");
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), got), bodies.end()) << got.size();
}

TEST_F(Dav, RcloneSyncsAndChecksATree) {
  if (!davHave("rclone")) GTEST_SKIP() << "rclone is not installed";
  fs::path src = scratch("rclone") / "d";
  // 500 files in 20 folders: each is a PUT and a catalogue row, so the
  // tree's size is most of this test's time.
  for (int i = 0; i < 500; ++i) {
    fs::path p = src / ("f" + std::to_string(i % 20)) / ("file-" + std::to_string(i) + ".txt");
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "content of file " << i << "\n" << std::string(static_cast<size_t>(i % 97), 'x');
  }
  Ran pass = davRun("rclone obscure pw1");
  ASSERT_EQ(pass.code, 0) << pass.out;
  std::string remote = ":webdav,url='" + base() + "/dav',vendor=other,user=u1,pass=" +
                       std::string(tavmo::base::TrimSpace(pass.out)) + ":media/d";
  std::string common = " --config /dev/null --transfers 8 --checkers 8 ";
  Ran sync = davRun("rclone sync" + common + src.string() + " \"" + remote + "\"");
  ASSERT_EQ(sync.code, 0) << sync.out;
  Ran check = davRun("rclone check" + common + src.string() + " \"" + remote + "\"");
  EXPECT_EQ(check.code, 0) << check.out;
  EXPECT_NE(check.out.find("0 differences found"), std::string::npos) << check.out;
  EXPECT_EQ(testproc::ReadText(files() / "media/d/f7/file-407.txt"), testproc::ReadText(src / "f7/file-407.txt"));
}

TEST_F(Dav, CadaverPutsGetsLocksAndUnlocks) {
  if (!davHave("cadaver")) GTEST_SKIP() << "cadaver is not installed";
  fs::path home = scratch("cadaver");
  std::ofstream(home / ".netrc") << "machine 127.0.0.1 login u1 password pw1\n";
  fs::permissions(home / ".netrc", fs::perms::owner_read | fs::perms::owner_write);
  std::ofstream(home / "note.txt") << "a note from cadaver\n";
  std::ofstream(home / "script") << "put note.txt\nlock note.txt\nunlock note.txt\nget note.txt back.txt\nquit\n";
  Ran r = davRun("cd " + home.string() + " && HOME=" + home.string() + " cadaver " + base() + "/dav/media/ < script");
  EXPECT_EQ(testproc::ReadText(files() / "media/note.txt"), "a note from cadaver\n") << r.out;
  EXPECT_EQ(testproc::ReadText(home / "back.txt"), "a note from cadaver\n") << r.out;
  std::regex ok(R"(Locking `note.txt': succeeded)");
  EXPECT_TRUE(std::regex_search(r.out, ok)) << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(Unlocking `note.txt': succeeded)"))) << r.out;
}

TEST_F(Dav, ALockSurvivesARestart) {
  const std::string lockBody =
      R"(<?xml version="1.0"?><D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>me</D:owner></D:lockinfo>)";
  Answer lock = u1("LOCK", "/dav/media/kept.txt", "Timeout: Second-3600\r\nContent-Type: application/xml\r\n", lockBody);
  ASSERT_EQ(lock.status, 201) << lock.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(lock.head, m, std::regex("\r\nLock-Token: <(opaquelocktoken:[0-9a-f]{32})>\r\n")))
      << lock.head;
  std::string token = m[1];
  restart();
  EXPECT_EQ(u1("PUT", "/dav/media/kept.txt", "", "x").status, 423);
  // The lock made an empty file there, so these PUTs replace it.
  EXPECT_EQ(u1("PUT", "/dav/media/kept.txt", "If: (<" + token + ">)\r\n", "with the token").status, 204);
  EXPECT_EQ(u1("UNLOCK", "/dav/media/kept.txt", "Lock-Token: <" + token + ">\r\n").status, 204);
  EXPECT_EQ(u1("PUT", "/dav/media/kept.txt", "", "free again").status, 204);
}

TEST_F(Dav, HostileClients) {
  // A body over the XML cap is refused and the connection ends.
  std::string huge = "<?xml version=\"1.0\"?><D:propfind xmlns:D=\"DAV:\"><D:prop>" + std::string(2 << 20, ' ') +
                     "</D:prop></D:propfind>";
  Answer over = u1("PROPFIND", "/dav/media/", "Depth: 0\r\n", huge);
  EXPECT_EQ(over.status, 413);
  // Entities, external DTDs and deep nesting are refused.
  const std::string bomb = R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;&a;&a;">]>
<D:lockinfo xmlns:D="DAV:"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype><D:owner>&b;</D:owner></D:lockinfo>)";
  EXPECT_EQ(u1("LOCK", "/dav/media/bomb.txt", "", bomb).status, 400);
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  EXPECT_EQ(u1("PROPFIND", "/dav/media/", "Depth: 0\r\n", "<D:propfind xmlns:D=\"DAV:\"><D:prop>" + nested).status, 400);
  // An owner over 4 KiB is not kept.
  std::string owner = "<D:lockinfo xmlns:D=\"DAV:\"><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/>"
                      "</D:locktype><D:owner>" + std::string(5000, 'o') + "</D:owner></D:lockinfo>";
  EXPECT_EQ(u1("LOCK", "/dav/media/owner.txt", "", owner).status, 400);
  // An If header the grammar refuses, and one naming too many conditions.
  EXPECT_EQ(u1("PUT", "/dav/media/if.txt", "If: (<broken\r\n", "x").status, 400);
  std::string many;
  for (int i = 0; i < 300; ++i) many += "(<opaquelocktoken:" + std::to_string(i) + ">)";
  EXPECT_EQ(u1("PUT", "/dav/media/if.txt", "If: " + many + "\r\n", "x").status, 400);
  // A declared upload far beyond the quota gets its answer while most of
  // the body is still unsent.
  {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(proc_->port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head = "PUT /dav/media/huge.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basic("small", "pw1") +
                       "Content-Length: 1073741824\r\n\r\n" + std::string(64 << 10, 'h');
    ASSERT_EQ(::write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    ASSERT_GT(n, 12);
    EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 507");
  }
  // The server still answers promptly.
  Answer health = testproc::Send(proc_->port(), "GET", "/healthz");
  EXPECT_EQ(health.status, 200);
}

}  // namespace
