// The MCP file server of the real executable, driven by the MCP SDK's own
// client (tests/mcp, pinned in its package.json) and by curl for what a
// client library would not send: API tokens minted through /api/tokens, a
// local storage "docs" on a real folder, the disk and the audit log
// checked after every change and every refusal.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/command.h"
#include "support/fm_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tavmo::testproc::FmServer;

const std::string kClientDir = TAVMO_TESTS_DIR "/mcp";

class MCPFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!fs::exists(kClientDir + "/node_modules/@modelcontextprotocol/sdk")) return;
    srv_ = new FmServer("mcp_files");
    fs::create_directories(docs());
    srv_->Start({FmServer::StorageRow("docs", docs(), false)});
    std::string cookie = srv_->SignIn("admin");
    tr_ = new std::string(mint(cookie, "read,mcp"));
    tw_ = new std::string(mint(cookie, "read,write,mcp"));
    td_ = new std::string(mint(cookie, "read,write,delete,mcp"));
    tn_ = new std::string(mint(cookie, "read"));
  }
  static void TearDownTestSuite() {
    delete srv_;
    srv_ = nullptr;
  }
  void SetUp() override {
    if (srv_ == nullptr) GTEST_SKIP() << "the MCP SDK is not installed in tests/mcp (run scripts/deps.sh)";
  }
  static fs::path docs() { return srv_->root() / "docs"; }
  static std::string mint(const std::string& cookie, const std::string& scopes) {
    auto a = srv_->PostJSON("/api/tokens", cookie, {{"label", "mcp " + scopes}, {"scopes", scopes}});
    EXPECT_EQ(a.status, 201) << a.body;
    auto j = json::parse(a.body, nullptr, false);
    return j.is_object() ? j.value("token", "") : "";
  }
  static std::string endpoint() { return "http://127.0.0.1:" + std::to_string(srv_->port()) + "/api/ai/mcp"; }
  static tavmo::testcmd::Result node(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node"};
    argv.insert(argv.end(), args.begin(), args.end());
    return tavmo::testcmd::Run(argv, "", std::chrono::seconds(60));
  }
  // The tool names and the initialize answer the SDK client saw.
  static std::pair<std::string, json> list(const std::string& token) {
    auto r = node({kClientDir + "/list.mjs", endpoint(), token});
    EXPECT_EQ(r.code, 0) << r.out;
    auto nl = r.out.find('\n');
    std::string names = r.out.substr(0, nl);
    json info = json::parse(r.out.substr(nl + 1), nullptr, false);
    return {names, info};
  }
  // The result of one tools/call, or {"protocol_error": text}.
  static json call(const std::string& token, const std::string& tool, const json& args) {
    auto r = node({kClientDir + "/call.mjs", endpoint(), token, tool, args.dump()});
    if (r.code == 2) return {{"protocol_error", r.out}};
    EXPECT_EQ(r.code, 0) << r.out;
    return json::parse(r.out, nullptr, false);
  }
  static std::string toolError(const json& result) {
    if (!result.is_object() || !result.value("isError", false)) return "";
    return result["content"][0].value("text", "");
  }
  // One raw POST (or another method) with curl: status, headers, body.
  struct Raw {
    int status = 0;
    std::string head, body;
  };
  static Raw raw(const std::string& method, const std::string& token, const std::string& body) {
    int n = counter_++;
    fs::path in = srv_->root() / ("in-" + std::to_string(n));
    fs::path head = srv_->root() / ("head-" + std::to_string(n));
    std::ofstream(in) << body;
    std::vector<std::string> argv{"curl", "-s", "-X", method, "-D", head.string(), "-w", "\n%{http_code}",
                                  "-H", "Content-Type: application/json", "-H", "Accept: application/json, text/event-stream"};
    if (!token.empty()) argv.insert(argv.end(), {"-H", "Authorization: Bearer " + token});
    if (!body.empty()) argv.insert(argv.end(), {"--data-binary", "@" + in.string()});
    argv.push_back(endpoint());
    auto r = tavmo::testcmd::Run(argv, "", std::chrono::seconds(30));
    Raw out;
    auto nl = r.out.rfind('\n');
    out.status = std::atoi(r.out.substr(nl + 1).c_str());
    out.body = r.out.substr(0, nl);
    out.head = tavmo::testproc::ReadText(head);
    fs::remove(in);
    fs::remove(head);
    return out;
  }
  static int audited(const std::string& action) {
    return std::atoi(srv_->SQL("SELECT count(*) FROM audit_log WHERE action = ?", {action}).c_str());
  }

  static inline FmServer* srv_ = nullptr;
  static inline std::string *tr_ = nullptr, *tw_ = nullptr, *td_ = nullptr, *tn_ = nullptr;
  static inline std::atomic<int> counter_ = 0;
};

