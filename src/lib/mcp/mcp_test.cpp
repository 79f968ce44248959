#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/io.h"
#include "lib/mcp/client.h"
#include "lib/mcp/server.h"
#include "lib/mcp/tools.h"

namespace tavmo::mcp {
namespace {

using json = nlohmann::json;

constexpr std::string_view kKinds[] = {"personal", "team"};
constexpr Field kItem[] = {
    {"name", Type::kString, "the name"},
    {"kind", Type::kString, "personal or team", false, {}, kKinds},
};
constexpr Field kEchoIn[] = {
    {"path", Type::kString, "where"},
    {"count", Type::kInteger, "how many", true},
    {"star", Type::kBoolean, "true by default", true, {}, {}, true},
    {"ids", Type::kIntegers, "ids", true},
    {"set", Type::kObjects, "items", true, kItem},
    {"params", Type::kObject, "anything", true},
};
constexpr Field kEchoOut[] = {
    {"path", Type::kString, "where"},
    {"who", Type::kString, "the caller", true},
};
constexpr Field kDoorOut[] = {
    {"status", Type::kInteger, "the status"},
    {"result", Type::kAny, "the body"},
};

const base::ValueKey<std::string> kCallerKey{"mcp_test.caller"};

ToolSet testTools() {
  ToolSet set;
  set.Add({"echo", "Echoes its path", kEchoIn, kEchoOut,
           [](const base::Context& ctx, const Args& a, json& out) -> Outcome {
             out = {{"path", a.text("path")}};
             if (const std::string* who = base::Value(ctx, kCallerKey)) out["who"] = *who;
             if (a.has("params")) out["params_given"] = a.value("params")->size();
             return {};
           }});
  set.Add({"refuse", "Always refuses", {}, kDoorOut, [](const base::Context&, const Args&, json& out) -> Outcome {
             out = {{"status", 409}, {"result", {{"error", "busy"}}}};
             return {"BUSY: busy (HTTP 409)"};
           }});
  set.Add({"fail", "Fails without a record", {}, kEchoOut,
           [](const base::Context&, const Args&, json&) -> Outcome { return {"NOT_FOUND: no such file"}; }});
  return set;
}

const Identity kIdentity{"tavmo", "tavmo file manager", "1.2.3"};

TEST(MCPTools, RecordsGiveSchemasAndTheChecksOfArguments) {
  json in = RecordSchema(kEchoIn, true);
  EXPECT_EQ(in["type"], "object");
  EXPECT_EQ(in["additionalProperties"], false);
  EXPECT_EQ(in["required"], json::array({"path"}));
  EXPECT_EQ(in["properties"]["star"]["type"], json::array({"boolean", "null"}));
  EXPECT_EQ(in["properties"]["ids"]["items"]["type"], "integer");
  const json& item = in["properties"]["set"]["items"];
  EXPECT_EQ(item["required"], json::array({"name", "kind"}));
  EXPECT_EQ(item["additionalProperties"], false);
  EXPECT_EQ(item["properties"]["kind"]["enum"], json::array({"personal", "team"}));
  EXPECT_EQ(in["properties"]["params"], json({{"type", "object"}, {"description", "anything"}}));
  // An output record names its required members and stays open.
  json out = RecordSchema(kDoorOut, false);
  EXPECT_EQ(out["required"], json::array({"status", "result"}));
  EXPECT_FALSE(out.contains("additionalProperties"));
  EXPECT_EQ(out["properties"]["result"], json({{"description", "the body"}}));
  EXPECT_EQ(RecordSchema({}, true), json({{"type", "object"}, {"properties", json::object()}, {"additionalProperties", false}}));

  struct Case {
    json args;
    std::string want;  // "" fits
  } cases[] = {
      {{{"path", "a"}}, ""},
      {{{"path", "a"}, {"star", nullptr}, {"ids", {1, 2}}, {"params", json::object()}}, ""},
      {{{"path", "a"}, {"set", {{{"name", "x"}, {"kind", "team"}}}}}, ""},
      {json::object(), "invalid arguments: missing \"path\""},
      {{{"path", "a"}, {"extra", 1}}, "invalid arguments: unknown argument \"extra\""},
      {{{"path", 3}}, "invalid arguments: \"path\" must be string"},
      {{{"path", "a"}, {"count", 1.5}}, "invalid arguments: \"count\" must be integer"},
      {{{"path", "a"}, {"count", nullptr}}, "invalid arguments: \"count\" must be integer"},
      {{{"path", "a"}, {"ids", {1, "2"}}}, "invalid arguments: \"ids\" must be array of integers"},
      {{{"path", "a"}, {"set", {{{"name", "x"}, {"kind", "other"}}}}},
       "invalid arguments: \"set[0].kind\" must be one of personal, team"},
      {{{"path", "a"}, {"set", {{{"name", "x"}}}}}, "invalid arguments: missing \"set[0].kind\""},
      {{{"path", "a"}, {"set", {{{"name", "x"}, {"kind", "team"}, {"key", "k"}}}}},
       "invalid arguments: unknown argument \"set[0].key\""},
      {{{"path", "a"}, {"params", {1}}}, "invalid arguments: \"params\" must be object"},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckArgs(kEchoIn, c.args), c.want) << c.args.dump();

  json args{{"path", "p"}, {"star", nullptr}, {"ids", {4, 5}}};
  Args a(args);
  EXPECT_FALSE(a.has("star"));
  EXPECT_FALSE(a.flag("star"));
  EXPECT_EQ(a.numbers("ids"), (std::vector<int64_t>{4, 5}));
  EXPECT_EQ(a.number("count"), 0);
}

TEST(MCPTools, ASetHoldsUpToItsLimitAndEveryPlaceCanBeOfferedOrWithdrawn) {
  ToolSet set;
  std::vector<std::string> names;
  for (size_t i = 0; i < ToolSet::kMaxTools; ++i) {
    names.push_back("t" + std::to_string(i));
    set.Add({names.back(), "numbered", {}, kEchoOut, [i](const base::Context&, const Args&, json& out) -> Outcome {
               out = {{"path", std::to_string(i)}};
               return {};
             }});
  }
  EXPECT_THROW(set.Add({"over", "one too many", {}, kEchoOut, nullptr}), std::length_error);
  ASSERT_EQ(set.size(), ToolSet::kMaxTools);
  EXPECT_TRUE(set.All().all());

  // Places past the old limit of 128 are listed, called and withdrawn as
  // the first ones are.
  Server s(set, kIdentity);
  const std::string_view gone[] = {names[1], names[200]};
  s.Withdraw(gone);
  ToolSet::Mask keep = set.All();
  keep[255] = false;
  s.Restrict(keep);
  base::Context ctx;
  int status = 0;
  json list = s.Handle(ctx, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}, status);
  std::set<std::string> listed;
  for (const auto& t : list["result"]["tools"]) listed.insert(t["name"].get<std::string>());
  EXPECT_EQ(listed.size(), ToolSet::kMaxTools - 3);
  for (std::string_view n : {"t0", "t128", "t199", "t254"}) EXPECT_TRUE(listed.contains(std::string(n))) << n;
  for (std::string_view n : {"t1", "t200", "t255"}) EXPECT_FALSE(listed.contains(std::string(n))) << n;
  struct Case {
    std::string name;
    bool found;
  } cases[] = {{"t170", true}, {"t254", true}, {"t200", false}, {"t255", false}};
  for (const auto& c : cases) {
    json a = s.Handle(ctx, {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"}, {"params", {{"name", c.name}}}},
                      status);
    if (c.found) {
      EXPECT_EQ(a["result"]["structuredContent"]["path"], c.name.substr(1)) << a.dump();
    } else {
      EXPECT_EQ(a["error"]["code"], kInvalidParams) << a.dump();
    }
  }
}

TEST(MCPServer, AnswersEachMessageAsTheProtocolSays) {
  ToolSet tools = testTools();
  Server s(tools, kIdentity);
  base::Context ctx;
  struct Case {
    std::string text;
    int status;
    json want;  // the answer's error code, or its result's selected member
  } cases[] = {
      {"{", 400, kParseError},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", 400, kInvalidRequest},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", 400, kInvalidRequest},
      {R"({"jsonrpc":"2.0","id":1,"method":"resources/list"})", 200, kMethodNotFound},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":[1]})", 200, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"nosuch"}})", 200, kInvalidParams},
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":[]}})", 200,
       kInvalidParams},
      {R"({"jsonrpc":"2.0","id":"a","method":"ping"})", 200, json::object()},
  };
  for (const auto& c : cases) {
    int status = 0;
    json a = s.HandleText(ctx, c.text, status);
    EXPECT_EQ(status, c.status) << c.text;
    if (c.want.is_number()) {
      EXPECT_EQ(a["error"]["code"], c.want) << c.text << " -> " << a.dump();
    } else {
      EXPECT_EQ(a["result"], c.want) << c.text << " -> " << a.dump();
    }
  }
  int status = 0;
  EXPECT_TRUE(s.HandleText(ctx, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", status).is_null());
  EXPECT_EQ(status, 202);

  // initialize answers a version it speaks as asked, another with its newest.
  for (std::string asked : {"2025-03-26", "1999-01-01"}) {
    json a = s.Handle(ctx, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", {{"protocolVersion", asked}}}},
                      status);
    EXPECT_EQ(a["result"]["protocolVersion"], asked == "2025-03-26" ? asked : ProtocolVersions().front());
    EXPECT_EQ(a["result"]["serverInfo"], json({{"name", "tavmo"}, {"title", "tavmo file manager"}, {"version", "1.2.3"}}));
  }
}

// Runs a server over one end of a memory pair while the test drives the
// other end with the client.
class MemoryLink {
 public:
  MemoryLink(const Server& s, base::Context ctx) {
    auto [c, srv] = NewMemoryPair();
    client_end_ = std::move(c);
    server_end_ = std::move(srv);
    thread_ = std::thread([this, &s, ctx] { served_ = Serve(ctx, s, *server_end_); });
  }
  ~MemoryLink() { Stop(); }
  // Closes the client's end; how the serving loop ended.
  base::Status Stop() {
    client_end_->Close();
    if (thread_.joinable()) thread_.join();
    return served_;
  }
  Transport& client_end() { return *client_end_; }

 private:
  std::unique_ptr<Transport> client_end_, server_end_;
  std::thread thread_;
  base::Status served_ = base::Ok();
};

TEST(MCPClient, ListsAndCallsToolsOverTheMemoryPairWithTheServersContext) {
  ToolSet tools = testTools();
  Server s(tools, kIdentity);
  constexpr std::string_view kGone[] = {"fail"};
  s.Withdraw(kGone);
  base::Context ctx = base::WithValue(base::Background(), kCallerKey, std::string("ada"));
  MemoryLink link(s, ctx);
  Client client(link.client_end());
  base::Context cctx;

  json init;
  ASSERT_TRUE(client.Initialize(cctx, init));
  EXPECT_EQ(init["serverInfo"]["name"], "tavmo");
  json list;
  ASSERT_TRUE(client.ListTools(cctx, list));
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["name"], "echo");
  EXPECT_EQ(list[0]["outputSchema"]["required"], json::array({"path"}));
  EXPECT_EQ(list[1]["name"], "refuse");

  json r;
  ASSERT_TRUE(client.CallTool(cctx, "echo", {{"path", "docs://a"}, {"params", json::object()}}, r));
  EXPECT_FALSE(r.value("isError", false));
  EXPECT_EQ(r["structuredContent"], json({{"path", "docs://a"}, {"who", "ada"}, {"params_given", 0}}));
  EXPECT_EQ(json::parse(r["content"][0]["text"].get<std::string>()), r["structuredContent"]);

  // The argument check runs before the tool; a refusal keeps its record.
  ASSERT_TRUE(client.CallTool(cctx, "echo", {{"path", "a"}, {"extra", true}}, r));
  EXPECT_TRUE(r["isError"]);
  EXPECT_EQ(r["content"][0]["text"], "invalid arguments: unknown argument \"extra\"");
  EXPECT_FALSE(r.contains("structuredContent"));
  ASSERT_TRUE(client.CallTool(cctx, "refuse", json::object(), r));
  EXPECT_TRUE(r["isError"]);
  EXPECT_EQ(r["content"].size(), 1u);
  EXPECT_EQ(r["structuredContent"]["status"], 409);

  // A withdrawn tool is unknown to the server.
  auto st = client.CallTool(cctx, "fail", json::object(), r);
  ASSERT_FALSE(st);
  const RPCFailure* f = base::As<RPCFailure>(st.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->code, kInvalidParams);
  EXPECT_EQ(f->message, "Unknown tool: fail");
}

