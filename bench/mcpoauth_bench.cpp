// The OAuth code exchange plus the first MCP call through the real
// executable, against the same catalogue calls made in process without
// HTTP, side by side in one run.
//
// The server runs on a SQLite catalogue with the first administrator; a
// public client registers over HTTP. Each round writes a fresh
// authorization code into the catalogue (as the consent step would, from
// this process), then POSTs /api/oauth/token with the code and verifier
// and POSTs /api/ai/mcp with the access token it got: the timed part. The
// reference makes the store calls of that exchange and of the token's
// admission on a second catalogue of the same schema: the code read and
// take, the spent-code marker, the client moved to "client_used", the
// account, the API token, the grant and access records, then the token
// read by its bound hash and its owner. Rounds alternate in batches of
// 20; 200 rounds each (TAVMO_BENCH_ROUNDS overrides). Prints the mean of
// each side per round and their ratio.
//
// The executable is TAVMO_BIN, else build/src/cmd/tavmo/tavmo.
//
// bench-deps: tavmo_base tavmo_db tavmo_db_drivers_sqlite tavmo_lib_sql tavmo_lib_crypto tavmo_auth

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "../tests/support/tavmo_proc.h"
#include "base/context.h"
#include "base/strings.h"
#include "catalogue/db/driver.h"
#include "catalogue/db/drivers/sqlite/driver.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "signin/auth/token_admission.h"
#include "catalogue/db/store.h"

