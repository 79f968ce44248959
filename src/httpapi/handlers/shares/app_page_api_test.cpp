// The public routes of app page links over the catalogue, with the app
// registry and the surface rules as doubles of this test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "catalogue/share/share.h"
#include "catalogue/db/store.h"
#include "kit/pluginwire/codec.h"
#include "lib/http/recorder.h"
#include "httpapi/handlers/kit/access.h"
#include "httpapi/handlers/kit/answers.h"
#include "httpapi/handlers/kit/app_registry_testkit.h"
#include "httpapi/handlers/kit/surface_rules.h"
#include "httpapi/handlers/shares/public_api.h"
#include "httpapi/handlers/shares/shares_testkit.h"

namespace tavmo::handlers::shares {
namespace {

using nlohmann::json;

struct pageRegistry final : kit::test::EmptyRegistry {
  db::Store* store = nullptr;
  int64_t storage = 0;
  std::vector<kit::ViewEventInput> events;
  std::function<kit::Surface(const kit::ViewEventInput&)> surface = [](const kit::ViewEventInput& in) {
    kit::Surface s;
    s.Nodes.push_back(pluginwire::Node{"", "text", json{{"text", in.Event}}, {}});
    return s;
  };
  kit::PluginAction action = [] {
    kit::PluginAction a;
    a.ID = "tidy";
    a.Label = {{"en", "Tidy up"}};
    a.Output.Mode = "none";
    return a;
  }();
  bool adminOnly = false;
  bool writable = false;

