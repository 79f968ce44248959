// The file types administration over a real catalogue and association
// service: the guards of every route per caller, the kind and engine
// parameters, the writes with what they store and audit, and the answers
// while apps are off.
#include "httpapi/handlers/filetypesadmin/filetypesadmin.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "kit/tenant/tenant.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/audit/audit.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers::filetypesadmin {
namespace {

using json = nlohmann::json;

assoc::AppHandler app(std::string id, std::string name, std::string view, std::vector<std::string> ext) {
  assoc::AppHandler h;
  h.ID = std::move(id);
  h.App = std::move(name);
  h.View = std::move(view);
  h.Ext = std::move(ext);
  return h;
}

// A reader app views pdf, a drawer draws pdf thumbnails, wordx brings an
// office engine.
class apps final : public assoc::Source, public assoc::EngineSource {
 public:
  std::vector<assoc::AppHandler> OpenHandlers() const override { return {app("app:reader/main", "reader", "main", {"pdf"})}; }
  std::vector<assoc::AppHandler> ThumbnailHandlers() const override { return {app("app:drawer", "drawer", "", {"pdf"})}; }
  std::vector<assoc::AppHandler> EngineHandlers() const override { return {app("app:wordx", "wordx", "", {"office"})}; }
};

struct Answer {
  int code;
  json body;
  json audit;  // the row's details, with "target_id"
};

class FileTypesTest : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    svc = std::make_shared<assoc::Service>(store, [] { return base::Time{}; });
    svc->SetSource(std::make_shared<apps>());
    svc->SetBuiltinThumb([](std::string_view path, std::string_view) { return assoc::ExtOf(path) == "pdf"; });
    h.Assoc = svc;
    h.EngineStates = [](const base::Context&) {
      return std::map<std::string, EngineBackendState>{
          {"onlyoffice", {"off", "", std::nullopt}},
          {"app:wordx", {"failed", "engine crashed", base::Time{} + std::chrono::seconds(1798675200)}}};
    };
    h.EnginesChanged = [this] { ++enginesChanged; };
    admin.ID = 8;
    admin.Username = "root";
    admin.Role = "admin";
  }

  base::Context session() const { return auth::WithUser(ctx, admin); }

  Answer call(const FileTypesAdmin& with, void (FileTypesAdmin::*op)(http::ResponseWriter&, http::Request&) const,
              const base::Context& caller, std::string method, std::string target, std::string body = {},
              std::vector<std::pair<std::string, std::string>> params = {}) {
    auto r = http::NewRequest(method, target, std::move(body));
    auto [audited, detail] = audit::WithAuditDetail(caller);
    r.SetContext(audited);
    for (auto& [k, v] : params) r.SetPathValue(k, v);
    http::ResponseRecorder w;
    (with.*op)(w, r);
    auto [id, meta] = audit::ApplyTarget(detail.get(), "", audit::Into(detail.get(), audit::Metadata::object()));
    meta["target_id"] = id;
    return {w.code, json::parse(w.body, nullptr, false), meta};
  }
  Answer put(std::string ext, std::string body, const base::Context* caller = nullptr) {
    return call(h, &FileTypesAdmin::Put, caller ? *caller : session(), "PUT", "/api/admin/file-types/" + ext,
                std::move(body), {{"ext", ext}});
  }

  // The stored rows as "capability ext: order | off".
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    auto list = store->ListFileAssociations(ctx);
    EXPECT_TRUE(list) << list.error().message();
    if (!list) return out;
    for (const auto& a : *list) out.push_back(a.Capability + " " + a.Ext + ": " + json(a.Handlers.value_or(std::vector<std::string>{})).dump() + " | " +
                     json(a.Off.value_or(std::vector<std::string>{})).dump());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::shared_ptr<assoc::Service> svc;
  FileTypesAdmin h;
  model::User admin;
  std::atomic<int> enginesChanged{0};
};

