// App actions, archives and plug-in requests against scripted answers: the
// label a language picks, what each call sends, a form asked for instead of
// a run, operations followed to their end, refusals made before anything is
// sent, and the server's message added to its refusals.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/fakeserver_test.h"

namespace tavmo::cliclient {
namespace {

using testing::FakeServer;
using testing::Seen;

struct Peer {
  std::function<void(http::ResponseWriter&, const Seen&)> answer = [](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 200, "{}");
  };
  FakeServer srv{[this](http::ResponseWriter& w, const Seen& s) { answer(w, s); }};
  Client client() const {
    Client c = New(Settings{srv.URL(), "t", "", "", false});
    c.OpPollInterval = base::milliseconds(5);
    return c;
  }
};

TEST(AppActions, LabelInFallsBackInOrder) {
  struct Case {
    std::map<std::string, std::string> label;
    std::string lang, want;
  };
  for (const Case& c : std::vector<Case>{
           {{{"en", "Convert"}, {"fr", "Convertir"}}, "de-CH", "Convert"},
           {{{"fr", "Convertir"}}, "de-CH", "Convertir"},
           {{}, "de-CH", "convert"},
           {{{"pt", "Converter"}, {"en", "Convert"}}, "pt-BR", "Converter"},
           {{{"pt", "Converter"}, {"en", "Convert"}}, "pt_BR", "Converter"},
           {{{"pt-BR", "Converter (BR)"}, {"pt", "Converter"}}, "pt-BR", "Converter (BR)"},
           // Empty texts are passed over; the others in the order of their tags.
           {{{"en", ""}, {"tr", "Dönüştür"}, {"de", "Umwandeln"}}, "ja", "Umwandeln"},
       }) {
    AppAction a;
    a.ID = "convert";
    a.Label = c.label;
    EXPECT_EQ(a.LabelIn(c.lang), c.want) << c.lang;
  }
}

TEST(AppActions, ListDecodesAndRefusalsCarryTheServersMessage) {
  Peer peer;
  peer.answer = [](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 200,
                      R"({"actions":[{"plugin":"convert","id":"csv","label":{"en":"To sheet"},)"
                      R"("applies":{"ext":["csv","tsv"],"multi":true},"view":null},)"
                      R"({"plugin":"sign","id":"request","label":{},"applies":{"kind":"file"},"view":"form"}]})");
  };
  auto got = peer.client().AppActions(base::Background());
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->first.size(), 2u);
  EXPECT_EQ(got->first[0].Plugin, "convert");
  EXPECT_EQ(got->first[0].Applies.Ext, (std::vector<std::string>{"csv", "tsv"}));
  EXPECT_TRUE(got->first[0].Applies.Multi);
  EXPECT_EQ(got->first[0].View, "");
  EXPECT_EQ(got->first[1].View, "form");
  EXPECT_NE(got->second.find("\"sign\""), std::string::npos);
  EXPECT_EQ(peer.srv.Requests().at(0).target, "/api/files/plugins/actions");

  peer.answer = [](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 403, R"({"error":"forbidden","message":"Apps are switched off for your team"})");
  };
  got = peer.client().AppActions(base::Background());
  ASSERT_FALSE(got);
  EXPECT_NE(AsAPIError(got.error()), nullptr);
  // The server's message is in the refusal once, not repeated after " - ".
  EXPECT_EQ(got.error().message(), "HTTP 403: Apps are switched off for your team");
  peer.answer = [](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 501, R"({"error":"This is not available on this server yet (x).",)"
                              R"("message":"This is not available on this server yet (x)."})");
  };
  got = peer.client().AppActions(base::Background());
  ASSERT_FALSE(got);
  const std::string text = got.error().message();
  EXPECT_EQ(text.find("yet (x)."), text.rfind("yet (x).")) << text;

  peer.answer = [](http::ResponseWriter& w, const Seen&) { FakeServer::Reply(w, 200, R"({"actions":{}})"); };
  got = peer.client().AppActions(base::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("parse app actions: ")) << got.error().message();
}