  base::Result<kit::AppPage> LoadPage(const base::Context& ctx, std::string_view token) override {
    auto link = store->GetShareByToken(ctx, token);
    if (!link) return base::Fail(base::Error(kit::kErrPageNotFound));
    return kit::AppPage{*link, kit::InstalledPlugin{5, "review", "running"}};
  }
  base::Result<kit::Surface> PageEvent(const base::Context&, const kit::AppPage&, std::string_view,
                                  const kit::ViewEventInput& in) override {
    events.push_back(in);
    return surface(in);
  }
  std::optional<kit::PageAnchor> PageAnchorOf(const base::Context&, const model::Share&) override {
    return kit::PageAnchor{storage, "docs/a.txt"};
  }
  bool LinkHolds(const base::Context&, const model::Share&, int64_t, std::string_view path) override {
    return path == "docs/a.txt";
  }
  base::Result<kit::ResolvedAction> ResolveAction(const base::Context&, std::string_view plugin, std::string_view id,
                                             bool as_admin) override {
    EXPECT_EQ(plugin, "review");
    if (id != action.ID) return base::Fail(base::Error("no action").WithPayload(kit::CallError{"unsupported", "no"}));
    if (adminOnly && !as_admin) return base::Fail(base::Error("admins").WithPayload(kit::CallError{"refused", "no"}));
    return kit::ResolvedAction{kit::InstalledPlugin{5, "review", "running"}, action, writable};
  }
  base::Result<kit::PageFileOf> PageFile(const base::Context&, const model::Share&, std::string_view ref) override {
    if (ref != "pub:report") return base::Fail(base::Error(kit::kErrPageNotFound));
    kit::PageFileOf f;
    f.Name = "report.pdf";
    f.Mime = "application/pdf";
    f.Size = 300;
    f.Body = std::make_unique<base::StringReader>(std::string(300, 'r'));
    return f;
  }
};

struct passingRules final : kit::SurfaceRules {
  int gates = 0;
  bool refuse = false;
  base::Result<bool> Gate(http::ResponseWriter& w, std::string_view, std::string_view event, const json&, json& data,
                          const std::function<base::Result<kit::Surface>()>& fetch) override {
    ++gates;
    if (event != "submit" || !data.contains("values")) return true;
    TRY(fetch());
    if (refuse) {
      kit::WriteJSON(w, 422, json{{"error", "required"}});
      return false;
    }
    return true;
  }
  void Mark(std::string_view, kit::Surface&, const json&, std::string_view) override {}
};

class AppPageAPITest : public shares::test::SharesTest {
 protected:
  void SetUp() override {
    SharesTest::SetUp();
    reg = std::make_shared<pageRegistry>();
    reg->store = store.get();
    reg->storage = disk.ID;
    rules = std::make_shared<passingRules>();
    api.Store = store;
    api.ACL = access;
    api.kitACL = kit::NewACLOver(access);
    api.Service = std::make_shared<share::Service>(store);
    api.Apps = reg;
    api.Surfaces = rules;
    api.DefaultLocale = "en";
    api.SubmitAction = [this](const base::Context&, std::string_view kind, int64_t src, int64_t dst,
                              const std::vector<std::string>& sources, std::string_view dest) -> base::Result<int64_t> {
      EXPECT_EQ(kind, "plugin-action");
      EXPECT_EQ(src, dst);
      submitted.push_back(sources.at(0) + "|" + std::string(dest));
      return 77;
    };
    page = Link(file.ID);
    Exec("UPDATE shares SET plugin_id=5, page_id='board' WHERE id=?", page.ID);
    plain = Link(file.ID);
  }
  http::ResponseRecorder event(const model::Share& link, std::string body) {
    auto req = http::NewRequest("POST", "/api/public/s/" + link.Token + "/event", std::move(body));
    req.SetPathValue("token", link.Token);
    return http::Serve([&](http::ResponseWriter& w, http::Request& r) { api.Event(w, r); }, std::move(req));
  }
  http::ResponseRecorder startJob(json request) {
    reg->surface = [request](const kit::ViewEventInput&) {
      kit::Surface s;
      s.Job = pluginwire::FromJSON<kit::JobRequest>(request, pluginwire::Mode::kLenient).value();
      return s;
    };
    return event(page, R"({"event":"action","action_id":"go"})");
  }
  http::ResponseRecorder fetchFile(const std::string& ref, const std::string& query, const std::string& range = "") {
    auto req = http::NewRequest("GET", "/api/public/s/" + page.Token + "/file/" + ref + query);
    req.SetPathValue("token", page.Token);
    req.SetPathValue("ref", ref);
    if (!range.empty()) req.header.Set("Range", range);
    return http::Serve([&](http::ResponseWriter& w, http::Request& r) { api.File(w, r); }, std::move(req));
  }
  static std::string code(const http::ResponseRecorder& rec) {
    return json::parse(rec.body, nullptr, false).value("error", "");
  }

