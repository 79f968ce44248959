// The first administrator, its credentials file and the start banner.
#include "server/firstrun.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "signin/auth/drivers/local/local.h"
#include "base/log.h"
#include "base/strings.h"
#include "catalogue/db/sqlstore/store_fixture.h"
#include "catalogue/db/store.h"
#include "catalogue/db/store_forwarding.h"
#include "lib/crypto/bcrypt.h"

namespace tavmo::server {
namespace {

std::string firstRunRead(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int firstRunMode(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 0777);
}

class FirstRunTest : public db::sqlstore::StoreTest {
 protected:
  std::string DataDir() { return dir_ + "/fresh/data"; }
};

TEST_F(FirstRunTest, CredentialsFileNamesTheAddress) {
  auto r = FirstRun(ctx, *store, DataDir(), "", "", "http://127.0.0.1:18471/");
  ASSERT_TRUE(r) << r.error().message();
  std::vector<std::string> lines = base::Split(firstRunRead(r->File), "\n");
  ASSERT_EQ(lines.size(), 8u) << firstRunRead(r->File);
  EXPECT_EQ(lines[3], "Password: " + r->Password);
  EXPECT_EQ(lines[4], "Address:  http://127.0.0.1:18471");
  EXPECT_EQ(lines[5], "");
  EXPECT_EQ(lines[6], "This file is shown ONCE - change the password at http://127.0.0.1:18471/admin/account.");
}

TEST_F(FirstRunTest, GeneratedPasswordIsWrittenOnceAndSignsIn) {
  auto r = FirstRun(ctx, *store, DataDir(), "  Boss@Example.test  ", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Email, "Boss@Example.test");
  EXPECT_FALSE(r->FromConfig);
  ASSERT_EQ(r->Password.size(), kFirstRunPasswordLength);
  for (char c : r->Password) EXPECT_NE(kPasswordAlphabet.find(c), std::string_view::npos) << c;
  EXPECT_EQ(r->File, DataDir() + "/.first-run.txt");
  EXPECT_EQ(firstRunMode(DataDir()), 0700);
  EXPECT_EQ(firstRunMode(r->File), 0600);

  std::vector<std::string> lines = base::Split(firstRunRead(r->File), "\n");
  ASSERT_EQ(lines.size(), 7u);  // six lines, each ending in a line feed
  EXPECT_EQ(lines[0], "tavmo first-run credentials");
  EXPECT_TRUE(lines[1].starts_with("Written: 20")) << lines[1];
  EXPECT_EQ(lines[2], "Email:    Boss@Example.test");
  EXPECT_EQ(lines[3], "Password: " + r->Password);
  EXPECT_EQ(lines[4], "");
  EXPECT_EQ(lines[5], "This file is shown ONCE - change the password at /admin/account.");
  EXPECT_EQ(lines[6], "");
  // Only the file itself is left in the folder (no temporary name).
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(DataDir())) ++entries;
  EXPECT_EQ(entries, 1);

  auto admin = store->GetUserByUsername(ctx, "admin").value();
  EXPECT_EQ(admin.Role, "admin");
  EXPECT_EQ(admin.Locale, "en");
  EXPECT_TRUE(crypto::BcryptVerify(admin.PasswordHash, r->Password));
  EXPECT_EQ(auth::local::BootstrapAdminID(ctx, *store).value(), admin.ID);
  EXPECT_FALSE(store->GetSetting(ctx, "first_run_at").value().empty());
  auto login = auth::local::New(store)->Login(ctx, "admin", r->Password);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(login->User.ID, admin.ID);

  // A second start finds a user and does nothing.
  std::string before = firstRunRead(r->File);
  auto again = FirstRun(ctx, *store, DataDir(), "", "");
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Email.empty());
  EXPECT_EQ(firstRunRead(r->File), before);
  EXPECT_EQ(store->CountUsers(ctx).value(), 1);
}

TEST_F(FirstRunTest, ConfiguredPasswordWritesNoFile) {
  auto r = FirstRun(ctx, *store, DataDir(), "", "from-config-pw");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Email, kFirstRunEmail);
  EXPECT_TRUE(r->FromConfig);
  EXPECT_TRUE(r->Password.empty());
  EXPECT_TRUE(r->File.empty());
  EXPECT_FALSE(std::filesystem::exists(DataDir() + "/.first-run.txt"));
  EXPECT_TRUE(auth::local::New(store)->Login(ctx, "admin@tavmo.invalid", "from-config-pw"));

  auto tooLong = FirstRun(ctx, *store, DataDir(), "", std::string(73, 'p'));
  EXPECT_TRUE(tooLong);  // a user exists now: nothing is done
}