// The tools each scope adds, in name order.
const std::vector<std::string> kReadTools = {
    "app_actions", "file_comments", "file_info", "file_list", "file_permission_users", "file_permissions",
    "file_read", "file_root", "file_search", "file_tags", "file_versions", "notification_read",
    "notifications_list", "op_get", "ops_list", "share_list", "trash_list"};
const std::vector<std::string> kWriteTools = {
    "app_run", "archive_create", "archive_extract", "file_convert", "file_copy", "file_mkdir", "file_move",
    "file_permission_revoke", "file_permission_set", "file_request_create", "file_share", "file_snapshot",
    "file_star", "file_unshare", "file_unzip", "file_upload_ticket", "file_version_restore", "file_write",
    "file_zip", "op_cancel", "trash_restore"};
const std::vector<std::string> kCommentWriteTools = {"file_comment_add", "file_comment_delete"};

std::string sortedNames(std::vector<std::vector<std::string>> groups) {
  std::vector<std::string> all;
  for (auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::string out;
  for (const auto& n : all) out += (out.empty() ? "" : " ") + n;
  return out;
}

TEST_F(MCPFilesTest, EachTokenSeesTheToolsItsScopesAllow) {
  std::string cookie = srv_->SignIn("admin");
  std::string trw = mint(cookie, "read,write,mcp,comments:rw");
  std::string all = mint(cookie, "read,write,delete,mcp,comments:rw");
  struct Case {
    const char* what;
    const std::string* token;
    std::string want;
    size_t count;
  } cases[] = {
      {"read", tr_, sortedNames({kReadTools}), 17},
      {"write", tw_, sortedNames({kReadTools, kWriteTools}), 38},
      // A token that names no comments level reads comments only.
      {"delete", td_, sortedNames({kReadTools, kWriteTools, {"file_delete"}}), 39},
      {"write with comments:rw", &trw, sortedNames({kReadTools, kWriteTools, kCommentWriteTools}), 40},
      {"everything", &all, sortedNames({kReadTools, kWriteTools, kCommentWriteTools, {"file_delete"}}), 41},
  };
  for (const auto& c : cases) {
    auto [names, info] = list(*c.token);
    EXPECT_EQ(names, c.want) << c.what;
    EXPECT_EQ(std::count(names.begin(), names.end(), ' ') + 1, static_cast<long>(c.count)) << c.what;
    EXPECT_EQ(info["server"]["name"], "tavmo") << info.dump();
    EXPECT_EQ(info["server"]["title"], "tavmo file manager") << info.dump();
    EXPECT_FALSE(info["server"].value("version", "").empty()) << info.dump();
  }

  // Every version the pinned client offers is answered as asked; an
  // unknown one gets the newest.
  auto r = node({kClientDir + "/versions.mjs"});
  ASSERT_EQ(r.code, 0) << r.out;
  json sdk = json::parse(r.out);
  for (const auto& v : sdk["supported"]) {
    auto got = raw("POST", *tr_,
                   json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                        {"params", {{"protocolVersion", v}, {"capabilities", json::object()},
                                    {"clientInfo", {{"name", "curl"}, {"version", "1"}}}}}}
                       .dump());
    EXPECT_EQ(json::parse(got.body, nullptr, false)["result"]["protocolVersion"], v) << got.body;
  }
  auto odd = raw("POST", *tr_,
                 R"({"jsonrpc":"2.0","id":"x","method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_EQ(json::parse(odd.body, nullptr, false)["result"]["protocolVersion"], sdk["latest"]) << odd.body;
}

TEST_F(MCPFilesTest, TheDoorRefusesWhatIsNoMCPExchange) {
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  auto noScope = raw("POST", *tn_, ping);
  EXPECT_EQ(noScope.status, 403) << noScope.body;
  EXPECT_EQ(json::parse(noScope.body, nullptr, false)["error"], "token missing scope: mcp");
  auto noToken = raw("POST", "", ping);
  EXPECT_EQ(noToken.status, 401) << noToken.body;
  std::string head = noToken.head;
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_NE(head.find("www-authenticate: bearer resource_metadata="), std::string::npos) << noToken.head;
  auto badToken = raw("POST", "tvo_not-a-token", ping);
  EXPECT_EQ(badToken.status, 401) << badToken.body;
  for (const char* method : {"GET", "DELETE"}) {
    auto got = raw(method, *tr_, "");
    EXPECT_EQ(got.status, 405) << method << ": " << got.body;
  }

  auto pong = raw("POST", *tr_, ping);
  EXPECT_EQ(pong.status, 200) << pong.body;
  EXPECT_EQ(json::parse(pong.body, nullptr, false), json::parse(R"({"jsonrpc":"2.0","id":7,"result":{}})"));
  auto note = raw("POST", *tr_, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");

  struct Case {
    const char* what;
    std::string body;
    int status;
    int code;
  } cases[] = {
      {"not JSON", "{\"jsonrpc\":", 400, -32700},
      {"no version", R"({"id":1,"method":"ping"})", 400, -32600},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, -32600},
      {"unknown method", R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 200, -32601},
      {"call without a name", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})", 200, -32602},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"file_root","arguments":[1]}})", 200,
       -32602},
      // A tool the token is not offered is no tool at all.
      {"withdrawn tool",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"file_write","arguments":{"path":"docs://w.txt","content":"x"}}})",
       200, -32602},
  };
  for (const auto& c : cases) {
    auto got = raw("POST", *tr_, c.body);
    EXPECT_EQ(got.status, c.status) << c.what << ": " << got.body;
    EXPECT_EQ(json::parse(got.body, nullptr, false)["error"]["code"], c.code) << c.what << ": " << got.body;
  }
  EXPECT_FALSE(fs::exists(docs() / "w.txt"));
}

