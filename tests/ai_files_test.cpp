// The AI file API of the real executable, driven with curl as an agent
// drives it: API tokens minted through /api/tokens by signed-in accounts, a
// local storage "docs" on a real folder, and what lands on disk checked
// after every write and every refusal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using tavmo::testproc::FmServer;

// What curl got: the status, the header block and the body (JSON when it
// parses).
struct Curled {
  int status = 0;
  std::string head;
  std::string raw;
  nlohmann::json body;
  std::string header(const std::string& name) const {
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string key = "\n" + name + ": ";
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// What one call answered against what it should have: the status and,
// when given, the error text.
struct Answered {
  const char* what;
  Curled got;
  int status;
  std::string error;
};
void expectAnswers(const std::vector<Answered>& answers) {
  for (const auto& c : answers) {
    EXPECT_EQ(c.got.status, c.status) << c.what << ": " << c.got.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(c.got.body["error"], c.error) << c.what;
    }
  }
}

class AIFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = new FmServer("ai_files");
    fs::create_directories(docs());
    srv_->Start({FmServer::StorageRow("docs", docs(), false), FmServer::AccountRow("lim@ai.test", "lim", "user"),
                 // lim's role: files and the AI API, uploads of at most 1 KiB.
                 "INSERT INTO permission_rules (name, enabled, permissions_json, settings_json) VALUES ('small', 1, "
                 "'[\"files.download\",\"files.create\",\"files.modify\",\"files.delete\",\"access.api\",\"ai.use\"]', "
                 "'{\"max_upload_bytes\":1024}')",
                 "INSERT INTO user_custom_roles (user_id, role_id) SELECT u.id, r.id FROM users u, permission_rules r "
                 "WHERE u.username = 'lim' AND r.name = 'small'"});
    cookie_ = new std::string(srv_->SignIn("admin"));
    token_ = new std::string(mint(*cookie_, "read,write,delete"));
    reader_ = new std::string(mint(*cookie_, "read"));
    limited_ = new std::string(mint(srv_->SignIn("lim"), "read,write"));
    confined_ = new std::string(mint(*cookie_, "read,write,delete,root:docs://box"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  static fs::path docs() { return srv_->root() / "docs"; }
  static std::string mint(const std::string& cookie, const std::string& scopes) {
    auto a = srv_->PostJSON("/api/tokens", cookie, {{"label", "agent " + scopes}, {"scopes", scopes}});
    EXPECT_EQ(a.status, 201) << a.body;
    auto j = nlohmann::json::parse(a.body, nullptr, false);
    return j.is_object() ? j.value("token", "") : "";
  }
  static std::string url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(srv_->port()) + path;
  }
  // curl with args (already quoted) against path.
  static Curled curl(const std::string& path, const std::string& args) {
    fs::path out = srv_->root() / ("curl-" + std::to_string(counter_));
    fs::path head = srv_->root() / ("head-" + std::to_string(counter_++));
    std::string cmd = "curl -s -o '" + out.string() + "' -D '" + head.string() + "' -w '%{http_code}' " + args +
                      " '" + url(path) + "'";
    std::string code;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64];
    if (p != nullptr) {
      while (std::fgets(buf, sizeof buf, p) != nullptr) code += buf;
      ::pclose(p);
    }
    Curled c;
    c.status = std::atoi(code.c_str());
    c.raw = tavmo::testproc::ReadText(out);
    c.head = "\r\n" + tavmo::testproc::ReadText(head);
    c.body = nlohmann::json::parse(c.raw, nullptr, false);
    fs::remove(out);
    fs::remove(head);
    return c;
  }
  static std::string bearer(const std::string& token) { return "-H 'Authorization: Bearer " + token + "' "; }
  static Curled post(const std::string& path, const nlohmann::json& body, const std::string& token = *token_) {
    fs::path f = srv_->root() / ("body-" + std::to_string(counter_++));
    std::ofstream(f) << body.dump();
    Curled c = curl(path, bearer(token) + "-H 'Content-Type: application/json' --data-binary '@" + f.string() + "'");
    fs::remove(f);
    return c;
  }
  static Curled get(const std::string& path, const std::string& token = *token_) { return curl(path, bearer(token)); }
  static fs::path local(const std::string& name, const std::string& content) {
    fs::path p = srv_->root() / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  static std::string onDisk(const std::string& rel) { return tavmo::testproc::ReadText(docs() / rel); }
  static int audited(const std::string& action) {
    return std::atoi(srv_->SQL("SELECT count(*) FROM audit_log WHERE action = ?", {action}).c_str());
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string* cookie_ = nullptr;
  static inline std::string* token_ = nullptr;
  static inline std::string* reader_ = nullptr;
  static inline std::string* limited_ = nullptr;
  static inline std::string* confined_ = nullptr;
  static inline int counter_ = 0;
};

TEST_F(AIFilesTest, OnlyATokenWithItsScopeGetsIn) {
  // A browser session is no API token.
  std::string cookie = srv_->SignIn("admin");
  auto session = curl("/api/ai/files?path=docs://", "-H '" + cookie.substr(0, cookie.size() - 2) + "'");
  EXPECT_EQ(session.status, 401) << session.raw;
  EXPECT_EQ(session.body["error"], "missing api token");
  auto bad = get("/api/ai/root", "not-a-token");
  EXPECT_EQ(bad.status, 401) << bad.raw;

  auto mkdir = post("/api/ai/mkdir", {{"path", "docs://scoped"}}, *reader_);
  EXPECT_EQ(mkdir.status, 403) << mkdir.raw;
  EXPECT_EQ(mkdir.body["error"], "token missing scope: write");
  EXPECT_FALSE(fs::exists(docs() / "scoped"));
  auto del = post("/api/ai/delete", {{"path", "docs://scoped"}}, *reader_);
  EXPECT_EQ(del.body["error"], "token missing scope: delete") << del.raw;

  auto root = get("/api/ai/root", *reader_);
  ASSERT_EQ(root.status, 200) << root.raw;
  EXPECT_EQ(root.body["confined"], false);
  auto storages = root.body["storages"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(storages.begin(), storages.end(), "docs"), storages.end()) << root.raw;
  EXPECT_TRUE(root.body["hint"].get<std::string>().starts_with("Full access. Address files as ")) << root.raw;
}

TEST_F(AIFilesTest, UploadsStreamToTheStorageAndAreAudited) {
  fs::path r = local("r.txt", "report body\n");
  int before = audited("ai.file.upload");
  auto up = curl("/api/ai/upload", bearer(*token_) + "-F path=docs://a/r.txt -F 'file=@" + r.string() + "'");
  ASSERT_EQ(up.status, 200) << up.raw;
  EXPECT_EQ(up.body["entry"]["path"], "docs://a/r.txt");
  EXPECT_EQ(up.body["entry"]["size"], 12);
  EXPECT_EQ(onDisk("a/r.txt"), "report body\n");
  EXPECT_EQ(audited("ai.file.upload"), before + 1);

  // The media type in mixed case, a boundary of its own.
  std::string form = "--Zq9\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\ndocs://a/mixed.txt\r\n--Zq9\r\n"
                     "Content-Disposition: form-data; name=\"file\"; filename=\"m.txt\"\r\n\r\nmixed case\r\n--Zq9--\r\n";
  fs::path f = local("mixed.form", form);
  auto mixed = curl("/api/ai/upload", bearer(*token_) + "-H 'Content-Type: Multipart/Form-Data; boundary=Zq9' "
                                                        "--data-binary '@" + f.string() + "'");
  EXPECT_EQ(mixed.status, 200) << mixed.raw;
  EXPECT_EQ(onDisk("a/mixed.txt"), "mixed case");

  // The query's path wins over the form's.
  auto query = curl("/api/ai/upload?path=docs://a/q.txt",
                    bearer(*token_) + "-F path=docs://a/form.txt -F 'file=@" + r.string() + "'");
  EXPECT_EQ(query.status, 200) << query.raw;
  EXPECT_TRUE(fs::exists(docs() / "a/q.txt"));
  EXPECT_FALSE(fs::exists(docs() / "a/form.txt"));

  struct Refused {
    const char* what;
    std::string args;
    int status;
    std::string error;
  } refused[] = {
      {"no file field", "-F path=docs://a/none.txt -F 'other=@" + r.string() + "'", 400, "missing file field"},
      {"path after the file", "-F 'file=@" + r.string() + "' -F path=docs://a/late.txt", 400,
       "path required: send the path field before the file field, or ?path= in the URL"},
      {"broken form", "-H 'Content-Type: multipart/form-data' --data-binary 'x'", 400, ""},
      {"not JSON", "-H 'Content-Type: application/json' --data-binary '{\"path\":'", 400, "bad json"},
      {"bad base64", "-H 'Content-Type: application/json' --data-binary '{\"path\":\"docs://a/b.bin\",\"content_base64\":\"!!\"}'",
       400, ""},
  };
  for (const auto& c : refused) {
    auto a = curl("/api/ai/upload", bearer(*token_) + c.args);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.what;
    }
  }
  EXPECT_TRUE(curl("/api/ai/upload", bearer(*token_) + "-H 'Content-Type: multipart/form-data' --data-binary 'x'")
                  .body["error"].get<std::string>().starts_with("bad multipart: "));
  EXPECT_TRUE(post("/api/ai/upload", {{"path", "docs://a/b.bin"}, {"content_base64", "!!"}})
                  .body["error"].get<std::string>().starts_with("bad base64: "));
  EXPECT_FALSE(fs::exists(docs() / "a/none.txt"));
  EXPECT_FALSE(fs::exists(docs() / "a/late.txt"));
  EXPECT_FALSE(fs::exists(docs() / "a/b.bin"));

  // Base64 wins over the text.
  auto both = post("/api/ai/upload", {{"path", "docs://a/both.bin"}, {"content", "text"}, {"content_base64", "AAEC"}});
  EXPECT_EQ(both.status, 200) << both.raw;
  EXPECT_EQ(onDisk("a/both.bin"), std::string("\x00\x01\x02", 3));
}

TEST_F(AIFilesTest, DownloadsServeTheBytesAndRefuseCiphertext) {
  ASSERT_EQ(post("/api/ai/upload", {{"path", "docs://d/page.html"}, {"content", "<script>alert(1)</script>"}}).status, 200);
  ASSERT_EQ(post("/api/ai/upload", {{"path", "docs://d/notes.txt"}, {"content", "plain notes"}}).status, 200);
  auto txt = get("/api/ai/download?path=docs://d/notes.txt");
  ASSERT_EQ(txt.status, 200) << txt.raw;
  EXPECT_EQ(txt.raw, "plain notes");
  EXPECT_EQ(txt.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(txt.header("Content-Length"), "11");
  EXPECT_TRUE(txt.header("Content-Type").starts_with("text/plain")) << txt.head;
  // A page is served inert.
  auto html = get("/api/ai/download?path=docs://d/page.html");
  EXPECT_EQ(html.raw, "<script>alert(1)</script>");
  EXPECT_NE(html.header("Content-Security-Policy").find("sandbox"), std::string::npos) << html.head;

  // Encrypted files by their name; the bare extension is a name like any.
  std::ofstream(docs() / "d/x.TVE") << "tavmoe2e...";
  std::ofstream(docs() / "d/.tve") << "just a name";
  auto tve = get("/api/ai/download?path=docs://d/x.TVE");
  EXPECT_EQ(tve.status, 409) << tve.raw;
  EXPECT_EQ(tve.body["code"], "E2E_ENCRYPTED");
  EXPECT_NE(tve.body["error"].get<std::string>().find("a single encrypted file (.tve)"), std::string::npos) << tve.raw;
  auto bare = get("/api/ai/download?path=docs://d/.tve");
  EXPECT_EQ(bare.status, 200) << bare.raw;
  EXPECT_EQ(bare.raw, "just a name");

  struct Case {
    const char* path;
    int status;
  } cases[] = {{"docs://d", 400}, {"docs://d/missing.txt", 404}, {"nowhere://x.txt", 404}, {"docs://", 400},
               {"docs://d/../../etc/passwd", 400}};
  for (const auto& c : cases) EXPECT_EQ(get(std::string("/api/ai/download?path=") + c.path).status, c.status) << c.path;
}

TEST_F(AIFilesTest, WritesIntoAnEncryptedFolderNeedConsent) {
  // A folder the file manager knows as end-to-end encrypted: its key file
  // is catalogued when the folder is listed.
  fs::create_directories(docs() / "vault-e2e");
  std::ofstream(docs() / "vault-e2e/.tavmo-e2e.json") << "{\"version\":1}";
  srv_->List(*cookie_, "docs://vault-e2e");
  for (int i = 0; i < 100 && srv_->SQL("SELECT count(*) FROM nodes WHERE name = '.tavmo-e2e.json' AND deleted_at IS NULL") == "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  auto refused = post("/api/ai/upload", {{"path", "docs://vault-e2e/n.txt"}, {"content", "x"}});
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_EQ(refused.body["code"], "E2E_PLAINTEXT_REFUSED");
  EXPECT_NE(refused.body["error"].get<std::string>().find("allow_plaintext=true"), std::string::npos);
  EXPECT_FALSE(fs::exists(docs() / "vault-e2e/n.txt"));
  // Consent is the JSON true, or the form's "true", "1" or "yes", nothing else.
  EXPECT_EQ(post("/api/ai/upload", {{"path", "docs://vault-e2e/n.txt"}, {"content", "x"}, {"allow_plaintext", "true"}})
                .status,
            400);
  EXPECT_FALSE(fs::exists(docs() / "vault-e2e/n.txt"));
  auto consented = post("/api/ai/upload", {{"path", "docs://vault-e2e/n.txt"}, {"content", "x"}, {"allow_plaintext", true}});
  EXPECT_EQ(consented.status, 200) << consented.raw;
  EXPECT_EQ(consented.body["entry"]["encrypted"], true);
  EXPECT_EQ(onDisk("vault-e2e/n.txt"), "x");

  fs::path f = local("form.txt", "form bytes");
  struct Form {
    const char* value;
    int status;
  } forms[] = {{"TRUE", 409}, {"on", 409}, {"true", 200}, {"yes", 200}};
  int n = 0;
  for (const auto& c : forms) {
    std::string dest = "docs://vault-e2e/f" + std::to_string(n++) + ".txt";
    auto a = curl("/api/ai/upload", bearer(*token_) + "-F path=" + dest + " -F allow_plaintext=" + c.value +
                                        " -F 'file=@" + f.string() + "'");
    EXPECT_EQ(a.status, c.status) << c.value << ": " << a.raw;
    EXPECT_EQ(fs::exists(docs() / ("vault-e2e/f" + std::to_string(n - 1) + ".txt")), c.status == 200) << c.value;
  }
  // What lies inside is never handed out.
  auto read = get("/api/ai/download?path=docs://vault-e2e/n.txt");
  EXPECT_EQ(read.status, 409);
  EXPECT_NE(read.body["error"].get<std::string>().find("inside the end-to-end encrypted folder docs://vault-e2e"),
            std::string::npos)
      << read.raw;
}

TEST_F(AIFilesTest, MovesNeverOverwriteAndSearchesCheckTheirFilters) {
  ASSERT_EQ(post("/api/ai/upload", {{"path", "docs://m/report.txt"}, {"content", "one"}}).status, 200);
  ASSERT_EQ(post("/api/ai/upload", {{"path", "docs://m/other.txt"}, {"content", "two"}}).status, 200);
  auto same = post("/api/ai/move", {{"src", "docs://m/report.txt"}, {"dst", "docs://m/report.txt"}});
  EXPECT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(same.body["entry"]["path"], "docs://m/report.txt");
  EXPECT_EQ(onDisk("m/report.txt"), "one");
  auto taken = post("/api/ai/move", {{"src", "docs://m/other.txt"}, {"dst", "docs://m/report.txt"}});
  EXPECT_EQ(taken.status, 200) << taken.raw;
  EXPECT_EQ(taken.body["entry"]["path"], "docs://m/report-copy.txt");
  EXPECT_EQ(onDisk("m/report.txt"), "one");
  EXPECT_EQ(onDisk("m/report-copy.txt"), "two");
  EXPECT_EQ(post("/api/ai/move", {{"src", "docs://m/report.txt"}}).status, 400);
  EXPECT_EQ(post("/api/ai/move", {{"src", 5}, {"dst", "docs://m/x"}}).body["error"], "bad json");

  auto badFilter = get("/api/ai/search?path=docs://&q=r&modified_after=soon");
  EXPECT_EQ(badFilter.status, 400) << badFilter.raw;
  EXPECT_EQ(badFilter.body["error"], "bad_filter");
  EXPECT_EQ(badFilter.body["field"], "modified_after");
  auto found = get("/api/ai/search?path=docs://&q=report");
  ASSERT_EQ(found.status, 200) << found.raw;
  std::vector<std::string> paths;
  for (const auto& e : found.body["entries"]) paths.push_back(e["path"]);
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{"docs://m/report-copy.txt", "docs://m/report.txt"})) << found.raw;
  auto small = get("/api/ai/search?path=docs://&q=report&type=folder");
  EXPECT_EQ(small.body["entries"].size(), 0u) << small.raw;
  auto listing = get("/api/ai/files?path=docs://m");
  ASSERT_EQ(listing.status, 200) << listing.raw;
  EXPECT_EQ(listing.body["entries"][0]["name"], "report-copy.txt");
  EXPECT_EQ(listing.body["entries"][1]["name"], "report.txt");
}

TEST_F(AIFilesTest, TagsAreReadAndReplacedWhole) {
  ASSERT_EQ(post("/api/ai/upload", {{"path", "docs://t/r.txt"}, {"content", "tagged"}}).status, 200);
  auto set = post("/api/ai/tags", {{"path", "docs://t/r.txt"},
                                   {"tags", {{{"name", "Q3"}, {"kind", "team"}}, {{"name", "mine"}, {"kind", "personal"}}}}});
  ASSERT_EQ(set.status, 200) << set.raw;
  EXPECT_EQ(set.body["can_edit_team"], true);
  EXPECT_EQ(set.body["path"], "docs://t/r.txt");
  EXPECT_EQ(set.body["tags"].size(), 2u) << set.raw;
  // A reader's token sees them and may not change team tags.
  auto seen = get("/api/ai/tags?path=docs://t/r.txt", *reader_);
  EXPECT_EQ(seen.status, 200) << seen.raw;
  EXPECT_EQ(seen.body["tags"], set.body["tags"]);
  EXPECT_EQ(seen.body["can_edit_team"], false);
  // Found by the tag; a tag nobody has finds nothing.
  EXPECT_EQ(get("/api/ai/search?path=docs://&q=tag:q3").body["entries"].size(), 1u);
  EXPECT_EQ(get("/api/ai/search?path=docs://&q=tag:nope").body["entries"].size(), 0u);

  struct Case {
    const char* what;
    nlohmann::json body;
    int status;
    std::string error;
  } cases[] = {
      {"no tags", {{"path", "docs://t/r.txt"}}, 400, "tags required: the whole list, [] to clear"},
      {"null tags", {{"path", "docs://t/r.txt"}, {"tags", nullptr}}, 400, "tags required: the whole list, [] to clear"},
      {"public kind", {{"path", "docs://t/r.txt"}, {"tags", {{{"name", "x"}, {"kind", "public"}}}}}, 400,
       "kind must be personal or team"},
      {"long name", {{"path", "docs://t/r.txt"}, {"tags", {{{"name", std::string(65, 'a')}, {"kind", "team"}}}}}, 400,
       "tag name is longer than 64 characters"},
      {"storage root", {{"path", "docs://"}, {"tags", nlohmann::json::array()}}, 400,
       "a storage root carries no tags - name a file or folder"},
      {"not a list", {{"path", "docs://t/r.txt"}, {"tags", "Q3"}}, 400, "bad json"},
      {"missing file", {{"path", "docs://t/none.txt"}, {"tags", nlohmann::json::array()}}, 404, ""},
  };
  for (const auto& c : cases) {
    auto a = post("/api/ai/tags", c.body);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << a.raw;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body["error"], c.error) << c.what;
    }
  }
  EXPECT_EQ(get("/api/ai/tags?path=docs://").status, 400);
  // The refusals changed nothing; [] clears.
  EXPECT_EQ(get("/api/ai/tags?path=docs://t/r.txt").body["tags"].size(), 2u);
  auto cleared = post("/api/ai/tags", {{"path", "docs://t/r.txt"}, {"tags", nlohmann::json::array()}});
  EXPECT_EQ(cleared.status, 200) << cleared.raw;
  EXPECT_EQ(cleared.body["tags"], nlohmann::json::array());
}

