// The document-server endpoints over a real catalogue and a local storage:
// paths on the wire, the editing mode a caller gets, the kinds of fetch
// link and what each refusal notes, the session answers and the frame.
#include "httpapi/handlers/officeapi/officeapi.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

#include "backends/storage/drivers/local/local.h"
#include "base/strings.h"
#include "base/testdir.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/model/accounts.h"
#include "content/onlyoffice/config.h"
#include "content/onlyoffice/service.h"
#include "httpapi/handlers/kit/access.h"
#include "lib/http/recorder.h"
#include "lib/http/request.h"
#include "signin/auth/token.h"
#include "signin/auth/user.h"

namespace tavmo::handlers {
namespace {

namespace fs = std::filesystem;

constexpr const char* kOfficeAPISecret = "office-api-Secret";

class OfficeEndpoints : public db::sqlstore::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped()) return;
    root_ = base::MakeTestDir("officeapi");
    ASSERT_TRUE(drv_->Init(ctx, storage::Config{{"path", root_.string()}}));
    st_ = MakeStorage("docs");
    auto resolver = [this](int64_t) -> base::Result<storage::DriverPtr> { return drv_; };
    svc_ = onlyoffice::Service::New(store, resolver, "http://docs.example", kOfficeAPISecret, "http://files.example", {});
    h_.Service = svc_;
    h_.Store = store;
    h_.StorageResolver = resolver;
    h_.ACL = kit::NewACL(store);
    h_.FrameURL = OfficeFrameURL("", "https://apps.example/", "/t/");
    ann_ = *store->CreateUser(ctx, "ann@example.com", "", "user", "en", "UTC");
    vic_ = *store->CreateUser(ctx, "vic@example.com", "", "viewer", "en", "UTC");
  }
  void TearDown() override {
    std::error_code ec;
    if (!root_.empty()) fs::remove_all(root_, ec);
    StoreTest::TearDown();
  }
  model::Node file(const std::string& rel, const std::string& bytes) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel, std::ios::binary) << bytes;
    return MakeNode(st_.ID, "/" + rel, "file", std::nullopt, static_cast<int64_t>(bytes.size()));
  }
  http::ResponseRecorder call(const std::string& method, const std::string& target, const std::string& body,
                              const model::User* who, void (OnlyOffice::*fn)(http::ResponseWriter&, http::Request&),
                              std::shared_ptr<const model::APIToken> token = nullptr) {
    http::Request r = http::NewRequest(method, target, body);
    base::Context c = r.Context();
    if (who) c = auth::WithUser(c, *who);
    if (token) c = auth::WithToken(c, token);
    r.SetContext(c);
    return http::Serve([&](http::ResponseWriter& w, http::Request& rq) { (h_.*fn)(w, rq); }, r);
  }
  static nlohmann::json body(const http::ResponseRecorder& rec) { return nlohmann::json::parse(rec.body, nullptr, false); }

  fs::path root_;
  std::shared_ptr<storage::local::Driver> drv_ = std::make_shared<storage::local::Driver>();
  model::Storage st_;
  model::User ann_, vic_;
  std::shared_ptr<onlyoffice::Service> svc_;
  OnlyOffice h_;
};

TEST_F(OfficeEndpoints, PathsOnTheWire) {
  model::Node n = file("a/report.docx", "PK\x03\x04");
  MakeStorage("other");
  struct Case {
    const char* wire;
    const char* fails;  // empty: found
  };
  for (const auto& c : std::vector<Case>{{"docs://a/report.docx", ""},
                                         {"a/report.docx", ""},
                                         {"://a/report.docx", ""},
                                         {"docs:///a/./b/../report.docx/", ""},
                                         {"docs://../../a/report.docx", ""},
                                         {"Docs://a/report.docx", "not found"},
                                         {"other://a/report.docx", "not found"},
                                         {"docs://", "empty path"},
                                         {"docs://a/missing.docx", "not found"}}) {
    auto got = h_.resolveNodeByPath(ctx, c.wire);
    if (*c.fails == '\0') {
      ASSERT_TRUE(got) << c.wire << ": " << got.error().message();
      EXPECT_EQ(got->ID, n.ID) << c.wire;
    } else {
      ASSERT_FALSE(got) << c.wire;
      EXPECT_EQ(got.error().message(), c.fails) << c.wire;
    }
  }
  EXPECT_EQ(OfficeFrameURL("https://docs.example/", "https://apps.example", "/t"), "https://docs.example/tavmo-frame/editor");
  EXPECT_EQ(h_.FrameURL, "https://apps.example/t/_appui/_onlyoffice/editor");
  EXPECT_EQ(OfficeFrameURL("", "", "/t"), "");
}

