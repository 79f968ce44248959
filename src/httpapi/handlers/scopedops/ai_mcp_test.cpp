// The file tools driven through lib/mcp's client over the in-memory pair,
// as the assistant drives them: door tools whose file manager handlers
// answer scripted replies, the audit rows they leave, the tool lists of
// tokens, and the error text of door answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "backends/storage/drivers/local/local.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "lib/mcp/client.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"
#include "httpapi/handlers/fm/fm_testkit.h"
#include "httpapi/handlers/scopedops/ai_mcp.h"
#include "httpapi/handlers/scopedops/ai_mcp_testkit.h"

namespace tavmo::handlers::scopedops {

void testkit::WithMCPClient(const mcp::Server& server, const base::Context& ctx,
                            const std::function<void(mcp::Client&)>& fn) {
  auto [client_end, server_end] = mcp::NewMemoryPair();
  std::thread serving([&, s = server] { (void)mcp::Serve(ctx, s, *server_end); });
  mcp::Client client(*client_end);
  nlohmann::json init;
  EXPECT_TRUE(client.Initialize(base::Background(), init));
  fn(client);
  client_end->Close();
  serving.join();
}

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

TEST(MCPDoorErrors, TheAnswerBodyBecomesOneLine) {
  struct Case {
    int status;
    std::string body, want;
  } cases[] = {
      {404, R"({"error":"not_found","message":"no such op"})", "NOT_FOUND: no such op (HTTP 404)"},
      {409, R"({"code":"NOT_CANCELLABLE","error":"not_cancellable","message":"it finishes"})",
       "NOT_CANCELLABLE: not_cancellable: it finishes (HTTP 409)"},
      {403, R"({"error":"e2e_boundary"})", "E2E_BOUNDARY (HTTP 403)"},
      {400, R"({"error":"bad request: src and dst required"})", "bad request: src and dst required (HTTP 400)"},
      {503, R"({"error":"copying is not available on this server"})",
       "copying is not available on this server (HTTP 503)"},
      {409, R"({"code":7,"error":"locked"})", "LOCKED (HTTP 409)"},
      {400, R"([1,2])", "[1,2] (HTTP 400)"},
      {500, "null", "null (HTTP 500)"},
      {502, "", " (HTTP 502)"},
      {500, "  upstream broke\n", "upstream broke (HTTP 500)"},
      {400, R"({"message":"only a message"})", "only a message (HTTP 400)"},
      {400, R"({"other":1})", R"({"other":1} (HTTP 400))"},
  };
  for (const auto& c : cases) EXPECT_EQ(DoorErrorText(c.status, c.body), c.want) << c.body;
}

TEST(MCPToolOffer, ScopesAndCommentLevelsDecideEachTool) {
  auto token = [](std::string scopes) {
    model::APIToken t;
    t.Scopes = std::move(scopes);
    return t;
  };
  model::APIToken read = token("read,mcp"), rw = token("read,mcp,comments:rw"), write = token("read,write,mcp"),
                  bare = token("mcp");
  struct Case {
    const model::APIToken* token;
    std::string tool;
    bool want;
  } cases[] = {
      {&read, "file_root", true},          {&bare, "file_root", true},
      {&read, "file_comments", true},      {&read, "file_comment_add", false},
      {&read, "file_comment_delete", false}, {&rw, "file_comment_add", true},
      {&rw, "file_comment_delete", true},  {&read, "op_cancel", false},
      {&write, "op_cancel", true},         {&write, "file_delete", false},
      {&bare, "notifications_list", false}, {nullptr, "file_list", false},
      {&write, "no_such_tool", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileToolOffered(c.token, c.tool), c.want) << c.tool << " " << (c.token ? c.token->Scopes : "no token");
  }
}

// One request a door handler was handed.
struct doorSeen {
  std::string method, path, body;
};

class MCPDoorToolsTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(dir_ + "/docs");
    std::ofstream(dir_ + "/docs/r.txt") << "r";
    auto st = MakeStorage("docs");
    driver = std::make_shared<storage::local::Driver>();
    ASSERT_TRUE(driver->Init(ctx, storage::Config{{"path", dir_ + "/docs"}}));
    int64_t sid = st.ID;
    auto ops = std::make_shared<AIOps>(store, [this, sid](int64_t id) -> base::Result<storage::DriverPtr> {
      if (id != sid) return base::Fail(storage::ErrNotFound);
      return driver;
    }, "https://files.test");
    auto acl = std::make_shared<fm::test::TableACL>();
    acl->levels = {{"docs", {3, true}}};
    ops->AttachACL(acl);
    auto doors = std::make_shared<AIDoors>();
    auto scripted = [this](http::ResponseWriter& w, http::Request& r) {
      auto body = http::ReadBody(r, 1 << 20);
      seen.push_back({r.method, r.url.path, body.value_or("")});
      if (!reply_type.empty()) w.Header().Set("Content-Type", reply_type);
      w.WriteHeader(reply_status);
      if (!reply_body.empty()) (void)w.Write(reply_body);
    };
    doors->OpsCancel = doors->OpsStatus = doors->NotificationRead = doors->NotificationsReadAll = scripted;
    doors->AppRun = scripted;
    doors->GrantsDelete = doors->GrantsDeleteGroup = doors->SubmitCopy = scripted;
    ops->AttachDoors(doors);
    mcp.ops = ops;
    auto u = store->CreateUser(ctx, "ada@example.test", "", "user", "en", "");
    ASSERT_TRUE(u);
    user_id = u->ID;
    caller = auth::WithUser(ctx, *u);
  }

  // Serves the caller's server over a memory pair for the life of fn.
  void WithClient(const base::Context& as, const std::function<void(mcp::Client&)>& fn) {
    auto server = mcp.ServerFor(as);
    ASSERT_TRUE(server.has_value());
    testkit::WithMCPClient(*server, as, fn);
  }
  json Call(mcp::Client& c, const std::string& tool, const json& args) {
    json r;
    auto st = c.CallTool(base::Background(), tool, args, r);
    EXPECT_TRUE(st) << tool << ": " << (st ? "" : st.error().message());
    return r;
  }
  std::vector<model::AuditEntry> Rows() {
    auto rows = store->ListAuditRecent(ctx, 50);
    EXPECT_TRUE(rows);
    return rows.value_or(std::vector<model::AuditEntry>{});
  }
  void Reply(int status, std::string body, std::string type = "application/json") {
    reply_status = status;
    reply_body = std::move(body);
    reply_type = std::move(type);
  }

  std::shared_ptr<storage::local::Driver> driver;
  AIMCP mcp;
  base::Context caller;
  int64_t user_id = 0;
  std::vector<doorSeen> seen;
  int reply_status = 200;
  std::string reply_body = "{}", reply_type = "application/json";
};

