// The client group's shared pieces: the certificate flag as the command
// line gives it, the connection the options name, the hints added to
// refusals, and the output helpers.
#include "cmd/tavmo/client_common.h"

#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/strings.h"
#include "base/testdir.h"
#include "cmd/cliclient/apierror.h"
#include "cmd/tavmo/client.h"
#include "cmd/tavmo/root.h"

namespace tavmo::cmd {
namespace {

namespace fs = std::filesystem;

struct Ran {
  int code;
  std::string out, err;
};

Ran run(std::vector<std::string> args) {
  std::ostringstream out, err;
  int code = Execute(args, out, err);
  return {code, out.str(), err.str()};
}

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ClientGroup, HelpAndUnknownCommands) {
  Ran bare = run({"client"});
  EXPECT_EQ(bare.code, 0);
  EXPECT_NE(bare.out.find("Usage: tavmo client"), std::string::npos) << bare.out;
  EXPECT_NE(bare.out.find("Remote paths use the adapter://relative/path form"), std::string::npos);
  EXPECT_NE(bare.out.find("login"), std::string::npos);
  Ran help = run({"help", "client", "login"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("--realm"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("--insecure-skip-tls-verify"), std::string::npos) << help.out;
  Ran extra = run({"client", "login", "surplus"});
  EXPECT_EQ(extra.code, 1);
  EXPECT_NE(extra.err.find("tavmo: The following argument was not expected: surplus"), std::string::npos)
      << extra.err;
}

TEST(ClientGroup, TheCertificateFlagIsAFlagWithAnOptionalTruthValue) {
  struct Case {
    std::vector<std::string> args;
    bool ok, said, skip;
  };
  for (const Case& c : std::vector<Case>{
           {{}, true, false, false},
           {{"--insecure-skip-tls-verify"}, true, true, true},
           {{"--insecure-skip-tls-verify=false"}, true, true, false},
           {{"--insecure-skip-tls-verify=T"}, true, true, true},
           {{"--insecure-skip-tls-verify=0"}, true, true, false},
           {{"--insecure-skip-tls-verify", "--insecure-skip-tls-verify=False"}, true, true, false},
           {{"--insecure-skip-tls-verify=yes"}, false, false, false},
           {{"--insecure-skip-tls-verify=tRuE"}, false, false, false},
       }) {
    tlsFlag flag;
    CLI::App app{"t", "t"};
    flag.flagOn(app);
    std::vector<std::string> std_args(c.args.rbegin(), c.args.rend());
    bool parsed = true;
    try {
      app.parse(std_args);
    } catch (const CLI::ParseError&) {
      parsed = false;
    }
    EXPECT_EQ(parsed, c.ok) << ::testing::PrintToString(c.args);
    if (!parsed) continue;
    EXPECT_EQ(flag.said, c.said) << ::testing::PrintToString(c.args);
    EXPECT_EQ(flag.skip, c.skip) << ::testing::PrintToString(c.args);
  }
  // A word after the bare flag is never taken as its value.
  Ran after = run({"client", "--insecure-skip-tls-verify", "login", "--url", ""});
  EXPECT_EQ(after.err, "tavmo: login needs a server URL - pass --url or set TAVMO_URL\n") << after.err;
  // The settings' switch stays unless the flag said otherwise.
  cliclient::Settings s;
  s.InsecureSkipTLSVerify = true;
  tlsFlag unsaid;
  unsaid.apply(s);
  EXPECT_TRUE(s.InsecureSkipTLSVerify);
  tlsFlag off;
  ASSERT_TRUE(off.Set("false"));
  off.apply(s);
  EXPECT_FALSE(s.InsecureSkipTLSVerify);
  EXPECT_EQ(off.String(), "false");
  EXPECT_EQ(tlsFlag::Type(), "bool");
}

TEST(ClientGroup, TheOptionsNameOneServerAndItsSession) {
  fs::path dir = base::MakeTestDir("client_api");
  ASSERT_FALSE(dir.empty());
  fs::path cfg = dir / "cli.yaml";
  std::ofstream(cfg) << "url: http://saved.example:5212\ntoken: saved\n";
  EnvVar config("TAVMO_CLI_CONFIG", cfg.string());
  EnvVar no_url("TAVMO_URL", "");
  EnvVar no_token("TAVMO_TOKEN", "");
  std::ostringstream err;

  clientOpts saved;
  auto c = saved.api(true, err);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->BaseURL, "http://saved.example:5212");
  EXPECT_EQ(c->Token, "saved");

  clientOpts other;
  other.url = "http://other.example:1";
  auto stale = other.api(true, err);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(),
            "no saved session for http://other.example:1 - the one in " + cfg.string() +
                " is for http://saved.example:5212, and a session goes only to the address it was saved with; run "
                "`tavmo client login --url http://other.example:1` or set TAVMO_TOKEN");
  auto tokenless = other.api(false, err);
  ASSERT_TRUE(tokenless);
  EXPECT_EQ(tokenless->Token, "");

  std::ofstream(cfg, std::ios::trunc) << "";
  auto nothing = clientOpts{}.api(true, err);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "no server URL - pass --url, set TAVMO_URL, or run `tavmo client login`");
  auto no_session = other.api(true, err);
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().message(), "no token - run `tavmo client login` or set TAVMO_TOKEN");
  EXPECT_EQ(err.str(), "");  // no terminal here: no warning for --token
  fs::remove_all(dir);
}