TEST_F(OfficeEndpoints, TheModeACallerGets) {
  model::Node doc = file("report.docx", "PK\x03\x04 body");
  model::Node draft = file(".tavmo-drafts/" + std::to_string(ann_.ID) + "/0a1b2c3d/draft.docx", "PK\x03\x04 draft");
  model::Node csv = file("table.csv", "a;b\n" + std::string(80 << 10, 'x') + "\n");
  auto mode = [&](const model::User& who, const model::Node& n, std::shared_ptr<const model::APIToken> token = nullptr) {
    auto rec = call("GET", "/api/files/onlyoffice/config?id=" + std::to_string(n.ID), "", &who, &OnlyOffice::Config, token);
    EXPECT_EQ(rec.code, 200) << rec.body;
    return body(rec)["config"]["editorConfig"].value("mode", "");
  };
  EXPECT_EQ(mode(ann_, doc), "edit");
  EXPECT_EQ(mode(vic_, doc), "view");
  auto readOnly = std::make_shared<model::APIToken>();
  readOnly->UserID = ann_.ID;
  readOnly->Scopes = "read";
  EXPECT_EQ(mode(ann_, doc, readOnly), "view");
  EXPECT_EQ(mode(ann_, draft), "edit");  // the caller's own draft
  auto frame = body(call("GET", "/api/files/onlyoffice/config?id=" + std::to_string(doc.ID), "", &ann_, &OnlyOffice::Config));
  EXPECT_EQ(frame.value("frame", ""), "https://apps.example/t/_appui/_onlyoffice/editor");
  // A CSV file's options come from its head; nothing of it is answered.
  auto c = call("GET", "/api/files/onlyoffice/config?id=" + std::to_string(csv.ID), "", &ann_, &OnlyOffice::Config);
  ASSERT_EQ(c.code, 200) << c.body;
  EXPECT_EQ(body(c)["config"]["document"]["options"], nlohmann::json({{"codePage", 65001}, {"delimiter", 2}}));
  EXPECT_EQ(c.body.find("xxxx"), std::string::npos);

  struct Refusal {
    const char* name;
    std::string method, target, body;
    const model::User* who;
    int status;
    std::string error;
  };
  for (const auto& r : std::vector<Refusal>{
           {"no id", "GET", "/api/files/onlyoffice/config", "", &ann_, 400, "bad id"},
           {"a missing node", "GET", "/api/files/onlyoffice/config?id=999999", "", &ann_, 404, "not found"},
           {"not signed in", "GET", "/api/files/onlyoffice/config?id=1", "", nullptr, 401, "unauthorized"},
           {"bad json", "POST", "/api/files/onlyoffice/config", "{", &ann_, 400, "bad json"},
           {"no path or node", "POST", "/api/files/onlyoffice/config", "{}", &ann_, 400, "missing path or node_id"},
           {"an unknown storage", "POST", "/api/files/onlyoffice/config", R"({"path":"Nope://report.docx"})", &ann_, 404,
            "not found"},
           {"another's draft", "GET", "/api/files/onlyoffice/config?id=" + std::to_string(draft.ID), "", &vic_, 404,
            "not found"},
       }) {
    auto rec = call(r.method, r.target, r.body, r.who, &OnlyOffice::Config);
    EXPECT_EQ(rec.code, r.status) << r.name << ": " << rec.body;
    EXPECT_EQ(body(rec).value("error", ""), r.error) << r.name;
  }
  // POST with both: the node id wins.
  auto both = call("POST", "/api/files/onlyoffice/config",
                   nlohmann::json{{"node_id", doc.ID}, {"path", "docs://table.csv"}}.dump(), &ann_, &OnlyOffice::Config);
  EXPECT_EQ(body(both)["config"]["document"].value("title", ""), "report.docx");
}