TEST_F(MCPDoorToolsTest, AnswersPassOnAndOnlySuccessfulChangesAreAudited) {
  WithClient(caller, [&](mcp::Client& c) {
    // A refused cancel: the tool error beside the answer, no row.
    Reply(409, R"({"code":"NOT_CANCELLABLE","error":"not_cancellable","message":"a rename finishes"})");
    json r = Call(c, "op_cancel", {{"id", 42}});
    EXPECT_TRUE(r.value("isError", false));
    ASSERT_EQ(r["content"].size(), 1u);
    EXPECT_EQ(r["content"][0]["text"], "NOT_CANCELLABLE: not_cancellable: a rename finishes (HTTP 409)");
    EXPECT_EQ(r["structuredContent"]["status"], 409);
    EXPECT_EQ(r["structuredContent"]["result"]["code"], "NOT_CANCELLABLE");
    EXPECT_TRUE(Rows().empty());

    // A successful one: one row naming the op.
    Reply(200, R"({"id":42,"status":"cancelled"})");
    r = Call(c, "op_cancel", {{"id", 42}});
    EXPECT_FALSE(r.value("isError", false)) << r.dump();
    EXPECT_EQ(r["structuredContent"], json({{"status", 200}, {"result", {{"id", 42}, {"status", "cancelled"}}}}));
    EXPECT_EQ(json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path, "/api/files/ops/42/cancel");
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].Action, "ai.file.op_cancel");
    EXPECT_EQ(rows[0].TargetType, "op");
    EXPECT_EQ(rows[0].TargetID, "42");
    EXPECT_EQ(rows[0].UserID, user_id);
    EXPECT_EQ(json::parse(rows[0].Metadata.text)["via"], "mcp");

    // A read answered with an empty body: result null; a body that is not
    // JSON: a tool error with its text, never a protocol error.
    Reply(204, "", "");
    r = Call(c, "notification_read", {{"all", true}});
    EXPECT_FALSE(r.value("isError", false));
    EXPECT_EQ(r["structuredContent"], json({{"status", 204}, {"result", nullptr}}));
    Reply(200, "  <html>oops</html>\n", "text/html");
    r = Call(c, "op_get", {{"id", 3}});
    EXPECT_TRUE(r.value("isError", false));
    EXPECT_EQ(r["content"][0]["text"], "<html>oops</html> (HTTP 200)");
    EXPECT_FALSE(r.contains("structuredContent"));
    // 399 is a success; the reads write no row.
    Reply(399, R"({"moved":true})");
    EXPECT_FALSE(Call(c, "op_get", {{"id", 3}}).value("isError", false));
    EXPECT_EQ(Rows().size(), 1u);

    // Arguments that miss the record never reach the door.
    size_t before = seen.size();
    r = Call(c, "file_copy", {{"src", "docs://r.txt"}, {"dst", "docs://a/r.txt"}, {"overwrite", true}});
    EXPECT_TRUE(r.value("isError", false));
    EXPECT_NE(r["content"][0]["text"].get<std::string>().find("overwrite"), std::string::npos);
    r = Call(c, "file_copy", {{"src", "docs://r.txt"}});
    EXPECT_NE(r["content"][0]["text"].get<std::string>().find("dst"), std::string::npos);
    EXPECT_EQ(seen.size(), before);
  });
}