TEST(ClientGroup, HintsEndTheLine) {
  base::Error denied = cliclient::ErrorOf(cliclient::apiErrorFrom(401, R"({"error":"unauthorized"})"));
  base::Error rm = base::Wrap(denied, "rm docs://a");
  EXPECT_EQ(authHint(rm).message(),
            "rm docs://a: HTTP 401: unauthorized - token missing/expired; run `tavmo client login`");
  EXPECT_TRUE(cliclient::IsUnauthorized(authHint(rm)));
  base::Error forbidden = cliclient::ErrorOf(cliclient::apiErrorFrom(403, R"({"error":"forbidden"})"));
  EXPECT_EQ(authHint(forbidden).message(), "HTTP 403: forbidden");
  EXPECT_TRUE(authHint(base::Status(base::Ok())));

  base::Error wrong = cliclient::ErrorOf(cliclient::apiErrorFrom(401, R"({"error":"invalid credentials"})"));
  EXPECT_EQ(realmHint(wrong, "acme", true).message(),
            "HTTP 401: invalid credentials - the email, the password or the realm \"acme\" saved with this address "
            "is wrong (the server does not say which); --realm \"\" signs in to the platform's own accounts");
  EXPECT_EQ(realmHint(wrong, "acme", false).message(),
            "HTTP 401: invalid credentials - the email, the password or the realm \"acme\" is wrong (the server "
            "does not say which)");
  EXPECT_EQ(realmHint(wrong, "", true).message(), "HTTP 401: invalid credentials");
  base::Error totp = cliclient::ErrorOf(
      cliclient::apiErrorFrom(401, R"({"error":"two-factor code required","totp_required":true})"));
  EXPECT_EQ(realmHint(totp, "acme", true).message(), "HTTP 401: two-factor code required");
  base::Error locked = cliclient::ErrorOf(cliclient::apiErrorFrom(429, R"({"error":"too many attempts"})"));
  EXPECT_EQ(realmHint(locked, "acme", true).message(), "HTTP 429: too many attempts");
}

TEST(ClientOutput, Sizes) {
  for (auto [n, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0 B"},
           {-5, "-5 B"},
           {1023, "1023 B"},
           {1024, "1.0 KB"},
           {1536, "1.5 KB"},
           {1048575, "1024.0 KB"},
           {1048576, "1.0 MB"},
           {int64_t{3} << 30, "3.0 GB"},
           {INT64_MAX, "8.0 EB"},
       }) {
    EXPECT_EQ(humanSize(n), want) << n;
  }
}

TEST(ClientOutput, TimesInLocalTimeToTheMinute) {
  EnvVar tz("TZ", "Europe/Istanbul");
  EXPECT_EQ(fmtMillis(0), "-");
  EXPECT_EQ(fmtMillis(-1), "-");
  EXPECT_EQ(fmtMillis(1773065100000), "2026-03-09 17:05");  // 14:05 UTC
  EXPECT_EQ(fmtTime(base::kZeroTime), "-");
  EXPECT_EQ(fmtTime(base::FromUnixMillis(1773065159999)), "2026-03-09 17:05");
}

TEST(ClientOutput, OneLineTexts) {
  EXPECT_EQ(truncateLine("two \n\t words", 80), "two words");
  EXPECT_EQ(truncateLine("  lead\u00a0and trail  ", 80), "lead and trail");
  std::string snippet(81, 'a');
  EXPECT_EQ(truncateLine(snippet, 80), std::string(80, 'a') + "\u2026");
  EXPECT_EQ(truncateLine(std::string(80, 'a'), 80), std::string(80, 'a'));
  EXPECT_EQ(truncateLine("çğışöü ve daha", 6), "çğışöü\u2026");
}

TEST(ClientOutput, IdLists) {
  auto ok = parseIDs({" 12 ", "7", "+3"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<int64_t>{12, 7, 3}));
  for (std::string bad : {"0", "-3", "x", "", "12abc", "99999999999999999999"}) {
    auto r = parseIDs({"5", bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "bad id " + base::Quote(bad) + ": want a number from the ID column");
  }
}

TEST(ClientOutput, TablesAndListings) {
  EnvVar tz("TZ", "UTC");
  cliclient::ListResult l;
  l.Files = {{1, "Files://Fotoğraflar", "Fotoğraflar", "dir", "", 0, "", 0, {}},
             {2, "Files://a.txt", "a.txt", "file", "txt", 1536, "text/plain", 1773065100000, {}}};
  std::ostringstream out;
  renderListing(out, l);
  EXPECT_EQ(out.str(),
            "TYPE  SIZE    MODIFIED          NAME\n"
            "dir   -       -                 Fotoğraflar\n"
            "file  1.5 KB  2026-03-09 14:05  a.txt\n");
  std::ostringstream empty;
  renderListing(empty, cliclient::ListResult{});
  EXPECT_EQ(empty.str(), "TYPE  SIZE  MODIFIED  NAME\n");
  alignedTable t({"A", "LONG HEADER"});
  t.Add({"çok uzun hücre", "x"});
  std::ostringstream tab;
  t.Write(tab);
  EXPECT_EQ(tab.str(), "A               LONG HEADER\nçok uzun hücre  x\n");
}

TEST(ClientOutput, PasswordsFromAPipeKeepTheirBlanks) {
  std::istringstream in(" pass word \r\nsecond\nlast");
  std::ostringstream err;
  EXPECT_EQ(*readPassword(in, err), " pass word ");
  EXPECT_EQ(*readPassword(in, err), "second");
  EXPECT_EQ(*readPassword(in, err), "last");
  auto end = readPassword(in, err);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
  EXPECT_EQ(err.str(), "");  // no prompt when the input is no terminal
}

}  // namespace
}  // namespace tavmo::cmd
