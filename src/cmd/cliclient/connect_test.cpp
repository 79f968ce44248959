// The connection core of the client: where the settings come from, which
// server a saved session goes to, how refusals read, and the password
// sign-in with its hand-off, against scripted loopback servers.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/testdir.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/cliclient/client.h"
#include "cmd/cliclient/fakeserver_test.h"
#include "cmd/cliclient/fileconfig.h"
#include "cmd/cliclient/login_impl.h"
#include "cmd/cliclient/request_impl.h"

namespace tavmo::cliclient {
namespace {

namespace fs = std::filesystem;
using testing::FakeServer;
using testing::Seen;

class ConfigDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = base::MakeTestDir("cliclient_config");
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p) << text;
    return p.string();
  }
  fs::path dir_;
};

EnvReader envOf(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(ServerKey, SameServerIgnoresSpellingButNotSchemePortOrPath) {
  struct Case {
    std::string a, b;
    bool same;
  };
  for (const Case& c : std::vector<Case>{
           {"https://Files.Example:443/", "https://files.example", true},
           {"https://files.example./", "https://files.example", true},
           {"http://files.example:80", "HTTP://FILES.EXAMPLE", true},
           {" https://files.example/app/ ", "https://files.example/app", true},
           {"https://files.example", "http://files.example", false},
           {"https://files.example:8443", "https://files.example", false},
           {"https://files.example/app", "https://files.example", false},
           {"https://files.example/App", "https://files.example/app", false},
           {"http://[::1]:5212", "http://[::1]:5212/", true},
           {"", "", false},
           {"files.example:5212", "files.example:5212", false},  // no scheme: no identity
           {"mailto:ops@files.example", "mailto:ops@files.example", false},
           {"http:///nohost", "http:///nohost", false},
       }) {
    EXPECT_EQ(sameServer(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST_F(ConfigDir, ResolvePrecedenceAndTheSessionsServer) {
  std::string saved = Write("cli.yaml",
                            "url: https://Files.Example:443/\n"
                            "token: saved-token\n"
                            "realm: ' acme '\n"
                            "insecure_skip_tls_verify: true\n"
                            "colour: blue\n");
  std::string missing = (dir_ / "none.yaml").string();
  struct Case {
    std::string name, url_flag, token_flag, path;
    std::map<std::string, std::string> env;
    Settings want;
  };
  for (const Case& c : std::vector<Case>{
           {"no file: the flag", "http://a:1/", "", missing, {}, {"http://a:1", "", "", "", false}},
           {"no file, no address", "", "", missing, {}, {"", "", "", "", false}},
           {"the environment's address", "", "", missing, {{"TAVMO_URL", " http://b:2// "}}, {"http://b:2", "", "", "", false}},
           {"the flag over the environment", "http://a:1", "", missing, {{"TAVMO_URL", "http://b:2"}},
            {"http://a:1", "", "", "", false}},
           {"the saved server written plainly", "https://files.example", "", saved, {},
            {"https://files.example", "saved-token", "acme", "", true}},
           {"the file's own address", "", "", saved, {},
            {"https://Files.Example:443", "saved-token", "acme", "", true}},
           {"another server: no token, the stale address", "https://other.example", "", saved, {},
            {"https://other.example", "", "", "https://Files.Example:443", false}},
           {"TAVMO_TOKEN over the saved one, realm kept", "https://files.example", "", saved,
            {{"TAVMO_TOKEN", " env-token "}}, {"https://files.example", "env-token", "acme", "", true}},
           {"the token flag first", "https://files.example", "flag-token", saved, {{"TAVMO_TOKEN", "env-token"}},
            {"https://files.example", "flag-token", "acme", "", true}},
           {"a given token elsewhere leaves no stale address", "https://other.example", "t", saved, {},
            {"https://other.example", "t", "", "", false}},
           {"switch spelled yes: off, the file not asked", "https://files.example", "", saved,
            {{"TAVMO_INSECURE_SKIP_TLS_VERIFY", "yes"}}, {"https://files.example", "saved-token", "acme", "", false}},
           {"switch True: on for any server", "https://other.example", "t", saved,
            {{"TAVMO_INSECURE_SKIP_TLS_VERIFY", "True"}}, {"https://other.example", "t", "", "", true}},
           {"switch 0 over the file's on", "https://files.example", "", saved,
            {{"TAVMO_INSECURE_SKIP_TLS_VERIFY", "0"}}, {"https://files.example", "saved-token", "acme", "", false}},
       }) {
    auto s = Resolve(c.url_flag, c.token_flag, c.path, envOf(c.env));
    ASSERT_TRUE(s) << c.name << ": " << s.error().message();
    EXPECT_EQ(s->URL, c.want.URL) << c.name;
    EXPECT_EQ(s->Token, c.want.Token) << c.name;
    EXPECT_EQ(s->Realm, c.want.Realm) << c.name;
    EXPECT_EQ(s->StaleURL, c.want.StaleURL) << c.name;
    EXPECT_EQ(s->InsecureSkipTLSVerify, c.want.InsecureSkipTLSVerify) << c.name;
  }
}

TEST_F(ConfigDir, ABrokenFileStopsResolve) {
  std::string bad = Write("bad.yaml", "url: [unclosed\n");
  auto s = Resolve("http://a:1", "", bad, envOf({}));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message().rfind("parse " + bad + ": ", 0), 0u) << s.error().message();
  std::string wrong_type = Write("type.yaml", "insecure_skip_tls_verify: sometimes\n");
  auto t = LoadFileConfig(wrong_type);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message().rfind("parse " + wrong_type + ": ", 0), 0u) << t.error().message();
  // A folder where the file should be is a read error, returned as it is.
  fs::create_directories(dir_ / "folder.yaml");
  auto f = LoadFileConfig((dir_ / "folder.yaml").string());
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message().find("parse "), std::string::npos) << f.error().message();
}

TEST_F(ConfigDir, SavedFileIsPrivateWholeAndReadsBack) {
  fs::path path = dir_ / "deep" / "er" / "cli.yaml";
  FileConfig cfg{"https://files.example/app", "tok: \"quoted\" \\ #x", "realm with 'quotes'", true};
  ASSERT_TRUE(SaveFileConfig(path.string(), cfg));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir_ / "deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto back = LoadFileConfig(path.string());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->url, cfg.url);
  EXPECT_EQ(back->token, cfg.token);
  EXPECT_EQ(back->realm, cfg.realm);
  EXPECT_TRUE(back->insecure_skip_tls_verify);

  // Keys in their order; the empty realm and the switch off are left out.
  ASSERT_TRUE(SaveFileConfig(path.string(), {"http://a:1", "t2", "", false}));
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "url: \"http://a:1\"\ntoken: \"t2\"\n");
  // No temporary file is left beside it.
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(path.parent_path())) entries += e.path() != path;
  EXPECT_EQ(entries, 0u);

  // A file that existed with a wider mode becomes private.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(SaveFileConfig(path.string(), {"http://a:1", "t3", "", false}));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A configuration kept behind a link stays behind it.
  fs::path link = dir_ / "link.yaml";
  fs::create_symlink(path, link);
  ASSERT_TRUE(SaveFileConfig(link.string(), {"http://a:1", "t4", "", false}));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(LoadFileConfig(path.string())->token, "t4");

  // A folder that cannot be made fails with the system's words.
  std::string blocked = Write("plain", "x");
  auto st2 = SaveFileConfig((fs::path(blocked) / "cli.yaml").string(), cfg);
  EXPECT_FALSE(st2);
}