TEST_F(MCPFilesTest, FileToolsActOnTheStorageAndRefuseBadArguments) {
  auto wrote = call(*tw_, "file_write", {{"path", "docs://n.txt"}, {"content", "hi"}});
  EXPECT_EQ(wrote["structuredContent"]["entry"]["path"], "docs://n.txt") << wrote.dump();
  EXPECT_EQ(tavmo::testproc::ReadText(docs() / "n.txt"), "hi");
  // The text block carries the same record.
  EXPECT_EQ(json::parse(wrote["content"][0].value("text", "{}"), nullptr, false), wrote["structuredContent"]);

  auto b64 = call(*tw_, "file_write", {{"path", "docs://b.bin"}, {"content", "ignored"}, {"content_base64", "AAEC/w=="}});
  EXPECT_EQ(toolError(b64), "") << b64.dump();
  EXPECT_EQ(tavmo::testproc::ReadText(docs() / "b.bin"), std::string("\x00\x01\x02\xff", 4));
  auto read = call(*tr_, "file_read", {{"path", "docs://b.bin"}});
  EXPECT_EQ(read["structuredContent"]["encoding"], "base64") << read.dump();
  EXPECT_EQ(read["structuredContent"]["content"], "AAEC/w==");
  auto text = call(*tr_, "file_read", {{"path", "docs://n.txt"}});
  EXPECT_EQ(text["structuredContent"]["encoding"], "utf-8") << text.dump();
  EXPECT_EQ(text["structuredContent"]["content"], "hi");

  struct Refused {
    const char* what;
    std::string tool;
    json args;
    std::string starts;  // the error text begins with this
  } refused[] = {
      {"unknown key", "file_write", {{"path", "docs://x.txt"}, {"extra", 1}}, "invalid arguments: unknown argument \"extra\""},
      {"missing key", "file_write", {{"content", "x"}}, "invalid arguments: missing \"path\""},
      {"wrong type", "file_write", {{"path", 5}}, "invalid arguments: \"path\" must be string"},
      {"bad base64", "file_write", {{"path", "docs://x.txt"}, {"content_base64", "!!"}}, "bad base64: "},
      {"bad sort", "file_list", {{"path", "docs://"}, {"sort", "date"}}, "bad sort \"date\": use name, modified"},
      {"missing file", "file_read", {{"path", "docs://nope.txt"}}, ""},
      {"unknown storage", "file_info", {{"path", "nosuch://a"}}, ""},
  };
  for (const auto& c : refused) {
    auto got = call(*tw_, c.tool, c.args);
    std::string err = toolError(got);
    EXPECT_FALSE(err.empty()) << c.what << ": " << got.dump();
    EXPECT_TRUE(err.starts_with(c.starts)) << c.what << ": " << err;
  }
  EXPECT_FALSE(fs::exists(docs() / "x.txt"));
  auto unknown = call(*tw_, "file_nosuch", json::object());
  EXPECT_NE(unknown.value("protocol_error", "").find("-32602"), std::string::npos) << unknown.dump();

  // Sorted listings: newest first, and a trailing blank is no other order.
  call(*tw_, "file_write", {{"path", "docs://s/big.txt"}, {"content", "0123456789"}});
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  call(*tw_, "file_write", {{"path", "docs://s/new.txt"}, {"content", "1"}});
  auto names = [](const json& r) {
    std::string out;
    for (const auto& e : r["structuredContent"]["entries"]) out += e.value("name", "") + " ";
    return out;
  };
  EXPECT_EQ(names(call(*tr_, "file_list", {{"path", "docs://s"}, {"sort", "-Modified"}})), "new.txt big.txt ");
  EXPECT_EQ(names(call(*tr_, "file_list", {{"path", "docs://s"}, {"sort", "size "}})), "new.txt big.txt ");
  EXPECT_EQ(names(call(*tr_, "file_list", {{"path", "docs://s"}, {"sort", "-size"}})), "big.txt new.txt ");
}

