// The single sign-on callback through the OpenID Connect driver (code
// exchange, ID token checked against the cached key set, account lookup,
// session) against the token request alone made with curl, in one run,
// against the test OpenID provider (scripts/oidc-provider-private.sh).
// Each round signs the same person in TAVMO_BENCH_OIDC_SIGNINS times
// (default 50); the code for every callback and every curl request is got
// from the provider beforehand and not timed. Also prints how often the
// driver fetched the provider's key set (once for all sign-ins).
// Rounds from TAVMO_BENCH_ROUNDS (default 3; the best of each is kept).
// bench-deps: tavmo_auth_drivers_oidc tavmo_auth_drivers_local tavmo_db_drivers_sqlite tavmo_db tavmo_lib_http tavmo_lib_crypto

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "best_time.h"
#include "private_peer.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "catalogue/db/migrate.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "signin/auth/drivers/oidc/oidc_testing.h"
#include <nlohmann/json.hpp>
#include "catalogue/db/store.h"

namespace {

namespace fs = std::filesystem;
using namespace tavmo;
namespace ot = auth::oidc::testing;

// A code issued to our own PKCE verifier, as the provider's redirect
// carries it.
std::string codeFor(const std::string& issuer, const std::string& client, const std::string& redirect,
                    const std::string& verifier) {
  base::Values q;
  q.Set("response_type", "code");
  q.Set("client_id", client);
  q.Set("redirect_uri", redirect);
  q.Set("scope", "openid profile email");
  q.Set("state", "bench");
  q.Set("nonce", "bench");
  q.Set("code_challenge", base::Base64RawURLEncode(crypto::Sha256(verifier)));
  q.Set("code_challenge_method", "S256");
  http::ClientOptions o;
  o.redirects = http::RedirectMode::kNone;
  http::Client browser(o);
  auto resp = browser.Get(base::Background(), issuer + "/authorize?" + q.Encode());
  if (!resp || resp->status() != 302) return "";
  auto u = base::ParseURL(resp->headers().Get("Location"));
  return u ? u->Query().Get("code") : "";
}

}  // namespace

int main() {
  int signins = bench::EnvInt("TAVMO_BENCH_OIDC_SIGNINS", 50);
  int rounds = bench::EnvInt("TAVMO_BENCH_ROUNDS", 3);
  bench::PrivatePeer peer("oidc-provider-private.sh", "TAVMO_TEST_OIDC", "oidc");
  fs::path dir = peer.Dir();
  const auto& idp = ot::TestProvider();
  if (!idp.skip.empty()) {
    std::printf("skipped: %s\n", idp.skip.c_str());
    return 0;
  }
  const std::string client = "bench", secret = "bench-secret", redirect = "https://files.test/api/auth/oidc/callback";
  idp.client(client, {{"client_secret", secret}, {"user", ot::Person("bench-1", "bench@t.test")}});

  base::Context ctx = base::Background();
  db::sqlite::Driver sd;
  auto sdb = sd.Open(ctx, (dir / "instance.sqlite").string());
  if (!sdb || !db::Migrate(ctx, sd, *sdb)) return 1;
  auto store = sd.NewStore(*sdb);
  if (!store) return 1;
  auto drv = auth::oidc::New(*store);
  nlohmann::json settings{{"issuer", idp.issuer}, {"client_id", client}, {"client_secret", secret}, {"redirect_url", redirect}};
  if (auto st = drv->Init(ctx, settings); !st) {
    std::printf("driver: %s\n", st.error().message().c_str());
    return 1;
  }
  int64_t fetchesBefore = idp.stat("jwks_fetches");
  if (auto first = ot::Callback(*drv, ot::Start(*drv)); !first) {
    std::printf("sign-in: %s\n", first.error().message().c_str());
    return 1;
  }

  double ours = 1e100, ref = 1e100;
  for (int r = 0; r < rounds; ++r) {
    std::vector<ot::Leg> legs;
    for (int i = 0; i < signins; ++i) legs.push_back(ot::Start(*drv));
    auto t0 = std::chrono::steady_clock::now();
    for (const auto& leg : legs) {
      if (auto res = ot::Callback(*drv, leg); !res) {
        std::printf("sign-in: %s\n", res.error().message().c_str());
        return 1;
      }
    }
    ours = std::min(ours, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

    std::vector<std::string> cmds;
    for (int i = 0; i < signins; ++i) {
      std::string verifier = *crypto::RandomToken(32);
      std::string code = codeFor(idp.issuer, client, redirect, verifier);
      cmds.push_back("curl -sf -o /dev/null -u " + client + ":" + secret + " -d grant_type=authorization_code -d code=" +
                     code + " --data-urlencode redirect_uri=" + redirect + " -d code_verifier=" + verifier + " " +
                     idp.issuer + "/token");
    }
    t0 = std::chrono::steady_clock::now();
    for (const auto& c : cmds) {
      if (std::system(c.c_str()) != 0) {
        std::printf("curl token request failed\n");
        return 1;
      }
    }
    ref = std::min(ref, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  int64_t fetches = idp.stat("jwks_fetches") - fetchesBefore;
  std::printf("callback: driver %.2f ms, curl token request %.2f ms, ratio %.2f (goal <= 2)\n", ours / signins * 1e3,
              ref / signins * 1e3, ours / ref);
  std::printf("key set fetched %lld time(s) for %d sign-ins (goal: once)\n", static_cast<long long>(fetches),
              rounds * signins + 1);
  return 0;
}
