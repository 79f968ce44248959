// Share links through the real executable and curl: creating links and
// their refusals, the retired address, revoking, download limits under
// parallel downloads, PIN forms, lockout under parallel guesses and the
// unlock cookie. One server serves every case of this file.
//
// test-peer: smtp
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "lib/crypto/hash.h"
#include "support/catalogue_sql.h"
#include "support/smtp_sink.h"
#include "support/tavmo_proc.h"
#include "support/bare.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kSharesAdminToken = "shares-admin-token-0123456789";
constexpr const char* kSharesUserToken = "shares-user-token-0123456789";

// What a shell command printed on standard output.
std::string sharesRun(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// What curl printed on standard output.
std::string sharesCurl(const std::string& args) { return sharesRun("curl -s " + args); }

// The element ids a page's inline scripts look up, each with whether the
// page outside its scripts has an element of that id: a page drawn from a
// template must keep every element its script finds by id.
std::map<std::string, bool> sharesScriptHooks(const std::string& html) {
  std::string outside, code;
  for (size_t at = 0;;) {
    size_t open = html.find("<script", at);
    size_t body = open == std::string::npos ? open : html.find('>', open);
    size_t close = body == std::string::npos ? body : html.find("</script>", body);
    if (close == std::string::npos) {
      outside += html.substr(at);
      break;
    }
    outside += html.substr(at, open - at);
    code += html.substr(body + 1, close - body - 1) + "\n";
    at = close + 9;
  }
  static const std::regex lookup(R"re((?:\$|getElementById)\('([A-Za-z0-9_-]+)'\))re");
  std::map<std::string, bool> hooks;
  for (std::sregex_iterator l(code.begin(), code.end(), lookup), end; l != end; ++l) {
    std::string id = (*l)[1].str();
    hooks[id] = outside.find("id=\"" + id + "\"") != std::string::npos;
  }
  return hooks;
}

// An answer of curl: status, headers and body.
struct SharesAnswer {
  int status = 0;
  std::string head, body;
  std::string Header(const std::string& name) const {
    std::regex re("\r\n" + name + ": ([^\r]*)\r", std::regex::icase);
    std::smatch m;
    return std::regex_search(head, m, re) ? m[1].str() : "";
  }
};

class SharesServer {
 public:
  SharesServer() {
    work_ = tavmo::testproc::FreshDir("shares");
    fs::create_directories(work_ / "files" / "docs");
    fs::create_directories(work_ / "data");
    std::ofstream(work_ / "files" / "docs" / "a.txt") << "hello from a share\n";
    std::ofstream(work_ / "files" / "docs" / "b.txt") << "second file\n";
    fs::create_directories(work_ / "files" / "inbox");
    fs::create_directories(work_ / "files" / "trio");
    fs::create_directories(work_ / "files" / "huge");
    for (const char* name : {"one.txt", "two.txt", "three.txt"}) std::ofstream(work_ / "files" / "trio" / name) << name;
    fs::create_directories(work_ / "files" / "docs" / "sub");
    std::ofstream(work_ / "files" / "docs" / "sub" / "c.txt") << "below\n";
    // A folder whose archive takes a moment to build.
    fs::create_directories(work_ / "files" / "big");
    std::ofstream(work_ / "files" / "big" / "small.txt") << "small\n";
    {
      std::ifstream rnd("/dev/urandom", std::ios::binary);
      std::ofstream out(work_ / "files" / "big" / "noise.bin", std::ios::binary);
      std::vector<char> buf(1 << 20);
      for (int i = 0; i < 48; ++i) {
        rnd.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
      }
    }
    fs::create_directories(work_ / "files" / "mail");
    std::ofstream(work_ / "files" / "mail" / "report.txt") << "quarterly\n";
    // A private SMTP sink the server mails through.
    smtp_.emplace(work_ / "smtp");
    start();
    if (!proc_) return;
    proc_->Signal(SIGTERM);
    (void)proc_->Exited(60s);
    sql("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('team', 'local', '/team', ?)",
        {nlohmann::json{{"path", (work_ / "files").string()}}.dump()});
    if (smtp_->skip().empty()) {
      for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
               {"smtp.host", "127.0.0.1"},
               {"smtp.port", smtp_->port()},
               {"smtp.from", "Tavmo <noreply@files.example>"}}) {
        sql("INSERT INTO settings (setting_key, value) VALUES (?, ?)", {k, v});
      }
    }
    sql("INSERT INTO users (email, password_hash, role) VALUES ('other@shares.test', '', 'user')");
    issue("root@shares.test", kSharesAdminToken);
    issue("other@shares.test", kSharesUserToken);
    start();
  }
  ~SharesServer() {
    proc_.reset();
    smtp_.reset();
    fs::remove_all(work_);
  }
  bool ready() const { return ready_; }
  // Why the SMTP sink did not start, or "".
  const std::string& smtpSkip() const { return smtp_->skip(); }
  // Whether the server proved its SMTP settings; how many mails the sink took.
  bool smtpVerified() const {
    return tavmo::testproc::SmtpVerified([this](const std::string& q) { return sql(q); });
  }
  int smtpTaken() const { return smtp_->Taken(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(proc_->port()); }
  std::string log() const { return proc_ ? proc_->Log() : ""; }
  std::string sql(const std::string& q, const std::vector<std::string>& args = {}) const {
    return tavmo::testproc::CatalogueSQL(work_ / "data" / "instance.sqlite", q, args);
  }
  const fs::path& work() const { return work_; }
  // Stops the server and starts it again on the same data.
  bool restart() {
    if (proc_) {
      proc_->Signal(SIGTERM);
      (void)proc_->Exited(60s);
    }
    start();
    return ready_;
  }

  // curl with the given arguments; the answer's status, headers and body.
  SharesAnswer call(const std::string& args) const {
    fs::path head = work_ / ("head-" + std::to_string(++calls_));
    std::string body = sharesCurl("-D " + head.string() + " " + args);
    SharesAnswer a;
    a.head = tavmo::testproc::ReadText(head);
    fs::remove(head);
    // The last status line counts (after a 100 Continue).
    std::smatch m;
    std::string h = a.head;
    std::regex status("HTTP/1\\.1 (\\d{3})");
    for (auto it = std::sregex_iterator(h.begin(), h.end(), status); it != std::sregex_iterator(); ++it)
      a.status = std::stoi((*it)[1].str());
    a.head = "\r\n" + a.head;
    a.body = std::move(body);
    return a;
  }
  SharesAnswer api(const std::string& method, const std::string& path, const std::string& token,
                   const nlohmann::json& body = nullptr) const {
    std::string args = "-X " + method + " -H 'X-Tavmo-Token: " + token + "' ";
    if (!body.is_null()) args += "-H 'Content-Type: application/json' --data-binary '" + body.dump() + "' ";
    return call(args + "'" + base() + path + "'");
  }
  // A new link; its token, or "" with the failure recorded.
  std::string share(const nlohmann::json& req) const {
    auto a = api("POST", "/api/files/share", kSharesAdminToken, req);
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    EXPECT_EQ(a.status, 200) << a.body;
    return j.is_object() && j.contains("token") ? j["token"].get<std::string>() : "";
  }

 private:
  void start() {
    proc_.reset();
    proc_ = std::make_unique<tavmo::testproc::Process>(
        TAVMO_BIN, tavmo::testproc::Options{{"TAVMO_ADMIN_PASSWORD=shares-admin-password-1",
                                             "TAVMO_ADMIN_EMAIL=root@shares.test"},
                                            {"serve"},
                                            "shares",
                                            std::nullopt,
                                            work_ / "data"});
    ready_ = proc_->WaitReady();
    // The cases read the team storage's files from the catalogue, which
    // its first pass fills after the server answers: ready once a pass of
    // it has finished (the storage is added while the server is down; 60 s
    // only catch a hang).
    bool team = sql("SELECT COUNT(*) FROM storages WHERE name='team'") == "1";
    for (auto until = std::chrono::steady_clock::now() + 60s;
         ready_ && team && std::chrono::steady_clock::now() < until &&
         sql("SELECT COUNT(*) FROM sync_runs r JOIN storages s ON s.id = r.storage_id WHERE s.name='team' AND "
             "r.finished_at IS NOT NULL") == "0";) {
      std::this_thread::sleep_for(20ms);
    }
  }
  void issue(const std::string& email, const std::string& token) {
    EXPECT_EQ(sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes) SELECT id, 't', ?, 'read,write,delete' FROM users "
                  "WHERE email=?",
                  {tavmo::crypto::Sha256Hex(token), email}),
              "");
  }

  fs::path work_;
  std::optional<tavmo::testproc::SmtpSink> smtp_;
  std::unique_ptr<tavmo::testproc::Process> proc_;
  bool ready_ = false;
  mutable int calls_ = 0;
};

class SharesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new SharesServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!server_->ready()) GTEST_FAIL() << "the server did not start:\n" << server_->log();
  }
  static SharesServer& s() { return *server_; }
  static inline SharesServer* server_ = nullptr;
};

// The statuses curl printed for its parallel transfers, by status.
std::map<int, int> sharesParallel(const std::string& args, const std::string& url, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += " -o /dev/null '" + url + "'";
  std::string out = sharesCurl("--no-progress-meter --parallel --parallel-immediate --parallel-max " + std::to_string(n) +
                               " -w '%{http_code}\\n' " + args + all);
  std::map<int, int> by;
  size_t at = 0;
  while (at < out.size()) {
    size_t eol = out.find('\n', at);
    if (eol == std::string::npos) eol = out.size();
    if (eol > at) by[std::stoi(out.substr(at, eol - at))]++;
    at = eol + 1;
  }
  return by;
}

TEST_F(SharesTest, CreateAnswersAndRefusals) {
  auto shortPin = s().api("POST", "/api/files/share", kSharesAdminToken, {{"path", "team://docs/a.txt"}, {"pin", "123"}});
  EXPECT_EQ(shortPin.status, 400) << shortPin.body;
  auto j = nlohmann::json::parse(shortPin.body, nullptr, false);
  EXPECT_EQ(j["error"], "pin_length");
  EXPECT_EQ(j["pin_min"], 4);
  EXPECT_EQ(j["pin_max"], 12);
  EXPECT_EQ(j["message"], "A link's PIN must be 4 to 12 characters long.");

  auto made = s().api("POST", "/api/files/share", kSharesAdminToken, {{"path", "team://docs/a.txt"}});
  ASSERT_EQ(made.status, 200) << made.body;
  auto link = nlohmann::json::parse(made.body);
  EXPECT_EQ(link["expiry_clamped"], true);
  EXPECT_EQ(link["has_pin"], false);
  EXPECT_EQ(link["share"]["filename"], "a.txt");
  std::string url = link["url"];
  EXPECT_TRUE(url.ends_with("/s/" + link["token"].get<std::string>())) << url;
  std::string curlCmd = link["download_command"]["curl"];
  EXPECT_EQ(curlCmd, "curl -fSL -o 'a.txt' '" + url + "'");
  // expires_at is about now plus 7 days.
  std::string at = link["expires_at"];
  struct tm tm = {};
  ASSERT_NE(strptime(at.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << at;
  auto left = timegm(&tm) - std::time(nullptr);
  EXPECT_NEAR(static_cast<double>(left), 7 * 24 * 3600.0, 120) << at;

  // No app plug-in shortener runs in this server: no short address.
  std::string token = link["token"];
  auto shortGet = s().api("GET", "/api/files/short-links?share=" + token, kSharesAdminToken);
  EXPECT_EQ(shortGet.status, 409) << shortGet.body;
  EXPECT_EQ(nlohmann::json::parse(shortGet.body)["error"], "no_shortener");
  auto shortPost = s().api("POST", "/api/files/short-links", kSharesAdminToken, {{"share", token}});
  EXPECT_EQ(shortPost.status, 409) << shortPost.body;
  EXPECT_EQ(nlohmann::json::parse(shortPost.body)["message"], "Short links are not set up on this server.");

  auto root = s().api("POST", "/api/files/share", kSharesAdminToken, {{"path", "team://"}});
  EXPECT_EQ(root.status, 404) << root.body;
  EXPECT_EQ(tavmo::testproc::Bare(root.body), tavmo::testproc::Bare("{\"error\":\"share target path is empty\"}\n"));
  auto drop = s().api("POST", "/api/files/share", kSharesAdminToken, {{"path", "team://docs/a.txt"}, {"kind", "drop"}});
  EXPECT_EQ(drop.status, 400) << drop.body;
  auto bad = s().api("POST", "/api/files/share", kSharesAdminToken, nlohmann::json("not an object"));
  EXPECT_EQ(bad.status, 400);
}

TEST_F(SharesTest, RetiredAddressRevokeAndMetadata) {
  std::string t = s().share({{"path", "team://docs/b.txt"}});
  ASSERT_FALSE(t.empty());
  auto retired = s().call("-I '" + s().base() + "/p/" + t + "/x?y=1'");
  EXPECT_EQ(retired.status, 301) << retired.head;
  EXPECT_EQ(retired.Header("Location"), "/s/" + t);

  auto meta = s().call("'" + s().base() + "/api/files/share/" + t + "'");
  EXPECT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(nlohmann::json::parse(meta.body)["filename"], "b.txt");
  EXPECT_EQ(meta.Header("Cache-Control"), "no-store");
  EXPECT_EQ(meta.Header("X-Robots-Tag"), "noindex, nofollow");

  std::string id = s().sql("SELECT id FROM shares WHERE token=?", {t});
  auto list = s().api("GET", "/api/files/share?path=team://docs/b.txt", kSharesAdminToken);
  EXPECT_NE(list.body.find("\"uuid\":\"" + id + "\""), std::string::npos) << list.body;
  auto others = s().api("GET", "/api/files/share?path=team://docs/b.txt", kSharesUserToken);
  EXPECT_EQ(others.body, "{\"shares\":[]}\n");

  auto foreign = s().api("DELETE", "/api/files/share/" + id, kSharesUserToken);
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  EXPECT_EQ(tavmo::testproc::Bare(foreign.body), tavmo::testproc::Bare("{\"error\":\"forbidden\"}\n"));
  auto own = s().api("DELETE", "/api/files/share/" + id, kSharesAdminToken);
  EXPECT_EQ(own.status, 200) << own.body;
  // The audit row names the share the route's path named.
  std::string audited;
  for (int i = 0; i < 100 && audited.empty(); i++) {
    audited = s().sql("SELECT COALESCE(MAX(target_id), '') FROM audit_log WHERE action='share.delete'");
    if (audited.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(audited, id);
  auto gone = s().call("'" + s().base() + "/api/files/share/" + t + "'");
  EXPECT_EQ(gone.status, 410) << gone.body;
  EXPECT_EQ(tavmo::testproc::Bare(gone.body), tavmo::testproc::Bare("{\"error\":\"expired\"}\n"));
  EXPECT_EQ(s().api("DELETE", "/api/files/share/x", kSharesAdminToken).status, 400);
}

TEST_F(SharesTest, DownloadLimitsHoldUnderParallelDownloads) {
  std::string once = s().share({{"path", "team://docs/a.txt"}, {"max_downloads", 1}});
  ASSERT_FALSE(once.empty());
  fs::path got = s().work() / "once.txt";
  auto first = s().call("-o " + got.string() + " '" + s().base() + "/s/" + once + "?nojs=1'");
  EXPECT_EQ(first.status, 200) << first.head;
  EXPECT_EQ(tavmo::testproc::ReadText(got), "hello from a share\n");
  EXPECT_EQ(first.Header("Content-Disposition"), "attachment; filename=\"a.txt\"");
  EXPECT_EQ(first.Header("X-Robots-Tag"), "noindex, nofollow");
  auto second = s().call("'" + s().base() + "/s/" + once + "?nojs=1'");
  EXPECT_EQ(second.status, 404);
  EXPECT_NE(second.body.find("Link expired"), std::string::npos) << second.body;

  // A client holding the file is answered 304 for its tag, and that takes
  // no download of the limit.
  std::string twice = s().share({{"path", "team://docs/a.txt"}, {"max_downloads", 2}});
  ASSERT_FALSE(twice.empty());
  const std::string twiceURL = "'" + s().base() + "/s/" + twice + "?nojs=1'";
  auto fresh = s().call(twiceURL);
  ASSERT_EQ(fresh.status, 200) << fresh.head;
  std::string etag = fresh.Header("ETag");
  ASSERT_TRUE(etag.starts_with('"')) << fresh.head;
  for (int i = 0; i < 3; i++) EXPECT_EQ(s().call("-H 'If-None-Match: " + etag + "' " + twiceURL).status, 304);
  EXPECT_EQ(s().call("-H 'If-None-Match: \"another\"' " + twiceURL).status, 200);
  EXPECT_EQ(s().call(twiceURL).status, 404);
  EXPECT_EQ(s().sql("SELECT download_count FROM shares WHERE token=?", {twice}), "2");

  std::string five = s().share({{"path", "team://docs/a.txt"}, {"max_downloads", 5}});
  ASSERT_FALSE(five.empty());
  auto by = sharesParallel("", s().base() + "/s/" + five + "?nojs=1", 20);
  EXPECT_EQ(by[200], 5) << "200s: " << by[200] << ", 404s: " << by[404];
  EXPECT_EQ(by[404], 15);
  EXPECT_EQ(s().sql("SELECT download_count FROM shares WHERE token=?", {five}), "5");

  // A browser asking for HTML gets the application's shell instead.
  auto browser = s().call("-H 'Accept: text/html' '" + s().base() + "/s/" + five + "'");
  EXPECT_EQ(browser.status, 200);
  EXPECT_EQ(browser.Header("X-Robots-Tag"), "noindex, nofollow");
}

TEST_F(SharesTest, PinFormsLockoutAndUnlockCookie) {
  std::string t = s().share({{"path", "team://docs/a.txt"}, {"pin", "4711"}});
  ASSERT_FALSE(t.empty());
  std::string url = s().base() + "/s/" + t;
  auto form1 = s().call("'" + url + "?nojs=1'");
  auto form2 = s().call("'" + url + "?nojs=1'");
  EXPECT_EQ(form1.status, 200);
  EXPECT_NE(form1.body.find("Enter PIN"), std::string::npos) << form1.body;
  EXPECT_EQ(form1.Header("X-Robots-Tag"), "noindex, nofollow");
  std::regex nonce("'nonce-([A-Za-z0-9+/]{24})'");
  std::smatch m1, m2;
  std::string csp1 = form1.Header("Content-Security-Policy"), csp2 = form2.Header("Content-Security-Policy");
  ASSERT_TRUE(std::regex_search(csp1, m1, nonce)) << csp1;
  ASSERT_TRUE(std::regex_search(csp2, m2, nonce)) << csp2;
  EXPECT_NE(m1[1].str(), m2[1].str());

  auto wrong = s().call("-H 'X-Tavmo-Pin: 0000' '" + url + "'");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_NE(wrong.body.find("Wrong PIN - try again."), std::string::npos) << wrong.body;
  // Four more wrong PINs, the fifth locks; then even the right one waits.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s().call("-H 'X-Tavmo-Pin: 0000' '" + url + "'").status, 401);
  auto fifth = s().call("-H 'X-Tavmo-Pin: 0000' '" + url + "'");
  EXPECT_EQ(fifth.status, 401);
  EXPECT_NE(fifth.body.find("Too many wrong PINs. Try again in a few minutes."), std::string::npos) << fifth.body;
  auto locked = s().call("-H 'X-Tavmo-Pin: 4711' '" + url + "'");
  EXPECT_NE(locked.body.find("Too many wrong PINs."), std::string::npos) << locked.body;

  // Five guesses sent at once lock a fresh link as well.
  std::string p = s().share({{"path", "team://docs/a.txt"}, {"pin", "8642"}});
  ASSERT_FALSE(p.empty());
  auto guesses = sharesParallel("-H 'X-Tavmo-Pin: 1111'", s().base() + "/s/" + p, 5);
  EXPECT_EQ(guesses[401], 5);
  auto after = s().call("-H 'X-Tavmo-Pin: 8642' '" + s().base() + "/s/" + p + "'");
  EXPECT_NE(after.body.find("Too many wrong PINs."), std::string::npos) << after.status << after.body;
  EXPECT_NE(s().sql("SELECT locked_until FROM shares WHERE token=?", {p}), "");

  // The right PIN on a third link downloads and sets the unlock cookie.
  std::string r = s().share({{"path", "team://docs/a.txt"}, {"pin", "2468"}});
  ASSERT_FALSE(r.empty());
  fs::path jar = s().work() / "jar.txt";
  auto right = s().call("-c " + jar.string() + " -H 'X-Tavmo-Pin: 2468' '" + s().base() + "/s/" + r + "'");
  EXPECT_EQ(right.status, 200) << right.body;
  EXPECT_EQ(right.body, "hello from a share\n");
  std::string cookie = right.Header("Set-Cookie");
  EXPECT_TRUE(std::regex_search(cookie, std::regex("^tvp_[0-9a-f]{16}=\\d+\\.[0-9a-f]{64}"))) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("Max-Age=43200"), std::string::npos) << cookie;
  // The cookie alone opens it again; the form POST shows the accepted page.
  auto again = s().call("-b " + jar.string() + " '" + s().base() + "/s/" + r + "?nojs=1'");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "hello from a share\n");
  auto posted = s().call("--data-urlencode pin=2468 '" + s().base() + "/s/" + r + "'");
  EXPECT_EQ(posted.status, 200);
  EXPECT_NE(posted.body.find("PIN accepted"), std::string::npos) << posted.body;
  EXPECT_NE(posted.body.find("?confirmed=1"), std::string::npos) << posted.body;

  // Neither tokens nor PINs reach the request log. A PIN is looked for as
  // a number of its own: its digits inside a longer one (a duration, a
  // port) are not the PIN.
  std::string log = s().log();
  for (const std::string& secret : {t, p, r}) EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const std::string& pin : {std::string("4711"), std::string("2468")}) {
    for (size_t at = log.find(pin); at != std::string::npos; at = log.find(pin, at + 1)) {
      bool inLongerNumber = (at > 0 && digit(log[at - 1])) || (at + pin.size() < log.size() && digit(log[at + pin.size()]));
      EXPECT_TRUE(inLongerNumber) << "PIN " << pin << " in the log: " << log.substr(at < 80 ? 0 : at - 80, 160);
    }
  }
  EXPECT_NE(log.find("/s/[redacted]"), std::string::npos);
}

TEST_F(SharesTest, FolderLinksBrowseServeFilesAndZip) {
  if (sharesRun("command -v unzip").empty())
    GTEST_SKIP() << "unzip is not installed";
  std::string t = s().share({{"path", "team://docs"}});
  ASSERT_FALSE(t.empty());
  std::string url = s().base() + "/s/" + t;
  auto view = s().call("'" + url + "?nojs=1'");
  EXPECT_EQ(view.status, 200) << view.body;
  EXPECT_NE(view.body.find("<title>docs - shared folder</title>"), std::string::npos) << view.body;
  EXPECT_NE(view.body.find("/s/" + t + "/f/a.txt"), std::string::npos) << view.body;
  EXPECT_NE(view.body.find("?dir=sub"), std::string::npos) << view.body;
  EXPECT_NE(view.body.find("1 folder · 2 files"), std::string::npos) << view.body;
  auto sub = s().call("'" + url + "?nojs=1&dir=sub'");
  EXPECT_EQ(sub.status, 200);
  EXPECT_NE(sub.body.find("/s/" + t + "/f/sub/c.txt"), std::string::npos) << sub.body;

  // Nothing outside the shared folder, however the path is written.
  for (const char* bad : {"?nojs=1&dir=../x", "?nojs=1&dir=a/../../b", "?nojs=1&dir=.tavmo-trash"}) {
    auto a = s().call("'" + url + std::string(bad) + "'");
    EXPECT_EQ(a.status, 404) << bad;
    EXPECT_NE(a.body.find("Folder not found"), std::string::npos) << bad << a.body;
  }
  for (const char* bad : {"/f/..%2Fx", "/f/../x", "/f/sub", "/f/", "/f/%2e%2e/big/small.txt"}) {
    EXPECT_EQ(s().call("--path-as-is '" + url + bad + "'").status, 404) << bad;
  }
  auto file = s().call("'" + url + "/f/sub/c.txt'");
  EXPECT_EQ(file.status, 200);
  EXPECT_EQ(file.body, "below\n");
  EXPECT_EQ(file.Header("Content-Disposition"), "attachment; filename=\"c.txt\"");
  ASSERT_FALSE(file.Header("ETag").empty()) << file.head;
  EXPECT_EQ(s().call("-H 'If-None-Match: " + file.Header("ETag") + "' '" + url + "/f/sub/c.txt'").status, 304);

  // The zip, waited for, holds paths relative to the shared folder.
  fs::path zip = s().work() / "docs.zip";
  auto got = s().call("-o " + zip.string() + " '" + url + "?zip=wait'");
  EXPECT_EQ(got.status, 200) << got.head;
  EXPECT_EQ(got.Header("Content-Disposition"), "attachment; filename=\"docs.zip\"");
  EXPECT_NE(got.Header("Content-Length"), "");
  EXPECT_EQ(std::system(("unzip -tq " + zip.string() + " >/dev/null").c_str()), 0);
  EXPECT_EQ(sharesRun("unzip -Z1 " + zip.string() + " | sort"), "a.txt\nb.txt\nsub/c.txt\n");
  // Once cached, "?zip=1" downloads at once.
  auto cached = s().call("-o /dev/null '" + url + "?zip=1'");
  EXPECT_EQ(cached.Header("Content-Type"), "application/zip");

  // A bigger folder: the wait page, progress that ends ready, then the file.
  std::string b = s().share({{"path", "team://big"}});
  ASSERT_FALSE(b.empty());
  std::string burl = s().base() + "/s/" + b;
  auto wait = s().call("'" + burl + "?zip=1'");
  EXPECT_EQ(wait.status, 200);
  EXPECT_NE(wait.body.find("Preparing your download"), std::string::npos) << wait.body;
  EXPECT_NE(wait.body.find("?zip=status"), std::string::npos);
  auto waitHooks = sharesScriptHooks(wait.body);
  EXPECT_EQ(waitHooks.size(), 3u) << wait.body;
  for (const auto& [id, found] : waitHooks) EXPECT_TRUE(found) << "the wait page's script looks for #" << id;
  auto first = nlohmann::json::parse(s().call("'" + burl + "?zip=status'").body, nullptr, false);
  ASSERT_TRUE(first.is_object());
  EXPECT_EQ(first["ready"], false) << first.dump();
  nlohmann::json last;
  for (int i = 0; i < 300; ++i) {
    last = nlohmann::json::parse(s().call("'" + burl + "?zip=status'").body, nullptr, false);
    if (last.is_object() && last["ready"] == true) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(last, (nlohmann::json{{"ready", true}, {"percent", 100}}));
  fs::path bzip = s().work() / "big.zip";
  EXPECT_EQ(s().call("-o " + bzip.string() + " '" + burl + "?zip=wait'").status, 200);
  EXPECT_EQ(sharesRun("unzip -Z1 " + bzip.string() + " | sort"), "noise.bin\nsmall.txt\n");
  EXPECT_EQ(std::system(("unzip -tq " + bzip.string() + " >/dev/null").c_str()), 0);
}

// The archives of folder shares in the server's share-zip cache.
std::set<std::string> cachedZips(const fs::path& dir, const std::string& node) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(node + "-") && n.ends_with(".zip")) names.insert(n);
  }
  return names;
}