TEST_F(MCPFilesTest, ChangesAreAuditedOnceAndFailuresNotAtAll) {
  call(*td_, "file_write", {{"path", "docs://gone.txt"}, {"content", "bye"}});
  int deletes = audited("ai.file.delete"), tags = audited("ai.file.tags"), mkdirs = audited("ai.file.mkdir");
  auto del = call(*td_, "file_delete", {{"path", "docs://gone.txt"}});
  EXPECT_EQ(del["structuredContent"], json({{"ok", true}})) << del.dump();
  EXPECT_FALSE(fs::exists(docs() / "gone.txt"));
  EXPECT_EQ(audited("ai.file.delete"), deletes + 1);
  EXPECT_EQ(srv_->SQL("SELECT json_extract(metadata_json, '$.via') FROM audit_log WHERE action = 'ai.file.delete' "
                      "ORDER BY id DESC LIMIT 1"),
            "mcp");
  EXPECT_NE(srv_->SQL("SELECT json_extract(metadata_json, '$.token_id') FROM audit_log WHERE action = "
                      "'ai.file.delete' ORDER BY id DESC LIMIT 1"),
            "");

  for (const json& args : {json::object(), json{{"path", "nosuch://gone.txt"}}}) {
    auto failed = call(*td_, "file_delete", args);
    EXPECT_FALSE(toolError(failed).empty()) << failed.dump();
  }
  EXPECT_EQ(audited("ai.file.delete"), deletes + 1);
  auto readTags = call(*tr_, "file_tags", {{"path", "docs://n.txt"}});
  EXPECT_EQ(toolError(readTags), "") << readTags.dump();
  EXPECT_EQ(audited("ai.file.tags"), tags);
  auto dir = call(*tw_, "file_mkdir", {{"path", "docs://made"}});
  EXPECT_TRUE(fs::is_directory(docs() / "made")) << dir.dump();
  EXPECT_EQ(audited("ai.file.mkdir"), mkdirs + 1);
}