TEST(APIErrors, RefusalsReadAsTheUserSeesThem) {
  std::string long_text(300, 'x');
  struct Case {
    int status;
    std::string body, code, message, text;
  };
  for (const Case& c : std::vector<Case>{
           {401, R"({"error":"invalid credentials","message":"  Wrong password.  "})", "invalid credentials",
            "Wrong password.", "HTTP 401: Wrong password."},
           {403, R"({"error":"forbidden"})", "forbidden", "forbidden", "HTTP 403: forbidden"},
           {502, "", "", "", "HTTP 502"},
           {500, long_text, "", std::string(200, 'x') + "\xE2\x80\xA6", "HTTP 500: " + std::string(200, 'x') + "\xE2\x80\xA6"},
           {400, R"({"error":{"field":"name"}})", "", R"({"error":{"field":"name"}})", R"(HTTP 400: {"error":{"field":"name"}})"},
           {404, "  not here \n", "", "not here", "HTTP 404: not here"},
       }) {
    APIError e = apiErrorFrom(c.status, c.body);
    EXPECT_EQ(e.Status, c.status);
    EXPECT_EQ(e.Code, c.code) << c.body;
    EXPECT_EQ(e.Message, c.message) << c.body;
    EXPECT_EQ(e.Body, c.body);
    EXPECT_EQ(ErrorOf(e).message(), c.text);
  }
  auto err = [](int status, std::string body) { return ErrorOf(apiErrorFrom(status, std::move(body))); };
  EXPECT_TRUE(IsUnauthorized(base::Wrap(err(401, "{}"), "rm docs://a")));
  EXPECT_FALSE(IsUnauthorized(err(403, "{}")));
  EXPECT_TRUE(IsTOTPRequired(err(401, R"({"error":"two-factor code required","totp_required":true})")));
  EXPECT_FALSE(IsTOTPRequired(err(401, R"({"totp_required":"yes"})")));
  EXPECT_TRUE(IsCaptchaRefusal(err(403, R"({"error":"captcha","captcha":"local"})")));
  EXPECT_FALSE(IsCaptchaRefusal(err(403, R"({"captcha":""})")));
  EXPECT_FALSE(IsCaptchaRefusal(base::Error("no answer")));
}

