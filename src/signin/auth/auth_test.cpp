// The driver registry, the login chain, account blocks, refusals shown
// to users, and the settings readers and probes drivers share.
#include "signin/auth/auth.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "edge/outbound/outbound.h"

#include <sstream>

#include "signin/auth/settings.h"
#include "base/log.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"

namespace tavmo::auth {
namespace {

class ChainFake final : public LoginDriver {
 public:
  ChainFake(std::string name, base::Result<LoginResult> answer) : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string Name() const override { return name_; }
  base::Result<LoginResult> Login(const base::Context&, std::string_view, std::string_view) override {
    ++logins;
    return answer_;
  }
  base::Status Logout(const base::Context&, std::string_view) override {
    ++logouts;
    if (logout_err) return base::Fail(*logout_err);
    return base::Ok();
  }
  int logins = 0, logouts = 0;
  std::optional<base::Error> logout_err;

 private:
  std::string name_;
  base::Result<LoginResult> answer_;
};

std::shared_ptr<ChainFake> chainAccepts(std::string name, int64_t id) {
  model::User u;
  u.ID = id;
  return std::make_shared<ChainFake>(std::move(name), LoginResult{u, "tok" + std::to_string(id)});
}
std::shared_ptr<ChainFake> chainFails(std::string name, base::Error e) {
  return std::make_shared<ChainFake>(std::move(name), base::Fail(std::move(e)));
}

// Drivers the registry tests register; names sort before and after the
// real ones.
class RegistryFake final : public Driver {
 public:
  base::Result<model::User> Authenticate(const http::Request&) override { return base::Fail(ErrUnauthorized); }
  auth::Capabilities Capabilities() const override { return {}; }
  base::Status Init(const base::Context&, const Settings&) override { return base::Ok(); }
  std::string Name() const override { return "fake"; }
};

TEST(AuthRegistry, NamesAreSortedAndUnknownNamesFail) {
  for (const char* n : {"local-x", "api-token-x", "ldap-x"})
    Register(n, [] { return std::make_shared<RegistryFake>(); });
  auto names = Names();
  auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("api-token-x"), pos("ldap-x"));
  EXPECT_LT(pos("ldap-x"), pos("local-x"));
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_TRUE(Get("ldap-x").value());
  auto unknown = Get("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "auth: unknown driver \"nope\"");
  EXPECT_DEATH(Register("ldap-x", [] { return std::make_shared<RegistryFake>(); }),
               "auth: duplicate driver registration: ldap-x");

  auto a = std::make_shared<RegistryFake>();
  SetEnabled({a});
  auto copy = Enabled();
  auto shared = EnabledList();
  SetEnabled({});
  ASSERT_EQ(copy.size(), 1u);  // the copy outlives the replacement
  EXPECT_EQ(copy[0], a);
  ASSERT_EQ(shared->size(), 1u);  // so does the shared list
  EXPECT_EQ((*shared)[0], a);
  EXPECT_TRUE(Enabled().empty());
  EXPECT_TRUE(EnabledList()->empty());
  EXPECT_EQ(nlohmann::json(Capabilities{true, true, true, false}).dump(),
            R"({"change_password":true,"logout":true,"register":false,"sign_in":true})");
}

TEST(AuthLoginChain, OrderRefusalsAndFaults) {
  base::Context ctx = base::Background();
  {
    auto a = chainFails("a", ErrUnauthorized);
    auto b = chainAccepts("b", 7);
    auto c = chainAccepts("c", 8);
    LoginChain chain({a, nullptr, b, c});
    EXPECT_EQ(chain.Len(), 3u);
    EXPECT_EQ(chain.Name(), "login-chain(a,b,c)");
    auto r = chain.Login(ctx, "x", "y");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->User.ID, 7);
    EXPECT_EQ(r->Token, "tok7");
    EXPECT_EQ(c->logins, 0);
  }
  {
    // A refusal the user may see is kept over later plain refusals.
    LoginChain chain({chainFails("sso", SSORefused("group_not_allowed", ErrUnauthorized)), chainFails("b", ErrUnauthorized)});
    auto r = chain.Login(ctx, "x", "y");
    ASSERT_FALSE(r);
    EXPECT_EQ(SSOReason(r.error()), "group_not_allowed");
    EXPECT_TRUE(base::Is(r.error(), ErrUnauthorized));
  }
  {
    base::CapturedLog log;
    base::Logger saved = base::DefaultLogger();
    base::SetDefaultLogger(log.TextLogger());
    LoginChain chain({chainFails("a", ErrUnauthorized), chainFails("busy", ErrProviderBusy), chainFails("c", ErrUnauthorized)});
    auto r = chain.Login(ctx, "x", "y");
    base::SetDefaultLogger(saved);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrProviderBusy));
    int warnings = 0;
    for (const auto& line : log.Lines())
      if (line.find("auth: login driver could not judge the credentials") != std::string::npos) {
        ++warnings;
        EXPECT_NE(line.find("busy"), std::string::npos);
      }
    EXPECT_EQ(warnings, 1);
  }
  {
    LoginChain empty({});
    auto r = empty.Login(ctx, "x", "y");
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrUnauthorized));
  }
  {
    auto a = chainAccepts("a", 1), b = chainAccepts("b", 2), c = chainAccepts("c", 3);
    a->logout_err = base::Error("first");
    b->logout_err = base::Error("second");
    LoginChain chain({a, b, c});
    auto st = chain.Logout(ctx, "t");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "first");
    EXPECT_EQ(c->logouts, 1);
  }
}