TEST(MCPClient, ClosingOrCancellingEndsTheWaits) {
  auto [a, b] = NewMemoryPair();
  auto [ctx, cancel] = base::WithCancel(base::Background());
  std::thread canceller([c = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c();
  });
  auto got = b->Receive(ctx);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), base::kErrCanceled));

  // What was sent before the close is still read, then the close shows.
  ASSERT_TRUE(a->Send("one"));
  a->Close();
  EXPECT_EQ(b->Receive(base::Background()).value_or(""), "one");
  auto after = b->Receive(base::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), base::kErrClosed));
  EXPECT_FALSE(b->Send("two"));

  // A context that outlives the pair it was read with: its cancellation
  // later reaches nothing of the pair (a request's context ends after the
  // session opened on it is gone).
  auto [longCtx, endLater] = base::WithCancel(base::Background());
  {
    auto [x, y] = NewMemoryPair();
    ASSERT_TRUE(x->Send("m"));
    EXPECT_EQ(y->Receive(longCtx).value_or(""), "m");
  }
  endLater();

  // A served pair whose client goes away ends the loop with success.
  ToolSet tools = testTools();
  Server s(tools, kIdentity);
  MemoryLink link(s, base::Background());
  Client client(link.client_end());
  json init;
  ASSERT_TRUE(client.Initialize(base::Background(), init));
  EXPECT_TRUE(link.Stop());
  // A server whose context ends stops serving with the context's error.
  auto [sctx, stop] = base::WithCancel(base::Background());
  MemoryLink ended(s, sctx);
  stop();
  auto st = ended.Stop();
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), base::kErrCanceled)) << st.error().message();
}

}  // namespace
}  // namespace tavmo::mcp
