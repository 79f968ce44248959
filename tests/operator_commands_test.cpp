// test-peer: s3
// The operator commands that work on the catalogue without a running
// server, run as a shell runs them: migrations, password resets (the
// server started afterwards takes the new password), storages added,
// listed and removed, and names that are both a file and a folder found
// on a private s3rver.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/catalogue_sql.h"
#include "support/cli_run.h"
#include "support/command.h"
#include "support/tavmo_proc.h"

namespace tavmo {
namespace {

namespace fs = std::filesystem;

std::string s3rverScript() {
  return (fs::path(__FILE__).parent_path() / "../scripts/s3rver-private.sh").lexically_normal().string();
}

class OperatorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = testproc::FreshDir("operator_commands");
    fs::create_directories(work_ / "d");
  }
  void TearDown() override { fs::remove_all(work_); }

  testcli::Result run(const std::vector<std::string>& args, const std::vector<std::string>& more = {},
                      const std::string& input = "") const {
    std::vector<std::string> env = {"HOME=" + work_.string(), "PATH=/usr/bin:/bin",
                                    "TAVMO_DATA_DIR=" + (work_ / "data").string(), "TAVMO_LOG_LEVEL=warn"};
    env.insert(env.end(), more.begin(), more.end());
    return testcli::Run(TAVMO_BIN, args, env, input);
  }
  std::string sql(const std::string& stmt) const { return testproc::CatalogueSQL(work_ / "data/instance.sqlite", stmt); }
  // The last line on standard error.
  static std::string lastLine(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    size_t nl = text.rfind('\n');
    return nl == std::string::npos ? text : text.substr(nl + 1);
  }
  // Whether a server on this data folder signs email in with password.
  bool signsIn(const std::string& email, const std::string& password) const {
    testproc::Process srv(TAVMO_BIN, testproc::Options{.env = {"TAVMO_ADMIN_PASSWORD=unused-first-run"},
                                                       .name = "operator_serve",
                                                       .data_dir = work_ / "data"});
    if (!srv.WaitReady()) {
      ADD_FAILURE() << srv.Log();
      return false;
    }
    nlohmann::json body{{"email", email}, {"password", password}};
    auto a = testproc::Send(srv.port(), "POST", "/api/auth/login", "Content-Type: application/json\r\n", body.dump());
    return a.status == 200;
  }

  fs::path work_;
};