namespace {

using namespace tavmo;
using Clock = std::chrono::steady_clock;

constexpr const char* kIssuer = "http://localhost:5212";
constexpr const char* kResource = "http://localhost:5212/api/ai/mcp";
constexpr const char* kCallback = "http://127.0.0.1:7000/cb";
const std::string kVerifier(64, 'v');

std::string hex32() { return base::HexEncode(crypto::RandomBytes(32).value()); }

int64_t unixNow() { return std::chrono::duration_cast<std::chrono::seconds>(base::Now().time_since_epoch()).count(); }

std::shared_ptr<db::Store> openStore(const std::filesystem::path& file) {
  db::sqlite::Driver d;
  base::Context ctx = base::Background();
  auto h = d.Open(ctx, file.string());
  if (!h) return nullptr;
  auto s = d.NewStore(*h);
  return s ? *s : nullptr;
}

// The authorization request a consent leaves under a code.
std::string codePayload(const std::string& client, int64_t user) {
  nlohmann::ordered_json j{{"ClientID", client},
                           {"ClientName", "bench"},
                           {"RedirectURI", kCallback},
                           {"Challenge", base::Base64RawURLEncode(crypto::Sha256(kVerifier))},
                           {"Resource", kResource},
                           {"Scope", "read,mcp"},
                           {"State", ""},
                           {"UserID", user},
                           {"CSRFHash", ""},
                           {"Issuer", kIssuer},
                           {"TenantID", 0}};
  return j.dump();
}

// One exchange and first call through the executable; false on a failure.
bool httpRound(int port, db::Store& store, const std::string& client, int64_t user, Clock::duration& spent) {
  base::Context ctx = base::Background();
  std::string code = hex32();
  if (!store.CreateMCPOAuthRecord(ctx, "code", crypto::Sha256Hex(code), codePayload(client, user), unixNow() + 60))
    return false;
  std::string form = "grant_type=authorization_code&client_id=" + client + "&code=" + code +
                     "&code_verifier=" + kVerifier + "&redirect_uri=" + base::QueryEscape(kCallback);
  auto start = Clock::now();
  auto tok = testproc::Send(port, "POST", "/api/oauth/token", "Content-Type: application/x-www-form-urlencoded\r\n",
                            form);
  auto j = nlohmann::json::parse(tok.body, nullptr, false);
  if (tok.status != 200 || !j.is_object() || !j.contains("access_token")) {
    std::fprintf(stderr, "token: %d %s\n", tok.status, tok.body.c_str());
    return false;
  }
  auto mcp = testproc::Send(port, "POST", "/api/ai/mcp",
                            "Authorization: Bearer " + j["access_token"].get<std::string>() +
                                "\r\nContent-Type: application/json\r\n",
                            R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
  spent += Clock::now() - start;
  if (mcp.status == 401 || mcp.status == 0) {
    std::fprintf(stderr, "mcp: %d %s\n", mcp.status, mcp.head.c_str());
    return false;
  }
  return true;
}

// The same catalogue calls without HTTP.
bool storeRound(db::Store& store, const std::string& client, int64_t user, Clock::duration& spent) {
  base::Context ctx = base::Background();
  std::string code = hex32(), key = crypto::Sha256Hex(code);
  if (!store.CreateMCPOAuthRecord(ctx, "code", key, codePayload(client, user), unixNow() + 60)) return false;
  std::string access = "tvo_" + hex32(), family = hex32();
  auto start = Clock::now();
  int64_t now = unixNow();
  bool ok = store.GetMCPOAuthRecord(ctx, "code", key, now) && store.TakeMCPOAuthRecord(ctx, "code", key, now) &&
            store.CreateMCPOAuthRecord(ctx, "spent_code", key, "{\"FamilyID\":\"" + family + "\"}", now + 600);
  if (!ok) return false;
  std::string rec;
  if (auto c = store.TakeMCPOAuthRecord(ctx, "client_used", client, now)) rec = *c;
  else if (auto c2 = store.TakeMCPOAuthRecord(ctx, "client", client, now)) rec = *c2;
  if (rec.empty() || !store.CreateMCPOAuthRecord(ctx, "client_used", client, rec, now + 90 * 86400)) return false;
  if (!store.GetUser(ctx, user)) return false;
  model::APIToken t;
  t.UserID = user;
  t.Label = "MCP OAuth: bench";
  t.TokenHash = auth::HashMCPOAuthToken(kResource, access);
  t.Scopes = "read,mcp";
  t.Kind = "app";
  t.Source = "mcp_oauth";
  t.ExpiresAt = base::Now() + std::chrono::hours(1);
  auto made = store.CreateAPIToken(ctx, t);
  if (!made) return false;
  std::string grant = "{\"FamilyID\":\"" + family + "\",\"TokenID\":" + std::to_string(made->ID) + "}";
  if (!store.CreateMCPOAuthRecord(ctx, "grant", crypto::Sha256Hex(family), grant, now + 30 * 86400) ||
      !store.CreateMCPOAuthRecord(ctx, "access", t.TokenHash, "{}", now + 3600))
    return false;
  auto found = store.GetAPITokenByHash(ctx, auth::HashMCPOAuthToken(kResource, access));
  ok = found && store.GetUser(ctx, found->UserID);
  spent += Clock::now() - start;
  return ok;
}

}  // namespace

int main() {
  int rounds = 200;
  if (const char* r = std::getenv("TAVMO_BENCH_ROUNDS")) rounds = std::max(20, std::atoi(r));
  std::string exe = std::getenv("TAVMO_BIN") ? std::getenv("TAVMO_BIN") : "build/src/cmd/tavmo/tavmo";
  testproc::Process t(exe, testproc::Options{{"TAVMO_ADMIN_EMAIL=bench@example.test",
                                              "TAVMO_ADMIN_PASSWORD=bench password 123",
                                              std::string("TAVMO_PUBLIC_URL=") + kIssuer},
                                             {"serve"},
                                             "mcpoauth-bench",
                                             std::nullopt});
  if (!t.WaitReady()) {
    std::fprintf(stderr, "the server did not start: %s\n", t.Log().c_str());
    return 1;
  }
  auto reg = testproc::Send(t.port(), "POST", "/api/oauth/register", "Content-Type: application/json\r\n",
                            std::string(R"({"client_name":"bench","redirect_uris":[")") + kCallback +
                                R"("],"token_endpoint_auth_method":"none"})");
  auto rj = nlohmann::json::parse(reg.body, nullptr, false);
  if (reg.status != 201 || !rj.contains("client_id")) {
    std::fprintf(stderr, "registration: %d %s\n", reg.status, reg.body.c_str());
    return 1;
  }
  std::string client = rj["client_id"];
  auto served = openStore(t.data() / "instance.sqlite");
  auto admin = served ? served->GetUserByEmail(base::Background(), "bench@example.test")
                      : base::Result<model::User>(base::Fail(base::Errorf("no catalogue")));
  // The reference catalogue: a new one of the same schema with an account
  // and the client.
  std::shared_ptr<db::Store> reference;
  int64_t refUser = 0;
  {
    base::Context ctx = base::Background();
    db::sqlite::Driver d;
    auto h = d.Open(ctx, (t.dir() / "reference.sqlite").string());
    if (!h || !db::Migrate(ctx, d, *h)) return 1;
    auto s = d.NewStore(*h);
    if (!s) return 1;
    reference = *s;
    auto u = reference->CreateUser(ctx, "bench@example.test", "", "admin", "en", "UTC");
    if (!u || !reference->CreateMCPOAuthRecord(ctx, "client", client, "{\"client\":{}}", unixNow() + 3600)) return 1;
    refUser = u->ID;
  }
  if (!served || !admin) return 1;

  Clock::duration http{}, direct{};
  for (int done = 0; done < rounds; done += 20) {
    for (int i = 0; i < 20; ++i)
      if (!httpRound(t.port(), *served, client, admin->ID, http)) return 1;
    for (int i = 0; i < 20; ++i)
      if (!storeRound(*reference, client, refUser, direct)) return 1;
  }
  auto us = [&](Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count() / rounds; };
  std::printf("rounds %d\nexchange + first MCP call over HTTP: %.0f us\nthe same store calls in process: %.0f us\n"
              "ratio http/store: %.2f\n",
              rounds, us(http), us(direct), us(http) / us(direct));
  return 0;
}
