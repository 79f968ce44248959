#include "httpapi/aiadmin/aiadmin.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catalogue/db/store_records.h"
#include "edge/clientip/clientip.h"
#include "lib/http/request.h"
#include "lib/http/response_writer.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::aiadmin {
namespace {

using nlohmann::json;

// The audit rows a replay inserts; a failing one refuses every insert.
class bridgeRows final : public db::AuditStore {
 public:
  base::Result<void> InsertAuditEntry(const base::Context&, const model::AuditEntry& entry) override {
    std::lock_guard lock(mu);
    if (fail) return base::Fail(base::Errorf("disk full"));
    rows.push_back(entry);
    return base::Ok();
  }
  base::Result<db::Page<db::AuditEntryWithUser>> ListAuditFiltered(const base::Context&, db::OptID, std::string_view,
                                                                   db::OptTime, db::OptTime, int64_t, int64_t,
                                                                   db::OptID) override {
    return db::Page<db::AuditEntryWithUser>{};
  }
  base::Result<std::vector<model::AuditEntry>> ListAuditRecent(const base::Context&, int64_t) override {
    return rows;
  }

  std::mutex mu;
  bool fail = false;
  std::vector<model::AuditEntry> rows;
};

// What the handler saw of the replayed request.
struct seenRequest {
  int calls = 0;
  std::string method, uri, rawQuery, body, contentType, remote, id, key;
  std::vector<std::string> headers;
  int64_t user = 0;
  std::string role;
  int64_t token = 0;
};

class AIAdminBridge : public ::testing::Test {
 protected:
  AIAdminBridge() {
    admin.ID = 7;
    admin.Role = "admin";
    admin.Email = "root@x.test";
    viewer = admin;
    viewer.ID = 8;
    viewer.Role = "viewer";
    auto token = std::make_shared<model::APIToken>();
    token->ID = 41;
    token->UserID = admin.ID;
    token->Scopes = "read,admin,mcp";
    ctx = clientip::WithIP(auth::WithUser(auth::WithToken(base::Background(), token), admin), "203.0.113.9");
  }

  // The set: a recording handler for every action named, answering code
  // and running also, when given, on the request.
  routes::HandlerSet recording(std::vector<std::string> actions, int code,
                               std::function<void(http::ResponseWriter&, http::Request&)> also = nullptr) {
    routes::HandlerSet set;
    for (auto& a : actions) {
      set.Set(a, [this, code, also](http::ResponseWriter& w, http::Request& r) {
        seen.calls++;
        seen.method = r.method;
        seen.uri = r.request_uri;
        seen.rawQuery = r.url.raw_query;
        seen.contentType = r.header.Get("Content-Type");
        for (const auto& f : r.header) seen.headers.push_back(f.name);
        seen.remote = r.remote_addr;
        seen.id = r.PathValue("id");
        seen.key = r.PathValue("key");
        char buf[256];
        for (;;) {
          auto n = r.Body().Read(buf, sizeof buf);
          if (!n || *n == 0) break;
          seen.body.append(buf, *n);
        }
        if (const model::User* u = auth::UserFrom(r.Context())) {
          seen.user = u->ID;
          seen.role = u->Role;
        }
        if (const model::APIToken* t = auth::TokenFrom(r.Context())) seen.token = t->ID;
        if (also) also(w, r);
        if (!also) {
          w.WriteHeader(code);
          (void)w.Write(R"({"ok":true})");
        }
      });
    }
    return set;
  }
  AIAdmin bridge(routes::HandlerSet set, bool demo = false) { return AIAdmin(std::move(set), rows, demo); }