TEST_F(MCPDoorToolsTest, ArgumentsReachTheOperationAsTheRecordsSay) {
  WithClient(caller, [&](mcp::Client& c) {
    Reply(200, R"({"surface":{}})");
    // Absent or null params ask for the form; {} runs the action.
    struct Case {
      bool present;
      json params;
    } cases[] = {{false, nullptr}, {true, nullptr}, {true, json::object()}, {true, {{"to", "pdf"}}}};
    for (const auto& k : cases) {
      json args{{"plugin", "conv"}, {"action", "to-pdf"}, {"paths", {"docs://r.txt"}}};
      if (k.present) args["params"] = k.params;
      json r = Call(c, "app_run", args);
      ASSERT_FALSE(r.value("isError", false)) << r.dump();
      EXPECT_EQ(seen.back().path, "/api/files/plugins/actions/conv/to-pdf/run");
      json sent = json::parse(seen.back().body);
      if (k.params.is_null()) {
        EXPECT_FALSE(sent.contains("params")) << sent.dump();
      } else {
        EXPECT_EQ(sent["params"], k.params);
      }
    }

    // Revoking user grant 5 and group grant 5: the same path, the row says
    // which went.
    Reply(200, R"({"ok":true})");
    for (bool group : {false, true}) {
      json r = Call(c, "file_permission_revoke", {{"id", 5}, {"group", group}});
      ASSERT_FALSE(r.value("isError", false)) << r.dump();
      EXPECT_EQ(seen.back().path, group ? "/api/files/permissions/groups/5" : "/api/files/permissions/5");
    }
    auto rows = Rows();
    ASSERT_EQ(rows.size(), 6u);  // four app runs, two revokes
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(rows[i].Action, "ai.file.grant_revoke");
      EXPECT_EQ(rows[i].TargetID, "5");
      EXPECT_EQ(json::parse(rows[i].Metadata.text)["group"], i == 0) << rows[i].Metadata.text;  // newest first
    }
  });
}

TEST_F(MCPDoorToolsTest, TheAssistantsCallsNameItsModelAndTokensSeeTheirTools) {
  base::Context assistant = audit::WithAssistantCall(caller, {"anthropic", "claude-x"});
  WithClient(assistant, [&](mcp::Client& c) {
    json tools;
    ASSERT_TRUE(c.ListTools(base::Background(), tools));
    EXPECT_EQ(tools.size(), 41u);  // no token: nothing withdrawn
    for (const auto& t : tools) {
      EXPECT_EQ(t["inputSchema"]["type"], "object") << t["name"];
      EXPECT_EQ(t["outputSchema"]["type"], "object") << t["name"];
    }
    Reply(200, R"({"id":9})");
    EXPECT_FALSE(Call(c, "op_cancel", {{"id", 9}}).value("isError", false));
  });
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  json meta = json::parse(rows[0].Metadata.text);
  EXPECT_EQ(meta["via"], "assistant");
  EXPECT_EQ(meta["ai_provider"], "anthropic");
  EXPECT_EQ(meta["ai_model"], "claude-x");

  struct Case {
    std::string scopes;
    size_t count;
    bool add;
  } cases[] = {
      {"read,mcp", 17, false},
      {"read,mcp,comments:rw", 19, true},
      {"read,write,delete,mcp", 39, false},
  };
  for (const auto& k : cases) {
    auto tok = std::make_shared<model::APIToken>();
    tok->ID = 3;
    tok->UserID = user_id;
    tok->Scopes = k.scopes;
    WithClient(auth::WithToken(caller, tok), [&](mcp::Client& c) {
      json tools;
      ASSERT_TRUE(c.ListTools(base::Background(), tools));
      bool add = false;
      for (const auto& t : tools) add = add || t["name"] == "file_comment_add";
      EXPECT_EQ(tools.size(), k.count) << k.scopes;
      EXPECT_EQ(add, k.add) << k.scopes;
    });
  }
  // Without a user there is no server.
  EXPECT_FALSE(mcp.ServerFor(ctx).has_value());
}

}  // namespace
}  // namespace tavmo::handlers::scopedops