TEST_F(MCPFilesTest, ReadsAreHeldToTheInlineLimitAndTheEncryptionRule) {
  std::ofstream(docs() / "big.bin", std::ios::binary) << std::string(9 << 20, 'a');
  std::ofstream(docs() / "note.txt.tve", std::ios::binary) << std::string("TVE1\x00\x01sealed", 12);
  std::ofstream(docs() / "pic.png", std::ios::binary) << std::string("\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", 16);
  auto big = call(*tr_, "file_read", {{"path", "docs://big.bin"}});
  EXPECT_NE(toolError(big).find("> 8388608"), std::string::npos) << toolError(big);
  auto sealed = call(*tr_, "file_read", {{"path", "docs://note.txt.tve"}});
  EXPECT_TRUE(toolError(sealed).starts_with("E2E_ENCRYPTED: ")) << sealed.dump();
  auto png = call(*tr_, "file_read", {{"path", "docs://pic.png"}});
  EXPECT_EQ(png["structuredContent"]["encoding"], "base64") << png.dump();
}

TEST_F(MCPFilesTest, SearchFindsByForgivingNamesTagsAndFiltersWithinTheTokensRoot) {
  call(*tw_, "file_write", {{"path", "docs://find/invoice_2026.txt"}, {"content", "quokkaberry ledger"}});
  call(*tw_, "file_write", {{"path", "docs://find/notes.md"}, {"content", "nothing here"}});
  call(*tw_, "file_write", {{"path", "docs://elsewhere/invoice-2026.txt"}, {"content", "outside"}});
  std::string cookie = srv_->SignIn("admin");
  std::string confined = mint(cookie, "read,mcp,root:docs://find");
  ASSERT_FALSE(confined.empty());

  struct Case {
    const char* what;
    const std::string* token;
    json args;
    std::vector<std::string> want;  // the entries' paths, sorted
    std::string matched = "name";   // what every entry says matched
  } cases[] = {
      {"forgiving name match", tr_, {{"path", "docs://"}, {"query", "invoice 2026"}, {"content", false}},
       {"docs://elsewhere/invoice-2026.txt", "docs://find/invoice_2026.txt"}},
      {"no match", tr_, {{"path", "docs://"}, {"query", "zebracorn"}}, {}},
      {"a tag nobody has", tr_, {{"path", "docs://"}, {"query", "tag:nosuch"}}, {}},
      {"a tag nobody has narrows a name match", tr_, {{"path", "docs://"}, {"query", "invoice tag:nosuch"}}, {}},
      {"under filter", tr_, {{"path", "docs://"}, {"query", "invoice"}, {"under", "find"}, {"content", false}},
       {"docs://find/invoice_2026.txt"}},
      {"not_under filter", tr_,
       {{"path", "docs://"}, {"query", "invoice"}, {"not_under", "docs://find"}, {"content", false}},
       {"docs://elsewhere/invoice-2026.txt"}},
      {"type filter", tr_, {{"path", "docs://"}, {"query", "invoice"}, {"type", "dir"}, {"content", false}}, {}},
      // The confined token never sees the file outside its folder.
      {"confined token", &confined, {{"query", "invoice 2026"}, {"content", false}}, {"docs://find/invoice_2026.txt"}},
      // Words of the files' contents, through the full-text index.
      {"content hit", tr_, {{"path", "docs://"}, {"query", "outside"}}, {"docs://elsewhere/invoice-2026.txt"}, "content"},
      {"content hit outside the root", &confined, {{"query", "outside"}}, {}},
      {"content off", tr_, {{"path", "docs://"}, {"query", "outside"}, {"content", false}}, {}},
  };
  for (const auto& c : cases) {
    auto got = call(*c.token, "file_search", c.args);
    ASSERT_EQ(toolError(got), "") << c.what << ": " << got.dump();
    std::vector<std::string> paths;
    for (const auto& e : got["structuredContent"]["entries"]) {
      paths.push_back(e.value("path", ""));
      EXPECT_EQ(e.value("matched", ""), c.matched) << c.what << ": " << e.dump();
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.want) << c.what << ": " << got.dump();
  }

  // The confined token cannot widen its scope through path or filters.
  auto outside = call(confined, "file_search", {{"path", "docs://elsewhere"}, {"query", "invoice"}});
  EXPECT_FALSE(toolError(outside).empty()) << outside.dump();
  auto badFilter = call(*tr_, "file_search", {{"path", "docs://"}, {"query", "invoice"}, {"min_size", "lots"}});
  EXPECT_EQ(toolError(badFilter), "bad filter: min_size") << badFilter.dump();
  auto noQuery = call(*tr_, "file_search", {{"path", "docs://"}});
  EXPECT_EQ(toolError(noQuery), "invalid arguments: missing \"query\"") << noQuery.dump();

  // A file found by its name and by its contents is listed once; the
  // index ranks the name match first, the content hit carries its snippet.
  call(*tw_, "file_write", {{"path", "docs://find/quokkaberry.txt"}, {"content", "quokkaberry twice"}});
  auto both = call(*tr_, "file_search", {{"path", "docs://"}, {"query", "quokkaberry"}});
  const json& entries = both["structuredContent"]["entries"];
  ASSERT_EQ(entries.size(), 2u) << both.dump();
  EXPECT_EQ(entries[0].value("path", ""), "docs://find/quokkaberry.txt") << both.dump();
  EXPECT_EQ(entries[1].value("path", ""), "docs://find/invoice_2026.txt") << both.dump();
  EXPECT_EQ(entries[1].value("matched", ""), "content") << both.dump();
  EXPECT_EQ(entries[1].value("snippet", ""), "\u00abquokkaberry\u00bb ledger") << both.dump();
}

