// The Windows driver on a machine without the Windows logon: it refuses to
// start and every sign-in; with a scripted logon its parsing, name checks,
// SID test and answers.
#include "signin/auth/drivers/windows/windows.h"

#include <gtest/gtest.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "catalogue/db/sqlstore/store_fixture.h"
#include "lib/http/request.h"

namespace tavmo::auth::windows {
namespace {

TEST(WindowsAccounts, ParsingFollowsTheFormsOfWindowsNames) {
  struct Case {
    std::string login, domain, realm;
    std::optional<std::string> logonUser, logonDomain, email;
  } cases[] = {
      {"CORP\\Alice", "", "", "Alice", "CORP", "alice@corp"},
      {".\\bob", "", "", "bob", ".", "bob@local"},
      {".\\bob", "", "acme", "bob", ".", "bob@acme.local"},
      {"alice@corp.example", "", "", "alice@corp.example", "", "alice@corp.example"},
      {"alice@CORP", "", "", "alice", "CORP", "alice@corp"},
      {"carol@acme.local", "", "acme", "carol", ".", "carol@acme.local"},
      {"carol@local", "", "acme", std::nullopt, std::nullopt, std::nullopt},
      {"dave", "", "", "dave", ".", "dave@local"},
      {"dave", "CORP", "", "dave", "CORP", "dave@corp"},
      {"dave", "corp.example", "", "dave@corp.example", "", "dave@corp.example"},
      {std::string(257, 'a'), "", "", std::nullopt, std::nullopt, std::nullopt},
      {"a\tb", "", "", std::nullopt, std::nullopt, std::nullopt},
      {"\\bob", "", "", std::nullopt, std::nullopt, std::nullopt},
      {"a@b\\c", "", "", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto a = parseAccount(c.login, c.domain, c.realm, "");
    if (!c.logonUser) {
      EXPECT_FALSE(a) << c.login;
      continue;
    }
    ASSERT_TRUE(a) << c.login;
    EXPECT_EQ(a->LogonUser, *c.logonUser) << c.login;
    EXPECT_EQ(a->LogonDomain, *c.logonDomain) << c.login;
    EXPECT_EQ(a->Email, *c.email) << c.login;
  }
  for (auto [sid, system] : std::vector<std::pair<const char*, bool>>{{"S-1-5-21-1-2-3-500", true},
                                                                       {"S-1-5-18", true},
                                                                       {"S-1-5-21-1-2-3-1001", false},
                                                                       {"s-1-12-1-5-6-7-8", false},
                                                                       {"S-1-5-21-1-2-3-99999999999", true},
                                                                       {"nonsense", true}}) {
    EXPECT_EQ(sidIsSystem(sid), system) << sid;
  }
}

class WindowsDriver : public db::sqlstore::StoreTest {};

TEST_F(WindowsDriver, WithoutTheWindowsLogonNothingSignsIn) {
  Driver d(store);
  auto st = d.Init(ctx, nlohmann::json::object());
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrWindowsOnly));
  auto in = d.VerifyPassword(ctx, "alice", "pw");
  ASSERT_FALSE(in);
  EXPECT_TRUE(base::Is(in.error(), ErrWindowsOnly));
  http::Request r;
  auto checks = d.Probe(ctx, nlohmann::json::object(), r);
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].ID, "unsupported_os");
  EXPECT_EQ(checks[0].Status, "fail");
  auto bad = d.Probe(ctx, {{"domain", "has space"}}, r);
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].ID, "config");
  Driver bare(nullptr);
  EXPECT_EQ(bare.Init(ctx, {}).error().message(), "windows: nil store");
}

TEST_F(WindowsDriver, AScriptedLogonIsAnsweredByTheTable) {
  std::atomic<int> calls{0};
  logonFunc scripted = [&](std::string_view user, std::string_view domain,
                           std::string_view pw) -> base::Result<Logon> {
    ++calls;
    if (pw == "locked") return base::Fail(NewLogonError(1909));
    if (pw == "wrong") return base::Fail(NewLogonError(1326));
    if (pw == "odd") return base::Fail(NewLogonError(5));
    if (user == "svc") return Logon{"S-1-5-21-1-2-3-500", {}};
    return Logon{"S-1-5-21-1-2-3-1001", {"Staff"}};
  };
  Driver d(store, scripted);
  ASSERT_TRUE(d.Init(ctx, {{"auto_create", true}}));
  auto in = d.VerifyPassword(ctx, "CORP\\alice", "right");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Email, "alice@corp");
  for (auto [login, pw] : std::vector<std::pair<const char*, const char*>>{
           {"CORP\\alice", "locked"}, {"CORP\\alice", "wrong"}, {"CORP\\svc", "right"}, {"x", ""}}) {
    auto r = d.VerifyPassword(ctx, login, pw);
    ASSERT_FALSE(r) << login << pw;
    EXPECT_TRUE(base::Is(r.error(), auth::ErrUnauthorized)) << r.error().message();
  }
  auto odd = d.VerifyPassword(ctx, "CORP\\alice", "odd");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "windows: could not judge the sign-in (Win32 error 5)");
  int before = calls;
  for (const char* login : {"NT AUTHORITY\\alice", "host$", "CORP\\root"}) {
    auto r = d.VerifyPassword(ctx, login, "right");
    EXPECT_FALSE(r) << login;
  }
  EXPECT_EQ(calls, before);  // refused before any logon

  http::Request req;
  auto probe = [&](const char* user, const char* pw) {
    auto c = auth::WithTestAccount(ctx, auth::TestAccount{user, pw, ""});
    std::vector<std::string> out;
    for (const auto& k : d.Probe(c, {{"auto_create", true}}, req))
      out.push_back(k.ID + ":" + k.Status + (k.Params.contains("code") ? ":" + k.Params.at("code") : ""));
    return out;
  };
  EXPECT_EQ(probe("CORP\\alice", "locked").back(), "logon:fail:1909");
  EXPECT_EQ(probe("CORP\\alice", "right"),
            (std::vector<std::string>{"platform:ok", "first_login_open:ok", "test_account:ok", "logon:ok", "account:ok"}));
}

}  // namespace
}  // namespace tavmo::auth::windows