inline const base::Sentinel kErrTestIdentity{"test identity"};

TEST(APIErrors, RephraseKeepsWhatCallersTestFor) {
  base::Error cause = base::Wrap(ErrorOf(apiErrorFrom(401, R"({"error":"x"})")).AlsoIs(kErrTestIdentity), "ls docs://");
  base::Error again = Rephrase(cause, cause.message() + " - hint");
  EXPECT_EQ(again.message(), "ls docs://: HTTP 401: x - hint");
  EXPECT_TRUE(IsUnauthorized(again));
  EXPECT_TRUE(base::Is(again, kErrTestIdentity));
  base::Error cancelled = Rephrase(base::Error(base::kErrCanceled), "stopped");
  EXPECT_TRUE(base::Is(cancelled, base::kErrCanceled));
  EXPECT_EQ(cancelled.message(), "stopped");
}

TEST(HandoffTarget, OnlyPlainOriginsAndNeverDownToPlainText) {
  struct Case {
    std::string base, origin, want;  // want "" means refused
    std::string refusal;
  };
  for (const Case& c : std::vector<Case>{
           {"http://a:1", " https://tenant.example/ ", "https://tenant.example", ""},
           {"http://a:1", "http://tenant.example:8080/base/", "http://tenant.example:8080/base", ""},
           {"https://a", "https://tenant.example", "https://tenant.example", ""},
           {"HTTPS://a", "http://tenant.example", "", "from an encrypted address to an unencrypted one"},
           {"http://a", "https://u:p@tenant.example", "", "does not use"},
           {"http://a", "https://tenant.example/?x=1", "", "does not use"},
           {"http://a", "https://tenant.example/#frag", "", "does not use"},
           {"http://a", "ftp://tenant.example", "", "does not use"},
           {"http://a", "javascript:alert(1)", "", "does not use"},
           {"http://a", "", "", "does not use"},
       }) {
    auto t = handoffTarget(c.base, c.origin);
    if (c.want.empty()) {
      ASSERT_FALSE(t) << c.origin;
      EXPECT_NE(t.error().message().find(c.refusal), std::string::npos) << t.error().message();
    } else {
      ASSERT_TRUE(t) << c.origin << ": " << t.error().message();
      EXPECT_EQ(*t, c.want);
    }
  }
}

TEST(Requests, BuilderAddsTokenAndSortedQueryOnly) {
  Client none = New(Settings{});
  auto r = newRequest(none, base::Background(), "GET", "/api/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no server URL configured (use --url, TAVMO_URL, or run `tavmo client login`)");

  FakeServer srv([](http::ResponseWriter& w, const Seen&) { FakeServer::Reply(w, 200, "{}"); });
  Client c = New(Settings{srv.URL() + "///", "tok", "", "", false});
  EXPECT_EQ(c.BaseURL, srv.URL());
  base::Values q;
  q.Set("z", "last one");
  q.Set("a", "first/&");
  auto req = newRequest(c, base::Background(), "GET", "/api/files/manager", &q);
  ASSERT_TRUE(req);
  ASSERT_TRUE(doJSON(c, std::move(*req)));
  base::Values empty;
  ASSERT_TRUE(doJSON(c, *newRequest(c, base::Background(), "GET", "/plain", &empty)));
  Client anonymous = New(Settings{srv.URL(), "", "", "", false});
  ASSERT_TRUE(doJSON(anonymous, *newRequest(anonymous, base::Background(), "GET", "/anon")));
  auto seen = srv.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].target, "/api/files/manager?a=first%2F%26&z=last+one");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer tok");
  EXPECT_EQ(seen[1].target, "/plain");
  EXPECT_FALSE(seen[2].header.Has("Authorization"));
}