TEST_F(MCPFilesTest, DoorToolsQueueFollowAndRefuseAsTheFileManagerDoes) {
  call(*tw_, "file_write", {{"path", "docs://r.txt"}, {"content", "copy me"}});
  call(*tw_, "file_mkdir", {{"path", "docs://a"}});
  auto opsCount = [&] {
    auto l = call(*tr_, "ops_list", json::object());
    EXPECT_EQ(toolError(l), "") << l.dump();
    return l["structuredContent"]["result"]["ops"].size();
  };
  size_t opsBefore = opsCount();

  // Arguments that miss the record are refused before anything is queued.
  auto extra = call(*tw_, "file_copy", {{"src", "docs://r.txt"}, {"dst", "docs://a/r.txt"}, {"mode", "fast"}});
  EXPECT_TRUE(toolError(extra).starts_with("invalid arguments: unknown argument \"mode\"")) << extra.dump();
  EXPECT_EQ(opsCount(), opsBefore);

  int copies = audited("ai.file.copy");
  auto copy = call(*tw_, "file_copy", {{"src", "docs://r.txt"}, {"dst", "docs://a/r.txt"}});
  ASSERT_EQ(toolError(copy), "") << copy.dump();
  EXPECT_EQ(copy["structuredContent"]["status"], 202) << copy.dump();
  const json& op = copy["structuredContent"]["result"]["op"];
  ASSERT_TRUE(op.is_object()) << copy.dump();
  EXPECT_EQ(audited("ai.file.copy"), copies + 1);
  // op_get follows it to its end.
  std::string status;
  for (int i = 0; i < 100 && status != "ok"; ++i) {
    auto got = call(*tr_, "op_get", {{"id", op["id"]}});
    ASSERT_EQ(toolError(got), "") << got.dump();
    status = got["structuredContent"]["result"].value("status", "");
    if (status == "failed") break;
    if (status != "ok") std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(status, "ok");
  EXPECT_EQ(tavmo::testproc::ReadText(docs() / "a" / "r.txt"), "copy me");

  // Cancelling a finished op is refused with the door's code and status,
  // and leaves no row.
  int cancels = audited("ai.file.op_cancel");
  auto cancel = call(*tw_, "op_cancel", {{"id", op["id"]}});
  std::string err = toolError(cancel);
  EXPECT_TRUE(err.starts_with("FINISHED: finished")) << cancel.dump();
  EXPECT_TRUE(err.ends_with("(HTTP 409)")) << cancel.dump();
  EXPECT_EQ(cancel["structuredContent"]["result"]["code"], "FINISHED") << cancel.dump();
  EXPECT_EQ(cancel["structuredContent"]["status"], 409) << cancel.dump();
  EXPECT_EQ(audited("ai.file.op_cancel"), cancels);
  auto someoneElses = call(*tr_, "op_get", {{"id", 987654}});
  EXPECT_TRUE(toolError(someoneElses).ends_with("(HTTP 404)")) << someoneElses.dump();

  // Stars: absent star stars, false takes it off.
  auto starred = [&] {
    return srv_->SQL("SELECT count(*) FROM user_node_meta m JOIN nodes n ON n.id = m.node_id WHERE m.meta_key = "
                     "'starred' AND n.name = 'r.txt' AND n.path NOT LIKE '%/a/%'");
  };
  auto star = call(*tw_, "file_star", {{"path", "docs://r.txt"}});
  ASSERT_EQ(toolError(star), "") << star.dump();
  EXPECT_EQ(starred(), "1");
  EXPECT_EQ(audited("ai.file.star"), 1);
  ASSERT_EQ(toolError(call(*tw_, "file_star", {{"path", "docs://r.txt"}, {"star", false}})), "");
  EXPECT_EQ(starred(), "0");
  ASSERT_EQ(toolError(call(*tw_, "file_star", {{"path", "docs://r.txt"}, {"star", nullptr}})), "");
  EXPECT_EQ(starred(), "1");

  // The bell: bookkeeping, never audited.
  int rows = std::atoi(srv_->SQL("SELECT count(*) FROM audit_log").c_str());
  auto readAll = call(*tr_, "notification_read", {{"all", true}});
  ASSERT_EQ(toolError(readAll), "") << readAll.dump();
  EXPECT_EQ(readAll["structuredContent"]["status"], 204) << readAll.dump();
  EXPECT_TRUE(readAll["structuredContent"]["result"].is_null()) << readAll.dump();
  EXPECT_EQ(toolError(call(*tr_, "notifications_list", {{"unread", true}})), "");
  EXPECT_EQ(std::atoi(srv_->SQL("SELECT count(*) FROM audit_log").c_str()), rows);

  struct Refused {
    const char* what;
    std::string tool;
    json args;
    std::string starts, ends;
  } refused[] = {
      {"grant without level", "file_permission_set", {{"path", "docs://r.txt"}, {"user_id", 1}},
       "invalid arguments: missing \"level\"", ""},
      {"grant to nobody", "file_permission_set", {{"path", "docs://r.txt"}, {"level", "viewer"}}, "",
       "exactly one of user_id and group_id is required"},
      {"an app that is not installed", "app_run",
       {{"plugin", "nosuch"}, {"action", "x"}, {"paths", {"docs://r.txt"}}, {"params", json::object()}}, "", ")"},
      {"trash ids must be integers", "trash_restore", {{"node_ids", {"7"}}},
       "invalid arguments: \"node_ids\" must be array of integers", ""},
  };
  for (const auto& c : refused) {
    auto got = call(*tw_, c.tool, c.args);
    std::string text = toolError(got);
    EXPECT_TRUE(text.starts_with(c.starts)) << c.what << ": " << got.dump();
    EXPECT_TRUE(text.ends_with(c.ends)) << c.what << ": " << got.dump();
    EXPECT_FALSE(text.empty()) << c.what;
  }
  // No app is installed: the menu of the file is empty.
  auto actions = call(*tr_, "app_actions", {{"path", "docs://r.txt"}});
  ASSERT_EQ(toolError(actions), "") << actions.dump();
  EXPECT_EQ(actions["structuredContent"]["result"]["actions"], json::array()) << actions.dump();
}

TEST_F(MCPFilesTest, CommentsNeedTheTokensCommentLevelAndTheirRowsNameTheComment) {
  call(*tw_, "file_write", {{"path", "docs://c.txt"}, {"content", "talk"}});
  std::string trw = mint(srv_->SignIn("admin"), "read,write,mcp,comments:rw");
  // Without comments:rw the tool is not offered at all.
  auto refused = call(*tw_, "file_comment_add", {{"path", "docs://c.txt"}, {"text", "hello"}});
  EXPECT_NE(refused.value("protocol_error", "").find("-32602"), std::string::npos) << refused.dump();

  auto added = call(trw, "file_comment_add", {{"path", "docs://c.txt"}, {"text", "hello"}});
  ASSERT_EQ(toolError(added), "") << added.dump();
  EXPECT_EQ(audited("ai.file.comment_add"), 1);
  auto listed = call(*tr_, "file_comments", {{"path", "docs://c.txt"}});
  ASSERT_EQ(toolError(listed), "") << listed.dump();
  const json& comments = listed["structuredContent"]["result"]["comments"];
  ASSERT_EQ(comments.size(), 1u) << listed.dump();
  int64_t id = comments[0].value("id", int64_t{0});
  auto gone = call(trw, "file_comment_delete", {{"id", id}});
  ASSERT_EQ(toolError(gone), "") << gone.dump();
  EXPECT_EQ(srv_->SQL("SELECT target_id FROM audit_log WHERE action = 'ai.file.comment_delete'"), std::to_string(id));
  // A second delete of the same comment is refused and leaves no row.
  auto again = call(trw, "file_comment_delete", {{"id", id}});
  EXPECT_FALSE(toolError(again).empty()) << again.dump();
  EXPECT_EQ(audited("ai.file.comment_delete"), 1);
}

TEST_F(MCPFilesTest, TwoTokensOfOneUserInParallelKeepTheirOwnToolLists) {
  const std::string listing = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  auto count = [&](const std::string& token, size_t want, int& wrong) {
    for (int i = 0; i < 50; ++i) {
      auto got = json::parse(raw("POST", token, listing).body, nullptr, false);
      bool hasDelete = false;
      for (const auto& t : got["result"]["tools"]) hasDelete = hasDelete || t["name"] == "file_delete";
      if (got["result"]["tools"].size() != want || hasDelete != (want == 39)) ++wrong;
    }
  };
  int wrongR = 0, wrongD = 0;
  std::thread a([&] { count(*tr_, 17, wrongR); });
  std::thread b([&] { count(*td_, 39, wrongD); });
  a.join();
  b.join();
  EXPECT_EQ(wrongR, 0);
  EXPECT_EQ(wrongD, 0);
}

}  // namespace
