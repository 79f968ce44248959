// A PAM sign-in through the driver (pamtester child, account lookup,
// session) against `pamtester tavmo alice authenticate acct_mgmt` run
// directly with the same password, in one run, inside the test mount
// namespace of scripts/pam-namespace.sh (the benchmark starts itself
// there; it needs root and is skipped otherwise). Each round signs in
// TAVMO_BENCH_PAM_SIGNINS times (default 30); rounds from TAVMO_BENCH_ROUNDS
// (default 3; both sides in each round, the order alternating, the best
// of each kept). Goal: within 1.5x.
// bench-deps: tavmo_auth_drivers_pam tavmo_db_drivers_sqlite tavmo_db

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "best_time.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "private_peer.h"
#include "signin/auth/drivers/pam/pam.h"
#include <nlohmann/json.hpp>
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

int inside() {
  int signins = bench::EnvInt("TAVMO_BENCH_PAM_SIGNINS", 30);
  int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 3);
  fs::path dir = fs::temp_directory_path() / ("tavmo-pam-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  base::Context ctx = base::Background();
  db::sqlite::Driver sd;
  auto sdb = sd.Open(ctx, (dir / "instance.sqlite").string());
  if (!sdb || !db::Migrate(ctx, sd, *sdb)) return 1;
  auto store = sd.NewStore(*sdb);
  if (!store) return 1;
  auto drv = std::make_shared<auth::pam::Driver>(*store);
  if (auto st = drv->Init(ctx, {{"use_sudo", false}, {"auto_create", true}}); !st) {
    std::printf("driver: %s\n", st.error().message().c_str());
    return 1;
  }
  if (auto first = drv->Login(ctx, "alice", "alice-os-password"); !first) {
    std::printf("sign-in: %s\n", first.error().message().c_str());
    return 1;
  }
  auto [ours, ref] = bench::BestAlternating(
      rounds,
      [&] {
        for (int i = 0; i < signins; ++i) (void)drv->Login(ctx, "alice", "alice-os-password");
      },
      [&] {
        for (int i = 0; i < signins; ++i)
          (void)std::system("echo alice-os-password | pamtester tavmo alice authenticate acct_mgmt >/dev/null 2>&1");
      });
  std::printf("PAM sign-in: driver %.2f ms, pamtester %.2f ms, ratio %.2f (goal <= 1.5)\n", ours / signins * 1e3,
              ref / signins * 1e3, ours / ref);
  fs::remove_all(dir);
  return 0;
}

}  // namespace

int main() {
  if (std::getenv("TAVMO_PAM_NAMESPACE") != nullptr) return inside();
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string cmd = "bash " + (bench::SourceDir() / "scripts/pam-namespace.sh").string() + " " + self;
  int rc = std::system(cmd.c_str());
  if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) return 0;  // the script printed why it skipped
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : 1;
}