using Op = void (FileTypesAdmin::*)(http::ResponseWriter&, http::Request&) const;
struct Route {
  const char* name;
  Op op;
  const char* method;
  const char* target;
  std::vector<std::pair<std::string, std::string>> params;
  const char* body;
  const char* detail;
};
const Route kWrites[] = {
    {"PutEngine", &FileTypesAdmin::PutEngine, "PUT", "/api/admin/file-types/engines/office", {{"engine", "office"}},
     R"({"order":["onlyoffice"],"off":[]})", "changing which back end runs an engine"},
    {"ResetEngine", &FileTypesAdmin::ResetEngine, "DELETE", "/api/admin/file-types/engines/office",
     {{"engine", "office"}}, "", "changing which back end runs an engine"},
    {"Put", &FileTypesAdmin::Put, "PUT", "/api/admin/file-types/pdf", {{"ext", "pdf"}},
     R"({"open":{"order":["builtin"],"off":[]}})", "changing which app opens or draws a kind of file"},
    {"Reset", &FileTypesAdmin::Reset, "DELETE", "/api/admin/file-types/pdf", {{"ext", "pdf"}}, "",
     "changing which app opens or draws a kind of file"},
};

TEST_F(FileTypesTest, GuardsOfEveryWriteRoute) {
  auto token = std::make_shared<model::APIToken>();
  token->Kind = "user";
  token->Scopes = "admin";
  const base::Context tokenCaller = auth::WithToken(session(), token);
  const base::Context tenantAdmin = tenant::WithScope(session(), tenant::Scope{5, "acme", false, {}});
  FileTypesAdmin demo = h;
  demo.Demo = true;
  FileTypesAdmin off;  // apps turned off

  struct Case {
    const char* name;
    const FileTypesAdmin* with;
    base::Context caller;
    int code;
    const char* error;
  } cases[] = {
      {"tenant administrator", &h, tenantAdmin, 403, "supertenant_only"},
      {"api token", &h, tokenCaller, 403, "session_required"},
      {"demo", &demo, session(), 403, "demo_refused"},
      {"apps off", &off, session(), 503, "app_plugins_disabled"},
      // The platform check comes before the others.
      {"tenant administrator with apps off", &off, tenantAdmin, 403, "supertenant_only"},
  };
  for (const Route& rt : kWrites) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(rt.name) + ", " + c.name);
      Answer a = call(*c.with, rt.op, c.caller, rt.method, rt.target, rt.body, rt.params);
      EXPECT_EQ(a.code, c.code) << a.body;
      EXPECT_EQ(a.body.value("error", ""), c.error);
      EXPECT_FALSE(a.body.value("message", "").empty());
      if (std::string_view(c.error) == "session_required") {
        EXPECT_EQ(a.body.value("request_endpoint", ""), "/api/admin/plugin-requests");
        EXPECT_EQ(a.body.value("detail", ""), rt.detail);
      }
    }
  }
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(enginesChanged, 0);

  // Listing: a token may read but not edit; apps off answer the empty
  // picture; a tenant's administrator is refused.
  Answer viaToken = call(h, &FileTypesAdmin::List, tokenCaller, "GET", "/api/admin/file-types");
  EXPECT_EQ(viaToken.code, 200);
  EXPECT_TRUE(viaToken.body["enabled"]);
  EXPECT_FALSE(viaToken.body["editable"]);
  EXPECT_EQ(call(off, &FileTypesAdmin::List, session(), "GET", "/").body,
            json::parse(R"({"kinds":[],"enabled":false,"editable":false,"engines":[]})"));
  EXPECT_FALSE(call(demo, &FileTypesAdmin::List, session(), "GET", "/").body["editable"]);
  EXPECT_EQ(call(h, &FileTypesAdmin::List, tenantAdmin, "GET", "/").code, 403);
}