TEST_F(SharesTest, ActiveFolderSharesKeepTheirArchiveBuilt) {
  if (sharesRun("command -v unzip").empty()) GTEST_SKIP() << "unzip is not installed";
  std::string t = s().share({{"path", "team://trio"}});
  ASSERT_FALSE(t.empty());
  std::string node = s().sql("SELECT id FROM nodes WHERE path='/trio' AND deleted_at IS NULL");
  while (!node.empty() && (node.back() == '\n' || node.back() == '\r')) node.pop_back();
  ASSERT_FALSE(node.empty());
  fs::path dir = s().work() / "data" / "cache" / "sharezips";
  // The warmer's first pass after a start builds the archive of every
  // active folder share, with nobody asking for it.
  ASSERT_TRUE(s().restart()) << s().log();
  std::set<std::string> zips;
  for (int i = 0; i < 300 && zips.empty(); ++i) {
    zips = cachedZips(dir, node);
    if (zips.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(zips.size(), 1u) << s().log();
  std::string first = (dir / *zips.begin()).string();
  EXPECT_NE(sharesRun("unzip -tq '" + first + "'").find("No errors detected"), std::string::npos);
  EXPECT_EQ(sharesRun("unzip -Z1 '" + first + "' | sort"), "one.txt\nthree.txt\ntwo.txt\n");
  EXPECT_NE(s().log().find("sharezip warmer: (re)generated"), std::string::npos) << s().log();
  // A changed file: the next download builds a new archive and the old
  // one goes.
  std::ofstream(s().work() / "files" / "trio" / "two.txt") << "two, longer now";
  fs::path got = s().work() / "trio.zip";
  ASSERT_EQ(s().call("-o " + got.string() + " '" + s().base() + "/s/" + t + "?zip=wait'").status, 200);
  auto now = cachedZips(dir, node);
  ASSERT_EQ(now.size(), 1u);
  EXPECT_NE(*now.begin(), *zips.begin());
  EXPECT_FALSE(fs::exists(first));
  EXPECT_EQ(sharesRun("unzip -p '" + got.string() + "' two.txt"), "two, longer now");
}

TEST_F(SharesTest, AFolderZipPastFourGigabytesIsZip64) {
  if (sharesRun("command -v 7zz").empty()) GTEST_SKIP() << "7zz is not installed (scripts/deps.sh installs 7zip)";
  std::string t = s().share({{"path", "team://huge"}});
  ASSERT_FALSE(t.empty());
  fs::path big = s().work() / "files" / "huge" / "sparse.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, (int64_t{9} << 29));  // 4.5 GiB, no blocks on disk
  std::ofstream(s().work() / "files" / "huge" / "after.txt") << "after the big one\n";
  fs::path got = s().work() / "huge.zip";
  auto a = s().call("-o " + got.string() + " '" + s().base() + "/s/" + t + "?zip=wait'");
  fs::remove(big);
  ASSERT_EQ(a.status, 200) << a.head;
  std::string tested = sharesRun("7zz t '" + got.string() + "' 2>&1");
  EXPECT_NE(tested.find("Everything is Ok"), std::string::npos) << tested;
  EXPECT_NE(tested.find("Files: 2"), std::string::npos) << tested;
  EXPECT_NE(tested.find(" 4831838226"), std::string::npos) << tested;
  fs::remove(got);
}

TEST_F(SharesTest, FileRequestsTakeFilesWithinTheirLimits) {
  fs::path pdf = s().work() / "a.pdf";
  std::ofstream(pdf) << "%PDF-1.4 a small document\n";
  fs::path readme = s().work() / "README";
  std::ofstream(readme) << "plain text\n";
  int sent = 0;  // upload requests from this address, each counted by the limiter
  auto upload = [&](const std::string& token, const std::string& form) {
    ++sent;
    return s().call(form + " '" + s().base() + "/d/" + token + "'");
  };
  std::string t = s().share({{"path", "team://inbox"}, {"kind", "drop"}, {"max_uploads", 5},
                             {"drop_settings", {{"allowed_ext", {"pdf"}}, {"ask_name", true}}}});
  ASSERT_FALSE(t.empty());

  auto page = s().call("'" + s().base() + "/d/" + t + "'");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Send files - inbox</title>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("\"maxFiles\":20"), std::string::npos) << page.body;
  auto dropHooks = sharesScriptHooks(page.body);
  EXPECT_GE(dropHooks.size(), 10u) << page.body;
  for (const auto& [id, found] : dropHooks) EXPECT_TRUE(found) << "the file request's script looks for #" << id;

  auto ok = upload(t, "-F 'file[]=@" + pdf.string() + "' -F uploader_name=Ana");
  EXPECT_EQ(ok.status, 200) << ok.body;
  auto j = nlohmann::json::parse(ok.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << ok.body;
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["count"], 1);
  std::string folder = j["folder"];
  EXPECT_TRUE(std::regex_match(folder, std::regex(R"(\d{4}-\d{2}-\d{2}_\d{6}_Ana)"))) << folder;
  EXPECT_TRUE(ok.body.starts_with("{\"ok\":true,\"count\":1,\"folder\":")) << ok.body;
  EXPECT_EQ(tavmo::testproc::ReadText(s().work() / "files" / "inbox" / folder / "a.pdf"), "%PDF-1.4 a small document\n");

  auto wrongType = upload(t, "-F 'file[]=@" + readme.string() + "'");
  EXPECT_EQ(wrongType.status, 415) << wrongType.body;
  EXPECT_EQ(nlohmann::json::parse(wrongType.body)["error"], "ext_not_allowed");

  // A cap of 5 with 3 used: three files are refused whole.
  EXPECT_EQ(s().sql("UPDATE shares SET upload_count=3 WHERE token=?", {t}), "");
  std::string three = " -F 'file[]=@" + pdf.string() + "'";
  auto over = upload(t, three + three + three + " -F uploader_name=Bo");
  EXPECT_EQ(over.status, 422) << over.body;
  auto oj = nlohmann::json::parse(over.body, nullptr, false);
  EXPECT_EQ(oj["error"], "exceeds_remaining");
  EXPECT_EQ(oj["remaining"], 2);
  EXPECT_EQ(oj["message"], "You can send at most 2 files.");
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(s().work() / "files" / "inbox")) folders += e.is_directory() ? 1 : 0;
  EXPECT_EQ(folders, 1u);
  EXPECT_EQ(s().sql("SELECT upload_count FROM shares WHERE token=?", {t}), "3");

  // A PIN link reads no file before the PIN that comes first is right.
  std::string p = s().share({{"path", "team://inbox"}, {"kind", "drop"}, {"pin", "4711"}});
  ASSERT_FALSE(p.empty());
  auto locked = upload(p, "-F 'file[]=@" + pdf.string() + "'");
  EXPECT_EQ(locked.status, 401) << locked.body;
  EXPECT_EQ(nlohmann::json::parse(locked.body)["error"], "bad_pin");
  auto opened = upload(p, "-F pin=4711 -F 'file[]=@" + pdf.string() + "'");
  EXPECT_EQ(opened.status, 200) << opened.body;

  // A share link's token is not a file request.
  std::string share = s().share({{"path", "team://docs/a.txt"}});
  auto notDrop = upload(share, "-F 'file[]=@" + pdf.string() + "'");
  EXPECT_EQ(notDrop.status, 404);
  EXPECT_EQ(nlohmann::json::parse(notDrop.body)["error"], "not_a_drop_link");

  // The 41st upload request of the hour from one address is refused.
  ASSERT_LT(sent, 40);
  while (sent < 40) EXPECT_NE(upload(t, "-F x=1").status, 429) << sent;
  auto limited = upload(t, "-F 'file[]=@" + pdf.string() + "'");
  EXPECT_EQ(limited.status, 429) << limited.body;
  EXPECT_EQ(nlohmann::json::parse(limited.body)["error"], "rate_limited");
}