  model::User admin, viewer;
  base::Context ctx;
  std::shared_ptr<bridgeRows> rows = std::make_shared<bridgeRows>();
  seenRequest seen;
};

// The replayed request as the handler sees it: method, target with the
// query sorted and escaped, route parameters, a JSON body, the client
// address, the principal as user and the caller's token; no header but
// the body's type.
TEST_F(AIAdminBridge, TheHandlerSeesTheRequestACallDescribes) {
  AIAdmin b = bridge(recording({"Storages.Update"}, 200));
  json body = {{"name", "Docs"}};
  Call call{"Storages.Update", "PATCH", "/api/ai/admin/storages/3", {{"id", "3"}}, {}, &body};
  call.query.Add("b", "2");
  call.query.Add("a", "1");
  call.query.Add("a", "x y");
  Answer a = b.Invoke(ctx, &admin, call);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_EQ(seen.method, "PATCH");
  EXPECT_EQ(seen.uri, "/api/ai/admin/storages/3?a=1&a=x+y&b=2");
  EXPECT_EQ(seen.id, "3");
  EXPECT_EQ(json::parse(seen.body), body);
  EXPECT_EQ(seen.contentType, "application/json");
  EXPECT_EQ(seen.headers, std::vector<std::string>{"Content-Type"});
  EXPECT_EQ(seen.remote, "203.0.113.9");
  EXPECT_EQ(seen.user, 7);
  EXPECT_EQ(seen.token, 41);

  // No query, no body: no "?", no body and no header at all.
  seen = {};
  Answer plain = b.Invoke(ctx, &admin, {"Storages.Update", "GET", "/api/ai/admin/storages", {}, {}, nullptr});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(seen.uri, "/api/ai/admin/storages");
  EXPECT_TRUE(seen.body.empty());
  EXPECT_TRUE(seen.headers.empty());
}

// The answer as the handler wrote it: the first status wins, a body
// without a status is 200, nothing written is 200 and empty.
TEST_F(AIAdminBridge, TheAnswerIsWhatTheHandlerWroteFirst) {
  struct Case {
    const char* what;
    std::function<void(http::ResponseWriter&, http::Request&)> write;
    int status;
    std::string body;
  } cases[] = {
      {"two statuses", [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(409);
         w.WriteHeader(500);
         (void)w.Write("{}");
       }, 409, "{}"},
      {"a status after the body", [](http::ResponseWriter& w, http::Request&) {
         (void)w.Write("a");
         w.WriteHeader(404);
         (void)w.Write("b");
       }, 200, "ab"},
      {"nothing", [](http::ResponseWriter&, http::Request&) {}, 200, ""},
  };
  for (auto& c : cases) {
    AIAdmin b = bridge(recording({"Users.List"}, 0, c.write));
    Answer a = b.Invoke(ctx, &admin, {"Users.List", "GET", "/api/ai/admin/users", {}, {}, nullptr});
    EXPECT_EQ(a.status, c.status) << c.what;
    EXPECT_EQ(a.body, c.body) << c.what;
  }
}

// Refusals that run no handler and write no row: an owner who is not an
// administrator, a change on a demonstration, a target the URL parser
// refuses, a body that cannot be encoded.
TEST_F(AIAdminBridge, RefusalsRunNoHandlerAndWriteNoRow) {
  json bad = std::string("\xff\xfe");
  struct Case {
    const char* what;
    const model::User* principal;
    bool demo;
    Call call;
    int status;
    std::string error;
  } cases[] = {
      {"no principal", nullptr, false, {"Users.Delete", "DELETE", "/api/ai/admin/users/3", {{"id", "3"}}, {}, nullptr},
       403, std::string(kOwnerNotAdmin)},
      {"a viewer", &viewer, false, {"Users.Delete", "DELETE", "/api/ai/admin/users/3", {{"id", "3"}}, {}, nullptr},
       403, std::string(kOwnerNotAdmin)},
      {"stray percent", &admin, false, {"Users.Delete", "DELETE", "/api/ai/admin/users/%zz", {{"id", "x"}}, {}, nullptr},
       400, ""},
      {"unencodable body", &admin, false, {"Users.Create", "POST", "/api/ai/admin/users", {}, {}, &bad}, 400, ""},
  };
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
    Case c{"demo", &admin, true, {"Users.Delete", m, "/api/ai/admin/users/3", {{"id", "3"}}, {}, nullptr}, 403,
           "this is a public demo: the admin surface is read-only here, and the shared demo account cannot be "
           "changed - run your own tavmo to try this"};
    AIAdmin b = bridge(recording({"Users.Delete"}, 200), c.demo);
    Answer a = b.Invoke(ctx, c.principal, c.call);
    EXPECT_EQ(a.status, 403) << m;
    json j = json::parse(a.body);
    EXPECT_EQ(j["error"], c.error) << m;
    EXPECT_EQ(j["demo"], "read-only") << m;
  }
  for (auto& c : cases) {
    AIAdmin b = bridge(recording({"Users.Delete", "Users.Create"}, 200), c.demo);
    Answer a = b.Invoke(ctx, c.principal, c.call);
    EXPECT_EQ(a.status, c.status) << c.what;
    json j = json::parse(a.body, nullptr, false);
    ASSERT_TRUE(j.is_object()) << c.what << ": " << a.body;
    if (c.error.empty()) {
      EXPECT_FALSE(j.value("error", "").empty()) << c.what << ": " << a.body;
    } else {
      EXPECT_EQ(j["error"], c.error) << c.what;
    }
  }
  EXPECT_EQ(seen.calls, 0);
  EXPECT_TRUE(rows->rows.empty());