TEST_F(FileTypesTest, ListShowsKindsAndTheOfficeEngine) {
  Answer a = call(h, &FileTypesAdmin::List, session(), "GET", "/api/admin/file-types");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_TRUE(a.body["editable"]);
  ASSERT_EQ(a.body["kinds"].size(), 1u) << a.body;
  const json& pdf = a.body["kinds"][0];
  EXPECT_EQ(pdf["ext"], "pdf");
  EXPECT_EQ(pdf["mime"], "application/pdf");
  EXPECT_EQ(pdf["open"]["on"][0]["id"], "app:reader/main");
  EXPECT_EQ(pdf["open"]["on"][0]["view"], "main");
  EXPECT_FALSE(pdf["open"]["custom"]);
  ASSERT_EQ(a.body["engines"].size(), 1u);
  const json& eng = a.body["engines"][0];
  EXPECT_EQ(eng["engine"], "office");
  EXPECT_EQ(eng["on"][0]["id"], "app:wordx");
  EXPECT_EQ(eng["states"]["onlyoffice"], json::parse(R"({"state":"off"})"));
  EXPECT_EQ(eng["states"]["app:wordx"],
            json::parse(R"({"state":"failed","error":"engine crashed","since":"2026-12-31T00:00:00Z"})"));
}

TEST_F(FileTypesTest, PutStoresChecksAndAudits) {
  // The kind written with a dot in capitals is the kind pdf.
  Answer a = put(" .PDF", R"({"open":{"order":["builtin"],"off":["app:reader/main"]},
                              "thumbnail":{"order":[],"off":["builtin"]}})");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(rows(), (std::vector<std::string>{R"(open pdf: ["builtin"] | ["app:reader/main"])",
                                              R"(thumbnail pdf: [] | ["builtin"])"}));
  EXPECT_TRUE(a.body["kinds"][0]["open"]["custom"]);
  EXPECT_EQ(a.body["kinds"][0]["open"]["off"][0]["id"], "app:reader/main");
  EXPECT_EQ(a.audit["target_id"], "pdf");
  EXPECT_EQ(a.audit["target_name"], ".pdf");
  EXPECT_EQ(a.audit["ext"], "pdf");
  EXPECT_EQ(a.audit["before"], json::parse(R"({"open":"default","thumbnail":"default"})"));
  EXPECT_EQ(a.audit["after"]["thumbnail"], json::parse(R"({"order":[],"off":["builtin"]})"));

  // null drops the open rule alone.
  a = put("pdf", R"({"open":null})");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(rows(), (std::vector<std::string>{R"(thumbnail pdf: [] | ["builtin"])"}));
  EXPECT_EQ(a.audit["after"], json::parse(R"({"open":"default"})"));
  EXPECT_EQ(a.audit["before"]["open"]["off"], json::parse(R"(["app:reader/main"])"));

  struct Case {
    const char* name;
    const char* ext;
    std::string body;
    int code;
    const char* error;
    const char* field;  // "" when none
  } cases[] = {
      {"nothing to change", "pdf", "{}", 400, "bad_request", ""},
      {"not an object", "pdf", "[1]", 400, "bad_json", ""},
      {"not json", "pdf", "{", 400, "bad_json", ""},
      {"open of the wrong shape", "pdf", R"({"open":{"order":"builtin"}})", 400, "bad_json", "open"},
      {"thumbnail a number", "pdf", R"({"thumbnail":5})", 400, "bad_json", "thumbnail"},
      {"a valid open and a thumbnail drawer that does not draw pdf", "pdf",
       R"({"open":{"order":["builtin"],"off":[]},"thumbnail":{"order":["app:reader"],"off":[]}})", 400,
       "invalid_rule", ""},
      {"a viewer id as a drawer", "pdf", R"({"thumbnail":{"order":["app:reader/main"],"off":[]}})", 400,
       "invalid_rule", ""},
      {"two dots", "..pdf", R"({"open":null})", 400, "bad_kind", ""},
      {"a slash", "a/b", R"({"open":null})", 400, "bad_kind", ""},
      {"too long", "abcdefghijklmnopqrstuvwxyz0123456", R"({"open":null})", 400, "bad_kind", ""},
      {"a body past 64 KiB", "pdf",
       R"({"open":{"order":["builtin"],"off":[)" + std::string(70000, ' ') + "]}}", 400, "bad_json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer b = put(c.ext, c.body);
    EXPECT_EQ(b.code, c.code) << b.body;
    EXPECT_EQ(b.body.value("error", ""), c.error);
    EXPECT_FALSE(b.body.value("message", "").empty()) << b.body;
    EXPECT_EQ(b.body.value("field", ""), c.field);
  }
  // Nothing of the refused requests was written.
  EXPECT_EQ(rows(), (std::vector<std::string>{R"(thumbnail pdf: [] | ["builtin"])"}));

  // A refused rule names its reason in the sentence.
  Answer refused = put("pdf", R"({"thumbnail":{"order":["app:nope"],"off":[]}})");
  EXPECT_EQ(refused.body["error"], "invalid_rule");
  EXPECT_EQ(refused.body["message"], "“app:nope” does not handle .pdf files here.") << refused.body;
  EXPECT_FALSE(refused.body.value("detail", "").empty());
}

