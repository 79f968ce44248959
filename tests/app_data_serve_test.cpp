// The apps' data store as the real executable opens it: a folder of files
// only the server reads on a fresh data folder, the catalogue's own
// PostgreSQL database refused for it, and a database of its own given its
// tables.
//
// test-peer: sql
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/context.h"
#include "lib/sql/postgres_testing.h"
#include "lib/sql/sql.h"
#include "support/tavmo_proc.h"

namespace {

namespace fs = std::filesystem;
namespace testproc = tavmo::testproc;
using namespace std::chrono_literals;
namespace pgtest = tavmo::sql::postgres::testing;

testproc::Options AppDataOptions(std::vector<std::string> env, const fs::path& data) {
  testproc::Options o;
  o.env = std::move(env);
  o.name = "app_data_serve";
  o.data_dir = data;
  return o;
}

TEST(AppDataServe, FilesFolderOnAFreshDataFolder) {
  const fs::path data = testproc::FreshDir("app_data_files");
  {
    testproc::Process s(TAVMO_BIN, AppDataOptions({}, data));
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    struct stat st {};
    ASSERT_EQ(::stat((data / "app-plugins" / "data").c_str(), &st), 0) << s.Log();
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(fs::is_empty(data / "app-plugins" / "data")) << "no app has kept data yet";
    EXPECT_EQ(s.Log().find("app-data:"), std::string::npos) << "no warning on a SQLite catalogue: " << s.Log();
  }
  // Apps switched off: no store, no folder for one.
  const fs::path off = testproc::FreshDir("app_data_off");
  testproc::Process s(TAVMO_BIN,
                      AppDataOptions({"TAVMO_APP_PLUGINS_DISABLED=1", "TAVMO_APP_DATA_DSN=host=127.0.0.1 port=1 dbname=x"},
                                     off));
  ASSERT_TRUE(s.WaitReady()) << s.Log();
  EXPECT_FALSE(fs::exists(off / "app-plugins" / "data"));
}

TEST(AppDataServe, PostgresDatabaseOfItsOwn) {
  auto server = pgtest::FindPrivateServer();
  if (server.dsn.empty()) GTEST_SKIP() << server.skip;
  auto catalogue = pgtest::ScratchDatabase::Create(server.dsn, "tavmo_appdata_cat");
  ASSERT_TRUE(catalogue) << catalogue.error().message();
  auto apps = pgtest::ScratchDatabase::Create(server.dsn, "tavmo_appdata_apps");
  ASSERT_TRUE(apps) << apps.error().message();
  const std::vector<std::string> pg{"TAVMO_DB_DRIVER=postgres", "TAVMO_DB_DSN=" + catalogue->DSN(),
                                    "TAVMO_ADMIN_PASSWORD=App-data-on-PostgreSQL-1"};

  {
    // The catalogue's own database: the start stops with the reason.
    auto env = pg;
    env.push_back("TAVMO_APP_DATA_DSN=" + catalogue->DSN());
    testproc::Process s(TAVMO_BIN, AppDataOptions(env, testproc::FreshDir("app_data_same")));
    ASSERT_TRUE(s.Exited(120s)) << s.Log();
    EXPECT_NE(s.ExitCode(), 0);
    EXPECT_NE(s.Log().find("appdata: TAVMO_APP_DATA_DSN names tavmo's own database; give apps a database of their own"),
              std::string::npos)
        << s.Log();
  }
  {
    // No database named for apps: files on this node, and the warning.
    testproc::Process s(TAVMO_BIN, AppDataOptions(pg, testproc::FreshDir("app_data_files_pg")));
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    EXPECT_NE(s.Log().find("app-data: apps keep their data in files on this node (TAVMO_APP_DATA_DSN is not set); "
                           "behind several replicas each keeps its own - give apps a PostgreSQL database of their own"),
              std::string::npos)
        << s.Log();
  }
  {
    // A database of its own, written with white space around it.
    auto env = pg;
    env.push_back("TAVMO_APP_DATA_DSN=  " + apps->DSN() + " ");
    testproc::Process s(TAVMO_BIN, AppDataOptions(env, testproc::FreshDir("app_data_own")));
    ASSERT_TRUE(s.WaitReady()) << s.Log();
    auto db = tavmo::sql::Open("postgres", apps->DSN());
    ASSERT_TRUE(db);
    int64_t tables = 0;
    ASSERT_TRUE(db->QueryRow(tavmo::base::Background(),
                             "SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public' AND "
                             "table_name IN ('tavmo_app_data', 'tavmo_app_usage')")
                    .Scan(tables));
    EXPECT_EQ(tables, 2);
    (void)db->Close();
  }
  {
    // A server that cannot be reached stops the start too.
    auto env = pg;
    env.push_back("TAVMO_APP_DATA_DSN=host=127.0.0.1 port=1 dbname=apps connect_timeout=5");
    testproc::Process s(TAVMO_BIN, AppDataOptions(env, testproc::FreshDir("app_data_down")));
    ASSERT_TRUE(s.Exited(120s)) << s.Log();
    EXPECT_NE(s.ExitCode(), 0);
    EXPECT_NE(s.Log().find("appdata: "), std::string::npos) << s.Log();
  }
}

}  // namespace