  // A demonstration still reads, and HEAD and OPTIONS are no changes.
  AIAdmin demo = bridge(recording({"Users.List"}, 200), true);
  for (const char* m : {"GET", "HEAD", "OPTIONS"}) {
    EXPECT_EQ(demo.Invoke(ctx, &admin, {"Users.List", m, "/api/ai/admin/users", {}, {}, nullptr}).status, 200) << m;
  }
  EXPECT_EQ(seen.calls, 3);
}

// One row per successful change, named by the route's action with the
// "ai." prefix, the principal's id, the client address, and the token
// stamp with the door "mcp"; none for reads, failures or skipped rows.
TEST_F(AIAdminBridge, ASuccessfulChangeWritesOneRow) {
  auto set = recording({"Users.Delete", "Users.List", "Settings.Update"}, 200);
  set.Set("Users.Missing", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); });
  set.Set("Users.Quiet", [](http::ResponseWriter& w, http::Request& r) {
    audit::SkipAuditRow(r.Context());
    w.WriteHeader(200);
  });
  AIAdmin b = bridge(std::move(set));
  EXPECT_EQ(b.Invoke(ctx, &admin, {"Users.Delete", "DELETE", "/api/ai/admin/users/3", {{"id", "3"}}, {}, nullptr}).status,
            200);
  ASSERT_EQ(rows->rows.size(), 1u);
  const model::AuditEntry& row = rows->rows[0];
  EXPECT_EQ(row.Action, "ai.user.delete");
  EXPECT_EQ(row.TargetType, "user");
  EXPECT_EQ(row.TargetID, "3");
  EXPECT_EQ(row.UserID, std::optional<int64_t>(7));
  EXPECT_EQ(row.IP, "203.0.113.9");
  json meta = json::parse(row.Metadata.text);
  EXPECT_EQ(meta["via"], "mcp");
  EXPECT_EQ(meta["token_id"], 41);

  Call none[] = {
      {"Users.List", "GET", "/api/ai/admin/users", {}, {}, nullptr},
      {"Users.Missing", "DELETE", "/api/ai/admin/users/999999", {{"id", "999999"}}, {}, nullptr},
      {"Users.Quiet", "DELETE", "/api/ai/admin/users/4", {{"id", "4"}}, {}, nullptr},
      // The plug-in requests have no action in the catalogue.
      {"Users.List", "POST", "/api/ai/admin/plugin-requests", {}, {}, nullptr},
  };
  for (const Call& c : none) b.Invoke(ctx, &admin, c);
  EXPECT_EQ(rows->rows.size(), 1u);

  // A failed insert leaves the answer alone.
  rows->fail = true;
  EXPECT_EQ(b.Invoke(ctx, &admin, {"Settings.Update", "PATCH", "/api/ai/admin/settings", {}, {}, nullptr}).status, 200);
}

