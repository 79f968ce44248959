// Directory sign-in and directory sync against a private slapd
// (scripts/slapd-private.sh), side by side with OpenLDAP's own tools in
// one run:
//   - a password sign-in through the LDAP driver (StartTLS, service bind,
//     person search, person bind, account lookup, session) against one
//     `ldapwhoami -ZZ` bind of the same person (goal: within 3x);
//   - a directory sync of TAVMO_BENCH_LDAP_PEOPLE people (default 10,000;
//     the first run makes their accounts, the timed runs keep them in
//     step) against an `ldapsearch -E pr=500/noprompt` dump of the same
//     people (goal: within 5x).
// Rounds from TAVMO_BENCH_ROUNDS (default 3; the best of each is kept).
// The scripts are found beside the build folder or in TAVMO_SOURCE_DIR.
// bench-deps: tavmo_auth_drivers_ldap tavmo_db_drivers_sqlite tavmo_db

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "best_time.h"
#include "private_peer.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "lib/ldap/ldap_testing.h"
#include "signin/auth/drivers/ldap/ldap.h"
#include <nlohmann/json.hpp>
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

}  // namespace

int main() {
  int people = bench::EnvInt("TAVMO_BENCH_LDAP_PEOPLE", 10000);
  int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 3);
  bench::PrivatePeer peer("slapd-private.sh", "TAVMO_TEST_SLAPD", "ldap");
  fs::path dir = peer.Dir();
  auto d = ldap::testing::FindPrivateDirectory();
  if (!d.skip.empty()) {
    std::printf("skipped: %s\n", d.skip.c_str());
    return 0;
  }
  std::string unit = d.NewUnit("bench");
  {
    std::string ldif;
    for (int i = 0; i < people; ++i) {
      ldif += "dn: uid=p" + std::to_string(i) + "," + unit + "\nobjectClass: inetOrgPerson\nuid: p" +
              std::to_string(i) + "\ncn: p\nsn: p\nmail: p" + std::to_string(i) + "@t.test\nuserPassword: pw-" +
              std::to_string(i) + "\n\n";
    }
    if (!d.Load(ldif)) {
      std::printf("could not load %d people\n", people);
      return 1;
    }
  }

  base::Context ctx = base::Background();
  db::sqlite::Driver sd;
  auto sdb = sd.Open(ctx, (dir / "instance.sqlite").string());
  if (!sdb || !db::Migrate(ctx, sd, *sdb)) return 1;
  auto store = sd.NewStore(*sdb);
  if (!store) return 1;
  auto drv = std::make_shared<auth::ldap::Driver>(*store);
  nlohmann::json settings{{"url", d.URL()},         {"base_dn", unit},          {"start_tls", true},
                          {"ca_pem", d.CAPEM()},    {"bind_dn", d.admin},       {"bind_password", d.password},
                          {"sync_groups", false}};
  if (auto st = drv->Init(ctx, settings); !st) {
    std::printf("driver: %s\n", st.error().message().c_str());
    return 1;
  }

  // Sign-in: the same person each time (the account exists after the first).
  if (auto first = drv->Login(ctx, "p1@t.test", "pw-1"); !first) {
    std::printf("sign-in: %s\n", first.error().message().c_str());
    return 1;
  }
  const int logins = 50;
  double ours = bench::BestSeconds(rounds, [&] {
    for (int i = 0; i < logins; ++i) (void)drv->Login(ctx, "p1@t.test", "pw-1");
  });
  std::string whoami = "LDAPTLS_CACERT=" + d.ca_file + " ldapwhoami -ZZ -x -H " + d.URL() + " -D uid=p1," + unit +
                       " -w pw-1";
  double ref = bench::BestSeconds(rounds, [&] {
    for (int i = 0; i < logins; ++i) run(whoami);
  });
  std::printf("sign-in: driver %.2f ms, ldapwhoami %.2f ms, ratio %.2f (goal <= 3)\n", ours / logins * 1e3,
              ref / logins * 1e3, ours / ref);

  // Sync: the first run makes the accounts; the timed runs find them all.
  auto t0 = std::chrono::steady_clock::now();
  auto firstSync = drv->SyncDirectory(ctx);
  double making = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!firstSync) {
    std::printf("sync: %s\n", firstSync.error().message().c_str());
    return 1;
  }
  std::printf("first sync: %lld people found, %lld accounts made in %.2f s\n",
              static_cast<long long>(firstSync->Found), static_cast<long long>(firstSync->Created), making);
  double sync = bench::BestSeconds(rounds, [&] { (void)drv->SyncDirectory(ctx); });
  std::string dump = "LDAPTLS_CACERT=" + d.ca_file + " ldapsearch -ZZ -x -LLL -H " + d.URL() + " -D '" + d.admin +
                     "' -w '" + d.password + "' -E pr=500/noprompt -b " + unit +
                     " '(mail=*)' mail entryUUID objectGUID userAccountControl nsAccountLock pwdAccountLockedTime";
  double search = bench::BestSeconds(rounds, [&] { run(dump); });
  std::printf("sync of %d people: driver %.3f s, ldapsearch dump %.3f s, ratio %.2f (goal <= 5)\n", people, sync,
              search, sync / search);
  return 0;
}