TEST_F(FileTypesTest, ResetDropsBothCapabilities) {
  Answer a = call(h, &FileTypesAdmin::Reset, session(), "DELETE", "/", "", {{"ext", "md"}});
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(a.audit["before"], json::parse(R"({"open":"default","thumbnail":"default"})"));
  EXPECT_EQ(a.audit["target_name"], ".md");

  ASSERT_EQ(put("pdf", R"({"open":{"order":["builtin"],"off":[]},"thumbnail":{"order":["builtin"],"off":[]}})").code, 200);
  a = call(h, &FileTypesAdmin::Reset, session(), "DELETE", "/", "", {{"ext", "PDF"}});
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_TRUE(rows().empty());
  EXPECT_EQ(a.audit["before"]["open"], json::parse(R"({"order":["builtin"],"off":[]})"));
  EXPECT_FALSE(a.body["kinds"][0]["open"]["custom"]);
}

TEST_F(FileTypesTest, EngineRules) {
  auto putEngine = [&](std::string engine, std::string body) {
    return call(h, &FileTypesAdmin::PutEngine, session(), "PUT", "/", std::move(body), {{"engine", engine}});
  };
  Answer a = putEngine(" OFFICE ", R"({"order":[],"off":["app:wordx"]})");
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(enginesChanged, 1);
  EXPECT_EQ(rows(), (std::vector<std::string>{R"(engine office: [] | ["app:wordx"])"}));
  EXPECT_TRUE(a.body["engines"][0]["custom"]);
  EXPECT_EQ(a.body["engines"][0]["off"][0]["id"], "app:wordx");
  EXPECT_EQ(a.audit["target_id"], "office");
  EXPECT_EQ(a.audit["engine"], "office");
  EXPECT_EQ(a.audit["before"], "default");
  EXPECT_EQ(a.audit["after"], json::parse(R"({"order":[],"off":["app:wordx"]})"));

  struct Case {
    const char* name;
    const char* engine;
    const char* body;
    int code;
    const char* error;
  } cases[] = {
      {"another engine", "word", R"({"order":[],"off":[]})", 404, "not_found"},
      {"no rule", "office", R"({"order":[]})", 400, "bad_json"},
      {"a viewer as an engine", "office", R"({"order":["app:reader/main"],"off":[]})", 400, "invalid_rule"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer b = putEngine(c.engine, c.body);
    EXPECT_EQ(b.code, c.code) << b.body;
    EXPECT_EQ(b.body.value("error", ""), c.error);
  }
  EXPECT_EQ(enginesChanged, 1);
  EXPECT_EQ(call(h, &FileTypesAdmin::ResetEngine, session(), "DELETE", "/", "", {{"engine", "nope"}}).code, 404);

  a = call(h, &FileTypesAdmin::ResetEngine, session(), "DELETE", "/", "", {{"engine", "office"}});
  ASSERT_EQ(a.code, 200) << a.body;
  EXPECT_EQ(enginesChanged, 2);
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(a.body["engines"][0]["custom"]);
  EXPECT_EQ(a.audit["before"]["off"], json::parse(R"(["app:wordx"])"));
}

}  // namespace
}  // namespace tavmo::handlers::filetypesadmin