TEST_F(OfficeEndpoints, FetchLinksAndWhatTheirRefusalsNote) {
  model::Node doc = file("report.docx", "PK\x03\x04 the document");
  model::Node sealed = file("sealed.docx", std::string("tavmoe2e") + "ciphertext");
  const int64_t exp = base::UnixSeconds(base::Now()) + 600;
  auto fetch = [&](const std::string& query) { return call("GET", "/api/files/onlyoffice/fetch?" + query, "", nullptr, &OnlyOffice::Fetch); };

  // A package the catalogue took for a zip archive is served as what its
  // name says.
  ASSERT_TRUE(store->UpdateNodeMeta(ctx, doc.ID, doc.Size, "application/zip", "", std::nullopt));
  std::string link = svc_->SignedFetchURL(doc.ID, exp);
  auto served = fetch(link.substr(link.find('?') + 1));
  EXPECT_EQ(served.code, 200);
  EXPECT_EQ(served.body, "PK\x03\x04 the document");
  EXPECT_EQ(served.Result().Get("Content-Type"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(svc_->Diagnose(doc.ID).Verdict, "served");

  svc_->noteOpened(doc.ID);
  auto bad = fetch("n=" + std::to_string(doc.ID) + "&exp=" + std::to_string(exp) + "&sig=00");
  EXPECT_EQ(bad.code, 401);
  auto d = svc_->Diagnose(doc.ID);
  EXPECT_EQ(d.Verdict, "refused");
  ASSERT_TRUE(d.Fetch);
  EXPECT_EQ(d.Fetch->Code, "signature_bad");
  EXPECT_EQ(fetch("n=x&exp=1").code, 400);
  EXPECT_EQ(body(fetch("n=1&exp=soon")).value("error", ""), "bad exp");
  // A link whose node is gone is noted as such.
  std::string gone = svc_->SignedFetchURL(999999, exp);
  svc_->noteOpened(999999);
  EXPECT_EQ(fetch(gone.substr(gone.find('?') + 1)).code, 404);
  EXPECT_EQ(svc_->Diagnose(999999).Fetch->Code, "not_found");

  // A conversion of an end-to-end encrypted file is refused and noted.
  auto purpose = svc_->PurposeFetchURL(ctx, sealed.ID, "convert");
  ASSERT_TRUE(purpose) << purpose.error().message();
  auto refused = fetch(purpose->substr(purpose->find('?') + 1));
  EXPECT_EQ(refused.code, 415);
  EXPECT_EQ(body(refused).value("error", ""), "file is e2e-encrypted");
  auto last = svc_->LastPurposeFetch(sealed.ID, "convert");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Code, "encrypted");
  auto plain = svc_->PurposeFetchURL(ctx, doc.ID, "thumb");
  ASSERT_TRUE(plain);
  EXPECT_EQ(fetch(plain->substr(plain->find('?') + 1)).body, "PK\x03\x04 the document");
  EXPECT_EQ(svc_->LastPurposeFetch(doc.ID, "thumb")->Status, 200);
  // A bad expiry with a purpose answers without a note.
  EXPECT_EQ(fetch("n=" + std::to_string(doc.ID) + "&exp=x&p=convert").code, 400);

  // An offered file and a probe the service does not know.
  fs::path spooled = root_ / "offer.xlsx";
  std::ofstream(spooled, std::ios::binary) << "PK\x03\x04 offered";
  auto offer = svc_->OfferFile(ctx, spooled.string(), "Sheet.xlsx");
  ASSERT_TRUE(offer);
  auto got = fetch(offer->URL.substr(offer->URL.find('?') + 1));
  EXPECT_EQ(got.code, 200);
  EXPECT_EQ(got.body, "PK\x03\x04 offered");
  EXPECT_EQ(got.Result().Get("Cache-Control"), "no-store");
  offer->Revoke();
  EXPECT_EQ(fetch(offer->URL.substr(offer->URL.find('?') + 1)).code, 404);
  auto probe = fetch("n=0&t=unknown&exp=1&sig=x");
  EXPECT_EQ(probe.code, 404);
  EXPECT_EQ(probe.body, "404 page not found\n");
}

TEST_F(OfficeEndpoints, SessionAnswersAndTheFrame) {
  model::Node doc = file("plan.docx", "PK\x03\x04 v1");
  auto cfg = svc_->BuildConfigForNode(ctx, &doc, &ann_, "en", "edit", {});
  ASSERT_TRUE(cfg);
  const std::string key = cfg->Config["document"]["key"];
  auto session = [&](const nlohmann::json& b, const model::User* who) {
    return call("POST", "/api/files/onlyoffice/session", b.dump(), who, &OnlyOffice::Session);
  };
  auto state = session({{"path", "docs://plan.docx"}, {"key", key}}, &ann_);
  EXPECT_EQ(state.code, 200);
  EXPECT_EQ(body(state), nlohmann::json({{"stale", false}, {"known", true}}));
  EXPECT_EQ(body(session({{"path", "docs://plan.docx"}, {"key", key}, {"action", "later"}}, &ann_)).value("error", ""),
            "unknown action");
  EXPECT_EQ(session({{"path", "docs://plan.docx"}, {"key", " "}}, &ann_).code, 400);
  // Someone who never opened the session and holds no editor token of it.
  model::User bob = *store->CreateUser(ctx, "bob@example.com", "", "user", "en", "UTC");
  auto stranger = session({{"path", "docs://plan.docx"}, {"key", key}, {"action", "theirs"}}, &bob);
  EXPECT_EQ(stranger.code, 403);
  EXPECT_EQ(body(stranger).value("error", ""), "not_your_session");
  EXPECT_EQ(session({{"path", "docs://plan.docx"}, {"key", key}, {"action", "mine"}}, &vic_).code, 403);
  // With the configuration's token a person may answer; the file gone,
  // "mine" cannot be recorded.
  fs::remove(root_ / "plan.docx");
  auto mine = session({{"path", "docs://plan.docx"}, {"key", key}, {"action", "mine"}, {"token", cfg->Config["token"]}},
                      &bob);
  EXPECT_EQ(mine.code, 403);  // bob's name is not in ann's token
  auto annMine = session({{"path", "docs://plan.docx"}, {"key", key}, {"action", "mine"}}, &ann_);
  EXPECT_EQ(annMine.code, 409);
  EXPECT_EQ(body(annMine).value("error", ""), "the document cannot be read now");
  auto theirs = session({{"path", "docs://plan.docx"}, {"key", key}, {"action", "theirs"}}, &ann_);
  EXPECT_EQ(theirs.code, 200) << theirs.body;
  EXPECT_EQ(body(theirs), nlohmann::json({{"stale", true}, {"known", true}}));

  auto page = call("GET", "/_appui/_onlyoffice/editor", "", nullptr, &OnlyOffice::Frame);
  EXPECT_EQ(page.code, 200);
  EXPECT_EQ(page.Result().Get("Cache-Control"), "no-store");
  EXPECT_NE(page.Result().Get("Content-Security-Policy").find("script-src 'sha256-"), std::string::npos);
  EXPECT_EQ(page.Result().Get("Content-Length"), std::to_string(page.body.size()));
  auto head = call("HEAD", "/_appui/_onlyoffice/editor", "", nullptr, &OnlyOffice::Frame);
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.Result().Get("Content-Length"), std::to_string(page.body.size()));
  auto post = call("POST", "/_appui/_onlyoffice/editor", "", nullptr, &OnlyOffice::Frame);
  EXPECT_EQ(post.code, 405);
  EXPECT_EQ(post.Result().Get("Allow"), "GET, HEAD");

  auto callback = call("POST", "/api/files/onlyoffice/callback?node=x", "{}", nullptr, &OnlyOffice::Callback);
  EXPECT_EQ(callback.code, 400);
  EXPECT_EQ(body(callback), nlohmann::json({{"error", 1}, {"message", "bad node"}}));
  auto unsignedCall = call("POST", "/api/files/onlyoffice/callback?node=1", "{}", nullptr, &OnlyOffice::Callback);
  EXPECT_EQ(unsignedCall.code, 200);
  EXPECT_EQ(body(unsignedCall), nlohmann::json({{"error", 1}, {"message", "token: the callback is not signed"}}));
}

}  // namespace
}  // namespace tavmo::handlers