TEST(AuthRefusals, FirstLoginReasonsShownOnlyWhenTold) {
  base::Error forbidden = FirstLoginRefused("forbidden_account");
  EXPECT_TRUE(base::Is(forbidden, ErrFirstLoginRefused));
  EXPECT_FALSE(base::Is(forbidden, ErrUnauthorized));
  EXPECT_EQ(forbidden.message(), "auth: first sign-in refused (forbidden_account)");
  EXPECT_EQ(SSOReason(forbidden), "");
  EXPECT_EQ(SSOReason(RefusalToTell(forbidden)), "forbidden_account");
  EXPECT_TRUE(base::Is(RefusalToTell(forbidden), ErrUnauthorized));
  EXPECT_EQ(SSOReason(FirstLoginRefused("auto_create_off")), "auto_create_off");
  EXPECT_EQ(SSOReason(RefusalToTell(base::Error("other"))), "");
  base::Error wrapped = SSORefused("x", base::Error(ErrUnauthorized));
  EXPECT_EQ(wrapped.message(), "auth: unauthorized");

  base::Error backend("ldap: down");
  EXPECT_EQ(RefusedAfterPassword(backend, true).message(), "ldap: down");
  EXPECT_EQ(SSOReason(RefusedAfterPassword(FirstLoginRefused("group_not_allowed"), true)), "group_not_allowed");
  base::Error silent = RefusedAfterPassword(FirstLoginRefused("group_not_allowed"), false);
  EXPECT_TRUE(base::Is(silent, ErrUnauthorized));
  EXPECT_EQ(SSOReason(silent), "");
  EXPECT_TRUE(TellsRefusal(Settings{{"show_refusal_reason", "yes"}}));
  EXPECT_FALSE(TellsRefusal(Settings::object()));
}

class AuthBlocksTest : public db::sqlstore::StoreTest {
 protected:
  model::Provider Tenant(std::string slug, bool enabled) {
    model::Provider p;
    p.Slug = slug;
    p.Name = slug;
    p.Realm = slug;
    p.Enabled = enabled;
    auto r = store->CreateProvider(ctx, p);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(model::Provider{});
  }
};

TEST_F(AuthBlocksTest, LoginBlockReasonAndAccountBlock) {
  model::Provider on = Tenant("on", true), off = Tenant("off", false);
  auto super = store->GetSupertenant(ctx).value();
  struct Case {
    bool enabled;
    std::string disabled_reason;
    std::optional<int64_t> tenant;
    bool multi;
    std::string block, account_block;
  };
  std::vector<Case> cases = {
      {false, "pending_approval", {}, true, "account_pending", "account_disabled"},
      {false, "by_admin", {}, true, "account_disabled", "account_disabled"},
      {true, "", on.ID, false, "maintenance", ""},
      {true, "", on.ID, true, "", ""},
      {true, "", off.ID, true, "tenant_suspended", "tenant_suspended"},
      {true, "", {}, false, "", ""},
      {true, "", 0, false, "", ""},
      {true, "", 999, false, "", ""},  // a tenant that cannot be read blocks nothing
  };
  if (super) cases.push_back({true, "", super->ID, false, "", ""});
  for (const auto& c : cases) {
    model::User u;
    u.ID = 1;
    u.Enabled = c.enabled;
    u.DisabledReason = c.disabled_reason;
    u.ProviderID = c.tenant;
    EXPECT_EQ(LoginBlockReason(ctx, store.get(), c.multi, &u), c.block) << c.disabled_reason << c.tenant.value_or(-1);
    EXPECT_EQ(AccountBlock(ctx, store.get(), &u), c.account_block);
    EXPECT_EQ(LoginAllowed(ctx, store.get(), c.multi, &u), c.block.empty());
  }
  EXPECT_EQ(LoginBlockReason(ctx, store.get(), false, nullptr), "");
  model::User t;
  t.Enabled = true;
  t.ProviderID = off.ID;
  EXPECT_EQ(LoginBlockReason(ctx, nullptr, false, &t), "");
}