TEST_F(FirstRunTest, RefusalsAndExistingUsers) {
  // One disabled user: nothing is created.
  auto other = store->CreateUser(ctx, "old@x.test", "", "user", "en", "").value();
  ASSERT_TRUE(store->SetUserEnabled(ctx, other.ID, false));
  auto none = FirstRun(ctx, *store, DataDir(), "", "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Email.empty());
  EXPECT_EQ(store->CountUsers(ctx).value(), 1);
}

TEST_F(FirstRunTest, AdminNameTakenOnlyWarns) {
  // Another account takes "admin" between the count and the claim.
  class Racing final : public db::ForwardingStore {
   public:
    using ForwardingStore::ForwardingStore;
    base::Result<model::User> CreateUser(const base::Context& ctx, std::string_view email, std::string_view hash,
                                         std::string_view role, std::string_view locale,
                                         std::string_view tz) override {
      auto squatter = inner().CreateUser(ctx, "squat@x.test", "", "user", "en", "");
      if (squatter) (void)inner().SetUserUsername(ctx, squatter->ID, "admin");
      return inner().CreateUser(ctx, email, hash, role, locale, tz);
    }
  };
  Racing racing(store);
  base::CapturedLog log;
  base::Logger saved = base::DefaultLogger();
  base::SetDefaultLogger(log.TextLogger());
  auto r = FirstRun(ctx, racing, DataDir(), "boss@x.test", "configured-pw");
  base::SetDefaultLogger(saved);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(log.Text().find("firstrun: could not name the first administrator \\\"admin\\\""), std::string::npos)
      << log.Text();
  auto boss = store->GetUserByEmail(ctx, "boss@x.test").value();
  EXPECT_NE(boss.Username, "admin");
  EXPECT_EQ(auth::local::BootstrapAdminID(ctx, *store).value(), boss.ID);
}

// Two servers starting on one empty catalogue: the other one makes the first
// account between this one's count and its insert. This start then does
// nothing and leaves no credentials file behind.
TEST_F(FirstRunTest, AnotherServersFirstAdministratorEndsTheFirstRun) {
  class Racing final : public db::ForwardingStore {
   public:
    using ForwardingStore::ForwardingStore;
    base::Result<model::User> CreateUser(const base::Context& ctx, std::string_view email, std::string_view hash,
                                         std::string_view role, std::string_view locale,
                                         std::string_view tz) override {
      if (!inner().CreateUser(ctx, email, "", role, locale, tz)) return base::Fail("the other server failed");
      return inner().CreateUser(ctx, email, hash, role, locale, tz);  // the duplicate
    }
  };
  Racing racing(store);
  auto r = FirstRun(ctx, racing, DataDir(), "", "");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->Email.empty());
  EXPECT_TRUE(r->File.empty());
  EXPECT_EQ(store->CountUsers(ctx).value(), 1);
  EXPECT_FALSE(std::filesystem::exists(DataDir() + "/.first-run.txt"));
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(DataDir())) ADD_FAILURE() << e.path();
}

TEST_F(FirstRunTest, AFailedFileWriteCreatesNoAdministrator) {
  // The data directory is a file: the credentials cannot be written, so no
  // administrator is made and the next start tries again.
  std::ofstream(dir_ + "/blocker") << "x";
  auto r = FirstRun(ctx, *store, dir_ + "/blocker", "", "");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("firstrun: mkdir datadir: ")) << r.error().message();
  EXPECT_EQ(store->CountUsers(ctx).value(), 0);
}