  PublicAPI api;
  std::shared_ptr<pageRegistry> reg;
  std::shared_ptr<passingRules> rules;
  std::vector<std::string> submitted;
  model::Share page, plain;
};

TEST_F(AppPageAPITest, EventsReachThePageOnlyOnAppLinks) {
  auto open = event(page, "");
  ASSERT_EQ(open.code, 200) << open.body;
  EXPECT_EQ(json::parse(open.body)["surface"]["nodes"][0]["props"]["text"], "open");
  ASSERT_EQ(reg->events.size(), 1u);
  EXPECT_EQ(reg->events[0].Context.Locale, "en");
  EXPECT_EQ(open.Result().Get("Cache-Control"), "no-store");

  EXPECT_EQ(code(event(plain, "")), "not_found");
  EXPECT_EQ(code(event(page, "{\"event\":5}")), "bad json");
  EXPECT_EQ(code(event(page, "[1]")), "bad json");

  // Submitted values are judged against the current surface first.
  rules->refuse = true;
  auto refused = event(page, R"({"event":"submit","data":{"values":{"a":"1"}}})");
  EXPECT_EQ(refused.code, 422);
  ASSERT_EQ(reg->events.size(), 2u);
  EXPECT_EQ(reg->events[1].Event, "change");

  Exec("UPDATE shares SET pin_hash='$2b$10$abcdefghijklmnopqrstuv0123456789ABCDEFGHIJKLMNOPQRSTU' WHERE id=?", page.ID);
  EXPECT_EQ(event(page, "").code, 401);
  EXPECT_EQ(code(event(page, "")), "pin_required");
  Exec("UPDATE shares SET pin_hash='' WHERE id=?", page.ID);

  // Without the app services an app page is not there.
  api.Apps = nullptr;
  auto none = event(page, "");
  EXPECT_EQ(none.code, 404);
  EXPECT_EQ(code(none), "not_found");
}

TEST_F(AppPageAPITest, SubmittedAnswersAreJudgedByTheFormTheAppDraws) {
  // The app's form: email shown and required when contact is yes; a
  // chain C (shown when B is x) under B (shown when A is y).
  api.Surfaces = kit::NewSurfaceRules();
  reg->surface = [](const kit::ViewEventInput&) {
    return pluginwire::FromJSON<kit::Surface>(json::parse(R"({"nodes":[{"id":"f","type":"form","props":{"fields":[
        {"key":"contact","type":"select","options":[{"value":"yes"},{"value":"no"}]},
        {"key":"email","show_when":{"key":"contact","equals":["yes"]},"required_when":{"key":"contact","equals":["yes"]}},
        {"key":"A"},{"key":"B","show_when":{"key":"A","equals":["y"]}},{"key":"C","show_when":{"key":"B","equals":["x"]}}]}}]})"),
                                              pluginwire::Mode::kLenient)
        .value();
  };
  struct Case {
    const char* name;
    const char* body;
    int status;
    const char* answer;  // the 422 body, or the values the app received
  } cases[] = {
      {"required when contact is yes", R"({"event":"submit","data":{"values":{"contact":"yes"}}})", 422,
       R"({"error":"required","message":"Fill in the required fields.","fields":["email"]})"},
      {"hidden email dropped", R"({"event":"submit","data":{"values":{"contact":"no","email":""}}})", 200,
       R"({"contact":"no"})"},
      {"the chain", R"({"event":"submit","data":{"values":{"A":"n","B":"x","C":"c"}}})", 200, R"({"A":"n"})"},
  };
  for (const Case& c : cases) {
    reg->events.clear();
    auto got = event(page, c.body);
    EXPECT_EQ(got.code, c.status) << c.name << ": " << got.body;
    if (c.status == 422) {
      EXPECT_EQ(json::parse(got.body), json::parse(c.answer)) << c.name;
      ASSERT_EQ(reg->events.size(), 1u) << c.name;  // only the screen drawn for the answers
      continue;
    }
    ASSERT_EQ(reg->events.size(), 2u) << c.name;
    EXPECT_EQ(reg->events[0].Event, "change") << c.name;
    EXPECT_EQ(reg->events[1].Event, "submit") << c.name;
    EXPECT_EQ(reg->events[1].Data["values"], json::parse(c.answer)) << c.name;
  }
}