TEST_F(AIFilesTest, LimitsRefuseTheWholeFile) {
  // The role's per-file limit, inline and streamed.
  std::string two(2048, 'z');
  auto inline2k = post("/api/ai/upload", {{"path", "docs://lim/inline.bin"}, {"content", two}}, *limited_);
  EXPECT_EQ(inline2k.status, 413) << inline2k.raw;
  EXPECT_EQ(inline2k.body["code"], "FILE_TOO_LARGE");
  auto streamed = curl("/api/ai/upload", bearer(*limited_) + "-F path=docs://lim/form.bin -F 'file=@" +
                                             local("two.bin", two).string() + "'");
  EXPECT_EQ(streamed.status, 413) << streamed.raw;
  EXPECT_EQ(streamed.body["code"], "FILE_TOO_LARGE");
  EXPECT_FALSE(fs::exists(docs() / "lim/inline.bin"));
  EXPECT_FALSE(fs::exists(docs() / "lim/form.bin"));
  auto fits = curl("/api/ai/upload", bearer(*limited_) + "-F path=docs://lim/ok.bin -F 'file=@" +
                                         local("k.bin", std::string(1024, 'k')).string() + "'");
  EXPECT_EQ(fits.status, 200) << fits.raw;

  // A part past the limit only after the first bytes (checked again every
  // 16 MiB and at its end) leaves nothing either.
  srv_->SQL("UPDATE permission_rules SET settings_json = '{\"max_upload_bytes\":20971520}' WHERE name = 'small'");
  fs::path thirty = srv_->root() / "thirty.bin";
  std::filesystem::resize_file(local("thirty.bin", ""), 30 << 20);
  auto late = curl("/api/ai/upload", bearer(*limited_) + "-F path=docs://lim/thirty.bin -F 'file=@" + thirty.string() + "'");
  EXPECT_EQ(late.status, 413) << late.raw;
  EXPECT_EQ(late.body["code"], "FILE_TOO_LARGE");
  EXPECT_FALSE(fs::exists(docs() / "lim/thirty.bin"));
  srv_->SQL("UPDATE permission_rules SET settings_json = '{\"max_upload_bytes\":1024}' WHERE name = 'small'");
  fs::remove(thirty);

  // The endpoint's own ceiling, checked as the part arrives.
  fs::path edge = srv_->root() / "edge.bin";
  std::filesystem::resize_file(local("edge.bin", ""), 536870912);
  auto exact = curl("/api/ai/upload", bearer(*token_) + "-F path=docs://big/exact.bin -F 'file=@" + edge.string() + "'");
  EXPECT_EQ(exact.status, 200) << exact.raw;
  EXPECT_EQ(fs::file_size(docs() / "big/exact.bin"), 536870912u);
  fs::remove(docs() / "big/exact.bin");
  std::filesystem::resize_file(edge, 536870913);
  auto over = curl("/api/ai/upload", bearer(*token_) + "-F path=docs://big/over.bin -F 'file=@" + edge.string() + "'");
  EXPECT_EQ(over.status, 413) << over.raw;
  EXPECT_EQ(over.body["error"], "file too large for this endpoint (> 536870912 bytes); use /api/files/upload/begin");
  EXPECT_FALSE(fs::exists(docs() / "big/over.bin"));
  fs::remove(edge);

  // JSON bodies past their caps.
  fs::path huge = local("huge.json", "{\"path\":\"docs://big/j.bin\",\"content\":\"" + std::string(9 << 20, 'j') + "\"}");
  auto body = curl("/api/ai/upload", bearer(*token_) + "-H 'Content-Type: application/json' --data-binary '@" +
                                         huge.string() + "'");
  EXPECT_EQ(body.status, 413) << body.raw.substr(0, 200);
  EXPECT_EQ(body.body["error"],
            "the JSON body is larger than 8 MiB: send the file as multipart or through /api/ai/upload/ticket");
  auto mkdir = curl("/api/ai/mkdir", bearer(*token_) + "-H 'Content-Type: application/json' --data-binary '@" +
                                         huge.string() + "'");
  EXPECT_EQ(mkdir.status, 413);
  fs::remove(huge);
}