TEST(AppActions, RunSendsPathsAndParamsAndFollowsTheOperation) {
  Peer peer;
  std::atomic<int> polls{0};
  peer.answer = [&](http::ResponseWriter& w, const Seen& s) {
    if (s.method == "POST") {
      FakeServer::Reply(w, 202, R"({"surface":null,"op":{"id":7,"kind":"plugin-action","status":"queued"}})");
    } else if (++polls < 3) {
      FakeServer::Reply(w, 200, R"({"id":7,"kind":"plugin-action","status":"running","total":100,"done":40})");
    } else {
      FakeServer::Reply(w, 200,
                        R"({"id":7,"kind":"plugin-action","status":"ok","message":"converted",)"
                        R"("outputs":[{"path":"docs://t.xlsx"}]})");
    }
  };
  ActionParams params{{"target", "\"xlsx\""}, {"n", "1"}};
  std::vector<int64_t> seen_done;
  base::Context ctx =
      WithOpProgress(base::Background(), [&](const Op& op) { seen_done.push_back(op.Done); });
  OpResult r = peer.client().RunAction(ctx, "my app", "a/b", {"docs://./data/t.csv"}, &params);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  ASSERT_TRUE(r.Op);
  EXPECT_EQ(r.Op->Message, "converted");
  ASSERT_EQ(r.Op->Outputs.size(), 1u);
  EXPECT_EQ(r.Op->Outputs[0].Path, "docs://t.xlsx");
  EXPECT_EQ(seen_done, (std::vector<int64_t>{40, 40, 0}));
  auto reqs = peer.srv.Requests();
  ASSERT_GE(reqs.size(), 2u);
  // A "/" inside a name does not split the route.
  EXPECT_EQ(reqs[0].target, "/api/files/plugins/actions/my%20app/a%2Fb/run");
  auto body = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(body["paths"], nlohmann::json::array({"docs://data/t.csv"}));
  EXPECT_EQ(body["params"]["target"], "xlsx");
  EXPECT_EQ(body["params"]["n"], 1);
  EXPECT_EQ(reqs[1].target, "/api/files/ops/7");

  // Without parameters no "params" member goes.
  OpResult again = peer.client().RunAction(base::Background(), "a", "b", {"docs://x"}, nullptr);
  ASSERT_TRUE(again.Err);
  for (const Seen& s : peer.srv.Requests()) {
    if (s.method == "POST" && s.target == "/api/files/plugins/actions/a/b/run") {
      EXPECT_FALSE(nlohmann::json::parse(s.body).contains("params"));
    }
  }
}

TEST(AppActions, FormsRefusalsAndAnswersWithoutAnOperation) {
  Peer peer;
  peer.answer = [](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 200, R"({"surface":{"view":"sign-form"},"op":{"id":9,"status":"queued"}})");
  };
  OpResult r = peer.client().RunAction(base::Background(), "sign", "request", {"docs://nda.pdf"}, nullptr);
  ASSERT_FALSE(r.Err);
  EXPECT_TRUE(base::Is(r.Err.error(), ErrActionNeedsForm));
  EXPECT_EQ(r.Err.error().message(),
            "this action asks for its input in a form: sign/request - give its fields with --param key=value");
  EXPECT_NE(r.Raw.find("sign-form"), std::string::npos);
  EXPECT_EQ(peer.srv.Requests().size(), 1u);  // nothing polled

  peer.answer = [](http::ResponseWriter& w, const Seen&) { FakeServer::Reply(w, 200, R"({"ok":true})"); };
  r = peer.client().RunAction(base::Background(), "sign", "request", {"docs://nda.pdf"}, nullptr);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "the server accepted sign/request but named no operation to follow");

  struct Case {
    std::string app, action;
    std::vector<std::string> paths;
    ActionParams params;
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"", "x", {"docs://a"}, {}, "an app action is named by its app and its action"},
           {"a", "", {"docs://a"}, {}, "an app action is named by its app and its action"},
           {"a", "x", {}, {}, "an app action needs at least one file"},
           {"..", "x", {"docs://a"}, {}, "bad app action \"..\"/\"x\": neither part may be \".\" or \"..\""},
           {"a", "x", {"docs://a", "nopath"}, {}, "bad remote path \"nopath\": want adapter://path"},
           {"a", "x", {"docs://a"}, {{"n", "1e"}}, "parameter \"n\" is not one JSON value"},
       }) {
    size_t before = peer.srv.Requests().size();
    OpResult bad = peer.client().RunAction(base::Background(), c.app, c.action, c.paths, c.params.empty() ? nullptr : &c.params);
    ASSERT_FALSE(bad.Err) << c.refusal;
    EXPECT_EQ(bad.Err.error().message(), c.refusal);
    EXPECT_EQ(peer.srv.Requests().size(), before) << c.refusal;
  }
}