TEST_F(AppPageAPITest, JobsStartAsTheLinksCreator) {
  struct {
    json request;
    std::string actionMode;
    int status;
    std::string error;
  } refusals[] = {
      {{{"action_id", "tidy"}, {"output", {{"mode", "folder"}}}}, "none", 400, "folder_not_offered"},
      {{{"action_id", "tidy"}}, "folder", 400, "folder_not_offered"},
      {{{"action_id", "tidy"}, {"output", {{"mode", "copy"}}}}, "none", 400, "bad output mode: copy"},
      {{{"action_id", "other"}}, "none", 409, "link_unavailable"},
  };
  for (const auto& c : refusals) {
    reg->action.Output.Mode = c.actionMode;
    auto rec = startJob(c.request);
    EXPECT_EQ(rec.code, c.status) << c.request.dump() << rec.body;
    EXPECT_EQ(code(rec), c.error);
  }
  reg->action.Output.Mode = "none";

  // A writing job on a read-only storage is refused; a reading one queued.
  Exec("UPDATE storages SET read_only=1 WHERE id=?", disk.ID);
  reg->writable = true;
  auto ro = startJob({{"action_id", "tidy"}});
  EXPECT_EQ(ro.code, 409) << ro.body;
  EXPECT_EQ(code(ro), "read_only");
  reg->writable = false;
  auto queued = startJob({{"action_id", "tidy"}, {"params", {{"depth", 2}, {"share_id", 999}}}});
  ASSERT_EQ(queued.code, 202) << queued.body;
  std::string id = json::parse(queued.body)["job_id"];
  EXPECT_EQ(id.size(), 32u);
  ASSERT_EQ(submitted.size(), 1u);
  EXPECT_EQ(submitted[0], "docs/a.txt|" + id);
  auto row = store->GetAppPluginJob(ctx, id);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->ActorID, creator.ID);
  EXPECT_EQ(row->Label, "Tidy up");
  EXPECT_EQ(row->OpID, 77);
  json params = json::parse(row->ParamsJSON);
  EXPECT_EQ(params["depth"], 2);
  EXPECT_EQ(params["share_id"], page.ID);
  EXPECT_EQ(params["page_token_hash"], share::TokenHash(page.Token));
  Exec("UPDATE storages SET read_only=0 WHERE id=?", disk.ID);

  // Administrators-only actions: refused for a user's link, started for an
  // administrator's.
  reg->adminOnly = true;
  auto denied = startJob({{"action_id", "tidy"}});
  EXPECT_EQ(denied.code, 403);
  EXPECT_EQ(code(denied), "permission_denied");
  Exec("UPDATE users SET role='admin' WHERE id=?", creator.ID);
  EXPECT_EQ(startJob({{"action_id", "tidy"}}).code, 202);
  reg->adminOnly = false;

  // Parameters: 65,536 bytes once encoded pass, one more is refused.
  json base{{"share_id", page.ID}, {"page_token_hash", share::TokenHash(page.Token)}, {"pad", ""}};
  size_t room = 65536 - base.dump().size();
  EXPECT_EQ(startJob({{"action_id", "tidy"}, {"params", {{"pad", std::string(room, 'p')}}}}).code, 202);
  auto big = startJob({{"action_id", "tidy"}, {"params", {{"pad", std::string(room + 1, 'p')}}}});
  EXPECT_EQ(big.code, 413);
  EXPECT_EQ(code(big), "params too large");

  // Without a queue no job can start.
  api.SubmitAction = nullptr;
  EXPECT_EQ(code(startJob({{"action_id", "tidy"}})), "no_job_context");
}

TEST_F(AppPageAPITest, ExposedFilesCountDownloadsFromTheStart) {
  auto downloads = [&] { return store->GetShareByID(ctx, page.ID).value_or(model::Share{}).DownloadCount; };
  auto inlineFile = fetchFile("pub:report", "");
  ASSERT_EQ(inlineFile.code, 200) << inlineFile.body;
  EXPECT_EQ(inlineFile.body.size(), 300u);
  EXPECT_EQ(inlineFile.Result().Get("Content-Disposition").substr(0, 6), "inline");
  EXPECT_EQ(inlineFile.Result().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(downloads(), 0);
  auto first = fetchFile("pub:report", "?download=1", "bytes=0-99");
  EXPECT_EQ(first.code, 206);
  EXPECT_EQ(first.Result().Get("Content-Disposition").substr(0, 10), "attachment");
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(fetchFile("pub:report", "?download=1", "bytes=100-199").code, 206);
  EXPECT_EQ(downloads(), 1);
  EXPECT_EQ(fetchFile("pub:report", "?download=1").code, 200);
  EXPECT_EQ(downloads(), 2);

  EXPECT_EQ(fetchFile("report", "?download=1").code, 404);
  EXPECT_EQ(fetchFile("pub:other", "").code, 404);
  api.Apps = nullptr;
  EXPECT_EQ(code(fetchFile("pub:report", "")), "not_found");
}

}  // namespace
}  // namespace tavmo::handlers::shares