TEST_F(OperatorCommands, MigrationsGoUpAndComeDownOneStepAtATime) {
  auto pending = run({"migrate", "status"});
  ASSERT_EQ(pending.code, 0) << pending.err;
  size_t files = 0, waiting = 0;
  std::istringstream lines(pending.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(".sql") == std::string::npos) continue;
    ++files;
    if (line.find("Pending                  -- ") != std::string::npos) ++waiting;
  }
  ASSERT_GT(files, 10u) << pending.out;
  EXPECT_EQ(waiting, files) << pending.out;

  auto up = run({"migrate", "up"});
  ASSERT_EQ(up.code, 0) << up.err;
  EXPECT_EQ(up.out, "");
  auto applied = run({"migrate", "status"});
  EXPECT_EQ(applied.out.find("Pending"), std::string::npos) << applied.out;
  const int all = std::stoi(sql("SELECT COUNT(*) FROM tavmo_db_version"));
  EXPECT_EQ(size_t(all), files);

  for (int step = 1; step <= 2; ++step) {
    auto down = run({"migrate", "down"});
    ASSERT_EQ(down.code, 0) << down.err;
    EXPECT_EQ(down.err, "warning: a server using this catalogue should be stopped first\n");
    EXPECT_EQ(std::stoi(sql("SELECT COUNT(*) FROM tavmo_db_version")), all - step);
  }
  auto back = run({"migrate", "status"});
  size_t again = 0;
  for (size_t at = back.out.find("Pending"); at != std::string::npos; at = back.out.find("Pending", at + 1)) ++again;
  EXPECT_EQ(again, 2u) << back.out;

  auto alone = run({"migrate"});
  EXPECT_EQ(alone.code, 0);
  EXPECT_NE(alone.out.find("Roll back one migration step"), std::string::npos) << alone.out;
  auto help = run({"--help"});
  ASSERT_EQ(help.code, 0);
  std::vector<size_t> at;
  for (const char* c : {"  serve ", "  migrate ", "  settings ", "  admin ", "  storage ", "  thumb ", "  client ",
                        "  self-update "}) {
    at.push_back(help.out.find(c));
    EXPECT_NE(at.back(), std::string::npos) << c << "\n" << help.out;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << help.out;
  auto unknown = run({"frobnicate"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_EQ(lastLine(unknown.err), "tavmo: unknown command \"frobnicate\" for \"tavmo\"");
}

TEST_F(OperatorCommands, PasswordResetsTheServerThenTakes) {
  auto made = run({"admin", "reset-password", "--email", "Ann@Example.org", "--password", "pw-123456"});
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_EQ(made.out, "created Ann@Example.org\n");
  EXPECT_EQ(sql("SELECT email || '|' || role FROM users"), "ann@example.org|admin");

  // The role stays whatever it is.
  sql("UPDATE users SET role = 'user'");
  std::string hash = sql("SELECT password_hash FROM users");
  auto again = run({"admin", "reset-password", "--email", "Ann@Example.org", "--password", "pw-654321"});
  ASSERT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.out, "reset password for Ann@Example.org\n");
  EXPECT_EQ(sql("SELECT role FROM users"), "user");
  EXPECT_NE(sql("SELECT password_hash FROM users"), hash);
  sql("UPDATE users SET role = 'admin'");

  struct Refusal {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {{"admin", "reset-password", "--email", "ann@example.org", "--password", std::string(73, 'x')},
       "tavmo: crypto: password longer than 72 bytes"},
      {{"admin", "reset-password", "--email", "bob@example.org", "--password", std::string(73, 'x')},
       "tavmo: crypto: password longer than 72 bytes"},
      {{"admin", "reset-password", "--email", "ann@example.org"}, "tavmo: --email and --password required"},
      {{"admin", "random-password"}, "tavmo: --email required"},
  };
  hash = sql("SELECT password_hash FROM users");
  for (const Refusal& r : refusals) {
    auto got = run(r.args);
    EXPECT_EQ(got.code, 1) << r.error;
    EXPECT_EQ(got.out, "");
    EXPECT_EQ(lastLine(got.err), r.error);
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM users"), "1");
  EXPECT_EQ(sql("SELECT password_hash FROM users"), hash);

  auto piped = run({"admin", "reset-password", "--email", "ann@example.org", "--password-stdin"}, {}, "pw2\n");
  ASSERT_EQ(piped.code, 0) << piped.err;
  EXPECT_EQ(piped.out, "reset password for ann@example.org\n");
  EXPECT_TRUE(signsIn("ann@example.org", "pw2"));

  auto random = run({"admin", "random-password", "--email", "ann@example.org"});
  ASSERT_EQ(random.code, 0) << random.err;
  std::string first = "(random) reset password for ann@example.org\nNew password for ann@example.org: ";
  ASSERT_TRUE(random.out.starts_with(first)) << random.out;
  std::string password = random.out.substr(first.size());
  password.pop_back();
  EXPECT_EQ(password.size(), 16u);
  EXPECT_EQ(password.find_first_not_of("0123456789abcdef"), std::string::npos) << password;
  EXPECT_TRUE(signsIn("ann@example.org", password));
  EXPECT_FALSE(signsIn("ann@example.org", "pw2"));
}

TEST_F(OperatorCommands, StoragesAreAddedCheckedListedAndRemoved) {
  ASSERT_EQ(run({"migrate", "up"}).code, 0);
  const std::string folder = (work_ / "d").string();
  auto added = run({"storage", "add", "--name", "docs", "--driver", "local", "--config",
                    nlohmann::json{{"path", folder}}.dump()});
  ASSERT_EQ(added.code, 0) << added.err;
  std::string id = sql("SELECT id FROM storages WHERE name = 'docs'");
  EXPECT_EQ(added.out, "created storage " + id + " docs\n");
  EXPECT_EQ(sql("SELECT sync_mode || ' ' || sync_interval_s || ' ' || enabled FROM storages WHERE name = 'docs'"),
            "lazy 900 1");

  struct Refusal {
    std::string name;
    std::vector<std::string> flags;
    std::string error;  // the beginning of the last line
  };
  const std::vector<Refusal> refusals = {
      {"no driver", {}, "tavmo: --driver is required (one of: ftp, local, s3, sftp, smb, webdav)"},
      {"unknown driver", {"--driver", "nosuch"}, "tavmo: unknown driver \"nosuch\" (registered: ftp, local, s3, sftp, smb, webdav)"},
      {"array", {"--driver", "local", "--config", "[]"}, "tavmo: --config is not a JSON object: "},
      {"not json", {"--driver", "local", "--config", "{path"}, "tavmo: --config is not a JSON object: "},
      {"root", {"--driver", "local", "--config", R"({"path":"/"})"}, "tavmo: ROOT_PATH_FORBIDDEN: "},
      {"lazy flag without lazy", {"--driver", "local", "--config", R"({"path":"/srv/x"})", "--sync-mode", "poll",
                                  "--lazy-fill", "on_open"},
       "tavmo: --lazy-fill, --lazy-max-watches and --lazy-watch-ttl apply to --sync-mode lazy only"},
      {"a default given explicitly counts", {"--driver", "local", "--config", R"({"path":"/srv/x"})", "--sync-mode",
                                             "poll", "--lazy-max-watches", "1024"},
       "tavmo: --lazy-fill, --lazy-max-watches and --lazy-watch-ttl apply to --sync-mode lazy only"},
      {"interval", {"--driver", "local", "--config", R"({"path":"/srv/x"})", "--sync-interval", "0"},
       "tavmo: --sync-interval must be a positive number of seconds"},
      {"lazy bounds", {"--driver", "local", "--config", R"({"path":"/srv/x"})", "--lazy-watch-ttl", "0"},
       "tavmo: lazy_watch_ttl"},
      {"lazy for s3", {"--driver", "s3", "--config", R"({"bucket":"b","prefix":"p"})", "--sync-mode", "lazy"}, "tavmo: "},
  };
  for (const Refusal& r : refusals) {
    std::vector<std::string> args = {"storage", "add", "--name", "refused"};
    args.insert(args.end(), r.flags.begin(), r.flags.end());
    auto got = run(args);
    EXPECT_EQ(got.code, 1) << r.name;
    EXPECT_TRUE(lastLine(got.err).starts_with(r.error)) << r.name << ": " << got.err;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM storages"), "1");

  auto lazy = run({"storage", "add", "--name", "lazy-one", "--driver", "local", "--config",
                   nlohmann::json{{"path", folder + "/l"}}.dump(), "--lazy-fill", "on_open"});
  ASSERT_EQ(lazy.code, 0) << lazy.err;
  EXPECT_EQ(sql("SELECT json_extract(config_json, '$.lazy_fill') FROM storages WHERE name = 'lazy-one'"), "on_open");
  // Credentials are stored sealed when a secret key is set.
  auto s3 = run({"storage", "add", "--name", "a-rather-long-storage-name", "--driver", "s3", "--config",
                 R"({"bucket":"b","prefix":"p","access_key":"AK","secret_key":"S3CRET"})"},
                {"TAVMO_SECRET_KEY=0123456789abcdef0123456789abcdef"});
  ASSERT_EQ(s3.code, 0) << s3.err;
  EXPECT_EQ(sql("SELECT sync_mode FROM storages WHERE driver = 's3'"), "poll");
  std::string stored = sql("SELECT config_json FROM storages WHERE driver = 's3'");
  EXPECT_EQ(stored.find("S3CRET"), std::string::npos) << stored;

  auto list = run({"storage", "list"});
  ASSERT_EQ(list.code, 0) << list.err;
  std::string s3id = sql("SELECT id FROM storages WHERE driver = 's3'");
  std::string lazyid = sql("SELECT id FROM storages WHERE name = 'lazy-one'");
  auto row = [](const std::string& rid, const std::string& driver, const std::string& name) {
    return std::string(4 - std::min<size_t>(4, rid.size()), ' ') + rid + "  " + driver +
           std::string(10 - driver.size(), ' ') + "  " + name + std::string(name.size() < 20 ? 20 - name.size() : 0, ' ') +
           "  /\n";
  };
  EXPECT_EQ(list.out, row(id, "local", "docs") + row(lazyid, "local", "lazy-one") +
                          row(s3id, "s3", "a-rather-long-storage-name"));

  auto removed = run({"storage", "remove", "--name", "docs"});
  ASSERT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed docs\n");
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM storages WHERE name = 'docs'"), "0");
  auto missing = run({"storage", "remove", "--name", "docs"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(lastLine(missing.err), "tavmo: no storage named \"docs\"");
}

TEST_F(OperatorCommands, ScanFindsNamesThatAreBothAFileAndAFolder) {
  const fs::path peer = work_ / "s3peer";
  auto started = testcmd::Run({"bash", s3rverScript(), "start", peer.string(), "bkt"});
  struct stopPeer {
    fs::path dir;
    ~stopPeer() { (void)std::system(("bash '" + s3rverScript() + "' stop '" + dir.string() + "' >/dev/null 2>&1").c_str()); }
  } stop{peer};
  if (fs::exists(peer / "skip")) GTEST_SKIP() << testproc::ReadText(peer / "skip");
  std::string endpoint = testproc::ReadText(peer / "endpoint");
  endpoint.erase(endpoint.find_last_not_of(" \n") + 1);
  ASSERT_FALSE(endpoint.empty()) << started.out;
  // Two objects an object store takes side by side: "a" and "a/b.txt".
  std::ofstream(work_ / "body") << "x";
  for (const char* key : {"shared/a", "shared/a/b.txt", "shared/c/d.txt", "tidy/e.txt"}) {
    auto put = testcmd::Run({"env", "AWS_ACCESS_KEY_ID=S3RVER", "AWS_SECRET_ACCESS_KEY=S3RVER",
                             "AWS_DEFAULT_REGION=us-east-1", "HOME=" + work_.string(), "aws", "--endpoint-url", endpoint,
                             "s3api", "put-object", "--bucket", "bkt", "--key", key, "--body", (work_ / "body").string()});
    ASSERT_EQ(put.code, 0) << put.out;
  }
  ASSERT_EQ(run({"migrate", "up"}).code, 0);
  auto s3 = [&](const std::string& name, const std::string& prefix) {
    nlohmann::json c = {{"bucket", "bkt"},        {"prefix", prefix},       {"endpoint", endpoint},
                        {"access_key", "S3RVER"}, {"secret_key", "S3RVER"}, {"region", "us-east-1"}, {"path_style", true}};
    auto r = run({"storage", "add", "--name", name, "--driver", "s3", "--config", c.dump()});
    ASSERT_EQ(r.code, 0) << r.err;
  };
  s3("objects", "shared");
  s3("tidy", "tidy");
  s3("off", "shared");
  sql("UPDATE storages SET enabled = 0 WHERE name = 'off'");
  sql("INSERT INTO storages (name, driver, mount_path, config_json) VALUES ('plugged', 'plugin:acme', '/', '{}')");

  auto scan = run({"storage", "scan-collisions"});
  ASSERT_EQ(scan.code, 0) << scan.err;
  EXPECT_NE(scan.out.find("objects               COLLISION  a\n"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("tidy                  clean\n"), std::string::npos) << scan.out;
  EXPECT_NE(scan.out.find("plugged               SKIP (plugin:acme is provided by a plugin, which only runs inside the "
                          "server - use the admin API or the web UI for this storage)\n"),
            std::string::npos)
      << scan.out;
  EXPECT_EQ(scan.out.find("off "), std::string::npos) << scan.out;
  EXPECT_TRUE(scan.out.ends_with("\n1 collision(s). Each name is both a file and a folder;\ndecide which one to keep, "
                                 "then remove the other.\n"))
      << scan.out;

  auto one = run({"storage", "scan-collisions", "--storage", "tidy"});
  EXPECT_EQ(one.out, "tidy                  clean\n");
  auto disabled = run({"storage", "scan-collisions", "--storage", "off"});
  EXPECT_EQ(disabled.code, 0);
  EXPECT_EQ(disabled.out, "");
}

}  // namespace
}  // namespace tavmo