TEST(Requests, ABearerTokenNeverFollowsARedirectToAnotherOrigin) {
  FakeServer other([](http::ResponseWriter& w, const Seen&) { FakeServer::Reply(w, 200, R"({"here":true})"); });
  FakeServer first([&](http::ResponseWriter& w, const Seen& s) {
    if (s.path == "/same") {
      w.Header().Set("Location", "/landed");
      w.WriteHeader(302);
    } else if (s.path == "/away") {
      w.Header().Set("Location", other.URL() + "/landed");
      w.WriteHeader(307);
    } else {
      FakeServer::Reply(w, 200, "{}");
    }
  });
  Client c = New(Settings{first.URL(), "secret-token", "", "", false});
  ASSERT_TRUE(doJSON(c, *newRequest(c, base::Background(), "GET", "/same")));
  Request post = *newRequest(c, base::Background(), "POST", "/away");
  setJSONBody(post, {{"k", "v"}});
  auto body = doJSON(c, std::move(post));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, R"({"here":true})");
  auto mine = first.Requests();
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[1].path, "/landed");
  EXPECT_EQ(mine[1].header.Get("Authorization"), "Bearer secret-token");
  auto theirs = other.Requests();
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_FALSE(theirs[0].header.Has("Authorization"));
  EXPECT_EQ(theirs[0].method, "POST");
  EXPECT_EQ(theirs[0].body, R"({"k":"v"})");
}

// A sign-in server: /api/auth/login answers with answer; /api/auth/handoff
// with handoff.
struct SignInPeer {
  std::string answer = R"({"token":"t1"})";
  int status = 200;
  std::string handoff = R"({"token":"tenant-token"})";
  int handoff_status = 200;
  FakeServer srv{[this](http::ResponseWriter& w, const Seen& s) {
    if (s.path == "/api/auth/login") return FakeServer::Reply(w, status, answer);
    if (s.path == "/api/auth/handoff") return FakeServer::Reply(w, handoff_status, handoff);
    if (s.path == "/api/auth/me") return FakeServer::Reply(w, 200, R"({"user":{"locale":" tr "}})");
    if (s.path == "/api/public/ui-locales/tr") return FakeServer::Reply(w, 200, R"({"strings":{"a":"b","n":1}})");
    FakeServer::Reply(w, 404, R"({"error":"not found"})");
  }};
};

TEST(Login, SendsTheFormAndTakesTheToken) {
  SignInPeer peer;
  Client c = New(Settings{peer.srv.URL(), "held", "", "", false});
  auto r = c.Login(base::Background(), {"a@b.c", "pw \"x\"", "", "  "});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Token, "t1");
  EXPECT_EQ(r->URL, peer.srv.URL());
  EXPECT_FALSE(r->HandedOff);
  auto seen = peer.srv.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header.Get("Authorization"), "Bearer held");
  EXPECT_EQ(seen[0].body, R"({"email":"a@b.c","password":"pw \"x\"","totp":""})");
  ASSERT_TRUE(c.Login(base::Background(), {"a@b.c", "p", "123456", " acme "}));
  EXPECT_EQ(peer.srv.Requests()[1].body, R"({"email":"a@b.c","password":"p","totp":"123456","realm":"acme"})");
}