TEST_F(SharesTest, ShareMailsReachTheSMTPSink) {
  if (!s().smtpSkip().empty()) GTEST_SKIP() << "no SMTP sink: " << s().smtpSkip();
  // The server proves the SMTP settings at start.
  ASSERT_TRUE(s().smtpVerified()) << s().log();
  std::string token = s().share({{"path", "team://mail/report.txt"}});
  ASSERT_FALSE(token.empty());
  // A name holding CR LF must not become a header of its own.
  EXPECT_EQ(s().sql("UPDATE nodes SET name=? WHERE id=(SELECT node_id FROM shares WHERE token=?)",
                    {"Q3\r\nBcc: evil@x.test", token}),
            "");
  auto sent = s().api("POST", "/api/files/permissions/share-mail", kSharesAdminToken,
                      {{"share", token}, {"emails", {"ana@x.test", "ben@x.test", "cem@x.test"}}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  EXPECT_EQ(nlohmann::json::parse(sent.body)["sent"].size(), 3u);

  fs::path mail = s().work() / "smtp" / "mail";
  // The sink also holds the notification mails of the cases before this
  // one (a file request's owner is mailed what arrived): only the share
  // mails count here.
  std::set<std::string> rcpts;
  int shareMails = 0;
  for (int n = 1; fs::exists(mail / (std::to_string(n) + ".eml")); n++) {
    std::string env = tavmo::testproc::ReadText(mail / (std::to_string(n) + ".env"));
    std::string eml = tavmo::testproc::ReadText(mail / (std::to_string(n) + ".eml"));
    if (eml.find("/s/" + token) == std::string::npos) continue;
    ++shareMails;
    auto lines = tavmo::base::Split(env, "\n");
    ASSERT_GE(lines.size(), 2u) << env;
    EXPECT_EQ(lines[0], "noreply@files.example");
    rcpts.insert(lines[1]);
    EXPECT_EQ(lines.size(), 3u) << env;  // one recipient each, no Bcc
    std::string head = eml.substr(0, eml.find("\r\n\r\n"));
    EXPECT_NE(head.find("\r\nSubject: Q3 Bcc: evil@x.test was shared with you\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("\r\nBcc:"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Language: en\r\n"), std::string::npos) << head;
    EXPECT_NE(eml.find("/s/" + token + "\r\n"), std::string::npos) << eml;
  }
  EXPECT_EQ(rcpts, (std::set<std::string>{"ana@x.test", "ben@x.test", "cem@x.test"}));
  EXPECT_EQ(shareMails, 3);
}

// Edited templates render in the sandboxed engine: an edited share message
// is used as written; a PIN page that would loop for ever or build a huge
// text gives way to the built-in page within about the render's second,
// with the reason recorded on the row, and the next render is unharmed.
TEST_F(SharesTest, EditedTemplatesRenderInTheSandbox) {
  std::string token = s().share({{"path", "team://docs/a.txt"}});
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(s().sql("INSERT INTO templates (tenant_id, tkey, subject, body, revision) VALUES (0, 'mail.share', "
                    "'Override {{ item.name }}', '<p>Over {{ item.name | escape }}</p>', 1)"),
            "");
  auto msg = s().api("GET", "/api/files/permissions/share-message?share=" + token, kSharesAdminToken);
  ASSERT_EQ(msg.status, 200) << msg.body;
  auto m = nlohmann::json::parse(msg.body);
  EXPECT_EQ(m["subject"], "Override a.txt") << msg.body;
  EXPECT_TRUE(m["body"].get<std::string>().starts_with("Over a.txt")) << msg.body;
  auto noted = [&](const std::string& key) {
    std::string v = s().sql("SELECT COALESCE(last_error, '') FROM templates WHERE tkey=?", {key});
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  EXPECT_EQ(noted("mail.share"), "");
  EXPECT_EQ(s().sql("DELETE FROM templates WHERE tkey='mail.share'"), "");

  std::string pin = s().share({{"path", "team://docs/a.txt"}, {"pin", "5731"}});
  ASSERT_FALSE(pin.empty());
  auto page = [&] { return s().call("-H 'Accept: text/html' '" + s().base() + "/s/" + pin + "?nojs=1'"); };
  // The reason the engine gives; a machine too busy to let the doubling
  // reach the memory cap in time stops that one by the clock instead.
  struct Case {
    const char* body;
    const char* reason;
    const char* or_reason;
  } cases[] = {
      {"{% for i in (1..2000000000) %}x{% endfor %}", "the template took longer than a render may", nullptr},
      {"{% assign s = 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' %}"
       "{% for i in (1..21) %}{% assign s = s | append: s %}{% endfor %}{{ s | size }}",
       "the template engine stopped: the template used more memory than a render may",
       "the template took longer than a render may"},
  };
  int revision = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(s().sql("DELETE FROM templates WHERE tkey='page.pin'"), "");
    EXPECT_EQ(s().sql("INSERT INTO templates (tenant_id, tkey, body, revision) VALUES (0, 'page.pin', ?, ?)",
                      {c.body, std::to_string(revision++)}),
              "");
    auto start = std::chrono::steady_clock::now();
    auto got = page();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(got.status, 200) << got.body;
    EXPECT_NE(got.body.find("<h1>This share is PIN-protected</h1>"), std::string::npos) << got.body;
    EXPECT_LT(took, 5s) << "the render must end at its deadline";
    const std::string why = noted("page.pin");
    EXPECT_TRUE(why.find(c.reason) != std::string::npos ||
                (c.or_reason != nullptr && why.find(c.or_reason) != std::string::npos))
        << why;
  }
  // The next render works as ever.
  EXPECT_EQ(s().sql("DELETE FROM templates WHERE tkey='page.pin'"), "");
  EXPECT_EQ(s().sql("INSERT INTO templates (tenant_id, tkey, body, revision) VALUES (0, 'page.pin', "
                    "'<form method=\"post\"><p>Edited PIN page</p><input name=\"pin\"></form>', 9)"),
            "");
  auto good = page();
  EXPECT_NE(good.body.find("Edited PIN page"), std::string::npos) << good.body;
  EXPECT_EQ(noted("page.pin"), "");
  EXPECT_EQ(s().sql("DELETE FROM templates WHERE tkey='page.pin'"), "");
}

// Share messages and public pages are drawn from the templates: the share
// message's subject and text, the PIN page in both languages, a broken
// edited PIN page that gives way to the built-in one and is recorded, and
// a share mail with its button styled inline.
TEST_F(SharesTest, MessagesAndPagesComeFromTheTemplates) {
  std::string token = s().share({{"path", "team://docs/a.txt"}});
  ASSERT_FALSE(token.empty());
  auto msg = s().api("GET", "/api/files/permissions/share-message?share=" + token, kSharesAdminToken);
  ASSERT_EQ(msg.status, 200) << msg.body;
  auto m = nlohmann::json::parse(msg.body);
  EXPECT_EQ(m["subject"], "a.txt was shared with you");
  std::string text = m["body"];
  EXPECT_NE(text.find("\n" + s().base() + "/s/" + token + "\n"), std::string::npos) << text;
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n') << text;
  EXPECT_EQ(text.find("was shared with you. Open it here"), std::string::npos) << text;

  std::string pin = s().share({{"path", "team://docs/a.txt"}, {"pin", "5731"}});
  ASSERT_FALSE(pin.empty());
  auto page = [&](const std::string& query) {
    return s().call("-H 'Accept: text/html' '" + s().base() + "/s/" + pin + "?nojs=1" + query + "'");
  };
  auto en = page("");
  EXPECT_EQ(en.status, 200) << en.body;
  EXPECT_NE(en.body.find("<html lang=\"en\" dir=\"ltr\""), std::string::npos) << en.body;
  EXPECT_NE(en.body.find("name=\"pin\""), std::string::npos) << en.body;
  EXPECT_NE(en.body.find("class=\"powered\""), std::string::npos) << en.body;
  EXPECT_NE(en.body.find("<h1>This share is PIN-protected</h1>"), std::string::npos) << en.body;
  auto tr = page("&lang=tr");
  EXPECT_NE(tr.body.find("<html lang=\"tr\" dir=\"ltr\""), std::string::npos) << tr.body;
  EXPECT_NE(tr.body.find("<h1>Bu paylaşım PIN ile korunuyor</h1>"), std::string::npos) << tr.body;

  // A broken edit of the PIN page: the visitor still gets the built-in one.
  EXPECT_EQ(s().sql("INSERT INTO templates (tenant_id, tkey, body, revision) VALUES (0, 'page.pin', '{{ broken', 1)"),
            "");
  auto fallback = page("");
  EXPECT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_NE(fallback.body.find("<h1>This share is PIN-protected</h1>"), std::string::npos) << fallback.body;
  std::string noted = s().sql("SELECT last_error FROM templates WHERE tkey='page.pin'");
  while (!noted.empty() && noted.back() == '\n') noted.pop_back();
  EXPECT_NE(noted.find("page.pin"), std::string::npos) << noted;
  EXPECT_EQ(noted.find('\n'), std::string::npos) << noted;
  EXPECT_EQ(s().sql("DELETE FROM templates WHERE tkey='page.pin'"), "");

  if (!s().smtpSkip().empty()) GTEST_SKIP() << "no SMTP sink: " << s().smtpSkip();
  ASSERT_TRUE(s().smtpVerified()) << s().log();
  fs::path mail = s().work() / "smtp" / "mail";
  const int before = s().smtpTaken();
  auto sent = s().api("POST", "/api/files/permissions/share-mail", kSharesAdminToken,
                      {{"share", token}, {"email", "a@example.test"}});
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string eml = tavmo::testproc::ReadText(mail / (std::to_string(before + 1) + ".eml"));
  ASSERT_FALSE(eml.empty()) << s().log();
  std::string head = eml.substr(0, eml.find("\r\n\r\n"));
  std::smatch subject;
  ASSERT_TRUE(std::regex_search(head, subject, std::regex("\r\nSubject: ([^\r\n]*)\r\n(?![ \t])"))) << head;
  EXPECT_LE(subject[1].str().size(), 250u);
  EXPECT_EQ(subject[1].str(), "a.txt was shared with you");
  std::string html = tavmo::testproc::MailPart(eml, "text/html");
  std::smatch button;
  ASSERT_TRUE(std::regex_search(html, button, std::regex("<a [^>]*class=\"button\"[^>]*>"))) << html;
  EXPECT_NE(button.str().find("style=\""), std::string::npos) << button.str();
  EXPECT_NE(button.str().find("#2f6ceb"), std::string::npos) << button.str();
  // The rules were moved into the elements: no plain rule is left in a
  // style element (only what cannot be inlined, the dark colour scheme).
  EXPECT_EQ(html.find(".button {"), std::string::npos) << html;
  EXPECT_EQ(html.find("a.button"), std::string::npos) << html;
  std::string plain = tavmo::testproc::MailPart(eml, "text/plain");
  ASSERT_GE(plain.size(), 2u) << eml;
  EXPECT_EQ(plain.back(), '\n');
  EXPECT_NE(plain[plain.size() - 2], '\n') << plain;
  EXPECT_NE(plain.find("/s/" + token + "\n"), std::string::npos) << plain;
}

// Without TAVMO_PUBLIC_URL the links of an answer name the address its
// request was sent to, and a mail the request causes names the listen
// address whatever Host the request carried.
TEST_F(SharesTest, LinksNameTheAddressTheyAreFor) {
  std::string token = s().share({{"path", "team://docs/b.txt"}});
  ASSERT_FALSE(token.empty());
  auto own = s().api("POST", "/api/files/share", kSharesAdminToken, {{"path", "team://docs/a.txt"}});
  ASSERT_EQ(own.status, 200) << own.body;
  auto j = nlohmann::json::parse(own.body);
  const std::string ownLink = s().base() + "/s/" + j["token"].get<std::string>();
  EXPECT_EQ(j["url"], ownLink);
  EXPECT_EQ(j["share"]["url"], ownLink);
  EXPECT_NE(j["download_command"].dump().find(ownLink), std::string::npos) << j["download_command"];

  auto evil = s().call("-X POST -H 'Host: evil.example' -H 'X-Tavmo-Token: " + std::string(kSharesAdminToken) +
                       "' -H 'Content-Type: application/json' --data-binary '{\"path\":\"team://docs/sub/c.txt\"}' '" +
                       s().base() + "/api/files/share'");
  ASSERT_EQ(evil.status, 200) << evil.body;
  auto e = nlohmann::json::parse(evil.body);
  EXPECT_EQ(e["url"], "http://evil.example/s/" + e["token"].get<std::string>());
  // The list of links answers the same way.
  auto listed = s().call("-H 'Host: evil.example' -H 'X-Tavmo-Token: " + std::string(kSharesAdminToken) + "' '" +
                         s().base() + "/api/shares/'");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("\"http://evil.example/s/" + token + "\""), std::string::npos) << listed.body;

  if (!s().smtpSkip().empty()) GTEST_SKIP() << "no SMTP sink: " << s().smtpSkip();
  ASSERT_TRUE(s().smtpVerified()) << s().log();
  fs::path mail = s().work() / "smtp" / "mail";
  const int before = s().smtpTaken();
  auto sent = s().call("-X POST -H 'Host: evil.example' -H 'X-Tavmo-Token: " + std::string(kSharesAdminToken) +
                       "' -H 'Content-Type: application/json' --data-binary '" +
                       nlohmann::json{{"share", token}, {"emails", {"dora@x.test"}}}.dump() + "' '" + s().base() +
                       "/api/files/permissions/share-mail'");
  ASSERT_EQ(sent.status, 200) << sent.body;
  std::string eml = tavmo::testproc::ReadText(mail / (std::to_string(before + 1) + ".eml"));
  ASSERT_FALSE(eml.empty()) << s().log();
  EXPECT_NE(eml.find(s().base() + "/s/" + token), std::string::npos) << eml;
  EXPECT_EQ(eml.find("evil.example"), std::string::npos) << eml;
}

TEST_F(SharesTest, AppLinksShowTheirPageAndFilesWithoutScript) {
  // An app page link as an app plug-in leaves it; no plug-in runs here.
  std::string node = s().share({{"path", "team://docs/a.txt"}});
  ASSERT_FALSE(node.empty());
  std::string nodeID = s().sql("SELECT node_id FROM shares WHERE token=?", {node});
  EXPECT_EQ(s().sql("INSERT INTO shares (node_id, token, plugin_id, page_id, subject, files_json, created_by, kind) "
                    "SELECT ?, 'appboardlink1', 3, 'board', '', ?, id, 'share' FROM users WHERE email='root@shares.test'",
                    {nodeID, R"([{"ref":"pub:r1","name":"report.pdf","size":3},{"name":"no reference"}])"}),
            "");
  auto page = s().call("'" + s().base() + "/s/appboardlink1?nojs=1'");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("<h1>This link is an app page</h1>"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("href=\"/api/public/s/appboardlink1/file/pub%3Ar1?download=1\">report.pdf</a>"),
            std::string::npos)
      << page.body;
  EXPECT_EQ(page.body.find("no reference"), std::string::npos);
  // Its subject, when it has one, is the title.
  EXPECT_EQ(s().sql("UPDATE shares SET subject='Q3 board' WHERE token='appboardlink1'"), "");
  auto titled = s().call("'" + s().base() + "/s/appboardlink1?nojs=1'");
  EXPECT_NE(titled.body.find("<h1>Q3 board</h1>"), std::string::npos) << titled.body;
}

TEST_F(SharesTest, PublicLinkAPIStatesEntriesPINsAndBranding) {
  std::string api = s().base() + "/api/public/s/";
  std::string pinned = s().share({{"path", "team://docs"}, {"pin", "13579"}});
  ASSERT_FALSE(pinned.empty());
  auto locked = s().call("'" + api + pinned + "'");
  EXPECT_EQ(locked.status, 200);
  EXPECT_EQ(locked.Header("Cache-Control"), "no-store");
  auto lj = nlohmann::json::parse(locked.body, nullptr, false);
  EXPECT_EQ(lj["needs_pin"], true);
  EXPECT_EQ(lj["unlocked"], false);
  EXPECT_EQ(lj["kind"], "folder");
  EXPECT_FALSE(lj.contains("node")) << locked.body;
  EXPECT_EQ(lj["pin_max"], 12);
  EXPECT_EQ(s().call("'" + api + pinned + "/entries'").status, 401);

  auto empty = s().call("-X POST '" + api + pinned + "/pin'");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(tavmo::testproc::Bare(empty.body), tavmo::testproc::Bare("{\"error\":\"bad json\"}\n"));
  fs::path jar = s().work() / "api-jar.txt";
  auto right = s().call("-c " + jar.string() + " -H 'Content-Type: application/json' --data '{\"pin\":\"13579\"}' '" +
                        api + pinned + "/pin'");
  EXPECT_EQ(right.status, 200) << right.body;
  auto rj = nlohmann::json::parse(right.body, nullptr, false);
  EXPECT_EQ(rj["unlocked"], true);
  EXPECT_EQ(rj["node"]["name"], "docs");
  EXPECT_NE(right.Header("Set-Cookie").find("tvp_"), std::string::npos);

  // Entries with the unlock cookie: folders first, nothing outside.
  auto entries = s().call("-b " + jar.string() + " '" + api + pinned + "/entries'");
  EXPECT_EQ(entries.status, 200) << entries.body;
  auto ej = nlohmann::json::parse(entries.body, nullptr, false);
  ASSERT_TRUE(ej.is_object()) << entries.body;
  ASSERT_GE(ej["entries"].size(), 3u);
  EXPECT_EQ(ej["entries"][0]["name"], "sub");
  EXPECT_EQ(ej["entries"][0]["is_dir"], true);
  EXPECT_EQ(ej["entries"][1]["name"], "a.txt");
  auto sub = s().call("-b " + jar.string() + " '" + api + pinned + "/entries?path=sub'");
  EXPECT_NE(sub.body.find("\"path\":\"sub/c.txt\""), std::string::npos) << sub.body;
  for (const char* bad : {"../x", "sub/../../x", ".thumbs"}) {
    auto a = s().call("-b " + jar.string() + " '" + api + pinned + "/entries?path=" + bad + "'");
    EXPECT_EQ(a.status, 404) << bad;
    EXPECT_EQ(tavmo::testproc::Bare(a.body), tavmo::testproc::Bare("{\"error\":\"not_found\"}\n")) << bad;
  }

  // Four wrong PINs, then the fifth locks (429) and is audited once.
  std::string guess = s().share({{"path", "team://docs/a.txt"}, {"pin", "24680"}});
  ASSERT_FALSE(guess.empty());
  auto wrong = [&] {
    return s().call("-H 'Content-Type: application/json' --data '{\"pin\":\"00000\"}' '" + api + guess + "/pin'");
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(wrong().status, 401) << i;
  auto fifth = wrong();
  EXPECT_EQ(fifth.status, 429) << fifth.body;
  EXPECT_EQ(nlohmann::json::parse(fifth.body)["error"], "locked");
  std::string hash = tavmo::crypto::Sha256Hex(guess).substr(0, 12);
  EXPECT_EQ(s().sql("SELECT COUNT(*) FROM audit_log WHERE action='share.pin_locked' AND target_id=?", {hash}), "1");

  // Wrong kinds and unknown tokens look alike.
  std::string drop = s().share({{"path", "team://inbox"}, {"kind", "drop"}, {"max_uploads", 5}});
  ASSERT_FALSE(drop.empty());
  EXPECT_EQ(s().call("'" + api + drop + "'").status, 404);
  EXPECT_EQ(s().call("'" + s().base() + "/api/public/d/" + guess + "'").status, 404);
  EXPECT_EQ(s().call("'" + api + "nosuchtoken'").status, 404);
  auto state = s().call("'" + s().base() + "/api/public/d/" + drop + "'");
  EXPECT_EQ(state.status, 200) << state.body;
  auto dj = nlohmann::json::parse(state.body, nullptr, false);
  EXPECT_EQ(dj["uploads_left"], 5);
  EXPECT_EQ(dj["folder"], "inbox");
  EXPECT_EQ(dj["limits"], (nlohmann::json{{"max_files", 20}, {"max_file_size_mb", 500}, {"allowed_ext", nlohmann::json::array()},
                                          {"ask_name", true}, {"name_max", 40}}));

  // Branding: an ETag, and 304 for it, also weak or in a list.
  auto brand = s().call("'" + s().base() + "/api/public/branding'");
  EXPECT_EQ(brand.status, 200);
  std::string etag = brand.Header("ETag");
  ASSERT_FALSE(etag.empty());
  for (const std::string& inm : {etag, "W/" + etag, "\"other\", " + etag}) {
    EXPECT_EQ(s().call("-H 'If-None-Match: " + inm + "' '" + s().base() + "/api/public/branding'").status, 304) << inm;
  }
  auto strings = nlohmann::json::parse(s().call("'" + s().base() + "/api/public/strings'").body, nullptr, false);
  EXPECT_EQ(strings["dir"], "ltr");
  EXPECT_EQ(strings["strings"]["pin_title"], "Enter PIN");
}

TEST_F(SharesTest, UploaderKeysUploadsDeletionLinksAndTheScreenshotEndpoint) {
  // Uploaders belong to a person: a personal token of the administrator.
  const std::string personal = "shares-personal-token-0123456789";
  EXPECT_EQ(s().sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 'p', ?, "
                    "'read,write,delete', 'user' FROM users WHERE email='root@shares.test'",
                    {tavmo::crypto::Sha256Hex(personal)}),
            "");
  auto made = s().api("POST", "/api/auth/uploaders", personal,
                      {{"name", "Team Shots!"}, {"storage", "team"}, {"folder", "/a//b/../"}});
  ASSERT_EQ(made.status, 201) << made.body;
  auto mj = nlohmann::json::parse(made.body);
  EXPECT_EQ(mj["uploader"]["folder"], "a/b");
  std::string key = mj["key"];
  EXPECT_TRUE(std::regex_match(key, std::regex("tvu_[A-Za-z0-9_-]{43}"))) << key;
  EXPECT_EQ(mj["setup"]["sharex_file"], "Team-Shots.sxcu");
  EXPECT_EQ(mj["setup"]["sharex"]["Headers"]["Authorization"], "Bearer " + key);
  std::string id = std::to_string(mj["uploader"]["id"].get<int64_t>());
  EXPECT_EQ(s().sql("SELECT key_hash FROM uploaders WHERE id=?", {id}), tavmo::crypto::Sha256Hex(key));
  EXPECT_EQ(s().sql("SELECT COUNT(*) FROM uploaders WHERE key_hash LIKE ?", {"%" + key.substr(4, 20) + "%"}), "0");

  fs::path png = s().work() / "s.png";
  std::ofstream(png, std::ios::binary) << std::string("\x89PNG\r\n\x1a\n", 8) << std::string(64, '\0');
  std::string up = s().base() + "/api/uploads";
  auto sent = s().call("-H 'Authorization: Bearer " + key + "' -F 'file=@" + png.string() + "' '" + up + "'");
  ASSERT_EQ(sent.status, 200) << sent.body;
  auto sj = nlohmann::json::parse(sent.body);
  std::string url = sj["url"];
  EXPECT_TRUE(url.ends_with("inline=1")) << url;
  EXPECT_TRUE(sj["thumbnail_url"].get<std::string>().ends_with("inline=1"));
  std::string stored;
  for (const auto& e : fs::directory_iterator(s().work() / "files" / "a" / "b")) stored = e.path().filename().string();
  EXPECT_TRUE(std::regex_match(stored, std::regex("^[0-9a-f]{6}-s.png$"))) << stored;
  std::string shareURL = url.substr(0, url.find('?'));
  std::string shareToken = shareURL.substr(shareURL.rfind('/') + 1);
  EXPECT_EQ(s().call("-o /dev/null '" + s().base() + "/s/" + shareToken + "?nojs=1'").status, 200);

  auto none = s().call("-F 'file=@" + png.string() + "' '" + up + "'");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(nlohmann::json::parse(none.body)["code"], "uploader_key_missing");
  auto basic = s().call("-H 'Authorization: Basic abc' -F 'file=@" + png.string() + "' '" + up + "'");
  EXPECT_EQ(nlohmann::json::parse(basic.body)["code"], "uploader_key_missing");

  // The deletion link: a page, again without confirm, then the trash.
  std::string del = sj["deletion_url"];
  std::string delPath = del.substr(del.find("/x/"));
  auto page = s().call("'" + s().base() + delPath + "'");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("Delete this file?"), std::string::npos) << page.body;
  auto unconfirmed = s().call("-X POST --data 'confirm=0' '" + s().base() + delPath + "'");
  EXPECT_EQ(unconfirmed.status, 200);
  EXPECT_NE(unconfirmed.body.find("Delete this file?"), std::string::npos);
  EXPECT_TRUE(fs::exists(s().work() / "files" / "a" / "b" / stored));
  auto done = s().call("--data 'confirm=1' '" + s().base() + delPath + "'");
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("File deleted"), std::string::npos) << done.body;
  EXPECT_FALSE(fs::exists(s().work() / "files" / "a" / "b" / stored));
  EXPECT_EQ(s().call("-o /dev/null '" + s().base() + "/s/" + shareToken + "?nojs=1'").status, 404);
  auto again = s().call("'" + s().base() + delPath + "'");
  EXPECT_EQ(again.status, 404);
  EXPECT_NE(again.body.find("Link not valid"), std::string::npos);

  // A new key: the old one stops at once.
  auto rotated = s().api("POST", "/api/auth/uploaders/" + id + "/key", personal);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string fresh = nlohmann::json::parse(rotated.body)["key"];
  auto old = s().call("-H 'X-Tavmo-Uploader-Key: " + key + "' -F 'file=@" + png.string() + "' '" + up + "'");
  EXPECT_EQ(old.status, 401);
  EXPECT_EQ(nlohmann::json::parse(old.body)["code"], "uploader_key_unknown");

  // One byte over 512 MiB.
  fs::path big = s().work() / "big.bin";
  { std::ofstream(big, std::ios::binary); }
  fs::resize_file(big, (int64_t{512} << 20) + 1);
  auto tooBig = s().call("-H 'Authorization: Bearer " + fresh + "' -F 'file=@" + big.string() + "' '" + up + "'");
  fs::remove(big);
  EXPECT_EQ(tooBig.status, 413) << tooBig.body;
  EXPECT_EQ(nlohmann::json::parse(tooBig.body, nullptr, false).value("code", ""), "upload_too_large");
  // Someone else's uploader does not exist for them.
  const std::string theirs = "shares-other-personal-0123456789";
  EXPECT_EQ(s().sql("INSERT INTO api_tokens (user_id, label, token_hash, scopes, kind) SELECT id, 'p', ?, "
                    "'read,write,delete', 'user' FROM users WHERE email='other@shares.test'",
                    {tavmo::crypto::Sha256Hex(theirs)}),
            "");
  EXPECT_EQ(s().api("DELETE", "/api/auth/uploaders/" + id, theirs).status, 404);
  EXPECT_EQ(s().api("DELETE", "/api/auth/uploaders/" + id, personal).status, 204);

  // The older screenshot endpoint still works, and says it is deprecated.
  auto sx = s().call("-H 'X-Tavmo-Token: " + std::string(kSharesAdminToken) + "' -F 'file=@" + png.string() + "' '" +
                     s().base() + "/api/sharex/upload'");
  EXPECT_EQ(sx.status, 200) << sx.body;
  EXPECT_EQ(sx.Header("Deprecation"), "true");
  EXPECT_NE(sx.Header("Link").find("rel=\"deprecation\""), std::string::npos) << sx.Header("Link");
  EXPECT_TRUE(nlohmann::json::parse(sx.body)["url"].get<std::string>().ends_with("inline=1"));
}

}  // namespace