TEST_F(AIFilesTest, ZipsUnzipsSharesAndDeletes) {
  ASSERT_EQ(post("/api/ai/upload", {{"path", "docs://z/a.txt"}, {"content", "alpha"}}).status, 200);
  ASSERT_EQ(post("/api/ai/upload", {{"path", "docs://z/b.txt"}, {"content", "beta"}}).status, 200);
  auto zip = post("/api/ai/zip", {{"sources", {"docs://z/a.txt", "docs://z/b.txt"}}, {"dest", "docs://out/pack.zip"}});
  ASSERT_EQ(zip.status, 200) << zip.raw;
  EXPECT_EQ(zip.body["entry"]["path"], "docs://out/pack.zip");
  auto unzip = post("/api/ai/unzip", {{"src", "docs://out/pack.zip"}, {"dest", "docs://unpacked"}});
  ASSERT_EQ(unzip.status, 200) << unzip.raw;
  EXPECT_EQ(unzip.body, (nlohmann::json{{"ok", true}, {"extracted", 2}, {"refused", 0},
                                        {"skipped", nlohmann::json::array()}, {"skipped_more", 0}}));
  EXPECT_EQ(onDisk("unpacked/b.txt"), "beta");

  // A member that climbs out of the folder is skipped, nothing lands
  // outside it.
  fs::path evil = srv_->root() / "evil.zip";
  std::string py = "python3 -c \"import zipfile; z=zipfile.ZipFile('" + evil.string() +
                   "','w'); z.writestr('../escaped.txt','x'); z.writestr('inside.txt','ok'); z.close()\"";
  ASSERT_EQ(std::system(py.c_str()), 0);
  ASSERT_EQ(curl("/api/ai/upload", bearer(*token_) + "-F path=docs://in/evil.zip -F 'file=@" + evil.string() + "'").status,
            200);
  auto climbed = post("/api/ai/unzip", {{"src", "docs://in/evil.zip"}, {"dest", "docs://in/dest"}});
  ASSERT_EQ(climbed.status, 200) << climbed.raw;
  EXPECT_EQ(climbed.body["extracted"], 1);
  EXPECT_EQ(climbed.body["skipped"], (nlohmann::json{{{"name", "../escaped.txt"}, {"reason", "unsafe_path"}}}));
  EXPECT_FALSE(fs::exists(docs() / "in/escaped.txt"));
  EXPECT_FALSE(fs::exists(docs() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(srv_->root() / "escaped.txt"));
  EXPECT_EQ(onDisk("in/dest/inside.txt"), "ok");

  auto share = post("/api/ai/share", {{"path", "docs://z/a.txt"}, {"pin", true}, {"max_downloads", 3}});
  ASSERT_EQ(share.status, 200) << share.raw;
  EXPECT_EQ(share.body["has_pin"], true);
  EXPECT_EQ(share.body["pin"].get<std::string>().size(), 8u);
  std::string token = share.body["token"];
  EXPECT_TRUE(share.body["url"].get<std::string>().ends_with("/s/" + token)) << share.raw;
  EXPECT_EQ(audited("ai.share.create"), 1);
  EXPECT_EQ(post("/api/ai/share", {{"path", "docs://"}}).status, 400);
  EXPECT_EQ(post("/api/ai/unshare", {{"token", token}}).status, 200);
  EXPECT_EQ(post("/api/ai/unshare", {{"token", "0123456789abcdef0123456789abcdef"}}).status, 404);
  EXPECT_EQ(post("/api/ai/unshare", nlohmann::json::object()).status, 400);

  auto del = post("/api/ai/delete", {{"path", "docs://unpacked"}});
  EXPECT_EQ(del.status, 200) << del.raw;
  EXPECT_EQ(del.body, (nlohmann::json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(docs() / "unpacked"));
  EXPECT_EQ(post("/api/ai/delete", {{"path", "docs://"}}).status, 400);
}

TEST_F(AIFilesTest, DoorsHandOverToTheFileManagersOwnHandlers) {
  ASSERT_EQ(post("/api/ai/upload", {{"path", "docs://door/r.txt"}, {"content", "door file"}}).status, 200);
  // A copy through the operations queue, followed to its end.
  auto copy = post("/api/ai/copy", {{"src", "docs://door/r.txt"}, {"dst", "docs://box/r.txt"}});
  ASSERT_EQ(copy.status, 202) << copy.raw;
  std::string id = std::to_string(copy.body["op"]["id"].get<int64_t>());
  nlohmann::json op;
  for (int i = 0; i < 200; ++i) {
    op = get("/api/ai/ops/" + id).body;
    if (op.value("status", "") != "pending" && op.value("status", "") != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(op.value("status", ""), "ok") << op;
  EXPECT_EQ(onDisk("box/r.txt"), "door file");
  auto listed = get("/api/ai/ops");
  EXPECT_EQ(listed.status, 200) << listed.raw;
  EXPECT_FALSE(listed.body["ops"].empty()) << listed.raw;

  // The trash: what the AI API deleted is listed by storage name (with
  // or without "://") and restored by id.
  ASSERT_EQ(post("/api/ai/delete", {{"path", "docs://box/r.txt"}}).status, 200);
  auto trash = get("/api/ai/trash?storage=docs");
  ASSERT_EQ(trash.status, 200) << trash.raw;
  int64_t node = 0;
  for (const auto& e : trash.body["entries"]) {
    if (e.value("path", "") == "/box/r.txt") node = e.value("id", int64_t{0});
  }
  ASSERT_GT(node, 0) << trash.raw;
  EXPECT_EQ(get("/api/ai/trash?storage=docs://").body["total"], trash.body["total"]);
  auto restored = post("/api/ai/trash/restore", {{"node_ids", {node}}});
  EXPECT_TRUE(restored.status == 200 || restored.status == 202) << restored.raw;
  for (int i = 0; i < 200 && !fs::exists(docs() / "box/r.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(onDisk("box/r.txt"), "door file");

  // Versions of a file the catalogue knows.
  auto snap = post("/api/ai/versions/snapshot", {{"path", "docs://door/r.txt"}});
  EXPECT_EQ(snap.status, 200) << snap.raw;
  auto versions = get("/api/ai/versions?path=docs://door/r.txt");
  EXPECT_EQ(versions.status, 200) << versions.raw;
  EXPECT_EQ(versions.body["versions"].size(), 1u) << versions.raw;

  expectAnswers({
      {"copy onto a storage root", post("/api/ai/copy", {{"src", "docs://door/r.txt"}, {"dst", "docs://"}}), 400,
       "src and dst required"},
      {"an op id that is no number", get("/api/ai/ops/abc"), 400, "bad id"},
      {"an op id of 0", get("/api/ai/ops/0"), 400, "bad id"},
      {"no ids to restore", post("/api/ai/trash/restore", {{"node_ids", nlohmann::json::array()}}), 400,
       "node_ids required (the ids trash_list answers)"},
      {"version 0, before the path", post("/api/ai/versions/restore", {{"path", "docs://"}, {"version_id", 0}}), 400,
       "version_id is required (an id file_versions answers)"},
      {"versions of a root", get("/api/ai/versions?path=docs://"), 400, "a storage root has no versions - name a file"},
      {"an unknown storage's trash", get("/api/ai/trash?storage=nowhere"), 404, "unknown storage: nowhere"},
      // A token confined to docs://box reaches nothing outside it.
      {"confined copy from outside", post("/api/ai/copy", {{"src", "docs://door/r.txt"}, {"dst", "docs://box/x.txt"}}, *confined_),
       403, ""},
      {"confined snapshot outside", post("/api/ai/versions/snapshot", {{"path", "docs://door/r.txt"}}, *confined_), 403, ""},
      {"a reader copies", post("/api/ai/copy", {{"src", "docs://door/r.txt"}, {"dst", "docs://door/c.txt"}}, *reader_), 403,
       "token missing scope: write"},
  });
  EXPECT_FALSE(fs::exists(docs() / "box/x.txt"));
  EXPECT_FALSE(fs::exists(docs() / "door/c.txt"));
  // Inside its root the confined token works, with bare paths too.
  auto inside = post("/api/ai/copy", {{"src", "r.txt"}, {"dst", "docs://box/again.txt"}}, *confined_);
  EXPECT_EQ(inside.status, 202) << inside.raw;
}

TEST_F(AIFilesTest, PeopleAndArchiveDoorsAnswerAsTheirHandlers) {
  ASSERT_EQ(post("/api/ai/upload", {{"path", "docs://people/r.txt"}, {"content", "people"}}).status, 200);
  // Stars: a body with only the path stars, "star": false unstars.
  auto star = post("/api/ai/star", {{"path", "docs://people/r.txt"}});
  EXPECT_EQ(star.status, 200) << star.raw;
  EXPECT_EQ(star.body["starred"], true);
  EXPECT_EQ(post("/api/ai/star", {{"path", "docs://people/r.txt"}, {"star", false}}).body["starred"], false);
  // A file only the disk knows is catalogued first.
  std::ofstream(docs() / "people/disk.txt") << "disk";
  EXPECT_EQ(post("/api/ai/star", {{"path", "docs://people/disk.txt"}}).status, 200);

  auto comment = post("/api/ai/comments", {{"path", "docs://people/r.txt"}, {"text", "looks good"}});
  ASSERT_EQ(comment.status, 200) << comment.raw;
  int64_t commentID = comment.body["comment"]["id"];
  auto comments = get("/api/ai/comments?path=docs://people/r.txt");
  EXPECT_EQ(comments.body["comments"].size(), 1u) << comments.raw;
  EXPECT_EQ(post("/api/ai/comments/" + std::to_string(commentID) + "/delete", nlohmann::json::object()).status, 200);
  EXPECT_EQ(get("/api/ai/comments?path=docs://people/r.txt").body["comments"].size(), 0u);

  // The bell: the comment was announced; reading all answers 204.
  auto bell = get("/api/ai/notifications");
  EXPECT_EQ(bell.status, 200) << bell.raw;
  auto readAll = post("/api/ai/notifications/read", {{"all", true}});
  EXPECT_EQ(readAll.status, 204) << readAll.raw;
  EXPECT_EQ(get("/api/ai/permissions/users?q=").status, 200);
  auto perms = get("/api/ai/permissions?path=docs://people/r.txt");
  EXPECT_EQ(perms.status, 200) << perms.raw;
  EXPECT_EQ(perms.body["path"], "docs://people/r.txt");

  // Archives are the archive handler's work; a file request expires in
  // its days.
  auto pack = post("/api/ai/archive/create", {{"sources", {"docs://people"}}, {"dest", "docs://packs/people.zip"}});
  EXPECT_TRUE(pack.status == 200 || pack.status == 202) << pack.raw;
  for (int i = 0; i < 200 && !fs::exists(docs() / "packs/people.zip"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(fs::exists(docs() / "packs/people.zip"));
  auto drop = post("/api/ai/share/request", {{"path", "docs://people"}, {"expires_in_days", 2}, {"drop_settings", nullptr}});
  ASSERT_EQ(drop.status, 200) << drop.raw;
  EXPECT_EQ(srv_->SQL("SELECT strftime('%s', expires_at) - strftime('%s', created_at) FROM shares WHERE kind = 'drop' "
                      "ORDER BY id DESC LIMIT 1"),
            "172800");
  EXPECT_EQ(get("/api/ai/shares?active=true").status, 200);

  expectAnswers({
      {"star a root", post("/api/ai/star", {{"path", "docs://"}}), 400,
       "a storage root cannot be starred - name a file or folder"},
      {"blank comment", post("/api/ai/comments", {{"path", "docs://"}, {"text", "   "}}), 400, "text is required"},
      {"user and group", post("/api/ai/permissions", {{"path", "docs://people/r.txt"}, {"user_id", 2}, {"group_id", 3}, {"level", "viewer"}}),
       400, "exactly one of user_id and group_id is required"},
      {"no level", post("/api/ai/permissions", {{"path", "docs://people/r.txt"}, {"user_id", 2}}), 400,
       "level is required: viewer, editor or owner"},
      {"read nothing", post("/api/ai/notifications/read", nlohmann::json::object()), 400,
       "id (a notice's id from notifications_list) or all: true is required"},
      {"unknown grant", curl("/api/ai/permissions/99/revoke", bearer(*token_) + "-X POST"), 404, "grant not found"},
      {"grant id 0", curl("/api/ai/permissions/0/revoke", bearer(*token_) + "-X POST"), 400, "bad id"},
      {"archive of nothing", post("/api/ai/archive/create", {{"dest", "docs://x.zip"}}), 400, "sources and dest are required"},
      {"pack a root", post("/api/ai/archive/create", {{"sources", {"docs://"}}, {"dest", "docs://x.zip"}}), 400,
       "source path required (cannot pack a storage root)"},
      {"extract elsewhere", post("/api/ai/archive/extract", {{"path", "docs://packs/people.zip"}, {"dest", "Files://x"}}), 400,
       "the destination must be on the same storage as the archive"},
      {"request on a root", post("/api/ai/share/request", {{"path", "docs://"}}), 400,
       "path must name a folder (not a storage root)"},
      // This server has no app installed: the app doors hand the run to
      // the file manager's app actions, which know no such app, after the
      // conversion's own format check.
      {"run an app", post("/api/ai/apps/run", {{"plugin", "p"}, {"action", "a"}, {"paths", {"docs://people/r.txt"}}}), 404,
       "not_found"},
      {"convert without format", post("/api/ai/convert", {{"path", "docs://people/r.txt"}, {"target", " . "}}), 400,
       "target format is required (e.g. pdf, xlsx, docx)"},
      {"convert", post("/api/ai/convert", {{"path", "docs://people/r.txt"}, {"target", " .PDF "}}), 404,
       "not_found"},
  });
  EXPECT_FALSE(fs::exists(docs() / "x.zip"));

  // A token confined to docs://box asks every door about a path outside
  // it: refused before any hand-over, nothing changed.
  const std::string out = "docs://people/r.txt";
  auto c = [&](const std::string& path, const nlohmann::json& body) { return post(path, body, *confined_); };
  expectAnswers({
      {"copy", c("/api/ai/copy", {{"src", out}, {"dst", "docs://box/c.txt"}}), 403, ""},
      {"versions", get("/api/ai/versions?path=" + out, *confined_), 403, ""},
      {"snapshot", c("/api/ai/versions/snapshot", {{"path", out}}), 403, ""},
      {"version restore", c("/api/ai/versions/restore", {{"path", out}, {"version_id", 1}}), 403, ""},
      {"archive", c("/api/ai/archive/create", {{"sources", {out}}, {"dest", "docs://box/p.zip"}}), 403, ""},
      {"extract", c("/api/ai/archive/extract", {{"path", "docs://packs/people.zip"}, {"dest", "docs://box"}}), 403, ""},
      {"file request", c("/api/ai/share/request", {{"path", "docs://people"}}), 403, ""},
      {"star", c("/api/ai/star", {{"path", out}}), 403, ""},
      {"comments", get("/api/ai/comments?path=" + out, *confined_), 403, ""},
      {"comment", c("/api/ai/comments", {{"path", out}, {"text", "from outside"}}), 403, ""},
      {"permissions", get("/api/ai/permissions?path=" + out, *confined_), 403, ""},
      {"grant", c("/api/ai/permissions", {{"path", out}, {"user_id", 1}, {"level", "viewer"}}), 403, ""},
  });
  EXPECT_FALSE(fs::exists(docs() / "box/c.txt"));
  EXPECT_FALSE(fs::exists(docs() / "box/p.zip"));
  EXPECT_EQ(get("/api/ai/comments?path=" + out).body["comments"].size(), 0u);

  // An archive into an end-to-end encrypted folder needs consent.
  fs::create_directories(docs() / "sealed");
  std::ofstream(docs() / "sealed/.tavmo-e2e.json") << "{\"version\":1}";
  srv_->List(*cookie_, "docs://sealed");
  for (int i = 0; i < 100 && srv_->SQL("SELECT count(*) FROM nodes WHERE path = '/sealed/.tavmo-e2e.json'") == "0"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto sealed = post("/api/ai/archive/create", {{"sources", {out}}, {"dest", "docs://sealed/p.zip"}});
  EXPECT_EQ(sealed.status, 409) << sealed.raw;
  EXPECT_EQ(sealed.body["code"], "E2E_PLAINTEXT_REFUSED");
  EXPECT_FALSE(fs::exists(docs() / "sealed/p.zip"));
}

}  // namespace