TEST(Archives, CreateAndExtractSendAndRefuse) {
  Peer peer;
  peer.answer = [](http::ResponseWriter& w, const Seen& s) {
    if (s.target.starts_with("/api/files/ops/")) {
      FakeServer::Reply(w, 200, R"({"id":3,"status":"ok","outputs":[{"path":"docs://out/a.7z"}]})");
      return;
    }
    FakeServer::Reply(w, 202, R"({"op":{"id":3,"status":"queued"}})");
  };
  ArchiveCreateOptions o;
  o.Password = "pw";
  o.EncryptNames = true;
  o.Compression = 0;
  OpResult r = peer.client().CreateArchive(base::Background(), "docs://out/a.7z", {"docs://r/", "docs://x.txt"}, o);
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  auto body = nlohmann::json::parse(peer.srv.Requests().at(0).body);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"dest":"docs://out/a.7z","sources":["docs://r","docs://x.txt"],)"
                                        R"("password":"pw","encrypt_filenames":true})"));

  r = peer.client().ExtractArchive(base::Background(), "docs://out/a.7z", "docs://", "", {"a/b.txt"});
  ASSERT_TRUE(r.Err) << r.Err.error().message();
  body = nlohmann::json::parse(peer.srv.Requests().at(2).body);
  EXPECT_EQ(peer.srv.Requests().at(2).target, "/api/files/archive/extract");
  EXPECT_EQ(body, nlohmann::json::parse(R"({"path":"docs://out/a.7z","dest":"docs://","members":["a/b.txt"]})"));

  // Refused before any request.
  const size_t sent = peer.srv.Requests().size();
  struct Case {
    bool create;
    std::string archive, other, refusal;
  };
  for (const Case& c : std::vector<Case>{
           {true, "docs://", "docs://a", "the archive needs a file name, e.g. docs://out/files.7z"},
           {true, "docs://a.zip", "", "nothing to pack: name at least one file or folder"},
           {false, "docs://", "", "extract needs an archive file, not a storage root"},
           {false, "docs://a.zip", "media://x", "an archive is extracted on its own storage (docs://), not into media://"},
       }) {
    OpResult bad = c.create ? peer.client().CreateArchive(base::Background(), c.archive,
                                                          c.other.empty() ? std::vector<std::string>{}
                                                                          : std::vector<std::string>{c.other},
                                                          {})
                            : peer.client().ExtractArchive(base::Background(), c.archive, c.other, "", {});
    ASSERT_FALSE(bad.Err) << c.refusal;
    EXPECT_EQ(bad.Err.error().message(), c.refusal);
  }
  EXPECT_EQ(peer.srv.Requests().size(), sent);

  // An answer that names no operation (the work was done in the request).
  peer.answer = [](http::ResponseWriter& w, const Seen&) { FakeServer::Reply(w, 200, R"({"path":"docs://a.zip"})"); };
  r = peer.client().CreateArchive(base::Background(), "docs://a.zip", {"docs://x"}, {});
  EXPECT_TRUE(r.Err);
  EXPECT_FALSE(r.Op);
}

TEST(Archives, PasswordRefusalsOfExtraction) {
  Peer peer;
  std::string code;
  peer.answer = [&](http::ResponseWriter& w, const Seen&) {
    FakeServer::Reply(w, 401, code.empty() ? R"({"error":"unauthorized"})"
                                           : R"({"error":"x","code":")" + code + R"("})");
  };
  for (auto [c, tail] : std::vector<std::pair<std::string, std::string>>{
           {"PASSWORD_REQUIRED", "a password is required"}, {"BAD_PASSWORD", "the password is wrong"}}) {
    code = c;
    OpResult r = peer.client().ExtractArchive(base::Background(), "docs://a.zip", "", "", {});
    ASSERT_FALSE(r.Err);
    EXPECT_TRUE(base::Is(r.Err.error(), ErrArchiveEncrypted));
    EXPECT_EQ(r.Err.error().message(), "the archive is encrypted and " + tail + "; nothing was extracted");
    EXPECT_EQ(AsAPIError(r.Err.error()), nullptr);  // no sign-in hint for it
  }
  code.clear();
  OpResult r = peer.client().ExtractArchive(base::Background(), "docs://a.zip", "", "", {});
  ASSERT_FALSE(r.Err);
  EXPECT_FALSE(base::Is(r.Err.error(), ErrArchiveEncrypted));
  ASSERT_NE(AsAPIError(r.Err.error()), nullptr);
  EXPECT_EQ(AsAPIError(r.Err.error())->Status, 401);
}

TEST(PluginRequests, RequestSendsOnlyWhatIsGivenAndListingsFilterByStatus) {
  Peer peer;
  peer.answer = [](http::ResponseWriter& w, const Seen& s) {
    if (s.method == "POST") {
      FakeServer::Reply(w, 200,
                        R"({"request":{"id":4,"kind":"app","op":"install","name":"sign","version":"1.2.0",)"
                        R"("permissions":["files.read"],"status":"pending","expires_at":"2026-12-31T00:00:00Z"},)"
                        R"("created":false,"message":"An open request exists"})");
      return;
    }
    FakeServer::Reply(w, 200, R"({"requests":[{"id":4,"status":"pending","reason":"contracts"}]})");
  };
  PluginRequestInput in;
  in.Kind = "app";
  in.GitHubRepo = "acme/sign";
  in.Reason = "";
  auto a = peer.client().RequestPlugin(base::Background(), in);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_FALSE(a->Created);
  EXPECT_EQ(a->Request.ID, 4);
  EXPECT_EQ(a->Request.Permissions, (std::vector<std::string>{"files.read"}));
  ASSERT_TRUE(a->Request.ExpiresAt);
  EXPECT_EQ(a->Message, "An open request exists");
  auto sent = peer.srv.Requests().at(0);
  EXPECT_EQ(sent.target, "/api/admin/plugin-requests");
  EXPECT_EQ(sent.header.Get("Content-Type"), "application/json");
  EXPECT_EQ(nlohmann::json::parse(sent.body),
            nlohmann::json::parse(R"({"kind":"app","github_repo":"acme/sign","reason":""})"));

  auto list = peer.client().PluginRequests(base::Background(), "");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->first.size(), 1u);
  EXPECT_EQ(list->first[0].Reason, "contracts");
  EXPECT_EQ(peer.srv.Requests().back().target, "/api/admin/plugin-requests");
  ASSERT_TRUE(peer.client().PluginRequests(base::Background(), "all"));
  EXPECT_EQ(peer.srv.Requests().back().target, "/api/admin/plugin-requests?status=all");
}

}  // namespace
}  // namespace tavmo::cliclient