TEST(FirstRunRandom, PasswordsAndHex) {
  std::map<char, int> seen;
  for (int i = 0; i < 200; ++i) {
    std::string pw = GeneratePassword(16).value();
    ASSERT_EQ(pw.size(), 16u);
    for (char c : pw) {
      EXPECT_EQ(std::string_view("IOilo01").find(c), std::string_view::npos);
      seen[c]++;
    }
  }
  EXPECT_EQ(kPasswordAlphabet.size(), 61u);
  EXPECT_GT(seen.size(), 55u);  // 3200 draws reach nearly every character
  std::string hex = RandomHex(8).value();
  EXPECT_EQ(hex.size(), 16u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string t = LocalRFC3339(base::FromUnixSeconds(0));
  EXPECT_TRUE(t.ends_with("Z") || t[t.size() - 3] == ':') << t;
}

TEST(FirstRunBanner, Lines) {
  config::Config cfg;
  cfg.PublicURL = "https://files.example";
  cfg.PublicURLSet = true;
  FirstRunResult generated{"boss@x.test", "Secret-Pass-123x", "/data/.first-run.txt", false};
  std::map<std::string, model::ExternalServiceState> ext;
  ext["drawio"].State = "unconfigured";
  ext["onlyoffice"].State = "ok";
  ext["onlyoffice"].URL = "https://docs.example";
  std::ostringstream out;
  PrintBanner(out, generated, ext, {model::Storage{}}, cfg, "127.0.0.1:5212", false);
  std::string b = out.str();
  for (std::string_view want : {
           "  Listening on:    https://files.example\n",
           "  Admin UI:        https://files.example/admin\n",
           "  Files UI:        https://files.example/drive\n",
           "  ─── First run detected ─────────────────────────────────────\n",
           "    Email:     boss@x.test\n",
           "    Password:  Secret-Pass-123x\n",
           "  Saved to:  /data/.first-run.txt (mode 0600, shown ONCE)\n",
           "  Change at: https://files.example/admin/account\n",
           "  ─── Embed in your app ──────────────────────────────────────\n",
           "\n    <script type=\"module\" src=\"https://files.example/embed.js\"></script>\n"
           "    <tavmo-files src=\"https://files.example/admin/\"></tavmo-files>\n\n",
           "  The embedding site's origin goes in TAVMO_FRAME_ANCESTORS (now only tavmo may frame its pages).\n",
           "  ─── Drivers loaded ─────────────────────────────────────────\n",
           "            ✗ drawio (unconfigured)\n",
           "            ✓ onlyoffice https://docs.example\n",
           "\n  1 storage(s) configured.\n",
       })
    EXPECT_NE(b.find(want), std::string::npos) << want << "\n" << b;
  EXPECT_EQ(b.find("\x1b["), std::string::npos);
  // Only what exists: no packages to install, no element the script does
  // not define, no pages the app does not have.
  for (std::string_view gone : {"npm", "tavmo-explorer", "/admin/dashboard", "settings=1"})
    EXPECT_EQ(b.find(gone), std::string::npos) << gone << "\n" << b;

  // Without a public address: the bound address, and links under the
  // listen address the configuration settled on.
  cfg.PublicURLSet = false;
  cfg.Listen = "0.0.0.0:0";
  cfg.PublicURL = "http://localhost:40123";
  cfg.FrameAncestors = {"https://app.example", "http://127.0.0.2:8080"};
  std::ostringstream quiet;
  PrintBanner(quiet, FirstRunResult{}, {}, {}, cfg, "0.0.0.0:40123", true);
  std::string q = quiet.str();
  EXPECT_NE(q.find("    0.0.0.0:40123  "), std::string::npos) << q;
  EXPECT_NE(q.find("        http://localhost:40123/admin\n"), std::string::npos) << q;
  EXPECT_EQ(q.find("First run detected"), std::string::npos);
  EXPECT_EQ(q.find("External:"), std::string::npos);
  EXPECT_NE(q.find("(TAVMO_PUBLIC_URL unset - links in answers follow each request's address)"), std::string::npos);
  EXPECT_NE(q.find("  Sites that may embed it (TAVMO_FRAME_ANCESTORS): https://app.example http://127.0.0.2:8080\n"),
            std::string::npos)
      << q;
  EXPECT_NE(q.find("\x1b[33m  No storage configured. Add one at http://localhost:40123/admin/storages, or start once "
                   "with\x1b[0m\n"
                   "\x1b[33m  TAVMO_DEFAULT_STORAGE_DRIVER=local and TAVMO_DEFAULT_STORAGE_PATH=<folder> to seed "
                   "one.\x1b[0m\n"),
            std::string::npos)
      << q;

  std::ostringstream conf;
  PrintBanner(conf, FirstRunResult{"boss@x.test", "", "", true}, {}, {}, cfg, "0.0.0.0:5212", false);
  EXPECT_NE(conf.str().find("    Password:  (from TAVMO_ADMIN_PASSWORD)\n"), std::string::npos);
  EXPECT_EQ(conf.str().find("Saved to:"), std::string::npos);
}

}  // namespace
}  // namespace tavmo::server