TEST(AuthSettings, Readers) {
  Settings s = {{"yes", " YES "}, {"two", "2"}, {"num", 1},      {"bool", true},
                {"blank", "  "},  {"off", "off"}, {"list", {"a", 3, "b"}}, {"text", "  x y "}};
  EXPECT_TRUE(CfgBool(s, "yes"));
  EXPECT_FALSE(CfgBool(s, "two"));
  EXPECT_FALSE(CfgBool(s, "num"));
  EXPECT_TRUE(CfgBool(s, "bool"));
  EXPECT_FALSE(CfgBool(s, "absent"));
  EXPECT_TRUE(CfgBoolDefault(s, "absent", true));
  EXPECT_TRUE(CfgBoolDefault(s, "blank", true));
  EXPECT_TRUE(CfgBoolDefault(s, "num", true));
  EXPECT_FALSE(CfgBoolDefault(s, "off", true));
  EXPECT_EQ(CfgString(s, "list"), "a,b");
  EXPECT_EQ(CfgString(s, "text"), "x y");
  EXPECT_EQ(CfgString(s, "num"), "");
  EXPECT_EQ(CfgString(Settings(), "x"), "");  // not an object
  EXPECT_EQ(SplitList(" a, ,b ,,c"), (std::vector<std::string>{"a", "b", "c"}));

  auto acct = ParseTestAccount(Settings{{"test_account", {{"username", " ann "}, {"password", "s3cret!"}}}});
  ASSERT_TRUE(acct);
  EXPECT_EQ(acct->Username, "ann");
  std::ostringstream os;
  os << *acct;
  EXPECT_EQ(os.str(), "TestAccount{ann}");
  EXPECT_EQ(fmt::format("{}", *acct), "TestAccount{ann}");
  EXPECT_FALSE(ParseTestAccount(Settings{{"test_account", {{"username", " "}}}}));
  EXPECT_FALSE(ParseTestAccount(Settings{{"test_account", "ann"}}));
  EXPECT_EQ(ParseTestAccount(Settings{{"test_account", {{"username", "a"}, {"password", 5}}}})->Password, "");
  base::Context ctx = WithTestAccount(base::Background(), acct);
  EXPECT_EQ(TestAccountFrom(ctx)->Username, "ann");
  EXPECT_FALSE(TestAccountFrom(WithTestAccount(base::Background(), TestAccount{" ", "p", ""})));
  EXPECT_EQ(ProbeLangFrom(WithProbeLang(base::Background(), "tr")), "tr");
}

TEST(AuthSettings, ProbesAndReports) {
  auto checks = [](std::initializer_list<const char*> st) {
    std::vector<ProbeCheck> out;
    for (const char* s : st) out.push_back(ProbeCheck{"x", s, {}, ""});
    return out;
  };
  EXPECT_FALSE(ProbeOKAll(checks({"unchecked", "unchecked"})));
  EXPECT_TRUE(ProbeOKAll(checks({"ok", "unchecked"})));
  EXPECT_FALSE(ProbeOKAll(checks({"ok", "fail"})));
  EXPECT_FALSE(ProbeOKAll({}));

  EXPECT_EQ(NetReason(std::nullopt), "");
  EXPECT_EQ(NetReason(base::Error("dial tcp: No connection could be made because the target machine actively refused it")), "refused");
  // Identity wins over text.
  EXPECT_EQ(NetReason(base::Wrap(base::Error(kErrNetDNS), "connection refused")), "dns");
  EXPECT_EQ(NetReason(base::Wrap(base::Error(base::kErrDeadlineExceeded), "ldap")), "timeout");
  EXPECT_EQ(NetReason(base::Error("lookup x: no such host")), "dns");
  EXPECT_EQ(NetReason(base::Error("x509: certificate signed by unknown authority")), "tls");
  EXPECT_EQ(NetReason(base::Error("boom")), "other");
  // The outbound guard's refusal, wrapped by the dial that met it.
  EXPECT_EQ(NetReason(base::Wrap(outbound::Control("127.0.0.1:389").error(), "ldap: dial")), "internal");

  std::vector<ProbeCheck> said = {
      {"connect", "fail", {{"hint", "Open port 636"}, {"host", "ldap.x"}}, ""},
      {"connect", "fail", {{"host", "ldap.x"}, {"reason", "refused"}}, ""},
      {"nosuch", "ok", {}, ""},
      {"groups_search", "ok", {{"n", "1"}, {"filter", "(f)"}, {"who", "a@x"}}, ""},
      {"groups_search", "ok", {{"n", "20+"}, {"filter", "(f)"}, {"who", "a@x"}}, ""},
  };
  SayChecks("en", said);
  EXPECT_EQ(said[0].Text, "Open port 636");
  EXPECT_EQ(said[1].Text, "Could not connect to ldap.x: the connection was refused (the address or the port may be wrong).");
  EXPECT_EQ(said[2].Text, "nosuch: ok");
  EXPECT_EQ(said[3].Text, "The group search finds 1 group for a@x.");
  EXPECT_EQ(said[4].Text, "The group search finds 20+ groups for a@x.");
  EXPECT_EQ(nlohmann::json(said[2]).dump(), R"({"id":"nosuch","status":"ok","text":"nosuch: ok"})");

  DirectorySyncReport rep;
  for (int i = 0; i < 21; ++i) rep.Problem("user " + std::to_string(i), base::Error("bad"));
  EXPECT_EQ(rep.Problems.size(), 20u);
  EXPECT_EQ(rep.Problems[0], "user 0: bad");
  nlohmann::json j = rep;
  EXPECT_EQ(j["problems"].size(), 20u);
  EXPECT_FALSE(j.contains("error"));
  EXPECT_EQ(nlohmann::json(DirectorySyncReport{}).contains("problems"), false);
}

}  // namespace
}  // namespace tavmo::auth