// A handler's own action keeps a login prefix and takes "ai." otherwise;
// its target id fills the row only when the catalogue gives none.
TEST_F(AIAdminBridge, AHandlersOwnActionAndTarget) {
  struct Case {
    const char* what;
    Call call;
    const char* action;  // set by the handler, or ""
    const char* wantAction;
    const char* wantTarget;
  } cases[] = {
      {"login security", {"X", "PATCH", "/api/ai/admin/login-security", {}, {}, nullptr}, "login_security.update",
       "login_security.update", "h9"},
      {"storage", {"X", "PATCH", "/api/ai/admin/protection", {}, {}, nullptr}, "storage.update", "ai.storage.update",
       "h9"},
      {"catalogue's target wins", {"X", "DELETE", "/api/ai/admin/users/3", {{"id", "3"}}, {}, nullptr}, "",
       "ai.user.delete", "3"},
  };
  for (auto& c : cases) {
    rows->rows.clear();
    std::string act = c.action;
    auto set = recording({"X"}, 0, [act](http::ResponseWriter& w, http::Request& r) {
      if (!act.empty()) audit::SetAuditAction(r.Context(), act, "thing");
      audit::SetAuditTarget(r.Context(), "h9", "Nine");
      w.WriteHeader(204);
    });
    AIAdmin b = bridge(std::move(set));
    b.Invoke(ctx, &admin, c.call);
    ASSERT_EQ(rows->rows.size(), 1u) << c.what;
    EXPECT_EQ(rows->rows[0].Action, c.wantAction) << c.what;
    EXPECT_EQ(rows->rows[0].TargetID, c.wantTarget) << c.what;
    EXPECT_EQ(json::parse(rows->rows[0].Metadata.text)["target_name"], "Nine") << c.what;
  }
}

// Archive and assistant actions the server lacks answer as a server
// without the service; the ones it has, and every other action, are the
// set's own (501 for an action nobody filled).
TEST_F(AIAdminBridge, AbsentServicesAnswerTheirOwn503) {
  AIAdmin without = bridge(routes::HandlerSet());
  Answer arch = without.Invoke(ctx, &admin, {"ArchiveAdmin.Get", "GET", "/api/ai/admin/archives", {}, {}, nullptr});
  EXPECT_EQ(arch.status, 503);
  EXPECT_EQ(json::parse(arch.body), json({{"error", "archive settings are not available on this server"}}));
  Answer asst = without.Invoke(ctx, &admin, {"AssistantAdmin.Test", "POST", "/api/ai/admin/assistant/test", {}, {}, nullptr});
  EXPECT_EQ(asst.status, 503);
  EXPECT_EQ(json::parse(asst.body)["error"], "assistant_not_configured");
  EXPECT_NE(json::parse(asst.body).value("message", "").find("has not finished setting it up"), std::string::npos);
  Answer dash = without.Invoke(ctx, &admin, {"Dashboard.Get", "GET", "/api/ai/admin/dashboard", {}, {}, nullptr});
  EXPECT_EQ(dash.status, 501);
  EXPECT_EQ(json::parse(dash.body)["error"], "not_implemented");
  EXPECT_TRUE(rows->rows.empty());

  AIAdmin with = bridge(recording({"ArchiveAdmin.Get"}, 200));
  EXPECT_EQ(with.Invoke(ctx, &admin, {"ArchiveAdmin.Get", "GET", "/api/ai/admin/archives", {}, {}, nullptr}).status, 200);
  EXPECT_EQ(seen.calls, 1);
}

}  // namespace
}  // namespace tavmo::aiadmin