TEST(Login, RefusalsTellWhatToDo) {
  struct Case {
    int status;
    std::string answer, want;
  };
  for (const Case& c : std::vector<Case>{
           {401, R"({"error":"two-factor code required","totp_required":true})",
            "HTTP 401: two-factor code required (this account has two-factor auth - pass --totp <code>)"},
           {401, R"({"error":"captcha required","captcha":"local","totp_required":true})",
            "HTTP 401: captcha required (this account has two-factor auth - pass --totp <code>)"},
           {403, R"({"error":"captcha required","captcha":"local"})",
            "HTTP 403: captcha required (this server protects the password sign-in with a bot check: create an API "
            "key in the browser (Connections, API keys) and use it with TAVMO_TOKEN)"},
           {401, R"({"error":"invalid credentials","message":"Wrong."})", "HTTP 401: Wrong."},
           {200, R"({"user":{}})", "login response carried no token"},
           {200, "not json", ""},
       }) {
    SignInPeer peer;
    peer.status = c.status;
    peer.answer = c.answer;
    Client client = New(Settings{peer.srv.URL(), "", "", "", false});
    auto r = client.Login(base::Background(), {"a", "b", "", ""});
    ASSERT_FALSE(r) << c.answer;
    if (c.want.empty()) {
      EXPECT_EQ(r.error().message().rfind("parse login response: ", 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
    if (c.status == 401) {
      EXPECT_TRUE(IsUnauthorized(r.error()));
    }
  }
}

TEST(Login, HandOffToTheTenantsOwnAddress) {
  SignInPeer tenant;
  SignInPeer platform;
  platform.answer = R"({"handoff":{"origin":")" + tenant.srv.URL() + R"(/","code":" c0de "}})";
  Client c = New(Settings{platform.srv.URL(), "held", "", "", false});
  auto r = c.Login(base::Background(), {"a", "b", "", "acme"});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Token, "tenant-token");
  EXPECT_EQ(r->URL, tenant.srv.URL());
  EXPECT_TRUE(r->HandedOff);
  auto at_tenant = tenant.srv.Requests();
  ASSERT_EQ(at_tenant.size(), 1u);
  EXPECT_EQ(at_tenant[0].path, "/api/auth/handoff");
  EXPECT_EQ(at_tenant[0].body, R"({"code":" c0de "})");  // the code as received
  EXPECT_FALSE(at_tenant[0].header.Has("Authorization"));

  // A token beside a hand-off wins: nothing goes to the origin.
  platform.answer = R"({"token":"direct","handoff":{"origin":")" + tenant.srv.URL() + R"(","code":"c"}})";
  auto direct = c.Login(base::Background(), {"a", "b", "", ""});
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->Token, "direct");
  EXPECT_EQ(tenant.srv.Requests().size(), 1u);

  // Without a code, nothing is sent either.
  platform.answer = R"({"handoff":{"origin":")" + tenant.srv.URL() + R"(","code":"  "}})";
  auto nocode = c.Login(base::Background(), {"a", "b", "", ""});
  ASSERT_FALSE(nocode);
  EXPECT_EQ(nocode.error().message(), "the server handed this sign-in to " + tenant.srv.URL() +
                                          " without a code - sign in there directly: tavmo client login --url " +
                                          tenant.srv.URL());
  EXPECT_EQ(tenant.srv.Requests().size(), 1u);

  // The tenant refuses the code.
  platform.answer = R"({"handoff":{"origin":")" + tenant.srv.URL() + R"(","code":"used"}})";
  tenant.handoff_status = 401;
  tenant.handoff = R"({"error":"invalid or expired handoff"})";
  auto refused = c.Login(base::Background(), {"a", "b", "", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the server handed this sign-in to the tenant's own address " + tenant.srv.URL() +
                ", which did not accept it: HTTP 401: invalid or expired handoff - the code it carried works once, "
                "there only, for 60 seconds; sign in there directly: tavmo client login --url " + tenant.srv.URL());
  EXPECT_TRUE(IsUnauthorized(refused.error()));

  tenant.handoff_status = 200;
  tenant.handoff = R"({"token":""})";
  auto empty = c.Login(base::Background(), {"a", "b", "", ""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the handoff at " + tenant.srv.URL() +
                                         " carried no token - sign in there directly: tavmo client login --url " +
                                         tenant.srv.URL());
}

TEST(Login, AccountLanguageAndLanguagePacks) {
  SignInPeer peer;
  Client c = New(Settings{peer.srv.URL(), "t", "", "", false});
  auto lang = c.AccountLanguage(base::Background());
  ASSERT_TRUE(lang) << lang.error().message();
  EXPECT_EQ(*lang, "tr");
  auto pack = c.UILocale(base::Background(), " TR ");
  ASSERT_TRUE(pack) << pack.error().message();
  ASSERT_TRUE(pack->has_value());
  EXPECT_EQ((**pack).at("a"), "b");
  EXPECT_EQ((**pack).count("n"), 0u);
  auto missing = c.UILocale(base::Background(), "xx");
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_FALSE(missing->has_value());
  size_t asked = peer.srv.Requests().size();
  auto none = c.UILocale(base::Background(), "  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(peer.srv.Requests().size(), asked);
  EXPECT_EQ(peer.srv.Requests()[1].path, "/api/public/ui-locales/tr");
}

}  // namespace
}  // namespace tavmo::cliclient
